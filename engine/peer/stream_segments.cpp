// The stream's records: creation and destruction, the segment lists, the window the
// peer grants, and the statistics of both halves.
#include <new>

#include "engine/peer/stream.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

// A buffer count of zero asks for the default number of buffers; any other count is used exactly
// as given.
uint16_t effective_count(uint16_t buffer_count) {
    return buffer_count == 0 ? static_cast<uint16_t>(kStreamDefaultBuffers) : buffer_count;
}

// Value-initialised, so every buffer starts with zero length, mark, links and header.
StreamSegment* allocate_block(uint16_t count, SegmentList& free_list) {
    // On allocation failure this returns null before any buffer reaches the free list, so the
    // caller's free list stays empty.
    StreamSegment* block = new (std::nothrow) StreamSegment[count]();
    if (block == nullptr) return nullptr;
    // Buffers join the free list in array order, so block[0] is handed out first; the block
    // pointer is kept only so that destruction can release the whole array with one delete[].
    for (uint16_t i = 0; i < count; ++i) list_push_tail(free_list, &block[i]);
    return block;
}

// Ends a statistics period: the rate over the period, and the average since creation
// counted in whole KiB as the status report has always shown it.
void close_period(int64_t now, int64_t period_start, int64_t created, uint32_t period_bytes,
                  uint64_t bytes_total, float& cur_rate, float& avg_rate) {
    // Example: 51200 bytes over a 10-second period give cur_rate 5.0; a bytes_total of 3000 at age
    // 2 counts as 2 KiB, giving avg_rate 1.0.
    const int64_t period = now - period_start;
    const int64_t age = now - created;
    cur_rate = static_cast<float>(period_bytes) / 1024.0f / static_cast<float>(period);
    // A clock set back below the creation time leaves no age to divide by.
    if (age > 0) avg_rate = static_cast<float>(bytes_total / 1024) / static_cast<float>(age);
}

// Callers only call this after checking that the whole is above zero; 3 retransmissions out of 60
// datagrams give 5.0.
float percent(uint32_t part, uint32_t whole) {
    return static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

// A zero or negative byte count adds nothing to the totals.
uint32_t clamp_bytes(int bytes) { return bytes > 0 ? static_cast<uint32_t>(bytes) : 0u; }

}  // namespace

// --- segments and lists ---------------------------------------------------------------

uint32_t segment_seq(const StreamSegment& segment) {
    // The sequence number exists only in the copied header bytes, read big-endian, so a segment's
    // place in any list depends on its wire header being filled first.
    return read_be32(segment.wire + kDataSeqAt);
}

// Only the byte value 1 marks the last segment of a message; any other value means more of the
// message follows.
bool segment_is_last(const StreamSegment& segment) { return segment.wire[kDataLastAt] == 1; }

uint8_t segment_tag(const StreamSegment& segment) { return segment.wire[kDataTagAt]; }

void list_push_tail(SegmentList& list, StreamSegment* segment) {
    list_insert_before(list, nullptr, segment);
}

// Returns null on an empty list; a popped segment leaves with both links cleared.
StreamSegment* list_pop_head(SegmentList& list) {
    StreamSegment* head = list.head;
    if (head != nullptr) list_remove(list, head);
    return head;
}

// The segment must belong to this list; at either end the list's head or tail moves to the
// neighbour. Clearing the links afterwards stops a segment moved to another list from carrying
// stale pointers.
void list_remove(SegmentList& list, StreamSegment* segment) {
    if (segment->prev != nullptr) {
        segment->prev->next = segment->next;
    } else {
        list.head = segment->next;
    }
    if (segment->next != nullptr) {
        segment->next->prev = segment->prev;
    } else {
        list.tail = segment->prev;
    }
    segment->prev = nullptr;
    segment->next = nullptr;
}

void list_insert_before(SegmentList& list, StreamSegment* before, StreamSegment* segment) {
    // Example: in the list A, C, inserting B before C takes A as its predecessor, giving A, B, C;
    // a null before makes the tail the predecessor and appends.
    StreamSegment* after = before != nullptr ? before->prev : list.tail;
    segment->prev = after;
    segment->next = before;
    if (after != nullptr) {
        after->next = segment;
    } else {
        list.head = segment;
    }
    if (before != nullptr) {
        before->prev = segment;
    } else {
        list.tail = segment;
    }
}

// This splices the whole chain in constant time and leaves the chain empty, so no segment stays
// reachable from two lists; counters are left for the caller to adjust.
void list_append(SegmentList& list, SegmentList& chain) {
    if (chain.head == nullptr) return;
    chain.head->prev = list.tail;
    if (list.tail != nullptr) {
        list.tail->next = chain.head;
    } else {
        list.head = chain.head;
    }
    list.tail = chain.tail;
    chain = SegmentList{};
}

// Moves segments from the head up to and including last and returns how many moved; if last is not
// in the list, the whole list is moved.
int list_detach_through(SegmentList& list, StreamSegment* last, SegmentList& chain) {
    int count = 0;
    while (list.head != nullptr) {
        StreamSegment* segment = list_pop_head(list);
        list_push_tail(chain, segment);
        ++count;
        if (segment == last) break;
    }
    return count;
}

// The free counter is not recomputed from the chain, so count must equal the chain's length. The
// free lock is taken here, so callers must not already hold it.
void list_give_back(Lock& free_lock, SegmentList& free_list, uint16_t& free_count,
                    SegmentList& chain, int count) {
    if (count <= 0) return;
    LockGuard guard(free_lock);
    list_append(free_list, chain);
    free_count = static_cast<uint16_t>(free_count + count);
}

// --- records --------------------------------------------------------------------------

StreamSender* stream_sender_create(uint16_t buffer_count) {
    const uint16_t count = effective_count(buffer_count);
    auto* sender = new (std::nothrow) StreamSender();
    if (sender == nullptr) return nullptr;
    // If allocation fails, the record is deleted before any lock is initialised, so no lock needs
    // destroying.
    sender->buffers = allocate_block(count, sender->free_list);
    if (sender->buffers == nullptr) {
        delete sender;
        return nullptr;
    }
    sender->buffer_count = count;
    sender->free_count = count;
    lock_init(&sender->free_lock, nullptr);
    lock_init(&sender->queue_lock, nullptr);
    lock_init(&sender->inflight_lock, nullptr);
    lock_init(&sender->stats_lock, nullptr);
    // Creation time and period start begin equal, so the first statistics period is measured from
    // creation.
    sender->created = wall_seconds(nullptr);
    sender->period_start = sender->created;
    return sender;
}

void stream_sender_destroy(StreamSender* sender) {
    if (sender == nullptr) return;
    lock_destroy(&sender->free_lock);
    lock_destroy(&sender->queue_lock);
    lock_destroy(&sender->inflight_lock);
    lock_destroy(&sender->stats_lock);
    // The one array holds every segment, whichever list it is on, so all of them are freed here
    // together.
    delete[] sender->buffers;
    delete sender;
}

StreamReceiver* stream_receiver_create(uint16_t buffer_count) {
    const uint16_t count = effective_count(buffer_count);
    auto* receiver = new (std::nothrow) StreamReceiver();
    if (receiver == nullptr) return nullptr;
    receiver->buffers = allocate_block(count, receiver->free_list);
    if (receiver->buffers == nullptr) {
        delete receiver;
        return nullptr;
    }
    receiver->buffer_count = count;
    receiver->free_count = count;
    lock_init(&receiver->received_lock, nullptr);
    lock_init(&receiver->free_lock, nullptr);
    lock_init(&receiver->stats_lock, nullptr);
    receiver->created = wall_seconds(nullptr);
    receiver->period_start = receiver->created;
    return receiver;
}

void stream_receiver_destroy(StreamReceiver* receiver) {
    if (receiver == nullptr) return;
    lock_destroy(&receiver->received_lock);
    lock_destroy(&receiver->free_lock);
    lock_destroy(&receiver->stats_lock);
    delete[] receiver->buffers;
    delete receiver;
}

// --- the window ---------------------------------------------------------------------------

void sender_take_peer_window(StreamSender* sender, uint16_t peer_window) {
    // Only the first keep-alive opens the stream; afterwards the credit follows the
    // acknowledgements, and a keep-alive arriving late must not reset it.
    if (sender == nullptr || sender->window != 0) return;
    // Credit takes the peer's full window, while the window is capped by the buffer count and
    // kWindowCeiling. A peer window of 0 leaves window at 0, so a later keep-alive can still open
    // the stream.
    sender->credit = peer_window;
    uint16_t window = peer_window;
    if (window > sender->buffer_count) window = sender->buffer_count;
    if (window > kWindowCeiling) window = static_cast<uint16_t>(kWindowCeiling);
    sender->window = window;
}

// --- statistics ---------------------------------------------------------------------------

void sender_stats_update(StreamSender* sender) {
    if (sender == nullptr) return;
    const int64_t now = wall_seconds(nullptr);
    LockGuard guard(sender->stats_lock);
    // Until the minimum period has passed nothing changes, and bytes keep accumulating in the
    // current period.
    if (now < sender->period_start + kStatsPeriodMinSeconds) return;
    // When nothing has been sent, the rates and percentage keep their previous values, but a new
    // period still begins.
    if (sender->packets_sent > 0) {
        close_period(now, sender->period_start, sender->created, sender->period_bytes,
                     sender->bytes_total, sender->cur_rate, sender->avg_rate);
        sender->retrans_percent = percent(sender->packets_retransmitted, sender->packets_sent);
        sender->period_bytes = 0;
    }
    sender->period_start = now;
}

void receiver_stats_update(StreamReceiver* receiver) {
    if (receiver == nullptr) return;
    const int64_t now = wall_seconds(nullptr);
    LockGuard guard(receiver->stats_lock);
    if (now < receiver->period_start + kStatsPeriodMinSeconds) return;
    // This depends on peer_sent, which only receiver_set_peer_counts sets. Until then period_bytes
    // is not cleared, so bytes stored earlier count towards the next period that is closed.
    if (receiver->peer_sent > 0) {
        close_period(now, receiver->period_start, receiver->created, receiver->period_bytes,
                     receiver->bytes_total, receiver->cur_rate, receiver->avg_rate);
        receiver->peer_retrans_percent =
            percent(receiver->peer_retransmitted, receiver->peer_sent);
        receiver->period_bytes = 0;
    }
    receiver->period_start = now;
}

void sender_count_datagram(StreamSender* sender, int bytes) {
    if (sender == nullptr) return;
    LockGuard guard(sender->stats_lock);
    ++sender->packets_sent;
    sender->bytes_total += clamp_bytes(bytes);
    sender->period_bytes += clamp_bytes(bytes);
}

// Counts a batch: count datagrams carrying bytes in total, with negative byte totals clamped to
// zero.
void sender_count_datagrams(StreamSender* sender, int count, int bytes) {
    if (sender == nullptr) return;
    LockGuard guard(sender->stats_lock);
    sender->packets_sent += static_cast<uint32_t>(count);
    sender->bytes_total += clamp_bytes(bytes);
    sender->period_bytes += clamp_bytes(bytes);
}

void receiver_count_datagram(StreamReceiver* receiver, int bytes) {
    if (receiver == nullptr) return;
    LockGuard guard(receiver->stats_lock);
    receiver->bytes_total += clamp_bytes(bytes);
    receiver->period_bytes += clamp_bytes(bytes);
}

// The peer's counts replace the stored ones rather than adding to them.
void receiver_set_peer_counts(StreamReceiver* receiver, uint32_t peer_sent,
                              uint32_t peer_retransmitted) {
    if (receiver == nullptr) return;
    LockGuard guard(receiver->stats_lock);
    receiver->peer_sent = peer_sent;
    receiver->peer_retransmitted = peer_retransmitted;
}

StreamStats sender_stats(StreamSender* sender) {
    // A null sender yields a default-constructed StreamStats. Otherwise the fields are copied
    // under the statistics lock, so they come from a single update.
    StreamStats stats;
    if (sender == nullptr) return stats;
    LockGuard guard(sender->stats_lock);
    stats.avg_rate = sender->avg_rate;
    stats.cur_rate = sender->cur_rate;
    stats.packets = sender->packets_sent;
    stats.retransmitted = sender->packets_retransmitted;
    stats.retrans_percent = sender->retrans_percent;
    return stats;
}

StreamStats receiver_stats(StreamReceiver* receiver) {
    StreamStats stats;
    if (receiver == nullptr) return stats;
    LockGuard guard(receiver->stats_lock);
    stats.avg_rate = receiver->avg_rate;
    stats.cur_rate = receiver->cur_rate;
    // For the receiver, packets and retransmissions are the peer's reported counts, not datagrams
    // seen locally.
    stats.packets = receiver->peer_sent;
    stats.retransmitted = receiver->peer_retransmitted;
    stats.retrans_percent = receiver->peer_retrans_percent;
    return stats;
}

}  // namespace varaved
