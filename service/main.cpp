// varavedd: the client service. It owns the tunnel (the adapter, the host's routes and
// DNS) and lets root and the members of its group drive it through the control socket.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "notify/notify.h"
#include "control/control_socket.h"
#include "service/control_server.h"
#include "service/service_config.h"
#include "tunnel/tunnel.h"

namespace {

constexpr int kServePassMs = 250;

volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

// Without SA_RESTART, so that the wait in poll() ends at once.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

struct Options {
    std::string config = varaved::service::kDefaultConfigPath;
    std::string socket;  // empty: $VARAVED_CONTROL_SOCKET or /run/varaved/control
    std::string group = varaved::control::kDefaultGroup;
};

int64_t service_group(const std::string& name) {
    int64_t group = varaved::control::group_id(name);
    if (group < 0) {
        std::fprintf(stderr, "varavedd: no group %s: the control socket is for root only\n",
                     name.c_str());
    }
    return group;
}

int start_tunnel(const varaved::service::ServiceConfig& config) {
    int started = varaved::tunnel_init(config.server_host.c_str(), config.server_port);
    if (started == varaved::kTunnelInitHostOwned) {
        std::fprintf(stderr, "varavedd: another tunnel client owns this host's routes and DNS; "
                             "end it (or run varaved-cli cleanup after a crash) and start again\n");
    } else if (started != 0) {
        std::fprintf(stderr, "varavedd: no TAP adapter (needs root or CAP_NET_ADMIN)\n");
    }
    return started;
}

int run(const Options& options) {
    varaved::service::ServiceConfig config;
    std::string error;
    if (!varaved::service::load_service_config(options.config, config, error)) {
        std::fprintf(stderr, "varavedd: %s\n", error.c_str());
        return 3;
    }
    if (start_tunnel(config) != 0) return 1;
    std::string path = options.socket.empty() ? varaved::control::control_socket_path() : options.socket;
    int64_t group = service_group(options.group);
    int listen_fd = varaved::control::control_listen(path, group, error);
    if (listen_fd < 0) {
        std::fprintf(stderr, "varavedd: cannot listen on %s: %s\n", path.c_str(), error.c_str());
        varaved::tunnel_shutdown();
        return 1;
    }
    std::fprintf(stderr, "varavedd: rendezvous %s:%u, control socket %s (group %s)\n",
                 config.server_host.c_str(), config.server_port, path.c_str(),
                 group >= 0 ? options.group.c_str() : "none, root only");
    if (config.connect_at_start) {
        std::fputs(varaved::service::answer_request(config.saved).c_str(), stderr);
    }
    // Ready once the socket listens: the window and varaved-cli can talk to it now.
    varaved::notify_ready();
    {
        varaved::service::ControlServer server(listen_fd, group);
        while (stop_requested == 0) server.serve_once(kServePassMs);
    }
    varaved::notify_stopping();
    std::fprintf(stderr, "varavedd: stopping: disconnecting and restoring the host\n");
    varaved::tunnel_disconnect();
    varaved::tunnel_shutdown();
    ::close(listen_fd);
    unlink(path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"varavedd: the VaraVED client service; it owns the tunnel and serves a control "
                 "socket for the window and varaved-cli"};
    app.set_version_flag("--version", std::string("varavedd ") + VARAVED_VERSION);
    Options options;
    app.add_option("-c,--config", options.config, "the service's file")->capture_default_str();
    app.add_option("--socket", options.socket,
                   "the control socket (default: $VARAVED_CONTROL_SOCKET, else /run/varaved/control)");
    app.add_option("--group", options.group, "the group whose members may use the socket")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    catch_stop_signals();
    return run(options);
}
