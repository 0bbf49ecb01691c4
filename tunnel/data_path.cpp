// Frames between the virtual adapter and the gateway, one enciphered datagram each.
//
// The adapter pump (pump/) reads the adapter and cuts super-frames into frames of the
// adapter's MTU; here each batch of frames is sealed together and leaves as one send.
// The engine's receive thread opens the datagrams of one batch and hands the frames to
// the adapter writer, which merges runs of one flow and writes when the batch ends; then
// it takes the adapter's turn to send what the host answered at once.
#include <cstring>
#include <memory>

#include "engine/wire/wire.h"
#include "pump/adapter_pump.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_wire.h"

namespace varaved {
namespace {

constexpr size_t kSealedRoom =
    static_cast<size_t>(kMaxAdapterFrame) + kSealedFrameOverhead + kFramePadding;
static_assert(AdapterPump::kBatch == kP2pMaxDatagrams, "one batch of frames, one send");

// Room for the sealed datagrams of one batch; large, so made once per sending thread.
struct SealedBatch {
    uint8_t datagrams[kP2pMaxDatagrams][kSealedRoom];
};

// Seals the frames of a batch for an encrypted session into `sealed`, one lock for
// the batch: how many were sealed, 0 when the session is not encrypted. A frame that
// does not fit a sealed datagram is dropped (length 0).
int seal_frames(TunnelState& tunnel, const FrameBatch& batch, SealedBatch& sealed,
                int* sealed_lengths) {
    LockGuard guard(tunnel.frame_out_lock);
    if (!tunnel.frames_sealed) return 0;
    int64_t now = wall_seconds(nullptr);
    for (int i = 0; i < batch.count; ++i) {
        auto length = static_cast<size_t>(batch.lengths[i]);
        int made = 0;
        if (tunnel.frame_sealer.sealed_size(length) <= size_t{kMaxSealedDatagram}) {
            made = tunnel.frame_sealer.seal(batch.frames[i], length, sealed.datagrams[i],
                                            kSealedRoom, now);
        }
        sealed_lengths[i] = made > 0 ? made : 0;
    }
    // Keys used up (a gateway that never renews, after months): the control thread
    // starts a new connection rather than leave the tunnel silently dead.
    if (!tunnel.frame_sealer.ready()) tunnel.sealing_used_up = true;
    return batch.count;
}

// Sends a batch of frames (each with room for the tunnel header before it) to the
// gateway.
void send_batch(TunnelState& tunnel, const FrameBatch& batch, SealedBatch& sealed) {
    int32_t id = tunnel.connection_id;
    if (id <= 0) return;  // no connection: the frames are dropped so the adapter never stalls
    P2pDatagram items[kP2pMaxDatagrams];
    int sealed_lengths[kP2pMaxDatagrams];
    int used = 0;
    if (seal_frames(tunnel, batch, sealed, sealed_lengths) > 0) {
        for (int i = 0; i < batch.count; ++i) {
            if (sealed_lengths[i] > 0) {
                items[used++] = P2pDatagram{sealed.datagrams[i], sealed_lengths[i]};
            }
        }
    } else {
        // An encrypted session sends only sealed frames, a legacy one only TUNNEL_FRAME.
        for (int i = 0; i < batch.count; ++i) {
            uint8_t* message = batch.frames[i] - kTunnelHeaderSize;
            items[used++] =
                P2pDatagram{message, tunnel_seal(message, TUNNEL_FRAME, batch.lengths[i])};
        }
    }
    if (used == 0) return;
    tunnel.engine.send_datagrams(id, items, used);
    uint64_t bytes = 0;
    for (int i = 0; i < batch.count; ++i) bytes += batch.lengths[i];
    tunnel.bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
}

// The adapter pump's sink in the client: every batch goes to the gateway.
class GatewaySender final : public FrameBatchSink {
public:
    explicit GatewaySender(TunnelState& tunnel) : tunnel_(tunnel) {}
    void take_frames(const FrameBatch& batch) override { send_batch(tunnel_, batch, *sealed_); }

private:
    TunnelState& tunnel_;
    std::unique_ptr<SealedBatch> sealed_ = std::make_unique<SealedBatch>();
};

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

// A control message the gateway sealed: a probe is answered at once (from this thread:
// the engine lets its datagram callback send), the rest is left to the control thread.
void take_channel_control(TunnelState& tunnel, int32_t id, const ChannelMessage& message) {
    switch (message.kind) {
        case ChannelControl::kProbe:
            send_channel_control(tunnel, id,
                                 ChannelMessage{ChannelControl::kProbeAnswer, message.nonce});
            return;
        case ChannelControl::kProbeAnswer:
            tunnel.probe_answered = message.nonce;
            return tunnel.engine.wake_waiters();  // the control loop acts on it now
        case ChannelControl::kGoodbye:
            tunnel.goodbye_received = true;
            return tunnel.engine.wake_waiters();
        case ChannelControl::kRenewed:  // the switch happened as the message opened
            return;
    }
}

// A frame for the adapter: merged with its flow's neighbours when the adapter takes
// super-frames, else written at once.
void deliver_frame(TunnelState& tunnel, const uint8_t* frame, int length) {
    tunnel.bytes_received.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
    tunnel.adapter_writer.write(frame, length);
}

}  // namespace

uint32_t adapter_reader(void* context) {
    thread_set_name("vv-tap-read");
    auto& tunnel = *static_cast<TunnelState*>(context);
    random_seed();
    GatewaySender sender(tunnel);
    AdapterPump pump(tunnel.adapter, kMaxAdapterFrame, kTunnelHeaderSize, sender,
                     &tunnel.adapter_turn);
    while (tunnel.running != 0) pump.visit();
    return 0;
}

int send_frame(TunnelState& tunnel, uint8_t* buffer, int frame_length) {
    if (tunnel.connection_id <= 0) return 0;
    thread_local std::unique_ptr<SealedBatch> sealed = std::make_unique<SealedBatch>();
    uint8_t* frame = buffer + kTunnelHeaderSize;
    auto length = static_cast<uint16_t>(frame_length);
    send_batch(tunnel, FrameBatch{&frame, &length, 1}, *sealed);
    return frame_length;
}

bool send_channel_control(TunnelState& tunnel, int32_t id, const ChannelMessage& message) {
    uint8_t plain[kChannelControlMax];
    int plain_length = channel_control_write(plain, message);
    uint8_t sealed[kChannelControlMax + kSealedFrameOverhead + kFramePadding];
    int sealed_length = 0;
    {
        LockGuard guard(tunnel.frame_out_lock);
        if (!tunnel.frames_sealed) return false;
        sealed_length = tunnel.frame_sealer.seal(plain, static_cast<size_t>(plain_length), sealed,
                                                 sizeof sealed, wall_seconds(nullptr));
    }
    if (sealed_length <= 0 || id <= 0) return false;
    P2pDatagram item{sealed, sealed_length};
    return tunnel.engine.send_datagrams(id, &item, 1) == 1;
}

int tunnel_receive(int32_t connection_id, const uint8_t* data, int32_t length) {
    TunnelState& tunnel = tunnel_instance();
    if (length <= 0 || length > kTunnelHeaderSize + kMaxAdapterFrame) return 0;
    uint8_t frame[kMaxAdapterFrame];
    int frame_length = open_frame(tunnel, data, length, frame);
    // Opened under the session's keys: the gateway sent it, from wherever it came.
    if (frame_length > 0) tunnel.engine.confirm_source();
    ChannelMessage control;
    if (frame_length > 0 && frame_length < kEthernetHeaderSize) {
        if (channel_control_read(frame, frame_length, &control)) {
            take_channel_control(tunnel, connection_id, control);
        }
        return 0;
    }
    if (frame_length != 0) {
        if (frame_length > 0) deliver_frame(tunnel, frame, frame_length);
        return 0;
    }
    uint8_t message[kTunnelHeaderSize + kMaxAdapterFrame];
    std::memcpy(message, data, static_cast<size_t>(length));
    TunnelHeader header;
    if (!tunnel_open(message, length, &header) || header.type != TUNNEL_FRAME) return 0;
    if (header.plain_length > 0) {
        deliver_frame(tunnel, message + kTunnelHeaderSize, header.plain_length);
    }
    return 0;
}

// What the host answered at once to the frames just written (an acknowledgement, a
// reply) leaves from here, unless the reader thread is busy with it already.
void tunnel_datagrams_end(int32_t /*connection_id*/) {
    TunnelState& tunnel = tunnel_instance();
    tunnel.adapter_writer.flush();
    tunnel.adapter_turn.take_waiting();
}

}  // namespace varaved
