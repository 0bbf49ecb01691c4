#include "daemons/gateway/gateway.h"

#include <arpa/inet.h>

#include <cstring>

#include "tunnel/tunnel_wire.h"

namespace varaved::gateway {
namespace {

constexpr int kEthernetHeader = 14;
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

// Compares in constant time, so the time of a refusal says nothing of the password.
bool same_secret(const std::string& a, const std::string& b) {
    unsigned char differ = static_cast<unsigned char>(a.size() != b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return differ == 0;
}

}  // namespace

Gateway::Gateway(GatewayConfig config, GatewayPorts& ports)
    : config_(std::move(config)), ports_(ports) {}

size_t Gateway::sessions() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sessions_.size();
}

std::string Gateway::address_of(int32_t connection) const {
    std::lock_guard<std::mutex> guard(mutex_);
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
        known |= candidate.name == account && same_secret(candidate.password, password);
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
int32_t Gateway::admit(int32_t connection, const LoginRequest& login, uint32_t& address) {
    if (!account_known(login.account, login.password)) return kWrongAccount;
    Mac login_mac = mac_at(login.mac);
    int32_t holder = 0;
    Mac holder_mac{};
    {
        std::lock_guard<std::mutex> guard(mutex_);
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
            sessions_[connection] = Session{login.account, address, login_mac};
            return kAccepted;
        }
    }
    // Asked without our lock: the engine calls on_datagram (which takes it) while it
    // holds its own, which the question takes.
    if (!may_replace(holder, holder_mac, login_mac)) return kAlreadyLoggedIn;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The old session keeps its address for the new connection; should it have
        // ended meanwhile, the login takes a free one as any other would.
        auto old = sessions_.find(holder);
        address = old != sessions_.end() ? old->second.address : take_address();
        if (address == 0) return kNoFreeAddress;
        erase_session_locked(holder);
        addresses_in_use_.insert(address);
        sessions_[connection] = Session{login.account, address, login_mac};
    }
    ports_.close_connection(holder);
    return kAccepted;
}

void Gateway::reply_config(int32_t connection, int32_t result, uint32_t address) {
    ConfigReply reply;
    reply.result = result;
    if (result == kAccepted) {
        reply.mtu = config_.mtu;
        copy15(reply.client_address, dotted(address));
        copy15(reply.client_mask, config_.netmask);
        copy15(reply.gateway_address, config_.address);
        copy15(reply.gateway_mask, config_.netmask);
        copy15(reply.next_hop, config_.next_hop);
    }
    uint8_t message[kTunnelHeaderSize + kConfigPayload + 8] = {};
    config_payload_write(message + kTunnelHeaderSize, reply);
    ports_.write_stream(connection, message, tunnel_seal(message, TUNNEL_CONFIG, kConfigPayload));
}

void Gateway::reply_routes(int32_t connection) {
    std::string text;
    for (const std::string& route : config_.routes) text += route + "\n";
    std::vector<uint8_t> message(kTunnelHeaderSize + text.size() + 8, 0);
    std::memcpy(message.data() + kTunnelHeaderSize, text.data(), text.size());
    int length = tunnel_seal(message.data(), TUNNEL_ROUTE_LIST, static_cast<int>(text.size()));
    ports_.write_stream(connection, message.data(), length);
}

void Gateway::on_stream_message(int32_t connection, uint8_t* message, int length) {
    TunnelHeader header;
    if (!tunnel_open(message, length, &header)) return;
    const uint8_t* payload = message + kTunnelHeaderSize;
    if (header.type == TUNNEL_LOGIN) {
        LoginRequest login;
        if (!login_payload_read(payload, header.plain_length, &login)) return;
        uint32_t address = 0;
        int32_t result = admit(connection, login, address);
        // The password does not outlive the check (a plain store could be optimised away).
        explicit_bzero(login.password, sizeof login.password);
        reply_config(connection, result, address);
    } else if (header.type == TUNNEL_ROUTE_REQUEST) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (sessions_.count(connection) == 0) return;  // only for a logged-in client
    }
    if (header.type == TUNNEL_ROUTE_REQUEST) reply_routes(connection);
}

void Gateway::on_connection_gone(int32_t connection) {
    std::lock_guard<std::mutex> guard(mutex_);
    erase_session_locked(connection);
}

void Gateway::erase_session_locked(int32_t connection) {
    auto session = sessions_.find(connection);
    if (session == sessions_.end()) return;
    addresses_in_use_.erase(session->second.address);
    sessions_.erase(session);
    for (auto it = where_.begin(); it != where_.end();) {
        it = it->second == connection ? where_.erase(it) : std::next(it);
    }
}

void Gateway::send_frame(int32_t connection, const uint8_t* frame, int length) {
    uint8_t message[kMaxFrameDatagram];
    std::memcpy(message + kTunnelHeaderSize, frame, static_cast<size_t>(length));
    ports_.send_datagram(connection, message, tunnel_seal(message, TUNNEL_FRAME, length));
}

// A learning switch. From a client: a group frame goes to the adapter and every other
// client, a frame for a known client goes to it, anything else to the adapter (the
// networks behind the gateway). From the adapter: to the client that holds the
// destination, or to every client for a group or an unknown destination. The targets
// are chosen under the lock and served after it: sending takes the engine's own lock,
// which the engine may hold while it calls us.
void Gateway::forward(const uint8_t* frame, int length, int32_t from_connection) {
    Mac destination = mac_at(frame);
    std::vector<int32_t> targets;
    bool from_adapter = from_connection == 0;
    bool to_adapter = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto known = is_group(destination) ? where_.end() : where_.find(destination);
        if (known != where_.end()) {
            if (known->second != from_connection) targets.push_back(known->second);
        } else if (from_adapter || is_group(destination)) {
            for (const auto& [connection, session] : sessions_) {
                if (connection != from_connection) targets.push_back(connection);
            }
            to_adapter = !from_adapter;
        } else {
            to_adapter = true;
        }
    }
    if (to_adapter) ports_.write_adapter(frame, length);
    for (int32_t connection : targets) send_frame(connection, frame, length);
}

void Gateway::on_datagram(int32_t connection, const uint8_t* data, int length) {
    if (connection <= 0 || length <= 0 || length > kMaxFrameDatagram) return;
    uint8_t message[kMaxFrameDatagram];
    std::memcpy(message, data, static_cast<size_t>(length));
    TunnelHeader header;
    if (!tunnel_open(message, length, &header) || header.type != TUNNEL_FRAME) return;
    if (header.plain_length < kEthernetHeader) return;
    const uint8_t* frame = message + kTunnelHeaderSize;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (sessions_.count(connection) == 0) return;  // frames only after a login
        Mac source = mac_at(frame + 6);
        if (!is_group(source)) where_[source] = connection;
    }
    forward(frame, header.plain_length, connection);
}

void Gateway::on_adapter_frame(const uint8_t* frame, int length) {
    if (length < kEthernetHeader || length > kMaxAdapterFrame) return;
    forward(frame, length, 0);
}

}  // namespace varaved::gateway
