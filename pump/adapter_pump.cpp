#include "pump/adapter_pump.h"

#include <algorithm>

#include "log/log.h"

namespace varaved {

bool AdapterTurn::take_waiting() {
    std::unique_lock<std::mutex> turn(lock_, std::try_to_lock);
    return turn.owns_lock() && pump_ != nullptr && pump_->hand_over_waiting_locked() > 0;
}

AdapterPump::AdapterPump(TapAdapter& adapter, size_t frame_size, size_t headroom,
                         FrameBatchSink& sink, AdapterTurn* turn)
    : adapter_(adapter),
      sink_(sink),
      turn_(turn),
      offload_(adapter.offload),
      frame_size_(frame_size),
      headroom_(headroom),
      slot_size_(headroom + frame_size),
      packet_room_(kVnetHeaderSize + kMaxOffloadFrame),
      slots_(std::make_unique<uint8_t[]>(kFrameSlots * slot_size_)) {
    for (int i = 0; i < kFrameSlots; ++i) frame_at_[i] = slots_.get() + i * slot_size_ + headroom_;
    if (offload_) {
        packets_ = std::make_unique<uint8_t[]>(kReadBatch * packet_room_);
        for (int i = 0; i < kReadBatch; ++i) packet_at_[i] = packets_.get() + i * packet_room_;
    }
    if (turn_ != nullptr) {
        std::lock_guard<std::mutex> guard(turn_->lock_);
        turn_->pump_ = this;
    }
}

AdapterPump::~AdapterPump() {
    if (turn_ != nullptr) {
        std::lock_guard<std::mutex> guard(turn_->lock_);
        turn_->pump_ = nullptr;
    }
}

// Without a turn, one read waits and reads; with one, the wait is outside the turn, so
// that a writer may take what came meanwhile (and this visit then finds nothing).
bool AdapterPump::visit() {
    int packets = 0;
    if (turn_ == nullptr) {
        packets = read_packets(true);
        if (packets > 0) hand_over_read(packets);
    } else if (tap_wait_readable(adapter_)) {
        std::lock_guard<std::mutex> guard(turn_->lock_);
        packets = hand_over_waiting_locked();
        if (packets == 0) return true;
    } else {
        packets = -1;
    }
    if (packets <= 0) {
        back_off();
        return false;
    }
    if (said_failing_) log_notice("adapter", "%s: reads again", adapter_.guid);
    said_failing_ = false;
    backoff_us_ = 0;
    return true;
}

int AdapterPump::hand_over_waiting_locked() {
    int packets = read_packets(false);
    if (packets > 0) hand_over_read(packets);
    return packets;
}

void AdapterPump::hand_over_read(int packets) {
    if (offload_) {
        hand_over_offloaded(packets);
    } else {
        hand_over(packets);  // read straight into the slots
    }
    sink_.visit_done();
}

// A plain adapter's frames are read straight into the slots, after their headroom.
int AdapterPump::read_packets(bool wait) {
    const auto read = wait ? tap_read_batch : tap_read_waiting;
    if (offload_) {
        return read(adapter_, packet_at_, static_cast<int>(packet_room_), packet_lengths_, kReadBatch);
    }
    int lengths[kBatch];
    int got = read(adapter_, frame_at_, static_cast<int>(frame_size_), lengths, kBatch);
    for (int i = 0; i < got; ++i) frame_lengths_[i] = static_cast<uint16_t>(lengths[i]);
    return got;
}

// Cuts the packets into frames, handing over whenever the slots are full. A packet that
// cannot be cut is dropped.
void AdapterPump::hand_over_offloaded(int packets) {
    int frames = 0;
    for (int p = 0; p < packets; ++p) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            FrameSlots slots{frame_at_[frames], slot_size_, frame_lengths_ + frames,
                             kFrameSlots - frames};
            int cut = segment_packet(packet_at_[p], static_cast<size_t>(packet_lengths_[p]),
                                     frame_size_, slots);
            if (cut >= 0) {
                frames += cut;
                break;
            }
            if (frames == 0) break;  // it fails on empty slots too: not for want of room
            hand_over(frames);
            frames = 0;
        }
    }
    hand_over(frames);
}

void AdapterPump::hand_over(int count) {
    for (int at = 0; at < count; at += kBatch) {
        sink_.take_frames(
            FrameBatch{frame_at_ + at, frame_lengths_ + at, std::min(kBatch, count - at)});
    }
}

// A closed adapter (the tunnel stops, or has none yet) is waited for quietly; an open one
// that fails is a fault, said once per outage.
void AdapterPump::back_off() {
    ++read_failures_;
    if (!said_failing_ && tap_is_open(adapter_)) {
        log_warning("adapter", "%s: reading fails; trying again, less often while it fails",
                    adapter_.guid);
        said_failing_ = true;
    }
    backoff_us_ = backoff_us_ == 0 ? kFirstBackoffUs : std::min(backoff_us_ * 2, kLongestBackoffUs);
    sleep_us(backoff_us_);
}

void AdapterWriter::TapSink::write_packet(const uint8_t* packet, size_t length) {
    tap_write(adapter_, packet, static_cast<int>(length));
}

void AdapterWriter::write(const uint8_t* frame, int length) {
    if (adapter_.offload) {
        coalescer_.set_merge_udp(adapter_.udp_offload);
        coalescer_.add(frame, static_cast<size_t>(length));
    } else {
        tap_write(adapter_, frame, length);
    }
}

void AdapterWriter::flush() {
    if (adapter_.offload) coalescer_.flush();
}

}  // namespace varaved
