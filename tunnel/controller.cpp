// The tunnel client's interface and its control thread.
//
// Timers of the control thread (checked every 100 ms while connecting; once connected
// when one is due, steady_rest_ms):
//   event_time + 30 s   a new attempt after a failure (a refused login moves
//                       event_time ahead: 330 s, or 60 s when already logged in)
//   hello_sent_at + 20 s no TUNNEL_HELLO_REPLY: the gateway is refused (-14)
//   login_sent_at + 20 s the attempt fails while the login has no usable answer
//   engine start        retried every 30 s while the engine could not start
//   host_tick           works at most every 5 s (see host/)
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tunnel/known_gateways.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_wire.h"
#include "log/log.h"

namespace varaved {
namespace {

// A pass every 100 ms; once the tunnel is up, as soon as the engine has news (a message
// from the gateway, a connection that changed, a request of the caller's) or a timer is
// due (steady_rest_ms), and at least every 5 s, the pace of the host's upkeep.
constexpr int kControlPassMs = 100;
constexpr int kSteadyRestMs = 5000;
constexpr int64_t kReconnectWait = 30;
constexpr int64_t kEngineRetryWait = 30;

// The engine is started from the control thread, and started again every 30 s while it
// cannot bind a socket: a tunnel client that comes up before the network does would
// otherwise wait for a registration that never comes.
void keep_engine_started(TunnelState& tunnel) {
    if (tunnel.engine_started) return;
    int64_t now = wall_seconds(nullptr);
    if (tunnel.engine_start_tried != 0 && now < tunnel.engine_start_tried + kEngineRetryWait) {
        return;
    }
    tunnel.engine_start_tried = now;
    EngineCallbacks callbacks;
    callbacks.on_datagram = tunnel_receive;
    callbacks.on_datagrams_end = tunnel_datagrams_end;
    tunnel.engine_started =
        tunnel.engine.start(tunnel.server_host, tunnel.server_port, nullptr, &callbacks) == 0;
}

void restore_host(TunnelState& tunnel) {
    HostContext host = tunnel.host();
    LockGuard guard(tunnel.host_lock);
    if (tunnel.host_config.host_configured == 1) host_restore(host);
}

bool serial_set(TunnelState& tunnel, char (&serial)[36]) {
    LockGuard guard(tunnel.request_lock);
    copy_text(serial, tunnel.gateway_serial);
    return serial[0] != '\0';
}

void start_attempt(TunnelState& tunnel, const char* serial) {
    if (tunnel.engine.server_state() <= 0) return;
    int64_t now = wall_seconds(nullptr);
    if (now < tunnel.event_time + kReconnectWait) return;
    tunnel.status = kTunnelConnecting;
    tunnel.login_stage = 0;
    end_channel(tunnel);
    {
        LockGuard guard(tunnel.host_lock);
        tunnel.host_config.routes_added = 0;
        tunnel.host_config.route_count = 0;
        tunnel.host_config.route_list_received = 0;
    }
    tunnel.connection_id = tunnel.engine.connect(serial);
    tunnel.event_time = now;
}

void pin_endpoints(TunnelState& tunnel, const ConnectionStatus& status) {
    LockGuard guard(tunnel.host_lock);
    tunnel.engine.server_text(tunnel.host_config.pinned_server_text,
                              sizeof tunnel.host_config.pinned_server_text);
    copy_text(tunnel.host_config.pinned_peer_text, status.path_text);
}

// A gateway that takes the login but never answers it would otherwise hold the attempt
// at "connecting" for as long as the connection lives.
bool login_unanswered(const TunnelState& tunnel) {
    return tunnel.login_stage >= 1 && tunnel.status != kTunnelConnected &&
           wall_seconds(nullptr) >= tunnel.login_sent_at + kLoginAnswerWait;
}

void follow_connection(TunnelState& tunnel) {
    ConnectionStatus status;
    if (tunnel.engine.query(tunnel.connection_id, &status) != 0) return;
    if (status.state < 0) return end_failed_connection(tunnel, status.state);
    if (status.state == 0) return;
    if (tunnel.login_stage == 0) {
        if (tunnel.secure_stage != kSecureNone) return follow_hello(tunnel);
        pin_endpoints(tunnel, status);
        return begin_conversation(tunnel);
    }
    if (login_unanswered(tunnel)) return end_attempt(tunnel, kTunnelGatewaySilent);
    follow_liveness(tunnel);
    if (tunnel.connection_id <= 0) return;  // the gateway ended the session
    follow_renewal(tunnel);
    if (tunnel.connection_id <= 0) return;
    if (tunnel.login_stage == 1 && tunnel.host_config.host_configured == 1) {
        return send_route_request(tunnel);
    }
    static thread_local uint8_t message[kMaxStreamMessage + 1];
    int length = tunnel.engine.read(tunnel.connection_id, message, kMaxStreamMessage);
    if (length <= 0) return;
    message[length] = 0;
    handle_gateway_message(tunnel, message, length);
}

// A key the user gave for this serial replaces what was pinned: the deliberate way to
// accept a gateway's new key. Called under `request_lock`.
void pin_chosen_key(TunnelState& tunnel) {
    std::string path = known_gateways_path_of(tunnel);
    KnownGateways known;
    if (!known_gateways_read(path, &known) ||
        !known_gateways_pin(known, tunnel.gateway_serial, tunnel.pinned_key_text) ||
        !known_gateways_write(path, known)) {
        log_error("tunnel", "cannot pin the key of gateway %s in %s", tunnel.gateway_serial,
                  path.c_str());
    }
}

}  // namespace

void tunnel_clear(TunnelState& tunnel) {
    tunnel.running = 0;
    tunnel.adapter = TapAdapter{};
    tunnel.host_config = HostNetConfig{};
    int64_t last_tick = tunnel.host_state.last_tick;  // kept across starts
    tunnel.host_state = HostNetState{};
    tunnel.host_state.last_tick = last_tick;
    tunnel.connection_id = 0;
    tunnel.status = 0;
    tunnel.event_time = 0;
    tunnel.login_stage = 0;
    tunnel.login_sent_at = 0;
    end_channel(tunnel);
    {
        LockGuard guard(tunnel.request_lock);
        zero_fill(tunnel.gateway_serial, sizeof tunnel.gateway_serial);
        zero_fill(tunnel.account, sizeof tunnel.account);
        zero_fill(tunnel.password, sizeof tunnel.password);
    }
    tunnel.default_route = 0;
    tunnel.bytes_sent = 0;
    tunnel.bytes_received = 0;
    zero_fill(tunnel.reply_tail, sizeof tunnel.reply_tail);
    tunnel.engine_started = false;
    tunnel.engine_start_tried = 0;
    tunnel.retry_at_once = false;
    tunnel.wake_detector = WakeDetector{};
    tunnel.network_changed = false;
    tunnel.control_thread = tunnel.reader_thread = nullptr;
}

std::string known_gateways_path_of(const TunnelState& tunnel) {
    return tunnel.known_gateways_path.empty() ? known_gateways_default_path()
                                              : tunnel.known_gateways_path;
}

void end_attempt(TunnelState& tunnel, int32_t status) {
    restore_host(tunnel);
    tunnel.status = status;
    int64_t now = wall_seconds(nullptr);
    tunnel.event_time = tunnel.retry_at_once ? now - kReconnectWait : now;
    tunnel.retry_at_once = false;
    close_connection(tunnel, tunnel.connection_id);
    tunnel.connection_id = 0;
    end_channel(tunnel);
    LockGuard guard(tunnel.host_lock);
    tunnel.host_config.routes_added = 0;
    tunnel.host_config.route_count = 0;
    tunnel.host_config.route_list_received = 0;
}

// A move may have happened (a wake-up, a network change): an encrypted session probes
// its path inside the channel, a legacy one reconnects at once, a failed attempt is tried
// again at once (a refusal keeps its wait).
void check_path_at_once(TunnelState& tunnel) {
    int64_t now = wall_seconds(nullptr);
    if (tunnel.connection_id <= 0) {
        // A failed attempt is tried again at once; a refusal keeps the wait it set.
        if (tunnel.event_time <= now) tunnel.event_time = now - kReconnectWait;
        return;
    }
    tunnel.retry_at_once = true;
    if (tunnel.status != kTunnelConnected) return;  // an attempt under way goes on
    if (tunnel.secure_stage == kSecureChannel) {
        if (tunnel.probe_nonce == 0) start_probe(tunnel, true);
        return;
    }
    // A legacy session has nothing that proves the gateway is still there.
    end_attempt(tunnel, kConnectionPeerSilent);
}

void on_wake_up(TunnelState& tunnel) {
    log_notice("tunnel", "awake again (the machine slept or this client was held): checking "
                         "the path");
    check_path_at_once(tunnel);
}

void on_network_change(TunnelState& tunnel) {
    log_notice("tunnel", "the host's network changed: telling the rendezvous server and "
                         "checking the path");
    tunnel.engine.network_changed();
    check_path_at_once(tunnel);
}

void control_pass(TunnelState& tunnel) {
    keep_engine_started(tunnel);
    char serial[36];
    if (!serial_set(tunnel, serial)) return;
    if (tunnel.connection_id <= 0) {
        start_attempt(tunnel, serial);
    } else {
        follow_connection(tunnel);
    }
    HostContext host = tunnel.host();
    host_tick(host);
}

// How long a steady tunnel's control thread may sleep before a timer of its own is due.
// A probe's or a renewal's answer comes as a datagram; the data path wakes the loop, but
// a probe also repeats: those keep the short pace.
int steady_rest_ms(TunnelState& tunnel) {
    if (tunnel.probe_nonce != 0 || tunnel.renewal != nullptr) return kControlPassMs;
    int64_t rest_ms = kSteadyRestMs;
    if (tunnel.renewals && tunnel.secure_stage == kSecureChannel) {
        int64_t due_ms = (tunnel.renew_due - wall_seconds(nullptr)) * 1000 + 1;
        rest_ms = std::clamp<int64_t>(due_ms, kControlPassMs, rest_ms);
    }
    return static_cast<int>(rest_ms);
}

// Rings the change descriptor when what a watcher sees has changed since it was told.
void tell_watchers(TunnelState& tunnel) {
    TunnelSnapshot snapshot;
    tunnel_snapshot(&snapshot);
    TunnelWatched now = tunnel_watched_of(snapshot);
    if (now == tunnel.told) return;
    tunnel.told = now;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(tunnel.change_fd, &one, sizeof one);
}

TunnelState& tunnel_instance() {
    static TunnelState instance;
    return instance;
}

uint32_t control_loop(void* context) {
    thread_set_name("vv-control");
    auto& tunnel = *static_cast<TunnelState*>(context);
    random_seed();
    uint64_t seen = 0;
    while (tunnel.running != 0) {
        bool steady = tunnel.status == kTunnelConnected && tunnel.connection_id > 0;
        int rest_ms = kControlPassMs;
        if (steady && tunnel.engine_started) {
            rest_ms = steady_rest_ms(tunnel);
            tunnel.engine.wait_activity(&seen, rest_ms);
        } else {
            sleep_us(kControlPassMs * 1000);
        }
        if (tunnel.running == 0) break;
        if (tunnel.wake_detector.woke(read_sleep_clocks(), int64_t{rest_ms} * 1000)) {
            on_wake_up(tunnel);
        }
        if (tunnel.network_changed.exchange(false)) on_network_change(tunnel);
        control_pass(tunnel);
        tell_watchers(tunnel);
    }
    return 0;
}

int tunnel_init(const char* server_host, uint16_t server_port) {
    TunnelState& tunnel = tunnel_instance();
    if (tunnel.initialised == 1) return -2;
    tunnel_clear(tunnel);
    // Only one tunnel client per host: the recovery undoes what a dead one left, and
    // refuses while a live one owns the host's configuration.
    if (host_recover() != 0) return kTunnelInitHostOwned;
    if (tap_open_offloaded(tunnel.adapter) != 0) return -1;
    tunnel.network_watch = std::make_unique<NetworkWatch>(tunnel.adapter.if_index, [&tunnel] {
        tunnel.network_changed = true;
        tunnel.engine.wake_waiters();
    });
    tunnel.change_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    copy_text(tunnel.server_host, server_host);
    tunnel.server_port = server_port;
    keep_engine_started(tunnel);
    tunnel.running = 1;
    thread_start(&tunnel.control_thread, nullptr, control_loop, &tunnel);
    thread_start(&tunnel.reader_thread, nullptr, adapter_reader, &tunnel);
    tunnel.initialised = 1;
    return 0;
}

int tunnel_connect(const char* serial, const char* account, const char* password) {
    TunnelState& tunnel = tunnel_instance();
    if (tunnel.initialised == 0) return -1;
    LockGuard guard(tunnel.request_lock);
    if (tunnel.gateway_serial[0] != '\0') return -2;
    copy_text(tunnel.account, account);
    copy_text(tunnel.password, password);
    copy_text(tunnel.gateway_serial, serial);
    if (tunnel.pinned_key_text[0] != '\0') pin_chosen_key(tunnel);
    tunnel.engine.wake_waiters();  // the control thread starts the attempt now
    return 0;
}

int tunnel_set_security(const TunnelSecurityOptions* options) {
    if (options == nullptr) return -1;
    uint8_t key[kKeySize];
    if (options->pinned_key_text != nullptr && options->pinned_key_text[0] != '\0' &&
        (!secure_init() || !key_from_text(options->pinned_key_text, key))) {
        return -1;
    }
    TunnelState& tunnel = tunnel_instance();
    LockGuard guard(tunnel.request_lock);
    tunnel.known_gateways_path =
        options->known_gateways_path != nullptr ? options->known_gateways_path : "";
    copy_text(tunnel.pinned_key_text,
              options->pinned_key_text != nullptr ? options->pinned_key_text : "");
    tunnel.require_encryption = options->require_encryption != 0 ? 1 : 0;
    return 0;
}

int tunnel_allow_legacy(const char* serial) {
    if (serial == nullptr) return -1;
    TunnelState& tunnel = tunnel_instance();
    LockGuard guard(tunnel.request_lock);
    std::string path = known_gateways_path_of(tunnel);
    KnownGateways known;
    if (!known_gateways_read(path, &known) || !known_gateways_allow_legacy(known, serial)) {
        return -1;
    }
    if (!known_gateways_write(path, known)) {
        log_error("tunnel", "cannot record the legacy login of gateway %s in %s", serial,
                  path.c_str());
        return -1;
    }
    log_notice("tunnel", "gateway %s: the user allowed its legacy login (recorded in %s)", serial,
               path.c_str());
    return 0;
}

int tunnel_pin_key(const char* serial, const char* key_text) {
    uint8_t key[kKeySize];
    if (serial == nullptr || key_text == nullptr || !key_from_text(key_text, key)) return -1;
    TunnelState& tunnel = tunnel_instance();
    LockGuard guard(tunnel.request_lock);
    std::string path = known_gateways_path_of(tunnel);
    KnownGateways known;
    if (!known_gateways_read(path, &known) || !known_gateways_pin(known, serial, key_text)) {
        return -1;
    }
    if (!known_gateways_write(path, known)) {
        log_error("tunnel", "cannot pin the key of gateway %s in %s", serial, path.c_str());
        return -1;
    }
    log_notice("tunnel", "gateway %s: the user accepted its key %s (pinned in %s)", serial,
               key_fingerprint(key).c_str(), path.c_str());
    return 0;
}

int tunnel_security(TunnelSecurityInfo* out) {
    if (out == nullptr) return -1;
    TunnelState& tunnel = tunnel_instance();
    bool connected = tunnel.initialised != 0 && tunnel.connection_id > 0 &&
                     tunnel.status == kTunnelConnected;
    LockGuard guard(tunnel.request_lock);
    out->encrypted = connected ? tunnel.session_encrypted : 0;
    copy_text(out->fingerprint, tunnel.shown_fingerprint);
    copy_text(out->key_text, tunnel.shown_key_text);
    copy_text(out->pinned_fingerprint,
              tunnel.status == kTunnelGatewayKeyChanged ? tunnel.pinned_fingerprint : "");
    return connected ? 0 : -1;
}

void tunnel_set_default_route(int32_t enabled) { tunnel_instance().default_route = enabled; }

int tunnel_status() {
    TunnelState& tunnel = tunnel_instance();
    if (tunnel.initialised == 0) return kTunnelNotInitialised;
    {
        LockGuard guard(tunnel.request_lock);
        if (tunnel.gateway_serial[0] == '\0') return kTunnelNoGateway;
    }
    return tunnel.status;
}

int tunnel_info(ConnectionInfo* out) {
    TunnelState& tunnel = tunnel_instance();
    if (out == nullptr || tunnel.connection_id <= 0 || tunnel.status != kTunnelConnected) {
        return -1;
    }
    const HostNetConfig& config = tunnel.host_config;
    out->mtu = config.mtu;
    copy_text(out->gateway_address, config.gateway_address);
    copy_text(out->gateway_mask, config.gateway_mask);
    copy_text(out->client_address, config.client_address);
    copy_text(out->client_mask, config.client_mask);
    out->elapsed_seconds = static_cast<int32_t>(wall_seconds(nullptr) - tunnel.event_time);
    return 0;
}

namespace {

void snapshot_path(TunnelState& tunnel, TunnelSnapshot* out) {
    int32_t id = tunnel.connection_id;
    if (id <= 0 || !tunnel.engine_started) return;
    ConnectionStatus connection;
    if (tunnel.engine.query(id, &connection) != 0 || connection.state != 1) return;
    out->path_kind = connection.path_kind;
    int64_t rtt = tunnel.engine.rtt_us(id);
    out->rtt_us = rtt > 0 ? rtt : 0;
}

void snapshot_registration(TunnelState& tunnel, TunnelSnapshot* out) {
    if (!tunnel.engine_started) return;
    out->registration = tunnel.engine.server_state();
    tunnel.engine.server_text(out->server, sizeof out->server);
    // The NAT class is the engine's own diagnostics, read only for the real engine.
    if (tunnel.engine.server_state != p2p_server_state) return;
    P2pRegistrationInfo registration;
    if (p2p_registration_info(&registration) == 0) out->nat_type = registration.nat_type;
}

}  // namespace

int tunnel_snapshot(TunnelSnapshot* out) {
    if (out == nullptr) return -1;
    *out = TunnelSnapshot{};
    TunnelState& tunnel = tunnel_instance();
    out->status = tunnel_status();
    if (tunnel.initialised == 0) return 0;
    snapshot_registration(tunnel, out);
    snapshot_path(tunnel, out);
    out->bytes_sent = tunnel.bytes_sent.load(std::memory_order_relaxed);
    out->bytes_received = tunnel.bytes_received.load(std::memory_order_relaxed);
    if (tunnel_info(&out->info) == 0) {
        out->uptime_seconds = out->info.elapsed_seconds;
        HostContext host = tunnel.host();
        out->routes_ready = host_routes_ready(host) ? 1 : 0;
    }
    LockGuard guard(tunnel.request_lock);
    copy_text(out->serial, tunnel.gateway_serial);
    bool connected = out->status == kTunnelConnected;
    out->encrypted = connected ? tunnel.session_encrypted : 0;
    if (out->encrypted != 0) {
        copy_text(out->frame_cipher, frame_cipher_name(tunnel.session_cipher));
        copy_text(out->fingerprint, tunnel.shown_fingerprint);
    }
    if (out->status == kTunnelGatewayKeyChanged) {
        copy_text(out->fingerprint, tunnel.shown_fingerprint);
        copy_text(out->pinned_fingerprint, tunnel.pinned_fingerprint);
        copy_text(out->offered_key, tunnel.shown_key_text);
    }
    return 0;
}

void tunnel_disconnect() {
    TunnelState& tunnel = tunnel_instance();
    {
        LockGuard guard(tunnel.request_lock);
        zero_fill(tunnel.gateway_serial, sizeof tunnel.gateway_serial);
        zero_fill(tunnel.password, sizeof tunnel.password);
    }
    int32_t id = tunnel.connection_id.exchange(0);
    close_connection(tunnel, id);
    restore_host(tunnel);
    tunnel.event_time = 0;
    tunnel.status = 0;
    tunnel.engine.wake_waiters();  // watchers hear of it at the control thread's next pass
}

void tunnel_shutdown() {
    TunnelState& tunnel = tunnel_instance();
    if (tunnel.initialised == 0) return;
    tunnel_disconnect();
    tunnel.running = 0;
    tunnel.engine.wake_waiters();
    tunnel.network_watch.reset();
    // The adapter is closed first so that a read waiting in it ends at once.
    tap_close(tunnel.adapter);
    thread_stop(tunnel.control_thread, nullptr);
    thread_stop(tunnel.reader_thread, nullptr);
    tunnel.control_thread = tunnel.reader_thread = nullptr;
    int32_t id = tunnel.connection_id.exchange(0);
    if (id > 0) tunnel.engine.close(id);  // opened by a control pass that overlapped the disconnect
    restore_host(tunnel);
    tunnel.engine.stop();
    if (tunnel.change_fd >= 0) close(tunnel.change_fd);
    tunnel.change_fd = -1;
    tunnel.told = TunnelWatched{};
    tunnel.initialised = 0;
}

int tunnel_change_descriptor() { return tunnel_instance().change_fd; }

void tunnel_change_clear() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t taken = read(tunnel_instance().change_fd, &count, sizeof count);
}

}  // namespace varaved
