// The conversation with the gateway on the connection's stream: login, configuration,
// route list.
#include <cstdio>
#include <cstring>

#include "host/host_routes.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_wire.h"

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
    tunnel.engine.close(tunnel.connection_id);
    tunnel.connection_id = 0;
}

}  // namespace

void send_login(TunnelState& tunnel) {
    uint8_t message[kTunnelHeaderSize + kLoginPayload] = {};
    uint8_t mac[6] = {};
    tap_get_mac(tunnel.adapter, mac);
    {
        LockGuard guard(tunnel.request_lock);
        login_payload_write(message + kTunnelHeaderSize, tunnel.account, tunnel.password, mac);
    }
    int length = tunnel_seal(message, TUNNEL_LOGIN, kLoginPayload);
    tunnel.engine.write(tunnel.connection_id, message, length);
    // Nothing is kept of the password in the sent buffer.
    explicit_bzero(message, sizeof message);
    tunnel.login_sent_at = wall_seconds(nullptr);
    tunnel.login_stage = 1;
}

void send_route_request(TunnelState& tunnel) {
    uint8_t message[kTunnelHeaderSize];
    tunnel.engine.write(tunnel.connection_id, message,
                        tunnel_seal_empty(message, TUNNEL_ROUTE_REQUEST));
    tunnel.login_stage = 2;
}

void handle_gateway_message(TunnelState& tunnel, uint8_t* message, int length) {
    TunnelHeader header;
    if (!tunnel_open(message, length, &header)) return;
    const uint8_t* payload = message + kTunnelHeaderSize;
    if (header.type == TUNNEL_CONFIG) {
        apply_config_reply(tunnel, payload, header.plain_length);
    } else if (header.type == TUNNEL_ROUTE_LIST) {
        parse_route_list(tunnel, payload, header.plain_length);
    }
}

void apply_config_reply(TunnelState& tunnel, const uint8_t* payload, int plain_length) {
    // An answer that cannot be used is no refusal: nothing in it says the account,
    // the password or the gateway's pool is at fault, so it is retried like a failure.
    ConfigReply reply;
    if (!config_payload_read(payload, plain_length, &reply)) {
        return end_attempt(tunnel, kTunnelUnusableAnswer);
    }
    if (reply.result == 0) return refuse(tunnel, kTunnelLoginRefused, kRefusedLoginWait);
    if (reply.result == -1) return refuse(tunnel, kTunnelAlreadyLoggedIn, kAlreadyLoggedInWait);
    if (reply.result < -1) return refuse(tunnel, kTunnelNoFreeConnection, kRefusedLoginWait);
    if (!usable_config(reply)) return end_attempt(tunnel, kTunnelUnusableAnswer);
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
    if (plain_length == 0) return;
    HostNetConfig& config = tunnel.host_config;
    LockGuard guard(tunnel.host_lock);  // host_tick reads the table
    config.route_count = route_list_parse(payload, plain_length, config.routes, kMaxRoutes);
}

}  // namespace varaved
