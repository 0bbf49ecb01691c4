// Frames between the virtual adapter and the gateway, one enciphered datagram each.
//
// The adapter reader takes every packet waiting on the adapter at once; with offloads a
// packet may be a TCP super-frame, which is cut into ordinary frames here (the wire
// carries only frames of the adapter's MTU). The frames are sealed together and leave
// in batches. The engine's receive thread opens the datagrams of one batch, merges runs
// of one TCP flow into super-frames again and writes them when the batch ends.
#include <cstring>
#include <memory>

#include "engine/wire/wire.h"
#include "offload/offload.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_wire.h"

namespace varaved {
namespace {

// After a failed read (no adapter, or it is being closed) the reader pauses instead of
// spinning; tap_read and tap_write themselves know whether the adapter is open.
constexpr uint32_t kNoAdapterPauseUs = 200000;
constexpr size_t kSealedRoom =
    static_cast<size_t>(kMaxAdapterFrame) + kSealedFrameOverhead + kFramePadding;
// Room per frame: the tunnel header, then the frame.
constexpr size_t kFrameSlot = static_cast<size_t>(kTunnelHeaderSize + kMaxAdapterFrame);
// Packets read from the adapter per visit.
constexpr int kReadBatch = 16;
// Frames cut from what one visit read. A super-frame of 64 KiB with the smallest
// segments the kernel makes (64 bytes) gives about 1000.
constexpr int kFrameSlots = 1024;
constexpr size_t kOffloadPacketRoom = kVnetHeaderSize + kMaxOffloadFrame;

// What the reader thread works with, made once when it starts.
struct ReaderBuffers {
    std::unique_ptr<uint8_t[]> packets;  // kReadBatch packets as read, offloaded adapters
    uint8_t* packet_at[kReadBatch] = {};
    int packet_lengths[kReadBatch] = {};
    std::unique_ptr<uint8_t[]> frames = std::make_unique<uint8_t[]>(kFrameSlots * kFrameSlot);
    uint16_t frame_lengths[kFrameSlots] = {};
    uint8_t sealed[kP2pMaxDatagrams][kSealedRoom] = {};

    uint8_t* slot(int i) { return frames.get() + static_cast<size_t>(i) * kFrameSlot; }
};

// Seals the frames of a batch for an encrypted session into `sealed`, one lock for
// the batch: how many were sealed, 0 when the session is not encrypted. A frame that
// does not fit a sealed datagram is dropped (length 0).
int seal_frames(TunnelState& tunnel, ReaderBuffers& buffers, int first, int count,
                int* sealed_lengths) {
    LockGuard guard(tunnel.frame_out_lock);
    if (!tunnel.frames_sealed) return 0;
    int64_t now = wall_seconds(nullptr);
    for (int i = 0; i < count; ++i) {
        auto length = static_cast<size_t>(buffers.frame_lengths[first + i]);
        int sealed = 0;
        if (tunnel.frame_sealer.sealed_size(length) <= size_t{kMaxSealedDatagram}) {
            sealed = tunnel.frame_sealer.seal(buffers.slot(first + i) + kTunnelHeaderSize, length,
                                              buffers.sealed[i], kSealedRoom, now);
        }
        sealed_lengths[i] = sealed > 0 ? sealed : 0;
    }
    // Keys used up (a gateway that never renews, after months): the control thread
    // starts a new connection rather than leave the tunnel silently dead.
    if (!tunnel.frame_sealer.ready()) tunnel.sealing_used_up = true;
    return count;
}

// Sends frames first .. first+count-1 (at most a batch) to the gateway.
void send_batch(TunnelState& tunnel, ReaderBuffers& buffers, int first, int count) {
    int32_t id = tunnel.connection_id;
    if (id <= 0) return;  // no connection: the frames are dropped so the adapter never stalls
    P2pDatagram items[kP2pMaxDatagrams];
    int sealed_lengths[kP2pMaxDatagrams];
    int used = 0;
    if (seal_frames(tunnel, buffers, first, count, sealed_lengths) > 0) {
        for (int i = 0; i < count; ++i) {
            if (sealed_lengths[i] > 0) items[used++] = P2pDatagram{buffers.sealed[i], sealed_lengths[i]};
        }
    } else {
        // An encrypted session sends only sealed frames, a legacy one only TUNNEL_FRAME.
        for (int i = 0; i < count; ++i) {
            uint8_t* slot = buffers.slot(first + i);
            items[used++] = P2pDatagram{slot, tunnel_seal(slot, TUNNEL_FRAME,
                                                          buffers.frame_lengths[first + i])};
        }
    }
    if (used == 0) return;
    tunnel.engine.send_datagrams(id, items, used);
    uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += buffers.frame_lengths[first + i];
    tunnel.bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
}

void send_frames(TunnelState& tunnel, ReaderBuffers& buffers, int frames) {
    for (int first = 0; first < frames; first += kP2pMaxDatagrams) {
        int count = frames - first < kP2pMaxDatagrams ? frames - first : kP2pMaxDatagrams;
        send_batch(tunnel, buffers, first, count);
    }
}

// Cuts the packets an offloading adapter gave into frames, sending whenever the slots
// are full. A packet that cannot be cut is dropped.
void send_offloaded(TunnelState& tunnel, ReaderBuffers& buffers, int packets) {
    int frames = 0;
    for (int p = 0; p < packets; ++p) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            FrameSlots slots{buffers.slot(frames) + kTunnelHeaderSize, kFrameSlot,
                             buffers.frame_lengths + frames, kFrameSlots - frames};
            int cut = segment_packet(buffers.packet_at[p],
                                     static_cast<size_t>(buffers.packet_lengths[p]),
                                     kMaxAdapterFrame, slots);
            if (cut >= 0) {
                frames += cut;
                break;
            }
            if (frames == 0) break;  // it fails on empty slots too: not for want of room
            send_frames(tunnel, buffers, frames);
            frames = 0;
        }
    }
    send_frames(tunnel, buffers, frames);
}

// A plain adapter's frames are read straight into the slots.
int read_plain(TunnelState& tunnel, ReaderBuffers& buffers) {
    uint8_t* targets[kP2pMaxDatagrams];
    int lengths[kP2pMaxDatagrams];
    for (int i = 0; i < kP2pMaxDatagrams; ++i) targets[i] = buffers.slot(i) + kTunnelHeaderSize;
    int read = tap_read_batch(tunnel.adapter, targets, kMaxAdapterFrame, lengths, kP2pMaxDatagrams);
    for (int i = 0; i < read; ++i) buffers.frame_lengths[i] = static_cast<uint16_t>(lengths[i]);
    return read;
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
    if (tunnel.adapter.offload) {
        tunnel.coalescer.add(frame, static_cast<size_t>(length));
    } else {
        tap_write(tunnel.adapter, frame, length);
    }
}

}  // namespace

void AdapterPacketSink::write_packet(const uint8_t* packet, size_t length) {
    tap_write(adapter_, packet, static_cast<int>(length));
}

uint32_t adapter_reader(void* context) {
    thread_set_name("vv-tap-read");
    auto& tunnel = *static_cast<TunnelState*>(context);
    random_seed();
    auto buffers = std::make_unique<ReaderBuffers>();
    if (tunnel.adapter.offload) {
        buffers->packets = std::make_unique<uint8_t[]>(kReadBatch * kOffloadPacketRoom);
        for (int i = 0; i < kReadBatch; ++i) {
            buffers->packet_at[i] = buffers->packets.get() + i * kOffloadPacketRoom;
        }
    }
    while (tunnel.running != 0) {
        if (tunnel.adapter.offload) {
            int read = tap_read_batch(tunnel.adapter, buffers->packet_at,
                                      static_cast<int>(kOffloadPacketRoom),
                                      buffers->packet_lengths, kReadBatch);
            if (read > 0) {
                send_offloaded(tunnel, *buffers, read);
                continue;
            }
        } else {
            int read = read_plain(tunnel, *buffers);
            if (read > 0) {
                send_frames(tunnel, *buffers, read);
                continue;
            }
        }
        sleep_us(kNoAdapterPauseUs);
    }
    return 0;
}

int send_frame(TunnelState& tunnel, uint8_t* buffer, int frame_length) {
    if (tunnel.connection_id <= 0) return 0;
    auto buffers = std::make_unique<ReaderBuffers>();
    std::memcpy(buffers->slot(0), buffer, static_cast<size_t>(kTunnelHeaderSize + frame_length));
    buffers->frame_lengths[0] = static_cast<uint16_t>(frame_length);
    send_batch(tunnel, *buffers, 0, 1);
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

void tunnel_datagrams_end(int32_t /*connection_id*/) {
    TunnelState& tunnel = tunnel_instance();
    if (tunnel.adapter.offload) tunnel.coalescer.flush();
}

}  // namespace varaved
