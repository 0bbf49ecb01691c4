// The main window (dialog 102): gateway, account and password, four options, one button
// that connects and disconnects, a status line and the notification icon.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/rendezvous_server.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_api.h"

class QComboBox;
class QPushButton;

namespace varaved {

struct GatewayList;
class CUidMng;

// What the application decides before the window opens.
struct MainWindowOptions {
    RendezvousServer server;      // handed to tunnel_init
    bool adapter_allowed = true;  // false: this process may not configure the network
    // Who runs the tunnel: this process (the default) or the service, over its socket.
    TunnelApi tunnel;
    // Why the service could not be used (a text of texts.h, shown translated), added to
    // the message of a missing right (empty: nothing to add).
    std::string service_hint;
    // Whether the desktop shows a notification area; null asks it each time (a tray
    // may come and go with the session's panel). Tests decide it themselves.
    std::function<bool()> tray_available;
};

// Size of the notification icon's tip, its NUL included.
inline constexpr size_t kTipSize = 128;

class CMainDlg : public QDialog {
    Q_OBJECT

  public:
    CMainDlg(GatewayList& gateways, CUidMng& manager, const MainWindowOptions& options,
             QWidget* parent = nullptr);
    ~CMainDlg() override;

    // Initialises the window, shows it and runs until it ends; hiding the window (when
    // it is minimised) does not end it.
    int DoModal();
    bool OnInitDialog();

    void OnConnect();
    bool ValidateFields();
    void StartConnect();
    void StopConnect(const char* message);
    void OnTimer(int id);
    void PollStatus();
    void ShowFailure(int32_t status);
    void ShowConnected(const ConnectionInfo& info);
    // The tunnel as a report shows it: taken over when it runs without the window
    // (varaved-cli up, the service's own connection), let go when it was ended there.
    void ShowTunnel(const TunnelSnapshot& now);
    // Reports of changes made by others, as they come.
    void OnTunnelChanged();
    bool AllowLegacyGateway();
    bool AcceptChangedKey();
    void FillGatewayList();
    void OnGatewaySelected();
    void OnManageGateways();
    void OnAutoStartClicked();
    void OnTrayNotify(QSystemTrayIcon::ActivationReason reason);
    // Shows the window in its normal state, in front: the icon's double click and
    // menu, and a second start of the program.
    void BringToFront();
    // Hiding is only for a desktop with a notification area: without one, a hidden
    // window could never be reached again.
    bool TrayAvailable() const;
    void OnCancel();
    // Ends the window without the quit question (the session or a signal ends the
    // program); the destruction then shuts the tunnel client down as usual.
    void EndSession();
    // The window's destruction: disconnects, shuts the tunnel client down, removes the
    // notification icon. Runs once, from the destructor at the latest.
    void DestroyWindow();

    void LoadSettings();
    void SaveSettings();
    bool SetAutoStart(bool on);
    bool IsAutoStartSet();

    QWidget* GetDlgItem(int id) const;
    QString GetDlgItemText(int id) const;
    void SetDlgItemText(int id, const QString& text);
    bool IsDlgButtonChecked(int id) const;
    void CheckDlgButton(int id, bool checked);

    const char* TipText() const { return m_tipText; }
    bool StatusTimerRunning() const { return m_timer.isActive(); }

    // Members named as the window has always had them.
    std::string m_serial;  // UTF-8 texts of the fields, read by ValidateFields
    std::string m_account;
    std::string m_password;
    bool m_active = false;  // a connection is wanted (StartConnect to StopConnect)
    int32_t m_lastStatus = 0;
    QIcon m_icon;
    QSystemTrayIcon m_trayIcon;
    QMenu m_trayMenu;  // the icon's context menu: show, connect/disconnect, quit
    QPushButton* m_connectButton = nullptr;
    QComboBox* m_gatewayBox = nullptr;

  public slots:
    void done(int result) override;

  protected:
    void reject() override;  // Escape and the close box
    void changeEvent(QEvent* event) override;

  private:
    void CreateControls();
    void CreateTrayMenu();
    void UpdateTrayMenu();
    void AddTrayIcon();
    // tunnel_init, or -1 without the right to configure the network.
    int StartTunnelClient();
    // An adapter message, with how to get the right to configure the network when
    // that is what is missing.
    std::string AdapterMessage(const char* text) const;
    void SetTip(const char* text);
    void SetStatusLine(const char* text);
    void ShowLinkSecurity();
    void ShowLinkLine(const TunnelSnapshot& now);
    // The window shows a stopped connection; the tunnel is not asked to do anything.
    void ShowStopped(const char* message);
    void TakeOver(const TunnelSnapshot& now);
    void WatchTunnel();

    GatewayList& m_gateways;
    CUidMng& m_manager;
    MainWindowOptions m_options;
    QTimer m_timer;
    // Readable when the service reports a change (null: nobody else changes the tunnel,
    // or the report connection ended; m_watchRetry then tries again).
    std::unique_ptr<QSocketNotifier> m_watch;
    QTimer m_watchRetry;
    // The connection was started without the window: quitting the window leaves it up.
    bool m_takenOver = false;
    char m_tipText[kTipSize] = {};
    QAction* m_trayConnect = nullptr;  // mirrors the connect button
    int m_initResult = 0;    // tunnel_init's result
    bool m_created = false;  // OnInitDialog ran: there is a tunnel client to shut down
    bool m_destroyed = false;
    bool m_ended = false;
};

}  // namespace varaved
