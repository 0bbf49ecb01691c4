#include "daemons/gateway/gateway.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "engine/runtime/runtime.h"
#include "engine/wire/wire.h"
#include "tunnel/tunnel_wire.h"
#include "log/log.h"

namespace varaved::gateway {
namespace {

constexpr int kEthernetHeader = kEthernetHeaderSize;
constexpr int kMaxFrameDatagram = kTunnelHeaderSize + kMaxAdapterFrame;

enum LoginResult : int32_t {
    kAccepted = 1,
    kWrongAccount = 0,
    kAlreadyLoggedIn = -1,
    kNoFreeAddress = -2,
};

std::string dotted(uint32_t host_order) {
    in_addr address{htonl(host_order)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

void copy15(char* destination, const std::string& text) {
    std::snprintf(destination, kConfigTextSize, "%s", text.c_str());
}

Mac mac_at(const uint8_t* bytes) {
    Mac mac;
    std::memcpy(mac.data(), bytes, mac.size());
    return mac;
}

bool is_group(const Mac& mac) { return (mac[0] & 1) != 0; }  // broadcast or multicast

// A client whose adapter would not tell its address logs in with six zero bytes, which
// name no adapter in particular.
bool is_hardware_address(const Mac& mac) { return mac != Mac{} && !is_group(mac); }

// A live connection's peer is heard at least every 6 s (the engine's keep-alive round
// goes out when the last answer is 6 s old); a second more of silence means it is gone.
constexpr int64_t kSilentSessionMs = 7000;

// A probe sent on a PEER_CLOSE in the client's name waits this long for its answer inside
// the channel, and is sent again this often meanwhile (a datagram may be lost).
constexpr int64_t kProbeWaitUs = 2000000;
constexpr int64_t kProbeResendUs = 500000;

// Compares in constant time, so the time of a refusal says nothing of the password.
bool same_secret(const std::string& a, const std::string& b) {
    unsigned char differ = static_cast<unsigned char>(a.size() != b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return differ == 0;
}

}  // namespace

Gateway::Gateway(GatewayConfig config, GatewayPorts& ports, const KeyPair* static_key)
    : config_(std::move(config)), ports_(ports) {
    secure_init();
    if (static_key != nullptr) {
        std::memcpy(static_key_.public_key, static_key->public_key, kKeySize);
        std::memcpy(static_key_.secret_key, static_key->secret_key, kKeySize);
    } else {
        key_pair_generate(&static_key_);
    }
}

std::string Gateway::security_line() const {
    char line[400];
    std::snprintf(line, sizeof line,
                  "security: sessions_encrypted=%llu sessions_legacy=%llu frames_opened=%llu "
                  "forged=%llu replayed=%llu stale=%llu malformed=%llu handshakes_failed=%llu "
                  "channel_refused=%llu",
                  static_cast<unsigned long long>(totals_.sessions_encrypted.load()),
                  static_cast<unsigned long long>(totals_.sessions_legacy.load()),
                  static_cast<unsigned long long>(totals_.frames_opened.load()),
                  static_cast<unsigned long long>(totals_.forged.load()),
                  static_cast<unsigned long long>(totals_.replayed.load()),
                  static_cast<unsigned long long>(totals_.stale.load()),
                  static_cast<unsigned long long>(totals_.malformed.load()),
                  static_cast<unsigned long long>(totals_.handshakes_failed.load()),
                  static_cast<unsigned long long>(totals_.channel_refused.load()));
    return line;
}

size_t Gateway::MacHash::operator()(const Mac& mac) const {
    uint64_t packed = 0;
    std::memcpy(&packed, mac.data(), mac.size());
    // Adapters of one maker differ in the last bytes only: the multiplication spreads
    // them over the whole word.
    packed *= 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(packed ^ (packed >> 32));
}

size_t Gateway::sessions() const {
    std::shared_lock<std::shared_mutex> shared(tables_lock_);
    return sessions_.size();
}

std::string Gateway::address_of(int32_t connection) const {
    std::shared_lock<std::shared_mutex> shared(tables_lock_);
    auto session = sessions_.find(connection);
    return session == sessions_.end() ? std::string() : dotted(session->second.address);
}

uint32_t Gateway::take_address() {
    for (uint32_t address = config_.pool_first; address <= config_.pool_last; ++address) {
        if (addresses_in_use_.insert(address).second) return address;
    }
    return 0;
}

bool Gateway::account_known(const char* account, const char* password) const {
    bool known = false;
    for (const Account& candidate : config_.accounts) {
        if (candidate.name != account) continue;
        known = candidate.password_hash.empty()
                    ? same_secret(candidate.password, password)
                    : password_hash_matches(candidate.password_hash, password);
    }
    return known;
}

bool Gateway::may_replace(int32_t holder, const Mac& holder_mac, const Mac& login_mac) {
    if (is_hardware_address(login_mac) && holder_mac == login_mac) return true;
    int64_t silence = ports_.silence_ms(holder);
    return silence < 0 || silence >= kSilentSessionMs;
}

// A client that restarts after a crash logs in again while its old connection still
// looks open here (the engine gives a dead peer up only after about 12 s). Its old
// session is taken over, with its address, when the login comes from the same adapter
// or the old connection has gone silent; otherwise the account is logged in already.
int32_t Gateway::admit(int32_t connection, const LoginRequest& login, Channel* channel,
                       uint32_t& address) {
    if (!account_known(login.account, login.password)) return kWrongAccount;
    Mac login_mac = mac_at(login.mac);
    int32_t holder = 0;
    Mac holder_mac{};
    {
        std::lock_guard<std::shared_mutex> alone(tables_lock_);
        auto own = sessions_.find(connection);
        if (own != sessions_.end()) {  // a repeated login on the same connection
            address = own->second.address;
            return kAccepted;
        }
        for (const auto& [other, session] : sessions_) {
            if (session.account == login.account) {
                holder = other;
                holder_mac = session.mac;
            }
        }
        if (holder == 0) {
            address = take_address();
            if (address == 0) return kNoFreeAddress;
            sessions_[connection] = Session{login.account, address, login_mac, channel};
            return kAccepted;
        }
    }
    // Asked without our lock: the question takes the engine's connection lock, which is
    // never taken inside ours.
    if (!may_replace(holder, holder_mac, login_mac)) return kAlreadyLoggedIn;
    {
        std::lock_guard<std::shared_mutex> alone(tables_lock_);
        // The old session keeps its address for the new connection; should it have
        // ended meanwhile, the login takes a free one as any other would.
        auto old = sessions_.find(holder);
        address = old != sessions_.end() ? old->second.address : take_address();
        if (address == 0) return kNoFreeAddress;
        erase_session_locked(holder);
        addresses_in_use_.insert(address);
        sessions_[connection] = Session{login.account, address, login_mac, channel};
    }
    // The old client learns at once, inside its channel, that its session is over.
    if (Channel* old_channel = channel_of(holder)) {
        send_control(holder, *old_channel, ChannelMessage{ChannelControl::kGoodbye, 0});
    }
    ports_.close_connection(holder);
    return kAccepted;
}

void Gateway::reply_config(int32_t connection, int32_t result, uint32_t address, Channel* channel) {
    ConfigReply reply;
    reply.result = result;
    if (result == kAccepted) {
        // A sealed datagram has 28 bytes less room for the frame than a legacy one.
        // Padded frames (a client that renews) leave less room again.
        reply.mtu = channel == nullptr ? config_.mtu
                    : channel->renewals ? std::min(config_.mtu, kEncryptedPaddedMtu)
                                        : std::min(config_.mtu, kEncryptedMtu);
        copy15(reply.client_address, dotted(address));
        copy15(reply.client_mask, config_.netmask);
        copy15(reply.gateway_address, config_.address);
        copy15(reply.gateway_mask, config_.netmask);
        copy15(reply.next_hop, config_.next_hop);
    }
    std::vector<uint8_t> message(kTunnelHeaderSize + kConfigPayload + 8, 0);
    config_payload_write(message.data() + kTunnelHeaderSize, reply);
    int length = channel != nullptr
                     ? tunnel_wrap(message.data(), static_cast<int>(message.size()), TUNNEL_CONFIG,
                                   message.data() + kTunnelHeaderSize, kConfigPayload)
                     : tunnel_seal(message.data(), TUNNEL_CONFIG, kConfigPayload);
    send_stream(connection, message, length, channel);
}

void Gateway::reply_routes(int32_t connection, Channel* channel) {
    std::string text;
    for (const std::string& route : config_.routes) text += route + "\n";
    std::vector<uint8_t> message(kTunnelHeaderSize + text.size() + 8, 0);
    std::memcpy(message.data() + kTunnelHeaderSize, text.data(), text.size());
    int text_length = static_cast<int>(text.size());
    int length = channel != nullptr
                     ? tunnel_wrap(message.data(), static_cast<int>(message.size()),
                                   TUNNEL_ROUTE_LIST, message.data() + kTunnelHeaderSize,
                                   text_length)
                     : tunnel_seal(message.data(), TUNNEL_ROUTE_LIST, text_length);
    send_stream(connection, message, length, channel);
}

void Gateway::send_stream(int32_t connection, std::vector<uint8_t>& message, int length,
                          Channel* channel) {
    if (length < 0) return;
    if (channel == nullptr) {
        ports_.write_stream(connection, message.data(), length);
        return;
    }
    std::vector<uint8_t> sealed(static_cast<size_t>(length) + kTagSize);
    int sealed_length = channel->ciphers->stream_out.seal(
        message.data(), static_cast<size_t>(length), sealed.data(), sealed.size());
    if (sealed_length < 0) return;
    std::vector<uint8_t> outer(kTunnelHeaderSize + sealed.size() + 8);
    int outer_length = tunnel_wrap(outer.data(), static_cast<int>(outer.size()), TUNNEL_SECURE,
                                   sealed.data(), sealed_length);
    if (outer_length > 0) ports_.write_stream(connection, outer.data(), outer_length);
}

Gateway::Channel* Gateway::channel_of(int32_t connection) const {
    std::shared_lock<std::shared_mutex> shared(tables_lock_);
    auto found = channels_.find(connection);
    return found == channels_.end() ? nullptr : found->second;
}

// The handshake's first message. A connection has one channel for its whole life, and
// only from before its login: a second hello, or one after a plain login, is dropped, so
// that bytes slipped into the stream cannot swap a session's keys.
void Gateway::on_hello(int32_t connection, const uint8_t* message, int length) {
    if (config_.encryption == Encryption::kOff) return;  // as a gateway without encryption
    {
        std::shared_lock<std::shared_mutex> shared(tables_lock_);
        if (channels_.count(connection) != 0 || sessions_.count(connection) != 0) {
            ++totals_.handshakes_failed;
            return;
        }
    }
    const uint8_t* hello = nullptr;
    int hello_length = 0;
    HandshakeResponder responder(static_key_);
    uint8_t reply[kHelloReplySize];
    SessionKeys keys;
    if (!tunnel_unwrap(message, length, TUNNEL_HELLO, &hello, &hello_length) ||
        !responder.read_hello(hello, static_cast<size_t>(hello_length)) ||
        responder.write_reply(reply, sizeof reply) != int{kHelloReplySize} ||
        !responder.split(&keys)) {
        ++totals_.handshakes_failed;
        return;
    }
    {
        std::lock_guard<std::shared_mutex> alone(tables_lock_);
        channels_[connection] = open_channel_locked(connection, keys);
    }
    // Without our lock (the engine's connection lock is never taken inside ours): from now
    // on the client proves its close inside the channel.
    ports_.guard_close(connection);
    uint8_t out[tunnel_wrapped_size(kHelloReplySize)];
    ports_.write_stream(connection, out,
                        tunnel_wrap(out, sizeof out, TUNNEL_HELLO_REPLY, reply, kHelloReplySize));
    if (Channel* channel = channel_of(connection)) announce_next_key(connection, *channel);
}

void Gateway::announce_next_key(int32_t connection, Channel& channel) {
    if (next_key_ == nullptr || !channel.key_announcements) return;
    std::vector<uint8_t> message(kTunnelHeaderSize + kNextKeyPayload + 8);
    NextKeyAnnouncement announcement;
    std::memcpy(announcement.key, next_key_->public_key, kKeySize);
    announcement.switch_at = next_key_at_;
    next_key_payload_write(message.data() + kTunnelHeaderSize, announcement);
    int length = tunnel_wrap(message.data(), static_cast<int>(message.size()), TUNNEL_NEXT_KEY,
                             message.data() + kTunnelHeaderSize, kNextKeyPayload);
    send_stream(connection, message, length, &channel);
}

void Gateway::set_next_key(const KeyPair& next, int64_t switch_at) {
    next_key_ = std::make_unique<KeyPair>();
    std::memcpy(next_key_->public_key, next.public_key, kKeySize);
    std::memcpy(next_key_->secret_key, next.secret_key, kKeySize);
    next_key_at_ = switch_at;
    // Channels are closed by this thread alone: the places stay while we send.
    std::vector<std::pair<int32_t, Channel*>> open;
    {
        std::shared_lock<std::shared_mutex> shared(tables_lock_);
        open.assign(channels_.begin(), channels_.end());
    }
    for (auto& [connection, channel] : open) announce_next_key(connection, *channel);
}

int Gateway::rest_ms(int longest_ms) const {
    int64_t rest_us = int64_t{longest_ms} * 1000;
    if (next_key_ != nullptr) {
        rest_us = std::min(rest_us, (next_key_at_ - wall_seconds(nullptr)) * 1000000);
    }
    std::shared_lock<std::shared_mutex> shared(tables_lock_);
    for (const auto& [connection, channel] : channels_) {
        if (channel->probe_nonce == 0) continue;
        rest_us = std::min(rest_us, kProbeResendUs - int64_t{elapsed_us(channel->probe_sent)});
        rest_us = std::min(rest_us, kProbeWaitUs - int64_t{elapsed_us(channel->probe_started)});
    }
    // A millisecond past the deadline, so that the pass finds it due.
    return static_cast<int>(std::max<int64_t>(rest_us, 0) / 1000 + 1);
}

bool Gateway::switch_key_if_due(int64_t now) {
    if (next_key_ == nullptr || now < next_key_at_) return false;
    std::memcpy(static_key_.public_key, next_key_->public_key, kKeySize);
    std::memcpy(static_key_.secret_key, next_key_->secret_key, kKeySize);
    next_key_.reset();
    next_key_at_ = 0;
    return true;
}

Gateway::Channel* Gateway::open_channel_locked(int32_t connection, const SessionKeys& keys) {
    if (free_channels_.empty()) {
        channel_places_.push_back(std::make_unique<Channel>());
        free_channels_.push_back(channel_places_.back().get());
    }
    Channel* channel = free_channels_.back();
    free_channels_.pop_back();
    auto ciphers = std::make_unique<Ciphers>();
    int64_t now = wall_seconds(nullptr);
    ciphers->stream_out.init(keys);
    ciphers->stream_in.init(keys);
    ciphers->frames_out.init(keys, now);
    ciphers->frames_in.init(keys, now);
    std::lock_guard<std::mutex> sealing(channel->seal_lock);
    channel->owner = connection;
    channel->ciphers = std::move(ciphers);
    channel->renewals = keys.renewals;
    channel->key_announcements = keys.key_announcements;
    channel->goodbye = false;
    channel->probe_answered = 0;
    channel->claims_seen = 0;
    channel->refound_seen = 0;
    channel->probe_nonce = 0;
    return channel;
}

void Gateway::send_control(int32_t connection, Channel& channel, const ChannelMessage& message) {
    uint8_t plain[kChannelControlMax];
    int plain_length = channel_control_write(plain, message);
    uint8_t sealed[kChannelControlMax + kSealedFrameOverhead + kFramePadding];
    int sealed_length = 0;
    {
        std::lock_guard<std::mutex> sealing(channel.seal_lock);
        if (channel.owner != connection) return;
        sealed_length = channel.ciphers->frames_out.seal(plain, static_cast<size_t>(plain_length),
                                                         sealed, sizeof sealed,
                                                         wall_seconds(nullptr));
    }
    if (sealed_length > 0) ports_.send_datagram(connection, sealed, sealed_length);
}

void Gateway::on_control(int32_t connection, Channel& channel, const ChannelMessage& message) {
    switch (message.kind) {
        case ChannelControl::kProbe:
            return send_control(connection, channel,
                                ChannelMessage{ChannelControl::kProbeAnswer, message.nonce});
        case ChannelControl::kProbeAnswer:
            channel.probe_answered = message.nonce;
            return ports_.wake_main_loop();
        case ChannelControl::kGoodbye:
            channel.goodbye = true;
            return ports_.wake_main_loop();
        case ChannelControl::kRenewed:  // the switch happened as the message opened
            return;
    }
}

void Gateway::renew_session(int32_t connection, Channel& channel, const uint8_t* message,
                            int length) {
    const uint8_t* body = nullptr;
    int body_length = 0;
    if (!channel.renewals || !tunnel_unwrap(message, length, TUNNEL_RENEW, &body, &body_length) ||
        body_length != 2 + int{kHelloSize}) {
        ++totals_.handshakes_failed;
        return;
    }
    auto bit = static_cast<uint16_t>(body[0] << 8 | body[1]);
    HandshakeResponder responder(static_key_);
    uint8_t reply[2 + kHelloReplySize] = {body[0], body[1]};
    auto keys = std::make_unique<SessionKeys>();
    bool made = (bit == 0 || bit == kSessionBit) &&
                responder.read_hello(body + 2, kHelloSize) &&
                responder.write_reply(reply + 2, kHelloReplySize) == int{kHelloReplySize} &&
                responder.split(keys.get()) && keys->renewals;
    {
        std::lock_guard<std::shared_mutex> alone(tables_lock_);
        // The bit must name the session after the client's current one.
        made = made && channel.ciphers != nullptr &&
               bit != channel.ciphers->frames_in.session_bit() &&
               channel.ciphers->frames_in.renew(*keys, bit);
        if (made) {
            channel.ciphers->pending_out = std::move(keys);
            channel.ciphers->pending_bit = bit;
        }
    }
    if (!made) {
        ++totals_.handshakes_failed;
        return;
    }
    log_info("gateway", "connection %d: session renewed (fresh keys)", connection);
    std::vector<uint8_t> out(tunnel_wrapped_size(sizeof reply));
    int out_length =
        tunnel_wrap(out.data(), static_cast<int>(out.size()), TUNNEL_RENEW_REPLY, reply, sizeof reply);
    send_stream(connection, out, out_length, &channel);
}

void Gateway::follow_client_switch(Channel& channel) {
    Ciphers& ciphers = *channel.ciphers;
    if (ciphers.pending_out == nullptr || ciphers.frames_in.session_bit() != ciphers.pending_bit) {
        return;
    }
    std::lock_guard<std::mutex> sealing(channel.seal_lock);
    ciphers.frames_out.init(*ciphers.pending_out, wall_seconds(nullptr), ciphers.pending_bit);
    ciphers.pending_out.reset();
}

bool Gateway::probe_expired(int32_t connection, Channel& channel) {
    if (channel.probe_answered == channel.probe_nonce) {
        log_warning("gateway",
                    "connection %d: a PEER_CLOSE in the client's name was not the client's "
                    "(it answered inside the channel): ignored",
                    connection);
        channel.probe_nonce = 0;
        return false;
    }
    if (elapsed_us(channel.probe_started) >= kProbeWaitUs) {
        log_notice("gateway", "connection %d: closed by the client (it sent PEER_CLOSE and "
                   "no longer answers inside the channel)", connection);
        return true;
    }
    if (elapsed_us(channel.probe_sent) >= kProbeResendUs) {
        clock_now(&channel.probe_sent, nullptr);
        send_control(connection, channel, ChannelMessage{ChannelControl::kProbe, channel.probe_nonce});
    }
    return false;
}

bool Gateway::channel_ended(int32_t connection) {
    Channel* channel = channel_of(connection);  // closed by this thread alone: it stays
    if (channel == nullptr) return false;
    if (channel->goodbye) {
        log_notice("gateway", "connection %d: the client said goodbye", connection);
        return true;
    }
    if (channel->probe_nonce != 0) return probe_expired(connection, *channel);
    int64_t claims = ports_.close_claims(connection);
    if (claims <= channel->claims_seen) return false;
    // Claims that come while a probe waits are answered by that probe.
    channel->claims_seen = claims;
    channel->probe_nonce = ++probes_sent_;
    clock_now(&channel->probe_started, nullptr);
    channel->probe_sent = channel->probe_started;
    log_info("gateway", "connection %d: PEER_CLOSE in the client's name: asking inside the channel",
             connection);
    send_control(connection, *channel, ChannelMessage{ChannelControl::kProbe, channel->probe_nonce});
    return false;
}

void Gateway::show_client_where_we_are(int32_t connection) {
    Channel* channel = channel_of(connection);  // closed by this thread alone: it stays
    if (channel == nullptr) return;
    int64_t refound = ports_.refound_count(connection);
    if (refound <= channel->refound_seen) return;
    channel->refound_seen = refound;
    send_control(connection, *channel, ChannelMessage{ChannelControl::kProbe, ++probes_sent_});
}

void Gateway::say_goodbye_to_all() {
    std::shared_lock<std::shared_mutex> shared(tables_lock_);
    for (const auto& [connection, channel] : channels_) {
        send_control(connection, *channel, ChannelMessage{ChannelControl::kGoodbye, 0});
    }
}

std::vector<int32_t> Gateway::reload(GatewayConfig next) {
    next.serial = config_.serial;
    next.rendezvous_host = config_.rendezvous_host;
    next.rendezvous_port = config_.rendezvous_port;
    next.key_file = config_.key_file;
    std::vector<std::pair<int32_t, std::string>> removed;
    {
        std::shared_lock<std::shared_mutex> shared(tables_lock_);
        for (const auto& entry : sessions_) {
            const std::string& account = entry.second.account;
            bool kept = std::any_of(next.accounts.begin(), next.accounts.end(),
                                    [&](const Account& a) { return a.name == account; });
            if (!kept) removed.emplace_back(entry.first, account);
        }
    }
    config_ = std::move(next);
    std::vector<int32_t> ended;
    for (const auto& [connection, account] : removed) {
        log_notice("gateway", "connection %d: account \"%s\" was removed: its session ends",
                   connection, account.c_str());
        if (Channel* channel = channel_of(connection)) {
            send_control(connection, *channel, ChannelMessage{ChannelControl::kGoodbye, 0});
        }
        ended.push_back(connection);
    }
    return ended;
}

void Gateway::close_channel_locked(Channel& channel) {
    {
        std::lock_guard<std::mutex> sealing(channel.seal_lock);
        channel.owner = 0;
        channel.ciphers.reset();
    }
    free_channels_.push_back(&channel);
}

void Gateway::on_secure(int32_t connection, const uint8_t* message, int length) {
    // The main loop's thread, the only one that closes channels: it stays while used here.
    Channel* channel = channel_of(connection);
    const uint8_t* sealed = nullptr;
    int sealed_length = 0;
    if (channel == nullptr ||
        !tunnel_unwrap(message, length, TUNNEL_SECURE, &sealed, &sealed_length)) {
        ++totals_.channel_refused;
        return;
    }
    std::vector<uint8_t> inner(static_cast<size_t>(sealed_length) + 1);
    int inner_length = channel->ciphers->stream_in.open(sealed, static_cast<size_t>(sealed_length),
                                                        inner.data(), inner.size());
    // A forged or reordered message kills the stream channel; the client's login then
    // goes unanswered and it tries again on a new connection.
    if (inner_length < 0) {
        ++totals_.channel_refused;
        return;
    }
    on_request(connection, inner.data(), inner_length, channel);
    explicit_bzero(inner.data(), inner.size());  // it may have held a password
}

void Gateway::on_stream_message(int32_t connection, uint8_t* message, int length) {
    if (length < kTunnelHeaderSize) return;
    uint16_t type = read_be16(message);
    if (config_.close_on_unknown_types && config_.encryption == Encryption::kOff &&
        type != TUNNEL_LOGIN && type != TUNNEL_ROUTE_REQUEST) {
        log_info("gateway", "connection %d: message type 0x%04x unknown: closed", connection,
                 unsigned{type});
        return ports_.close_connection(connection);
    }
    if (type == TUNNEL_HELLO) return on_hello(connection, message, length);
    if (type == TUNNEL_SECURE) return on_secure(connection, message, length);
    // After the handshake the login and the route request come only inside the channel.
    if (channel_of(connection) != nullptr) {
        ++totals_.channel_refused;
        return;
    }
    on_request(connection, message, length, nullptr);
}

void Gateway::on_request(int32_t connection, uint8_t* message, int length, Channel* channel) {
    if (channel != nullptr && length >= 2 && read_be16(message) == TUNNEL_RENEW) {
        return renew_session(connection, *channel, message, length);
    }
    TunnelHeader header;
    if (!tunnel_open(message, length, &header)) return;
    const uint8_t* payload = message + kTunnelHeaderSize;
    if (header.type == TUNNEL_LOGIN) {
        LoginRequest login;
        if (!login_payload_read(payload, header.plain_length, &login)) return;
        uint32_t address = 0;
        int32_t result = kWrongAccount;
        if (channel == nullptr && config_.encryption == Encryption::kRequired) {
            log_warning("gateway",
                        "connection %d: login of \"%s\" refused: it came outside the "
                        "encrypted channel (encryption = \"required\")",
                        connection, login.account);
        } else {
            result = admit(connection, login, channel, address);
        }
        // The password does not outlive the check (a plain store could be optimised away).
        explicit_bzero(login.password, sizeof login.password);
        if (result == kAccepted) {
            ++(channel != nullptr ? totals_.sessions_encrypted : totals_.sessions_legacy);
        }
        log_login(connection, login.account, result, address, channel != nullptr);
        reply_config(connection, result, address, channel);
    } else if (header.type == TUNNEL_ROUTE_REQUEST) {
        {
            std::shared_lock<std::shared_mutex> shared(tables_lock_);
            if (sessions_.count(connection) == 0) return;  // only for a logged-in client
        }
        reply_routes(connection, channel);
    }
}

// One line per login answered: the account and the result, never the password.
void Gateway::log_login(int32_t connection, const char* account, int32_t result,
                        uint32_t address, bool encrypted) {
    if (result == kAccepted) {
        // A legacy login is named as such: its account and password came readable.
        log_notice("gateway", "connection %d: login of \"%s\" accepted (%s), address %s",
                   connection, account,
                   encrypted ? "encrypted" : "legacy, account and password came unencrypted",
                   dotted(address).c_str());
        return;
    }
    const char* why = result == kWrongAccount      ? "wrong account or password"
                      : result == kAlreadyLoggedIn ? "the account is logged in elsewhere"
                      : result == kNoFreeAddress   ? "no free address in the pool"
                                                   : "refused";
    log_notice("gateway", "connection %d: login of \"%s\" refused: result %d (%s)", connection,
               account, result, why);
}

void Gateway::on_connection_gone(int32_t connection) {
    std::lock_guard<std::shared_mutex> alone(tables_lock_);
    erase_session_locked(connection);
    auto channel = channels_.find(connection);
    if (channel == channels_.end()) return;
    close_channel_locked(*channel->second);
    channels_.erase(channel);
}

void Gateway::erase_session_locked(int32_t connection) {
    auto session = sessions_.find(connection);
    if (session == sessions_.end()) return;
    log_notice("gateway", "connection %d: session of \"%s\" ended, address %s free", connection,
               session->second.account.c_str(), dotted(session->second.address).c_str());
    addresses_in_use_.erase(session->second.address);
    sessions_.erase(session);
    for (auto it = where_.begin(); it != where_.end();) {
        it = it->second == connection ? where_.erase(it) : std::next(it);
    }
}

void Gateway::send_frame(const Target& target, const uint8_t* frame, int length) {
    uint8_t message[kMaxFrameDatagram + kSealedFrameOverhead + kFramePadding];
    if (target.channel == nullptr) {
        std::memcpy(message + kTunnelHeaderSize, frame, static_cast<size_t>(length));
        ports_.send_datagram(target.connection, message,
                             tunnel_seal(message, TUNNEL_FRAME, length));
        return;
    }
    int sealed = 0;
    {
        std::lock_guard<std::mutex> sealing(target.channel->seal_lock);
        // The destination ended since it was chosen: its keys are gone.
        if (target.channel->owner != target.connection) return;
        FrameSealer& sealer = target.channel->ciphers->frames_out;
        auto frame_length = static_cast<size_t>(length);
        // A frame that would not fit a datagram once sealed is dropped.
        if (sealer.sealed_size(frame_length) > size_t{kMaxSealedDatagram}) return;
        sealed = sealer.seal(frame, frame_length, message, sizeof message, wall_seconds(nullptr));
    }
    if (sealed > 0) ports_.send_datagram(target.connection, message, sealed);
}

// A learning switch. From a client: a group frame goes to the adapter and every other
// client, a frame for a known client goes to it, anything else to the adapter (the
// networks behind the gateway). From the adapter: to the client that holds the
// destination, or to every client for a group or an unknown destination.
bool Gateway::choose_targets_locked(const uint8_t* frame, int32_t from_connection,
                                    std::vector<Target>& targets) const {
    Mac destination = mac_at(frame);
    bool from_adapter = from_connection == 0;
    auto known = is_group(destination) ? where_.end() : where_.find(destination);
    if (known != where_.end()) {
        if (known->second == from_connection) return false;
        auto session = sessions_.find(known->second);
        if (session != sessions_.end()) {
            targets.push_back(Target{known->second, session->second.channel});
        }
        return false;
    }
    if (!from_adapter && !is_group(destination)) return true;
    for (const auto& [connection, session] : sessions_) {
        if (connection != from_connection) targets.push_back(Target{connection, session.channel});
    }
    return !from_adapter;
}

void Gateway::deliver(const uint8_t* frame, int length, bool to_adapter,
                      const std::vector<Target>& targets) {
    if (to_adapter) ports_.write_adapter(frame, length);
    for (const Target& target : targets) send_frame(target, frame, length);
}

void Gateway::count_verdict(FrameVerdict verdict) {
    switch (verdict) {
        case FrameVerdict::kOpened: ++totals_.frames_opened; break;
        case FrameVerdict::kMalformed: ++totals_.malformed; break;
        case FrameVerdict::kForged: ++totals_.forged; break;
        case FrameVerdict::kReplayed: ++totals_.replayed; break;
        case FrameVerdict::kStale: ++totals_.stale; break;
    }
}

int Gateway::open_sealed_frame(Ciphers& ciphers, const uint8_t* datagram, int length,
                               uint8_t* frame) {
    int frame_length = 0;
    FrameVerdict verdict =
        ciphers.frames_in.open(datagram, static_cast<size_t>(length), frame, kMaxAdapterFrame,
                               &frame_length, wall_seconds(nullptr));
    count_verdict(verdict);
    return verdict == FrameVerdict::kOpened ? frame_length : -1;
}

// An encrypted session takes only sealed frames and a legacy one only TUNNEL_FRAME.
int Gateway::frame_of(const Session& session, const uint8_t* datagram, int length, uint8_t* buffer,
                      const uint8_t** frame) {
    *frame = buffer;
    if (session.channel != nullptr) {
        if (read_be16(datagram) != TUNNEL_SEALED_FRAME) {
            ++totals_.malformed;
            return -1;
        }
        int opened = open_sealed_frame(*session.channel->ciphers, datagram, length, buffer);
        if (opened >= 0) follow_client_switch(*session.channel);
        return opened;
    }
    std::memcpy(buffer, datagram, static_cast<size_t>(length));
    TunnelHeader header;
    if (!tunnel_open(buffer, length, &header) || header.type != TUNNEL_FRAME) return -1;
    *frame = buffer + kTunnelHeaderSize;
    return header.plain_length;
}

// A frame is switched only for a logged-in client, and its source learned only once it
// has authenticated. The tables are taken once, shared, for the whole batch (opening and
// delivering the frames included); only a source that is new or has moved takes them
// again, alone. The target list is kept per thread and reused, so that a frame costs no
// allocation once the list has grown.
void Gateway::on_datagrams(int32_t connection, P2pReceived* datagrams, int count) {
    if (connection <= 0) return;
    thread_local std::vector<Target> targets;
    uint8_t buffer[kMaxFrameDatagram];
    std::shared_lock<std::shared_mutex> shared(tables_lock_);
    for (int i = 0; i < count; ++i) {
        P2pReceived& datagram = datagrams[i];
        if (datagram.length < 2 || datagram.length > kMaxFrameDatagram) continue;
        auto session = sessions_.find(connection);
        if (session == sessions_.end()) return;  // frames only after a login
        Channel* channel = session->second.channel;
        const uint8_t* frame = nullptr;
        int frame_length = frame_of(session->second, datagram.data, datagram.length, buffer, &frame);
        if (frame_length > 0 && channel != nullptr) datagram.authentic = true;
        ChannelMessage control;
        if (frame_length > 0 && frame_length < kEthernetHeader && channel != nullptr &&
            channel_control_read(frame, frame_length, &control)) {
            on_control(connection, *channel, control);
            continue;
        }
        if (frame_length < kEthernetHeader) continue;
        targets.clear();
        bool to_adapter = false;
        Mac source = mac_at(frame + 6);
        auto known = where_.find(source);
        if (is_group(source) || (known != where_.end() && known->second == connection)) {
            to_adapter = choose_targets_locked(frame, connection, targets);
        } else {
            shared.unlock();
            {
                std::lock_guard<std::shared_mutex> alone(tables_lock_);
                if (sessions_.count(connection) == 0) return;  // ended meanwhile
                where_[source] = connection;
                to_adapter = choose_targets_locked(frame, connection, targets);
            }
            shared.lock();
        }
        deliver(frame, frame_length, to_adapter, targets);
    }
}

void Gateway::on_datagram(int32_t connection, const uint8_t* data, int length) {
    P2pReceived datagram{data, length, false};
    on_datagrams(connection, &datagram, 1);
    if (datagram.authentic) ports_.datagram_authentic(connection);
}

void Gateway::on_adapter_frame(const uint8_t* frame, int length) {
    if (length < kEthernetHeader || length > kMaxAdapterFrame) return;
    thread_local std::vector<Target> targets;
    targets.clear();
    bool to_adapter = false;
    {
        std::shared_lock<std::shared_mutex> shared(tables_lock_);
        to_adapter = choose_targets_locked(frame, 0, targets);
    }
    deliver(frame, length, to_adapter, targets);
}

}  // namespace varaved::gateway
