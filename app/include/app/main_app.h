// The application object: one copy at a time, the saved gateways for the whole run,
// the main window run modally; when the window ends, the program ends.
#pragma once

#include "app/instance_doorbell.h"
#include "app/instance_lock.h"
#include "app/main_dlg.h"
#include "settings/gateway_list.h"
#include "app/uid_add.h"
#include "app/uid_mng.h"

namespace varaved {

class CMainApp {
  public:
    explicit CMainApp(const MainWindowOptions& options);

    // Runs the client and returns false when it is over, so that the caller ends the
    // process rather than running a message loop of its own.
    bool InitInstance();

    GatewayList m_gateways;
    CUidMng m_uidMng;
    CUidAdd m_uidAdd;
    CMainDlg* m_pMainWnd = nullptr;  // while the main window runs

  private:
    void RunMainWindow();

    MainWindowOptions m_options;
    InstanceLock m_instanceLock;  // held until the process ends
    InstanceDoorbell m_doorbell;  // a second start rings it: the window comes to the front
};

}  // namespace varaved
