// The tunnel client's state, shared by its modules (controller, gateway conversation,
// data path). Callers outside the tunnel use tunnel.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/runtime.h"
#include "host/host.h"
#include "tunnel/tunnel.h"

namespace varaved {

struct TunnelState {
    // --- kept across tunnel_init
    std::atomic<int32_t> initialised{0};

    // --- cleared by tunnel_init
    std::atomic<int32_t> running{0};
    TapAdapter adapter;
    HostNetConfig host_config;  // the gateway's configuration and the user's choices
    HostNetState host_state;
    Lock host_lock;  // host_apply, host_tick and host_restore never overlap

    std::atomic<int32_t> connection_id{0};
    std::atomic<int32_t> status{0};
    std::atomic<int64_t> event_time{0};  // the reconnect gate, wall seconds
    int32_t login_stage = 0;             // control thread only

    // Written by tunnel_connect / tunnel_disconnect under `request_lock`, read by the
    // control thread under it: the serial is only seen together with its account.
    Lock request_lock;
    char gateway_serial[36] = {};
    char account[32] = {};
    char password[32] = {};
    std::atomic<int32_t> default_route{0};

    uint8_t reply_tail[6] = {};
    char server_host[102] = {};
    uint16_t server_port = 0;
    bool engine_started = false;  // control thread once running
    int64_t engine_start_tried = 0;

    ThreadHandle control_thread = nullptr;
    ThreadHandle reader_thread = nullptr;

    HostContext host() { return HostContext{adapter, host_config, host_state, host_lock}; }
};

TunnelState& tunnel_instance();

// Gateway conversation, on the control thread.
void send_login(TunnelState& tunnel);
void send_route_request(TunnelState& tunnel);
void handle_gateway_message(TunnelState& tunnel, uint8_t* message, int length);
void apply_config_reply(TunnelState& tunnel, const uint8_t* payload, int plain_length);
void parse_route_list(TunnelState& tunnel, const uint8_t* payload, int plain_length);

// Data path.
uint32_t adapter_reader(void* tunnel);
int send_frame(TunnelState& tunnel, uint8_t* buffer, int frame_length);
int tunnel_receive(int32_t connection_id, const uint8_t* data, int32_t length);

// The control thread.
uint32_t control_loop(void* tunnel);

}  // namespace varaved
