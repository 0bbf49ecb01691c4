// varavedd: the client service. It owns the tunnel (the adapter, the host's routes and
// DNS) and lets root and the members of its group drive it through the control socket.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <csignal>
#include <optional>
#include <cstdio>
#include <string>

#include "engine/runtime/runtime.h"
#include "log/log.h"
#include "notify/notify.h"
#include "control/control_socket.h"
#include "service/control_server.h"
#include "service/desired_state.h"
#include "service/service_config.h"
#include "tunnel/tunnel.h"

namespace {

// The control server sleeps until a client, a change of the tunnel or a signal; this
// backstop bounds a wait all the same.
constexpr int kServeBackstopMs = 30000;

volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }
volatile std::sig_atomic_t reload_requested = 0;
void request_reload(int) { reload_requested = 1; }

// Every signal that would end the service ends it through the stop, which gives the
// host its routes and DNS back (SIGUSR1 too: the service has no use for it); SIGHUP
// reads the file again.
void catch_signals() {
    varaved::signal_descriptor();  // before the handlers, which ring it
    varaved::catch_stop_signals(request_stop);
    varaved::catch_signal(SIGUSR1, request_stop);
    varaved::catch_reload_signal(request_reload);
}

struct Options {
    std::string config = varaved::service::kDefaultConfigPath;
    std::string state = varaved::service::kDefaultStatePath;
    std::string socket;  // empty: $VARAVED_CONTROL_SOCKET or /run/varaved/control
    std::string group = varaved::control::kDefaultGroup;
};

int64_t service_group(const std::string& name) {
    int64_t group = varaved::control::group_id(name);
    if (group < 0) {
        varaved::log_warning("varavedd", "no group %s: the control socket is for root only",
                             name.c_str());
    }
    return group;
}

int start_tunnel(const varaved::service::ServiceConfig& config) {
    int started = varaved::tunnel_init(config.server_host.c_str(), config.server_port);
    if (started == varaved::kTunnelInitHostOwned) {
        varaved::log_error("varavedd", "another tunnel client owns this host's routes and DNS; "
                           "end it (or run varaved-cli cleanup after a crash) and start again");
    } else if (started != 0) {
        varaved::log_error("varavedd", "no TAP adapter (needs root or CAP_NET_ADMIN)");
    }
    return started;
}

// The answer a client of the socket would have read, for a request the service made
// itself: only a refusal is news for the log.
void log_if_refused(std::string answer) {
    if (answer == varaved::control::ok_line()) return;
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    varaved::log_warning("varavedd", "connecting refused: %s", answer.c_str());
}

// At start: what the user last asked for (through the socket or a reloaded file) wins
// over the file's [connection]; a recorded disconnect keeps the tunnel down.
void restore_connection(const varaved::service::ServiceConfig& config,
                        const varaved::service::DesiredState& desired) {
    std::string error;
    std::optional<varaved::control::Request> recorded = desired.load(error);
    if (!error.empty()) varaved::log_warning("varavedd", "%s: ignored", error.c_str());
    if (recorded && recorded->kind == varaved::control::RequestKind::kDisconnect) {
        varaved::log_notice("varavedd", "the tunnel stays down, as last asked");
        return;
    }
    if (recorded) {
        varaved::log_notice("varavedd", "bringing back the tunnel last asked for");
        log_if_refused(varaved::service::answer_request(*recorded));
        return;
    }
    if (config.connect_at_start) log_if_refused(varaved::service::answer_request(config.saved));
}

bool same_connection(const varaved::service::ServiceConfig& a,
                     const varaved::service::ServiceConfig& b) {
    if (a.connect_at_start != b.connect_at_start) return false;
    return !a.connect_at_start ||
           varaved::control::request_line(a.saved) == varaved::control::request_line(b.saved);
}

// SIGHUP: the file again. A file that does not read keeps the configuration running. A
// changed [connection] is connected to at once (and recorded); a changed rendezvous
// server waits for the next start, since the tunnel's engine holds it.
void reload(const Options& options, varaved::service::ServiceConfig& running,
            const varaved::service::DesiredState& desired) {
    reload_requested = 0;
    varaved::service::ServiceConfig next;
    std::string error;
    if (!varaved::service::load_service_config(options.config, next, error)) {
        varaved::log_error("varavedd", "reload refused, the configuration running stays: %s",
                           error.c_str());
        return;
    }
    if (next.server_host != running.server_host || next.server_port != running.server_port) {
        varaved::log_warning("varavedd", "reload: a changed rendezvous server takes effect at the "
                             "next start");
    }
    if (!same_connection(running, next) && next.connect_at_start) {
        varaved::tunnel_disconnect();
        std::string reply = varaved::service::answer_request(next.saved);
        if (reply == varaved::control::ok_line()) varaved::service::record_desired(desired, next.saved);
        log_if_refused(reply);
    }
    running.connect_at_start = next.connect_at_start;
    running.saved = next.saved;
    varaved::log_notice("varavedd", "reloaded %s", options.config.c_str());
}

int run(const Options& options) {
    varaved::service::ServiceConfig config;
    std::string error;
    if (!varaved::service::load_service_config(options.config, config, error)) {
        varaved::log_error("varavedd", "%s", error.c_str());
        return 3;
    }
    if (start_tunnel(config) != 0) return 1;
    std::string path = options.socket.empty() ? varaved::control::control_socket_path() : options.socket;
    int64_t group = service_group(options.group);
    int listen_fd = varaved::control::control_listen(path, group, error);
    if (listen_fd < 0) {
        varaved::log_error("varavedd", "cannot listen on %s: %s", path.c_str(), error.c_str());
        varaved::tunnel_shutdown();
        return 1;
    }
    varaved::log_notice("varavedd", "rendezvous %s:%u, control socket %s (group %s)",
                        config.server_host.c_str(), config.server_port, path.c_str(),
                        group >= 0 ? options.group.c_str() : "none, root only");
    varaved::service::DesiredState desired(options.state);
    restore_connection(config, desired);
    // Ready once the socket listens: the window and varaved-cli can talk to it now.
    varaved::notify_ready();
    {
        varaved::service::ControlServer server(listen_fd, group, &desired);
        while (stop_requested == 0) {
            if (reload_requested != 0) reload(options, config, desired);
            server.serve_once(kServeBackstopMs);
        }
    }
    varaved::notify_stopping();
    varaved::log_notice("varavedd", "stopping: disconnecting and restoring the host");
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
    app.add_option("--state", options.state,
                   "where the service records the tunnel last asked for, to bring it back "
                   "after a restart")
        ->capture_default_str();
    int verbose = 0;
    app.add_flag("-v,--verbose", verbose, "more detail on standard error: -v info, -vv debug");
    CLI11_PARSE(app, argc, argv);
    varaved::log_set_verbosity(verbose);
    catch_signals();
    return run(options);
}
