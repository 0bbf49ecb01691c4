// The adapter's side of a tunnel, shared by the client and the gateway.
//
// AdapterPump reads: it takes every packet waiting on the adapter at once, cuts an
// offloading adapter's TCP and UDP super-frames into frames of the tunnel's size, and
// hands the frames of each visit to a FrameBatchSink in batches. When reading fails (the
// adapter is closed, or reports an error) it waits, from 10 ms doubling to 1 s, says so
// once in the log while the adapter is open, and never spins.
//
// AdapterTurn lets a thread that has just written into the adapter hand over what then
// waits on it (the host's answer to what it wrote: an echo reply, a TCP acknowledgement),
// instead of leaving it to the reader thread, which would have to be woken for it: one
// sleeping hop less in a round trip. Reading and handing over are one turn, taken by one
// thread at a time, so frames leave in the order they were read.
//
// AdapterWriter writes: frames from the tunnel go into the adapter, runs of one TCP
// flow (or of one UDP flow) merged into super-frames when the adapter takes them;
// flush() ends a batch.
//
// Errors: the pump returns false from a visit that could not read and has backed off; it
// logs the first failure of an open adapter and the recovery, nothing in between. A
// frame it cannot cut is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/host.h"
#include "offload/offload.h"

namespace varaved {

// Frames read in one visit: frame i starts at frames[i], is lengths[i] bytes long and
// has the pump's `headroom` bytes before it that the sink may write (a tunnel header).
// Valid during the call that hands them over only.
struct FrameBatch {
    uint8_t* const* frames = nullptr;
    const uint16_t* lengths = nullptr;
    int count = 0;
};

class FrameBatchSink {
  public:
    virtual ~FrameBatchSink() = default;
    // At most AdapterPump::kBatch frames.
    virtual void take_frames(const FrameBatch& batch) = 0;
    // The visit's last batch has been handed over.
    virtual void visit_done() {}
};

class AdapterPump;

// The reading turn of one adapter: its pump registers here while it exists.
class AdapterTurn {
  public:
    // From any thread but the pump's reader: when no one else is reading, hands over what
    // waits on the adapter now, without waiting. Whether anything was handed over.
    bool take_waiting();

  private:
    friend class AdapterPump;
    std::mutex lock_;               // held for a turn: reading and handing over
    AdapterPump* pump_ = nullptr;   // guarded by lock_
};

class AdapterPump {
  public:
    static constexpr int kBatch = 64;         // frames per take_frames
    static constexpr int kReadBatch = 16;     // packets per visit of an offloading adapter
    static constexpr int kFrameSlots = 1024;  // frames of one visit: a 64 KiB super-frame
                                              // cut into the kernel's smallest segments
    static constexpr uint32_t kFirstBackoffUs = 10000;
    static constexpr uint32_t kLongestBackoffUs = 1000000;

    // `frame_size`: the room of one frame (the adapter's MTU and its Ethernet header).
    // Whether the adapter offloads is read here, once. With a `turn`, the pump registers
    // there for its lifetime and its sink is called from whichever thread has the turn
    // (one at a time).
    AdapterPump(TapAdapter& adapter, size_t frame_size, size_t headroom, FrameBatchSink& sink,
                AdapterTurn* turn = nullptr);
    ~AdapterPump();
    AdapterPump(const AdapterPump&) = delete;
    AdapterPump& operator=(const AdapterPump&) = delete;

    // One visit: waits until the adapter has packets and hands their frames over. When
    // the read fails it waits out the back-off instead and returns false.
    bool visit();

    uint64_t read_failures() const { return read_failures_; }
    uint32_t backoff_us() const { return backoff_us_; }

  private:
    friend class AdapterTurn;
    // Reads what waits and hands it over, the turn held: packets read, 0 none, -1 failed.
    int hand_over_waiting_locked();
    int read_packets(bool wait);
    void hand_over_read(int packets);  // and tells the sink the visit is done
    void hand_over_offloaded(int packets);
    void hand_over(int count);  // the first `count` slots
    void back_off();

    TapAdapter& adapter_;
    FrameBatchSink& sink_;
    AdapterTurn* const turn_;
    const bool offload_;
    const size_t frame_size_;
    const size_t headroom_;
    const size_t slot_size_;              // headroom + frame
    const size_t packet_room_;            // what one read may return
    std::unique_ptr<uint8_t[]> packets_;  // kReadBatch packets as read (offloading adapter)
    uint8_t* packet_at_[kReadBatch] = {};
    int packet_lengths_[kReadBatch] = {};
    std::unique_ptr<uint8_t[]> slots_;  // kFrameSlots frames, each after its headroom
    uint8_t* frame_at_[kFrameSlots] = {};
    uint16_t frame_lengths_[kFrameSlots] = {};
    // Above: under the turn's lock when there is a turn. Below: the reader thread's.
    uint32_t backoff_us_ = 0;  // 0 while reads succeed
    bool said_failing_ = false;
    uint64_t read_failures_ = 0;
};

// Not thread-safe: one thread (the engine's receive thread) owns a writer.
class AdapterWriter {
  public:
    explicit AdapterWriter(TapAdapter& adapter)
        : adapter_(adapter), sink_(adapter), coalescer_(sink_) {}
    void write(const uint8_t* frame, int length);
    // The end of a received batch: what waits to be merged goes out.
    void flush();

  private:
    class TapSink final : public PacketSink {
      public:
        explicit TapSink(TapAdapter& adapter) : adapter_(adapter) {}
        void write_packet(const uint8_t* packet, size_t length) override;

      private:
        TapAdapter& adapter_;
    };

    TapAdapter& adapter_;  // whether it offloads is read at each frame: it may open later
    TapSink sink_;
    FrameCoalescer coalescer_;
};

}  // namespace varaved
