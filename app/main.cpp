// varaved-client: the VaraVED window.
#include <QApplication>

#include <cstdio>

#include "app/main_app.h"
#include "app/net_admin.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VaraVED"));
    QApplication::setApplicationVersion(QStringLiteral("2.1.6.0"));
    QApplication::setDesktopFileName(QStringLiteral("varaved"));
    // The window hides in the notification area; hiding it must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    varaved::MainWindowOptions options;
    options.server = varaved::rendezvous_server_from_environment();
    options.adapter_allowed = varaved::may_configure_network();
    if (!options.adapter_allowed) {
        std::fprintf(stderr,
                     "varaved-client: no right to configure the network: run it as root, or "
                     "grant it with setcap cap_net_admin+ep\n");
    }
    varaved::CMainApp app(options);
    app.InitInstance();
    return 0;
}
