// The conversation with the gateway on the connection's stream: the handshake of the
// encrypted channel, login, configuration, route list.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/wire/wire.h"
#include "host/host_routes.h"
#include "tunnel/known_gateways.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_wire.h"
#include "log/log.h"

namespace varaved {
namespace {

// Waits after a refused login before the next attempt (the control loop adds 30 s).
constexpr int64_t kRefusedLoginWait = 300;
constexpr int64_t kAlreadyLoggedInWait = 30;

// Whether the host can be configured with an accepting answer: the same checks the
// host's own configuration makes, so that an answer it would refuse is not taken.
bool usable_config(const ConfigReply& reply) {
    uint32_t client = 0;
    uint32_t ignored = 0;
    return ipv4_parse(reply.client_address, sizeof reply.client_address, &client) &&
           client != 0 && client != 0xFFFFFFFFu &&
           mask_prefix_length(reply.client_mask, sizeof reply.client_mask) >= 1 &&
           ipv4_parse(reply.gateway_address, sizeof reply.gateway_address, &ignored) &&
           mask_prefix_length(reply.gateway_mask, sizeof reply.gateway_mask) >= 0 &&
           ipv4_parse(reply.next_hop, sizeof reply.next_hop, &ignored);
}

void refuse(TunnelState& tunnel, int32_t status, int64_t wait) {
    tunnel.status = status;
    tunnel.event_time = wall_seconds(nullptr) + wait;
    close_connection(tunnel, tunnel.connection_id);
    tunnel.connection_id = 0;
    end_channel(tunnel);
}

// The client's messages are small: a login is the largest (80 bytes as it is).
constexpr int kClientMessageRoom = 128;

// Writes a whole tunnel message to the gateway: as it is, or sealed inside TUNNEL_SECURE
// once the channel stands.
void write_message(TunnelState& tunnel, const uint8_t* message, int length) {
    if (tunnel.secure_stage != kSecureChannel) {
        tunnel.engine.write(tunnel.connection_id, message, length);
        return;
    }
    uint8_t sealed[kClientMessageRoom + kTagSize];
    uint8_t outer[kTunnelHeaderSize + sizeof sealed + 8];
    int sealed_length = tunnel.stream_out.seal(message, static_cast<size_t>(length), sealed,
                                               sizeof sealed);
    if (sealed_length < 0) return;
    int outer_length =
        tunnel_wrap(outer, sizeof outer, TUNNEL_SECURE, sealed, sealed_length);
    if (outer_length > 0) tunnel.engine.write(tunnel.connection_id, outer, outer_length);
}

// What this client knows of the gateway: a key the user chose for it counts as pinned,
// and a legacy entry counts only while encryption is not required.
KnownGateway known_gateway_for(TunnelState& tunnel, std::string* serial, std::string* path) {
    LockGuard guard(tunnel.request_lock);
    *serial = tunnel.gateway_serial;
    *path = known_gateways_path_of(tunnel);
    if (tunnel.pinned_key_text[0] != '\0') {
        return KnownGateway{GatewayTrust::kPinned, tunnel.pinned_key_text, {}};
    }
    KnownGateways known;
    known_gateways_read(*path, &known);
    KnownGateway found = known_gateways_lookup(known, *serial);
    if (found.trust == GatewayTrust::kLegacyAllowed && tunnel.require_encryption != 0) {
        return KnownGateway{};
    }
    return found;
}

void pin_first_key(const std::string& path, const std::string& serial, const std::string& key) {
    KnownGateways known;
    if (!known_gateways_read(path, &known)) return;  // a file we cannot read is not replaced
    if (!known_gateways_pin(known, serial, key) || !known_gateways_write(path, known)) {
        log_error("tunnel", "cannot pin the key of gateway %s in %s", serial.c_str(),
                  path.c_str());
    }
}

// A gateway that shows another key than the one pinned: both fingerprints for the status,
// and a warning in the log once per key offered (attempts repeat).
void note_changed_key(TunnelState& tunnel, const std::string& serial,
                      const uint8_t (&pinned_key)[kKeySize], const std::string& offered) {
    std::string pinned_fingerprint = key_fingerprint(pinned_key);
    std::string offered_fingerprint;
    {
        LockGuard guard(tunnel.request_lock);
        copy_text(tunnel.pinned_fingerprint, pinned_fingerprint.c_str());
        offered_fingerprint = tunnel.shown_fingerprint;
        if (offered == tunnel.warned_key_text) return;
        copy_text(tunnel.warned_key_text, offered.c_str());
    }
    log_warning("tunnel",
                "gateway %s shows another key than the one pinned: refused. Pinned %s, "
                "offered %s. If the operator confirms the new key: varaved-cli up (or "
                "connect) ... --gateway-key %s",
                serial.c_str(), pinned_fingerprint.c_str(), offered_fingerprint.c_str(),
                offered.c_str());
}

// The key the gateway showed is checked against the pinned one (the first one seen is
// pinned); only then do the channel's ciphers start and the login go out inside it.
void take_hello_reply(TunnelState& tunnel, const uint8_t* reply, int reply_length) {
    if (!tunnel.handshake->read_reply(reply, static_cast<size_t>(reply_length))) {
        return end_attempt(tunnel, kTunnelUnusableAnswer);
    }
    const uint8_t* key = tunnel.handshake->remote_static();
    std::string offered = key_to_text(key);
    {
        LockGuard guard(tunnel.request_lock);
        copy_text(tunnel.shown_key_text, offered.c_str());
        copy_text(tunnel.shown_fingerprint, key_fingerprint(key).c_str());
    }
    std::string serial;
    std::string path;
    KnownGateway known = known_gateway_for(tunnel, &serial, &path);
    const std::string& pinned = known.key_text;
    uint8_t pinned_key[kKeySize] = {};
    if (pinned.empty()) {
        pin_first_key(path, serial, offered);
    } else if (offered == known.next_key_text && offered != pinned) {
        // The key the gateway announced inside a channel under the pinned one.
        pin_first_key(path, serial, offered);
        log_notice("tunnel", "gateway %s: switched to the key it announced (%s): pinned",
                   serial.c_str(), key_fingerprint(key).c_str());
    } else if (!key_from_text(pinned, pinned_key) ||
               std::memcmp(pinned_key, key, kKeySize) != 0) {
        note_changed_key(tunnel, serial, pinned_key, offered);
        return refuse_attempt(tunnel, kTunnelGatewayKeyChanged);
    }
    SessionKeys keys;
    if (!tunnel.handshake->split(&keys)) return end_attempt(tunnel, kTunnelUnusableAnswer);
    tunnel.handshake.reset();
    tunnel.stream_out.init(keys);
    tunnel.stream_in.init(keys);
    int64_t now = wall_seconds(nullptr);
    {
        LockGuard guard(tunnel.frame_out_lock);
        tunnel.frame_sealer.init(keys, now);
        tunnel.frames_sealed = true;
    }
    {
        LockGuard guard(tunnel.frame_in_lock);
        tunnel.frame_opener.init(keys, now);
        tunnel.frames_opened = true;
    }
    {
        LockGuard guard(tunnel.request_lock);
        tunnel.session_encrypted = 1;
        tunnel.session_cipher = keys.frame_cipher;
    }
    tunnel.renewals = keys.renewals;
    tunnel.key_announcements = keys.key_announcements;
    tunnel.session_bit = 0;
    tunnel.renew_due = now + renew_seconds();
    tunnel.renewals_done = 0;
    tunnel.secure_stage = kSecureChannel;
    // From now on the gateway proves its close inside the channel.
    tunnel.engine.guard_close(tunnel.connection_id);
    send_login(tunnel);
}

// A message of the session as the gateway sent it: configuration or route list.
void take_gateway_message(TunnelState& tunnel, uint8_t* message, int length) {
    TunnelHeader header;
    if (!tunnel_open(message, length, &header)) return;
    const uint8_t* payload = message + kTunnelHeaderSize;
    if (header.type == TUNNEL_CONFIG) {
        apply_config_reply(tunnel, payload, header.plain_length);
    } else if (header.type == TUNNEL_ROUTE_LIST) {
        parse_route_list(tunnel, payload, header.plain_length);
    }
}

// The gateway's next key, inside the channel its current key made: pinned ahead, so the
// first contact after its switch is taken. Only where both offered announcements.
void take_next_key(TunnelState& tunnel, const uint8_t* body, int length) {
    NextKeyAnnouncement announcement;
    if (!tunnel.key_announcements || !next_key_payload_read(body, length, &announcement)) return;
    std::string serial;
    std::string path;
    KnownGateway known = known_gateway_for(tunnel, &serial, &path);
    std::string next = key_to_text(announcement.key);
    if (known.trust != GatewayTrust::kPinned || next == known.key_text ||
        next == known.next_key_text) {
        return;
    }
    KnownGateways file;
    if (!known_gateways_read(path, &file) || !known_gateways_pin_next(file, serial, next) ||
        !known_gateways_write(path, file)) {
        log_error("tunnel", "cannot pin the next key of gateway %s in %s", serial.c_str(),
                  path.c_str());
        return;
    }
    log_notice("tunnel", "gateway %s announced its next key %s, in use from %lld: pinned ahead",
               serial.c_str(), key_fingerprint(announcement.key).c_str(),
               static_cast<long long>(announcement.switch_at));
}

// The handshake's first message; the stage moves to kSecureHelloSent.
void send_hello(TunnelState& tunnel) {
    secure_init();
    {
        LockGuard guard(tunnel.request_lock);
        tunnel.shown_key_text[0] = '\0';
        tunnel.shown_fingerprint[0] = '\0';
    }
    tunnel.handshake = std::make_unique<HandshakeInitiator>();
    uint8_t hello[kHelloSize];
    uint8_t message[tunnel_wrapped_size(kHelloSize)];
    int hello_length = tunnel.handshake->write_hello(hello, sizeof hello);
    tunnel.engine.write(tunnel.connection_id, message,
                        tunnel_wrap(message, sizeof message, TUNNEL_HELLO, hello, hello_length));
    clock_now(&tunnel.hello_sent_at, nullptr);
    tunnel.secure_stage = kSecureHelloSent;
}

// No encrypted channel: the user's choice is named in the log at every attempt.
// "gateway SERIAL: what" at `level`.
void log_serial(TunnelState& tunnel, LogLevel level, const char* what) {
    char serial[sizeof tunnel.gateway_serial];
    {
        LockGuard guard(tunnel.request_lock);
        copy_text(serial, tunnel.gateway_serial);
    }
    log_write(level, "tunnel", "gateway %s: %s", serial, what);
}

void refuse_legacy(TunnelState& tunnel, const char* why) {
    char what[256];
    std::snprintf(what, sizeof what,
                  "%s: refused, no password was sent; to allow its unencrypted login "
                  "deliberately: varaved-cli connect/up --allow-legacy",
                  why);
    log_serial(tunnel, LogLevel::warning, what);
    refuse_attempt(tunnel, kTunnelLegacyRefused);
}

}  // namespace

void begin_conversation(TunnelState& tunnel) {
    std::string serial;
    std::string path;
    if (known_gateway_for(tunnel, &serial, &path).trust != GatewayTrust::kLegacyAllowed) {
        return send_hello(tunnel);
    }
    log_notice("tunnel",
               "gateway %s: legacy login as the user allowed it: account and password go "
               "out unencrypted",
               serial.c_str());
    tunnel.secure_stage = kSecureLegacy;
    send_login(tunnel);
}

void follow_hello(TunnelState& tunnel) {
    static thread_local uint8_t message[kMaxStreamMessage];
    int length = tunnel.engine.read(tunnel.connection_id, message, kMaxStreamMessage);
    const uint8_t* reply = nullptr;
    int reply_length = 0;
    // Anything else before the reply is no part of a conversation: dropped.
    if (length > 0 &&
        tunnel_unwrap(message, length, TUNNEL_HELLO_REPLY, &reply, &reply_length)) {
        return take_hello_reply(tunnel, reply, reply_length);
    }
    if (elapsed_us(tunnel.hello_sent_at) < kHandshakeWaitUs) return;
    refuse_legacy(tunnel, "did not complete the encrypted handshake");
}

void end_failed_connection(TunnelState& tunnel, int32_t state) {
    if (state == kConnectionPeerSilent && tunnel.status == kTunnelConnected &&
        tunnel.engine.search_count(tunnel.connection_id) > 0) {
        // A session that was up lost its path where the engine searched for the gateway
        // through the server and could not meet it again (NATs on both sides that moved):
        // the server hears where we are now, and the next attempt starts at once. Any
        // other failure waits as ever.
        log_serial(tunnel, LogLevel::notice, "the path went silent: connecting anew at once");
        tunnel.engine.network_changed();
        tunnel.retry_at_once = true;
    }
    if (state == kConnectionPeerClosed && tunnel.secure_stage == kSecureHelloSent) {
        return refuse_legacy(tunnel, "closed the connection on the encrypted handshake");
    }
    end_attempt(tunnel, state);
}

void refuse_attempt(TunnelState& tunnel, int32_t status) {
    end_attempt(tunnel, status);
    tunnel.event_time = wall_seconds(nullptr) + kRefusedLoginWait;
}

void end_channel(TunnelState& tunnel) {
    tunnel.secure_stage = kSecureNone;
    tunnel.handshake.reset();
    tunnel.goodbye_received = false;
    tunnel.probe_answered = 0;
    tunnel.close_claims_seen = 0;
    tunnel.refound_seen = 0;
    tunnel.probe_nonce = 0;
    tunnel.probe_after_wake = false;
    tunnel.sealing_used_up = false;
    tunnel.renewals = false;
    tunnel.key_announcements = false;
    tunnel.renewal.reset();
    {
        LockGuard guard(tunnel.frame_out_lock);
        tunnel.frames_sealed = false;
    }
    {
        LockGuard guard(tunnel.frame_in_lock);
        tunnel.frames_opened = false;
    }
    LockGuard guard(tunnel.request_lock);
    tunnel.session_encrypted = 0;
}

namespace {

// The probe's course: answered (the close was not the gateway's), sent again, or given up.
void follow_probe(TunnelState& tunnel) {
    if (tunnel.probe_answered == tunnel.probe_nonce) {
        if (tunnel.probe_after_wake) {
            log_serial(tunnel, LogLevel::notice, "answered inside the channel: the path holds "
                                                 "(checked after a wake-up or a network change)");
        } else {
            log_serial(tunnel, LogLevel::warning,
                       "a PEER_CLOSE in its name was not its own (it answered inside the "
                       "channel): ignored");
        }
        tunnel.probe_nonce = 0;
        return;
    }
    if (elapsed_us(tunnel.probe_started) >= kProbeWaitUs) {
        if (tunnel.probe_after_wake) {
            log_serial(tunnel, LogLevel::notice,
                       "no answer inside the channel after a wake-up or a network change: "
                       "connecting again");
            return end_attempt(tunnel, kConnectionPeerSilent);
        }
        log_serial(tunnel, LogLevel::notice,
                   "closed the connection (PEER_CLOSE, and no answer inside the channel)");
        return end_attempt(tunnel, kConnectionPeerClosed);
    }
    if (elapsed_us(tunnel.probe_sent) >= kProbeResendUs) {
        clock_now(&tunnel.probe_sent, nullptr);
        send_channel_control(tunnel, tunnel.connection_id,
                             ChannelMessage{ChannelControl::kProbe, tunnel.probe_nonce});
    }
}

}  // namespace

int64_t renew_seconds() {
    const char* text = std::getenv("VARAVED_RENEW_SECONDS");
    if (text == nullptr || *text == '\0') return kRenewSeconds;
    char* end = nullptr;
    long long seconds = std::strtoll(text, &end, 10);
    if (*end != '\0') return kRenewSeconds;
    return seconds < 10 ? 10 : seconds > kRenewSeconds ? kRenewSeconds : seconds;
}

namespace {

// The renewal's hello inside the channel, with the session bit its keys will carry.
void send_renewal(TunnelState& tunnel) {
    tunnel.renewal = std::make_unique<HandshakeInitiator>();
    uint8_t body[2 + kHelloSize];
    auto bit = static_cast<uint16_t>(tunnel.session_bit ^ kSessionBit);
    body[0] = static_cast<uint8_t>(bit >> 8);
    body[1] = static_cast<uint8_t>(bit);
    if (tunnel.renewal->write_hello(body + 2, kHelloSize) != int{kHelloSize}) {
        tunnel.renewal.reset();
        return;
    }
    uint8_t message[tunnel_wrapped_size(sizeof body)];
    write_message(tunnel, message,
                  tunnel_wrap(message, sizeof message, TUNNEL_RENEW, body, sizeof body));
    tunnel.renewal_sent = wall_seconds(nullptr);
}

// The gateway's answer to the renewal: the same gateway key, then the new keys take over
// (the opener holds them before the sealer uses them, and the gateway switches its sealer
// once our first frame under them arrives: no frame is lost either way).
void take_renewal_reply(TunnelState& tunnel, const uint8_t* body, int length) {
    auto bit = static_cast<uint16_t>(tunnel.session_bit ^ kSessionBit);
    if (tunnel.renewal == nullptr || length != 2 + int{kHelloReplySize} ||
        static_cast<uint16_t>(body[0] << 8 | body[1]) != bit) {
        return;  // no renewal waits for this one: dropped
    }
    std::unique_ptr<HandshakeInitiator> renewal = std::move(tunnel.renewal);
    uint8_t shown[kKeySize] = {};
    {
        LockGuard guard(tunnel.request_lock);
        key_from_text(tunnel.shown_key_text, shown);
    }
    SessionKeys keys;
    if (!renewal->read_reply(body + 2, kHelloReplySize) ||
        std::memcmp(renewal->remote_static(), shown, kKeySize) != 0 || !renewal->split(&keys)) {
        log_serial(tunnel, LogLevel::error,
                   "the session's renewal did not come from the gateway's key: connecting anew");
        return end_attempt(tunnel, kTunnelUnusableAnswer);
    }
    int64_t now = wall_seconds(nullptr);
    bool held = false;
    {
        LockGuard guard(tunnel.frame_in_lock);
        held = tunnel.frame_opener.renew(keys, bit);
    }
    if (!held) {
        tunnel.renewals = false;
        log_serial(tunnel, LogLevel::warning, "the gateway renewed with other terms: no more renewals");
        return;
    }
    {
        LockGuard guard(tunnel.frame_out_lock);
        tunnel.frame_sealer.init(keys, now, bit);
    }
    tunnel.session_bit = bit;
    tunnel.renew_due = now + renew_seconds();
    ++tunnel.renewals_done;
    send_channel_control(tunnel, tunnel.connection_id, ChannelMessage{ChannelControl::kRenewed, 0});
    char what[64];
    std::snprintf(what, sizeof what, "session renewed (fresh keys, renewal %u)",
                  tunnel.renewals_done);
    log_serial(tunnel, LogLevel::notice, what);
}

}  // namespace

void follow_renewal(TunnelState& tunnel) {
    if (tunnel.secure_stage != kSecureChannel || tunnel.status != kTunnelConnected) return;
    if (tunnel.sealing_used_up) {
        log_serial(tunnel, LogLevel::warning,
                   "the session's keys are used up and it does not renew: connecting anew");
        return end_attempt(tunnel, kTunnelUnusableAnswer);
    }
    if (!tunnel.renewals) return;
    int64_t now = wall_seconds(nullptr);
    if (tunnel.renewal != nullptr) {
        if (now - tunnel.renewal_sent < kLoginAnswerWait) return;
        log_serial(tunnel, LogLevel::warning,
                   "no answer to the session's renewal: the keys stay, tried again later");
        tunnel.renewal.reset();
        tunnel.renew_due = now + renew_seconds();
        return;
    }
    if (now >= tunnel.renew_due) send_renewal(tunnel);
}

// The gateway found this client again through the rendezvous server after the path fell
// silent (a NAT moved): a sealed probe, answered but not waited for, is the authentic
// datagram that moves the gateway's end of the path to where we are now.
static void show_gateway_where_we_are(TunnelState& tunnel) {
    int64_t refound = tunnel.engine.refound_count(tunnel.connection_id);
    if (refound <= tunnel.refound_seen) return;
    tunnel.refound_seen = refound;
    send_channel_control(tunnel, tunnel.connection_id,
                         ChannelMessage{ChannelControl::kProbe, ++tunnel.probes_sent});
}

void follow_liveness(TunnelState& tunnel) {
    if (tunnel.secure_stage != kSecureChannel) return;
    if (tunnel.goodbye_received) {
        log_serial(tunnel, LogLevel::notice, "ended the session (said goodbye inside the channel)");
        return end_attempt(tunnel, kConnectionPeerClosed);
    }
    show_gateway_where_we_are(tunnel);
    if (tunnel.probe_nonce != 0) return follow_probe(tunnel);
    int64_t claims = tunnel.engine.close_claims(tunnel.connection_id);
    if (claims <= tunnel.close_claims_seen) return;
    // Claims that come while a probe waits are answered by that probe.
    tunnel.close_claims_seen = claims;
    log_serial(tunnel, LogLevel::info, "PEER_CLOSE in its name: asking inside the channel");
    start_probe(tunnel, false);
}

void start_probe(TunnelState& tunnel, bool after_wake) {
    tunnel.probe_after_wake = after_wake;
    tunnel.probe_nonce = ++tunnel.probes_sent;
    clock_now(&tunnel.probe_started, nullptr);
    tunnel.probe_sent = tunnel.probe_started;
    send_channel_control(tunnel, tunnel.connection_id,
                         ChannelMessage{ChannelControl::kProbe, tunnel.probe_nonce});
}

void close_connection(TunnelState& tunnel, int32_t id) {
    if (id <= 0) return;
    send_channel_control(tunnel, id, ChannelMessage{ChannelControl::kGoodbye, 0});
    tunnel.engine.close(id);
}

void send_login(TunnelState& tunnel) {
    uint8_t message[kTunnelHeaderSize + kLoginPayload] = {};
    uint8_t mac[6] = {};
    tap_get_mac(tunnel.adapter, mac);
    {
        LockGuard guard(tunnel.request_lock);
        login_payload_write(message + kTunnelHeaderSize, tunnel.account, tunnel.password, mac);
    }
    // Inside the channel the login goes as it is (key index 0): the channel enciphers it.
    int length = tunnel.secure_stage == kSecureChannel
                     ? tunnel_wrap(message, sizeof message, TUNNEL_LOGIN,
                                   message + kTunnelHeaderSize, kLoginPayload)
                     : tunnel_seal(message, TUNNEL_LOGIN, kLoginPayload);
    write_message(tunnel, message, length);
    // Nothing is kept of the password in the sent buffer.
    explicit_bzero(message, sizeof message);
    tunnel.login_sent_at = wall_seconds(nullptr);
    tunnel.login_stage = 1;
}

void send_route_request(TunnelState& tunnel) {
    uint8_t message[kTunnelHeaderSize];
    write_message(tunnel, message, tunnel_seal_empty(message, TUNNEL_ROUTE_REQUEST));
    tunnel.login_stage = 2;
}

// In an encrypted session only TUNNEL_SECURE is taken (a plain message is dropped);
// in a legacy one only the plain messages.
void handle_gateway_message(TunnelState& tunnel, uint8_t* message, int length) {
    if (tunnel.secure_stage != kSecureChannel) return take_gateway_message(tunnel, message, length);
    const uint8_t* sealed = nullptr;
    int sealed_length = 0;
    if (!tunnel_unwrap(message, length, TUNNEL_SECURE, &sealed, &sealed_length)) return;
    static thread_local uint8_t inner[kMaxStreamMessage + 1];
    int inner_length = tunnel.stream_in.open(sealed, static_cast<size_t>(sealed_length), inner,
                                             kMaxStreamMessage);
    // A forged message kills the channel: the login then goes unanswered and the attempt
    // ends after its wait, like one with a silent gateway.
    if (inner_length < 0) return;
    inner[inner_length] = 0;
    const uint8_t* renewal = nullptr;
    int renewal_length = 0;
    if (tunnel_unwrap(inner, inner_length, TUNNEL_RENEW_REPLY, &renewal, &renewal_length)) {
        return take_renewal_reply(tunnel, renewal, renewal_length);
    }
    const uint8_t* announcement = nullptr;
    int announcement_length = 0;
    if (tunnel_unwrap(inner, inner_length, TUNNEL_NEXT_KEY, &announcement, &announcement_length)) {
        return take_next_key(tunnel, announcement, announcement_length);
    }
    take_gateway_message(tunnel, inner, inner_length);
}

void apply_config_reply(TunnelState& tunnel, const uint8_t* payload, int plain_length) {
    // An answer that cannot be used is no refusal: nothing in it says the account,
    // the password or the gateway's pool is at fault, so it is retried like a failure.
    ConfigReply reply;
    if (!config_payload_read(payload, plain_length, &reply)) {
        return end_attempt(tunnel, kTunnelUnusableAnswer);
    }
    // The account is named, never the password.
    if (reply.result != 1) {
        log_notice("tunnel", "login of \"%s\" at gateway %s refused: result %d", tunnel.account,
                   tunnel.gateway_serial, reply.result);
    }
    if (reply.result == 0) return refuse(tunnel, kTunnelLoginRefused, kRefusedLoginWait);
    if (reply.result == -1) return refuse(tunnel, kTunnelAlreadyLoggedIn, kAlreadyLoggedInWait);
    if (reply.result < -1) return refuse(tunnel, kTunnelNoFreeConnection, kRefusedLoginWait);
    if (!usable_config(reply)) {
        log_warning("tunnel", "gateway %s answered the login with an unusable configuration",
                    tunnel.gateway_serial);
        return end_attempt(tunnel, kTunnelUnusableAnswer);
    }
    // The reply's texts need not end in a zero: they are printed to their size.
    log_notice("tunnel", "login of \"%s\" at gateway %s accepted: address %.*s mask %.*s, mtu %d",
               tunnel.account, tunnel.gateway_serial,
               static_cast<int>(sizeof reply.client_address), reply.client_address,
               static_cast<int>(sizeof reply.client_mask), reply.client_mask, reply.mtu);
    HostNetConfig& config = tunnel.host_config;
    config.mtu = reply.mtu;
    copy_text(config.client_address, reply.client_address);
    copy_text(config.client_mask, reply.client_mask);
    copy_text(config.gateway_address, reply.gateway_address);
    copy_text(config.gateway_mask, reply.gateway_mask);
    copy_text(config.next_hop, reply.next_hop);
    std::memcpy(tunnel.reply_tail, reply.tail, sizeof tunnel.reply_tail);
    config.default_route = tunnel.default_route;
    HostContext host = tunnel.host();
    host_apply(host);
    // Set last, after every field: the window reads them once it sees 1.
    tunnel.status = kTunnelConnected;
}

void parse_route_list(TunnelState& tunnel, const uint8_t* payload, int plain_length) {
    HostNetConfig& config = tunnel.host_config;
    {
        LockGuard guard(tunnel.host_lock);  // host_tick reads the table
        config.route_list_received = 1;
        if (plain_length > 0) {
            config.route_count =
                route_list_parse(payload, plain_length, config.routes, kMaxRoutes);
        }
    }
    // Installed by this control pass's host_tick, not up to 5 s later.
    HostContext host = tunnel.host();
    host_tick_now(host);
}

}  // namespace varaved
