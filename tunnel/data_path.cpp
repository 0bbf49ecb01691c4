// Frames between the virtual adapter and the gateway, one enciphered datagram each.
#include <cstring>

#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_wire.h"

namespace varaved {
namespace {

// After a failed read (no adapter, or it is being closed) the reader pauses instead of
// spinning; tap_read and tap_write themselves know whether the adapter is open.
constexpr uint32_t kNoAdapterPauseUs = 200000;
constexpr int kReaderBuffer = kTunnelHeaderSize + kMaxAdapterFrame;  // 2048

}  // namespace

uint32_t adapter_reader(void* context) {
    auto& tunnel = *static_cast<TunnelState*>(context);
    random_seed();
    uint8_t buffer[kReaderBuffer];
    while (tunnel.running != 0) {
        int length = tap_read(tunnel.adapter, buffer + kTunnelHeaderSize, kMaxAdapterFrame);
        if (length > 0) {
            send_frame(tunnel, buffer, length);
        } else {
            sleep_us(kNoAdapterPauseUs);
        }
    }
    return 0;
}

int send_frame(TunnelState& tunnel, uint8_t* buffer, int frame_length) {
    int32_t id = tunnel.connection_id;
    if (id <= 0) return 0;  // no connection: the frame is dropped so the adapter never stalls
    int length = tunnel_seal(buffer, TUNNEL_FRAME, frame_length);
    return tunnel.engine.send_datagram(id, buffer, length);
}

int tunnel_receive(int32_t /*connection_id*/, const uint8_t* data, int32_t length) {
    TunnelState& tunnel = tunnel_instance();
    if (length <= 0 || length > kTunnelHeaderSize + kMaxAdapterFrame) return 0;
    uint8_t message[kTunnelHeaderSize + kMaxAdapterFrame];
    std::memcpy(message, data, static_cast<size_t>(length));
    TunnelHeader header;
    if (!tunnel_open(message, length, &header) || header.type != TUNNEL_FRAME) return 0;
    if (header.plain_length > 0) {
        tap_write(tunnel.adapter, message + kTunnelHeaderSize, header.plain_length);
    }
    return 0;
}

}  // namespace varaved
