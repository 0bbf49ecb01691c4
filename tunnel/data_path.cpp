// Frames between the virtual adapter and the gateway, one enciphered datagram each.
#include <cstring>

#include "engine/wire/wire.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_wire.h"

namespace varaved {
namespace {

// After a failed read (no adapter, or it is being closed) the reader pauses instead of
// spinning; tap_read and tap_write themselves know whether the adapter is open.
constexpr uint32_t kNoAdapterPauseUs = 200000;
constexpr int kReaderBuffer = kTunnelHeaderSize + kMaxAdapterFrame;  // 2048
constexpr size_t kSealedRoom = static_cast<size_t>(kMaxAdapterFrame) + kSealedFrameOverhead;

// Seals the frame at `frame` for an encrypted session; the datagram's length, 0 when the
// session is not encrypted, -1 when the frame is not sent.
int seal_frame(TunnelState& tunnel, const uint8_t* frame, int frame_length, uint8_t* out) {
    LockGuard guard(tunnel.frame_out_lock);
    if (!tunnel.frames_sealed) return 0;
    if (frame_length > kMaxSealedFrame) return -1;
    return tunnel.frame_sealer.seal(frame, static_cast<size_t>(frame_length), out, kSealedRoom,
                                    wall_seconds(nullptr));
}

// Opens a datagram of an encrypted session into `out`: the frame's length; 0 when the
// session is not encrypted (the datagram is for the legacy path); -1 when it is dropped.
int open_frame(TunnelState& tunnel, const uint8_t* data, int length, uint8_t* out) {
    LockGuard guard(tunnel.frame_in_lock);
    if (!tunnel.frames_opened) return 0;
    if (length < 2 || read_be16(data) != TUNNEL_SEALED_FRAME) return -1;
    int frame_length = 0;
    FrameVerdict verdict = tunnel.frame_opener.open(data, static_cast<size_t>(length), out,
                                                    kMaxAdapterFrame, &frame_length,
                                                    wall_seconds(nullptr));
    return verdict == FrameVerdict::kOpened && frame_length > 0 ? frame_length : -1;
}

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

// An encrypted session sends only sealed frames, a legacy one only TUNNEL_FRAME. The
// sealed datagram is built on the stack: no allocation per frame.
int send_frame(TunnelState& tunnel, uint8_t* buffer, int frame_length) {
    int32_t id = tunnel.connection_id;
    if (id <= 0) return 0;  // no connection: the frame is dropped so the adapter never stalls
    uint8_t sealed[kSealedRoom];
    int sealed_length = seal_frame(tunnel, buffer + kTunnelHeaderSize, frame_length, sealed);
    if (sealed_length < 0) return 0;
    if (sealed_length > 0) return tunnel.engine.send_datagram(id, sealed, sealed_length);
    int length = tunnel_seal(buffer, TUNNEL_FRAME, frame_length);
    return tunnel.engine.send_datagram(id, buffer, length);
}

int tunnel_receive(int32_t /*connection_id*/, const uint8_t* data, int32_t length) {
    TunnelState& tunnel = tunnel_instance();
    if (length <= 0 || length > kTunnelHeaderSize + kMaxAdapterFrame) return 0;
    uint8_t frame[kMaxAdapterFrame];
    int frame_length = open_frame(tunnel, data, length, frame);
    if (frame_length != 0) {
        if (frame_length > 0) tap_write(tunnel.adapter, frame, frame_length);
        return 0;
    }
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
