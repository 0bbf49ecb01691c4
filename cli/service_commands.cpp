/*
 * Implements the commands that talk to the running service over its control socket. open_service
 * opens the socket: 2 means no connection could be made, EACCES gets a group hint. ask sends one
 * request: a closed connection or a refusal becomes status 1 with a logged reason. run_up sends a
 * connect request and may then poll status every 250 ms on the same connection until connected, a
 * give-up state or the wait ends. run_cleanup works on the host directly, and
 * explain_service_owner only probes whether the default socket opens.
 */
#include "cli/service_commands.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "control/control_socket.h"
#include "engine/runtime/runtime.h"
#include "host/host.h"
#include "secure/secure.h"
#include "tunnel/status_text.h"
#include "cli/cli_log.h"
#include "log/log.h"

namespace varaved::cli {
namespace {

// 250 ms between status polls, so the default 60-second wait makes about 240 requests.
constexpr uint32_t kUpPollUs = 250000;

std::string socket_of(const ServiceOptions& service) {
    // An empty --socket falls back to control_socket_path().
    return service.socket.empty() ? control::control_socket_path() : service.socket;
}

bool open_service(const ServiceOptions& service, control::ControlClient& client) {
    std::string path = socket_of(service);
    // open returns 0 on success, otherwise an errno value used for the message. EACCES gets the
    // group hint and anything else gets strerror text.
    int failure = client.open(path);
    if (failure == 0) return true;
    if (failure == EACCES) {
        log_error(kCliComponent, "not allowed to use %s: join the service's group "
                  "(varaved) and log in again", path.c_str());
    } else {
        log_error(kCliComponent, "the service does not run (%s: %s): start varavedd",
                  path.c_str(), std::strerror(failure));
    }
    return false;
}

// One request; false with a message when the service refused or went away.
bool ask(control::ControlClient& client, const control::Request& request, control::Reply& reply) {
    // A false return from client.ask means no reply came. reply.ok false means the service
    // answered with a refusal in reply.error.
    if (!client.ask(request, reply)) {
        log_error(kCliComponent, "the service closed the connection");
        return false;
    }
    if (!reply.ok) {
        log_error(kCliComponent, "the service refused: %s", reply.error.c_str());
        return false;
    }
    return true;
}

const char* state_text(int32_t status) {
    // Connected, connecting, no-gateway and not-running have their own texts in the user's
    // language. Every other status goes to tunnel_failure_text.
    Language language = user_language();
    if (status == kTunnelConnected) return in_language(language, "connected", "已连接");
    if (status == kTunnelConnecting) return tunnel_connecting_text(language);
    if (status == kTunnelNoGateway) {
        return in_language(language, "idle (no gateway)", "空闲 (未选择网关)");
    }
    if (status == kTunnelNotInitialised) return in_language(language, "not running", "未运行");
    return tunnel_failure_text(status, language);
}

void print_status(const TunnelSnapshot& s) {
    std::printf("state: %s (%d)\n", state_text(s.status), s.status);
    std::printf("registration: %s\n", s.registration == 1 ? "registered" : "not registered");
    std::printf("server: %s\n", s.server[0] != '\0' ? s.server : "-");
    std::printf("nat class: %d\n", s.nat_type);
    std::printf("gateway: %s\n", s.serial[0] != '\0' ? s.serial : "-");
    // Addresses and MTU are printed only while connected, since they belong to a live tunnel.
    if (s.status == kTunnelConnected) {
        std::printf("address: %s mask %s, gateway address %s, mtu %d\n", s.info.client_address,
                    s.info.client_mask, s.info.gateway_address, s.info.mtu);
    }
    std::printf("path: %s\n", control::path_kind_name(s.path_kind));
    std::printf("rtt: %.1f ms\n", static_cast<double>(s.rtt_us) / 1000.0);
    std::printf("bytes: %llu sent, %llu received\n", static_cast<unsigned long long>(s.bytes_sent),
                static_cast<unsigned long long>(s.bytes_received));
    std::printf("uptime: %d s\n", s.uptime_seconds);
    // Three cases: encrypted shows the protocol, cipher and key fingerprint. Connected without
    // encryption means the allowed legacy login, and is flagged in capitals. Anything else is just
    // "none".
    if (s.encrypted != 0) {
        std::printf("encryption: %s, frames %s, gateway key %s\n", kNoiseProtocolName,
                    s.frame_cipher, s.fingerprint);
    } else if (s.status == kTunnelConnected) {
        std::printf("encryption: none: NOT ENCRYPTED (the legacy login allowed for this "
                    "gateway)\n");
    } else {
        std::printf("encryption: none\n");
    }
}

// These four refusals end the wait at once: login refused, already logged in, changed gateway key
// and legacy refused.
bool gives_up(int32_t status) {
    return status == kTunnelLoginRefused || status == kTunnelAlreadyLoggedIn ||
           status == kTunnelGatewayKeyChanged || status == kTunnelLegacyRefused;
}

void explain_changed_key(const TunnelSnapshot& status) {
    std::printf("the gateway's key is not the one pinned for %s:\n  pinned:  %s\n  offered: %s\n"
                "if the operator confirms the offered fingerprint, accept the new key with "
                "varaved-cli up ... --gateway-key KEY (the key as the gateway's --show-key "
                "prints it)\n",
                status.serial, status.pinned_fingerprint, status.fingerprint);
}

// Follows the tunnel until it is up, refused, or the wait is over.
int wait_until_up(control::ControlClient& client, double wait_seconds) {
    // The clock starts before the first request, so wait_seconds bounds the whole loop, including
    // the time spent on requests.
    Timestamp start;
    clock_now(&start, nullptr);
    while (elapsed_us(start) / 1e6 < wait_seconds) {
        control::Reply reply;
        if (!ask(client, control::request_of(control::RequestKind::kStatus), reply)) return 1;
        int32_t status = reply.status.status;
        // Connected, and the routes the gateway pushes are in: what `up` promises.
        if (status == kTunnelConnected && reply.status.routes_ready != 0) {
            std::printf("connected: address %s gateway %s\n", reply.status.info.client_address,
                        reply.status.info.gateway_address);
            return 0;
        }
        if (gives_up(status)) {
            std::printf("%s (%d)\n", tunnel_failure_text(status), status);
            if (status == kTunnelGatewayKeyChanged) explain_changed_key(reply.status);
            if (status == kTunnelLegacyRefused) {
                std::printf("no password was sent; to allow this gateway's unencrypted login "
                            "deliberately: varaved-cli up ... --allow-legacy\n");
            }
            // The tunnel status is negated and returned as the process exit status.
            return -status;
        }
        sleep_us(kUpPollUs);
    }
    // Running out of time is status 1, but the connect request stays with the service.
    std::printf("not connected yet after %.0f s; the service keeps trying (varaved-cli status)\n",
                wait_seconds);
    return 1;
}

}  // namespace

int run_status(const ServiceOptions& service, bool json) {
    control::ControlClient client;
    if (!open_service(service, client)) return 2;
    control::Reply reply;
    if (!ask(client, control::request_of(control::RequestKind::kStatus), reply)) return 1;
    if (json) {
        std::printf("%s\n", control::status_json(reply.status).c_str());
    } else {
        print_status(reply.status);
    }
    return 0;
}

int run_up(const ServiceOptions& service, const UpOptions& options) {
    control::ControlClient client;
    if (!open_service(service, client)) return 2;
    control::Request request = control::request_of(control::RequestKind::kConnect);
    request.serial = options.serial;
    request.account = options.account;
    request.password = options.password;
    request.default_route = options.default_route;
    request.allow_legacy = options.allow_legacy;
    request.gateway_key = options.gateway_key;
    control::Reply reply;
    if (!ask(client, request, reply)) return 1;
    // With no wait, success means only that the service accepted the request, not that the tunnel
    // is up.
    if (options.wait_seconds <= 0) return 0;
    return wait_until_up(client, options.wait_seconds);
}

int run_down(const ServiceOptions& service) {
    control::ControlClient client;
    if (!open_service(service, client)) return 2;
    control::Reply reply;
    if (!ask(client, control::request_of(control::RequestKind::kDisconnect), reply)) return 1;
    std::printf("disconnected\n");
    return 0;
}

// host_recover returns nonzero when a still-running process owns the host's network configuration.
// It writes that process id to `owner`, and nothing is changed.
int run_cleanup() {
    int32_t owner = 0;
    if (host_recover(&owner) != 0) {
        log_error(kCliComponent,
                  "cleanup: process %d owns the host's network configuration and still runs; "
                  "nothing was changed",
                  owner);
        return 1;
    }
    std::printf("cleanup: the host's routes and DNS are as before the last tunnel client\n");
    return 0;
}

// This probes only the default socket path, not any --socket value. When the socket does not open
// it prints nothing.
void explain_service_owner() {
    control::ControlClient client;
    if (client.open(control::control_socket_path()) != 0) return;
    log_error(kCliComponent, "connect: the service varavedd owns the tunnel: use varaved-cli up, "
              "down and status instead");
}

}  // namespace varaved::cli
