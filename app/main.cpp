// varaved-client: the VaraVED window.
#include <CLI/CLI.hpp>

#include <QApplication>

#include <errno.h>

#include <cstdio>
#include <string>

#include "app/main_app.h"
#include "app/net_admin.h"
#include "settings/stored_settings.h"
#include "app/texts.h"
#include "app/translation.h"
#include "control/control_socket.h"
#include "control/remote_tunnel.h"
#include "log/log.h"

namespace {

constexpr const char* kComponent = "varaved-client";

struct CommandLine {
    std::string server;  // --server
    std::string socket;  // --socket
};

// The service runs the tunnel when its socket answers; otherwise this process does, when
// it may configure the network. `hint` tells the user what to do when neither works.
void choose_tunnel(const CommandLine& line, varaved::MainWindowOptions& options) {
    std::string path = line.socket.empty() ? varaved::control::control_socket_path() : line.socket;
    int failure = varaved::control::remote_tunnel_open(path);
    if (failure == 0) {
        options.tunnel = varaved::control::remote_tunnel_api();
        varaved::log_notice(kComponent, "the service at %s runs the tunnel", path.c_str());
        return;
    }
    options.adapter_allowed = varaved::may_configure_network();
    if (options.adapter_allowed) return;
    options.service_hint =
        failure == EACCES ? varaved::text::kServiceNotAllowed : varaved::text::kServiceMissing;
    varaved::log_warning(kComponent,
                         "no service at %s and no right to configure the network: start "
                         "varavedd and join its group, or run the window as root",
                         path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Read before Qt starts, so that --help and --version work without a display; what
    // is not ours (Qt's own options) is left to Qt.
    CLI::App command{"varaved-client: the VaraVED window"};
    command.allow_extras();
    command.set_version_flag("--version", std::string("varaved-client ") + VARAVED_VERSION);
    CommandLine line;
    command.add_option("-s,--server", line.server,
                       "rendezvous server, HOST[:PORT] (else $VARAVED_RENDEZVOUS, the settings' "
                       "SERVER, then the built-in one)");
    command.add_option("--socket", line.socket,
                       "the service's control socket (default: $VARAVED_CONTROL_SOCKET, else "
                       "/run/varaved/control)");
    CLI11_PARSE(command, argc, argv);
    // Qt's own options have one dash (-platform offscreen, -style fusion): anything else
    // left over is a mistake, said in one line instead of a window that starts anyway.
    for (const std::string& extra : command.remaining()) {
        if (extra.rfind("--", 0) == 0) {
            varaved::log_error(kComponent, "unknown option %s (see --help)", extra.c_str());
            return 2;
        }
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VaraVED"));
    QApplication::setApplicationVersion(QStringLiteral("2.1.6.0"));
    QApplication::setDesktopFileName(QStringLiteral("varaved"));
    // The window hides in the notification area; hiding it must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // English, or the seed's Chinese in a zh locale.
    varaved::Language language = varaved::system_language();
    if (!varaved::use_language(language)) {
        varaved::log_warning(kComponent, "the Chinese texts cannot be loaded: English");
    }

    varaved::MainWindowOptions options;
    options.server =
        varaved::choose_rendezvous_server(line.server, varaved::load_stored_settings().server);
    choose_tunnel(line, options);
    varaved::CMainApp app(options);
    app.InitInstance();
    return 0;
}
