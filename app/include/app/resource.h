// Dialog templates, control ids and the icon of the window layer. The numbers are the
// ones the dialogs have always had; tests and the window code name controls by them.
#pragma once

namespace varaved {

enum DialogId {
    IDD_MAIN_DIALOG = 102,
    IDD_GATEWAY_MANAGER = 135,
    IDD_GATEWAY_ADD = 137,
};

enum ResourceId {
    IDR_MAINFRAME = 128,  // the application icon, also the notification icon's id
};

// How a dialog ended, and the two buttons every dialog knows.
enum CommandId {
    kIdOk = 1,
    kIdCancel = 2,
};

// Main window (dialog 102).
enum MainDialogControl {
    IDC_CONNECT = kIdOk,
    IDC_SERIAL = 1000,
    IDC_ACCOUNT = 1001,
    IDC_PASSWORD = 1002,
    IDC_REMEMBER_PASSWORD = 1003,
    IDC_AUTO_CONNECT = 1004,
    IDC_STATUS_LINE = 1007,
    IDC_DEFAULT_ROUTE = 1008,
    IDC_AUTO_START = 1009,
    IDC_MANAGE_GATEWAYS = 1013,
    IDC_GATEWAY_BOX = 1014,
    // Below the status line: the path and the encryption of the connection.
    IDC_LINK_LINE = 1015,
};

// Gateway manager (dialog 135).
enum GatewayManagerControl {
    IDC_GATEWAY_LIST = 1006,
    IDC_ADD_GATEWAY = 1010,
    IDC_DELETE_GATEWAYS = 1011,
};

// Add-gateway dialog (dialog 137).
enum GatewayAddControl {
    IDC_ADD_NAME = 1007,
    IDC_ADD_SERIAL = 1008,
    IDC_ADD_ACCOUNT = 1009,
    IDC_ADD_PASSWORD = 1010,
};

// The main window's status poll.
inline constexpr int kStatusTimerId = 1;
inline constexpr int kStatusTimerMs = 200;
// After the service's report connection ended: the next try to open it again.
inline constexpr int kWatchRetryMs = 2000;

}  // namespace varaved
