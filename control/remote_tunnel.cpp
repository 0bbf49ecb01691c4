#include "control/remote_tunnel.h"

#include <cstring>
#include <mutex>

#include "control/control_socket.h"

namespace varaved::control {
namespace {

// The window calls from its one thread; the lock only keeps a request and its reply
// together should another thread ever ask. Guards every field of RemoteState.
struct RemoteState {
    std::mutex lock;
    std::string path;
    ControlClient client;
    bool default_route = false;
    // The serial whose legacy login the user allowed: the next connect to it carries the
    // choice to the service, which records it.
    std::string legacy_serial;
    // A key the user accepted for a serial: the next connect to it carries the key to the
    // service, which pins it.
    std::string accepted_serial;
    std::string accepted_key;
    // A second connection on which the service reports every change of the tunnel.
    ControlClient watcher;
};

RemoteState& remote() {
    static RemoteState state;
    return state;
}

// One request and its reply; a connection that ended (the service restarted) is opened
// again once.
bool ask(const Request& request, Reply& reply) {
    RemoteState& state = remote();
    std::lock_guard<std::mutex> guard(state.lock);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!state.client.is_open() && state.client.open(state.path) != 0) return false;
        if (state.client.ask(request, reply)) return true;
    }
    return false;
}

bool snapshot(TunnelSnapshot& out) {
    Reply reply;
    if (!ask(request_of(RequestKind::kStatus), reply) || !reply.ok || !reply.has_status) return false;
    out = reply.status;
    return true;
}

int remote_init(const char*, uint16_t) {
    TunnelSnapshot status;
    return snapshot(status) ? 0 : -1;
}

int remote_connect(const char* serial, const char* account, const char* password) {
    Request request = request_of(RequestKind::kConnect);
    request.serial = serial;
    request.account = account;
    request.password = password;
    {
        std::lock_guard<std::mutex> guard(remote().lock);
        request.default_route = remote().default_route;
        request.allow_legacy = remote().legacy_serial == request.serial;
        if (remote().accepted_serial == request.serial) request.gateway_key = remote().accepted_key;
    }
    Reply reply;
    if (!ask(request, reply)) return -1;
    if (reply.ok) return 0;
    return reply.error.find("already") != std::string::npos ? -2 : -1;
}

void remote_set_default_route(int32_t enabled) {
    std::lock_guard<std::mutex> guard(remote().lock);
    remote().default_route = enabled != 0;
}

int remote_status() {
    TunnelSnapshot status;
    return snapshot(status) ? status.status : kTunnelNotInitialised;
}

int remote_info(ConnectionInfo* out) {
    Reply reply;
    if (out == nullptr || !ask(request_of(RequestKind::kInfo), reply) || !reply.ok || !reply.has_info) {
        return -1;
    }
    *out = reply.info;
    return 0;
}

int remote_allow_legacy(const char* serial) {
    if (serial == nullptr || serial[0] == '\0') return -1;
    std::lock_guard<std::mutex> guard(remote().lock);
    remote().legacy_serial = serial;
    return 0;
}

int remote_pin_key(const char* serial, const char* key_text) {
    if (serial == nullptr || serial[0] == '\0' || key_text == nullptr || key_text[0] == '\0') {
        return -1;
    }
    std::lock_guard<std::mutex> guard(remote().lock);
    remote().accepted_serial = serial;
    remote().accepted_key = key_text;
    if (remote().legacy_serial == serial) remote().legacy_serial.clear();
    return 0;
}

void remote_disconnect() {
    Reply reply;
    ask(request_of(RequestKind::kDisconnect), reply);
}

void remote_shutdown() {
    std::lock_guard<std::mutex> guard(remote().lock);
    remote().client.close();
    remote().watcher.close();
}

int remote_security(TunnelSecurityInfo* out) {
    if (out == nullptr) return -1;
    *out = TunnelSecurityInfo{};
    TunnelSnapshot status;
    if (!snapshot(status)) return -1;
    out->encrypted = status.encrypted;
    std::memcpy(out->fingerprint, status.fingerprint, sizeof out->fingerprint);
    std::memcpy(out->key_text, status.offered_key, sizeof out->key_text);
    std::memcpy(out->pinned_fingerprint, status.pinned_fingerprint,
                sizeof out->pinned_fingerprint);
    return status.status == kTunnelConnected ? 0 : -1;
}

int remote_snapshot(TunnelSnapshot* out) {
    return out != nullptr && snapshot(*out) ? 0 : -1;
}

int remote_watch_open() {
    RemoteState& state = remote();
    std::lock_guard<std::mutex> guard(state.lock);
    state.watcher.close();
    if (state.watcher.open(state.path) != 0 ||
        !state.watcher.send(request_of(RequestKind::kWatch))) {
        state.watcher.close();
        return -1;
    }
    return state.watcher.descriptor();
}

int remote_watch_read(TunnelSnapshot* out) {
    RemoteState& state = remote();
    std::lock_guard<std::mutex> guard(state.lock);
    Reply reply;
    int arrived = state.watcher.read_arrived(reply);
    if (arrived <= 0) return arrived;
    if (!reply.ok || !reply.has_status) return 0;  // not a report: nothing to show
    if (out != nullptr) *out = reply.status;
    return 1;
}

}  // namespace

int remote_tunnel_open(const std::string& path) {
    RemoteState& state = remote();
    std::lock_guard<std::mutex> guard(state.lock);
    state.path = path;
    return state.client.open(path);
}

TunnelApi remote_tunnel_api() {
    // Every member named: the in-process defaults are not referenced, so this library
    // links without the tunnel client.
    return TunnelApi{.init = remote_init,
                     .connect = remote_connect,
                     .set_default_route = remote_set_default_route,
                     .status = remote_status,
                     .info = remote_info,
                     .disconnect = remote_disconnect,
                     .shutdown = remote_shutdown,
                     .security = remote_security,
                     .allow_legacy = remote_allow_legacy,
                     .pin_key = remote_pin_key,
                     .snapshot = remote_snapshot,
                     .watch_open = remote_watch_open,
                     .watch_read = remote_watch_read};
}

}  // namespace varaved::control
