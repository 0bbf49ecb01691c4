// The sending half of the stream: cutting writes into segments, the sender's pass
// (retransmissions, new segments, acknowledgement requests) and the acknowledgements.
//
// A lost segment is sent again only when an acknowledgement lists it as missing, and a
// segment lost again and again waits longer each time (the round trip, doubled with each
// of its retransmissions, up to 64 round trips): a path that keeps dropping one segment
// does not get it every round trip for as long as the connection lives. Silence is
// answered by acknowledgement requests whose interval grows with every unanswered one,
// never by blind retransmission.
#include <algorithm>
#include <cstring>

#include "engine/net/net.h"
#include "engine/peer/stream.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

// The probed path size, but never more than a buffer holds: a probe may have been
// answered at up to 1499 bytes.
int segment_size(const StreamSender& sender) {
    const int size = sender.path_size == 0 ? kDefaultSegmentSize : sender.path_size;
    return size < kSegmentPayloadMax ? size : kSegmentPayloadMax;
}

// Fills a buffer from the free list as a fresh segment. Every header byte is written,
// so nothing of the buffer's previous use survives.
void fill_segment(StreamSegment& segment, uint32_t seq, uint8_t tag, uint8_t window,
                  const uint8_t* data, int length, bool last) {
    std::memcpy(segment.payload, data, static_cast<size_t>(length));
    segment.length = static_cast<uint16_t>(length);
    segment.mark = 0;
    uint8_t* header = segment.wire;
    header[0] = 'P';
    header[1] = 1;
    write_be16(header + 2, PEER_DATA);
    write_be16(header + kDataLengthAt, segment.length);
    write_be16(header + kDataCrcAt, crc16(segment.payload, segment.length));
    write_be32(header + kDataSeqAt, seq);
    header[kDataLastAt] = last ? 1 : 0;
    header[kDataRetriesAt] = 0;
    header[kDataWindowAt] = window;
    header[kDataTagAt] = tag;
}

uint32_t request_base_us(uint32_t rtt_us) {
    if (rtt_us < kRequestBaseMinUs) return kRequestBaseMinUs;
    if (rtt_us > kRequestBaseMaxUs) return kRequestBaseMaxUs;
    return rtt_us;
}

// A request is due once base × (unanswered requests + factor) has passed since the last
// activity. Before anything was ever sent or acknowledged nothing is due: the peer has
// not opened the stream yet.
uint64_t request_wait_us(const StreamSender& sender, uint32_t base_us, uint32_t factor) {
    if (!timestamp_is_set(sender.last_send_time)) return kSenderNothingDue;
    const uint64_t wait = uint64_t{base_us} * (uint64_t{sender.requests_unanswered} + factor);
    const uint64_t elapsed = elapsed_us(sender.last_send_time);
    return elapsed >= wait ? 0 : wait - elapsed;
}

bool request_due(const StreamSender& sender, uint32_t base_us, uint32_t factor) {
    return request_wait_us(sender, base_us, factor) == 0;
}

uint16_t queued(StreamSender& sender) {
    LockGuard guard(sender.queue_lock);
    return sender.queued_count;
}

uint16_t in_flight(StreamSender& sender) {
    LockGuard guard(sender.inflight_lock);
    return sender.inflight_count;
}

uint32_t highest_in_flight(StreamSender& sender) {
    LockGuard guard(sender.inflight_lock);
    return sender.inflight.tail != nullptr ? segment_seq(*sender.inflight.tail) : 0;
}

// The next in-flight segment after `after` (from the oldest when null) that an
// acknowledgement marked for retransmission. The lock is left before the caller sends,
// so the in-flight lock is never held together with the statistics lock.
StreamSegment* next_marked(StreamSender& sender, StreamSegment* after) {
    LockGuard guard(sender.inflight_lock);
    StreamSegment* segment = after != nullptr ? after->next : sender.inflight.head;
    while (segment != nullptr && segment->mark != 1) segment = segment->next;
    return segment;
}

// The longest back-off of a segment lost again and again: 2^6 round trips.
constexpr int kMaxBackoffDoublings = 6;

// Whether a marked segment may go again: its first retransmission at once, each later
// one only after base × 2^(its retransmissions) since it last went out.
uint64_t backoff_wait_us(const StreamSegment& segment, uint32_t base_us) {
    int retries = segment.wire[kDataRetriesAt];
    if (retries == 0) return 0;
    int doublings = retries < kMaxBackoffDoublings ? retries : kMaxBackoffDoublings;
    const uint64_t backoff = uint64_t{base_us} << doublings;
    const uint64_t elapsed = elapsed_us(segment.sent);
    return elapsed >= backoff ? 0 : backoff - elapsed;
}

bool backoff_over(const StreamSegment& segment, uint32_t base_us) {
    return backoff_wait_us(segment, base_us) == 0;
}

// The shortest back-off left among the marked segments.
uint64_t marked_wait_us(StreamSender& sender, uint32_t base_us) {
    uint64_t wait = kSenderNothingDue;
    LockGuard guard(sender.inflight_lock);
    for (const StreamSegment* s = sender.inflight.head; s != nullptr; s = s->next) {
        if (s->mark == 1) wait = std::min(wait, backoff_wait_us(*s, base_us));
    }
    return wait;
}

// Sends the marked segments whose back-off is over, oldest first. True when a whole
// window of them went out.
bool retransmit_marked(StreamSender& sender, int socket, const sockaddr* destination,
                       socklen_t length, uint32_t base_us) {
    int resent = 0;
    for (StreamSegment* segment = next_marked(sender, nullptr); segment != nullptr;
         segment = next_marked(sender, segment)) {
        if (!backoff_over(*segment, base_us)) continue;
        send_segment(&sender, segment, socket, destination, length);
        if (++resent >= sender.cwnd) return true;
    }
    return false;
}

// Sends the queue's first segment and moves it to the in-flight list. Null when the
// queue is empty.
StreamSegment* send_first_queued(StreamSender& sender, int socket, const sockaddr* destination,
                                 socklen_t length) {
    StreamSegment* segment;
    {
        LockGuard guard(sender.queue_lock);
        segment = sender.queue.head;
    }
    if (segment == nullptr) return nullptr;
    send_segment(&sender, segment, socket, destination, length);
    {
        LockGuard guard(sender.queue_lock);
        list_remove(sender.queue, segment);
        --sender.queued_count;
    }
    {
        LockGuard guard(sender.inflight_lock);
        list_push_tail(sender.inflight, segment);
        ++sender.inflight_count;
    }
    return segment;
}

// --- acknowledgements -----------------------------------------------------------------

struct AckView {
    uint16_t window = 0;  // W
    uint16_t count = 0;   // N
    uint32_t acked = 0;   // A
    uint32_t echo = 0;    // E
    const uint8_t* missing = nullptr;
};

// Accepts only an acknowledgement whose list lies wholly inside the received bytes.
bool read_ack(const uint8_t* packet, int length, AckView& ack) {
    if (packet == nullptr || length < kAckHeader) return false;
    ack.count = read_be16(packet + 6);
    if (ack.count > kMaxMissing || length < kAckHeader + 4 * ack.count) return false;
    ack.window = read_be16(packet + 4);
    ack.acked = read_be32(packet + 8);
    ack.echo = read_be32(packet + 12);
    ack.missing = packet + kAckHeader;
    return true;
}

// The peer's list is not trusted to be sorted, so it is searched in full; it holds at
// most 370 numbers against at most a window of segments in flight.
bool ack_lists(const AckView& ack, uint32_t seq) {
    for (uint16_t i = 0; i < ack.count; ++i) {
        if (read_be32(ack.missing + 4 * i) == seq) return true;
    }
    return false;
}

// The peer's free buffers less what is still on the way to it. Computed in signed
// arithmetic: five segments beyond A against W = 3 leave no credit, not 65534. An A
// above the newest segment (a faulty peer) counts as nothing outstanding.
uint16_t credit_after(StreamSender& sender, const AckView& ack) {
    const uint32_t tail = highest_in_flight(sender);
    if (tail == 0) return ack.window;
    int64_t outstanding = int64_t{tail} - int64_t{ack.acked};
    if (outstanding < 0) outstanding = 0;
    const int64_t credit = int64_t{ack.window} - outstanding;
    return credit > 0 ? static_cast<uint16_t>(credit) : uint16_t{0};
}

// Releases every in-flight segment up to A that is not listed as missing. The walk
// follows the in-flight list, so an A far above the newest number sent ends at the
// list's tail instead of counting on towards A.
void release_acknowledged(StreamSender& sender, const AckView& ack) {
    SegmentList released;
    int count = 0;
    {
        LockGuard guard(sender.inflight_lock);
        StreamSegment* segment = sender.inflight.head;
        while (segment != nullptr && segment_seq(*segment) <= ack.acked) {
            StreamSegment* next = segment->next;
            if (!ack_lists(ack, segment_seq(*segment))) {
                list_remove(sender.inflight, segment);
                list_push_tail(released, segment);
                ++count;
            }
            segment = next;
        }
        sender.inflight_count = static_cast<uint16_t>(sender.inflight_count - count);
    }
    list_give_back(sender.free_lock, sender.free_list, sender.free_count, released, count);
}

void mark_missing(StreamSender& sender, const AckView& ack) {
    LockGuard guard(sender.inflight_lock);
    for (StreamSegment* segment = sender.inflight.head; segment != nullptr;
         segment = segment->next) {
        if (ack_lists(ack, segment_seq(*segment))) segment->mark = 1;
    }
}

// One more segment per 20 loss-free acknowledgements up to the window, one less per 3
// lossy ones in a row, never below 1.
void adjust_window(StreamSender& sender, bool lossy) {
    if (lossy) {
        sender.clean_acks = 0;
        ++sender.lossy_acks;
        if (sender.cwnd > 1 && sender.lossy_acks >= kLossyAcksToShrink) {
            sender.lossy_acks = 0;
            --sender.cwnd;
        }
        return;
    }
    sender.lossy_acks = 0;
    ++sender.clean_acks;
    if (sender.cwnd < sender.window && sender.clean_acks >= kCleanAcksToGrow) {
        sender.clean_acks = 0;
        ++sender.cwnd;
    }
}

}  // namespace

int stream_write(StreamSender* sender, uint8_t tag, const uint8_t* data, int length) {
    if (sender == nullptr || data == nullptr || length <= 0) return 0;
    const int size = segment_size(*sender);
    const auto window = static_cast<uint8_t>(sender->cwnd);
    SegmentList taken;
    int used = 0;
    int copied = 0;
    {
        LockGuard guard(sender->free_lock);
        while (copied < length && sender->free_list.head != nullptr) {
            StreamSegment* segment = list_pop_head(sender->free_list);
            const int piece = length - copied < size ? length - copied : size;
            sender->last_seq = static_cast<int32_t>(static_cast<uint32_t>(sender->last_seq) + 1);
            fill_segment(*segment, static_cast<uint32_t>(sender->last_seq), tag, window,
                         data + copied, piece, copied + piece == length);
            list_push_tail(taken, segment);
            ++used;
            copied += piece;
        }
        sender->free_count = static_cast<uint16_t>(sender->free_count - used);
    }
    if (used == 0) return 0;
    LockGuard guard(sender->queue_lock);
    list_append(sender->queue, taken);
    sender->queued_count = static_cast<uint16_t>(sender->queued_count + used);
    return copied;
}

int sender_step(StreamSender* sender, int socket, const sockaddr* destination,
                socklen_t length, uint32_t rtt_us) {
    if (sender == nullptr) return 0;
    const uint32_t base = request_base_us(rtt_us);
    if (sender->credit == 0) {
        if (request_due(*sender, base, 3)) send_ack_request(sender, socket, destination, length);
        return 0;
    }
    if (in_flight(*sender) > 0) {
        if (retransmit_marked(*sender, socket, destination, length, base)) return 0;
        if (in_flight(*sender) >= sender->cwnd) {
            if (request_due(*sender, base, 1)) {
                send_ack_request(sender, socket, destination, length);
            }
            return 0;
        }
        if (queued(*sender) == 0) {
            if (request_due(*sender, base, 3)) {
                send_ack_request(sender, socket, destination, length);
            }
            return 0;
        }
    }
    int sent = 0;
    while (sender->credit > 0 && in_flight(*sender) < sender->cwnd) {
        StreamSegment* segment = send_first_queued(*sender, socket, destination, length);
        if (segment == nullptr) break;
        sent += segment->length;
    }
    return sent;
}

// Mirrors sender_step's choices: what it would wait for in each case.
uint64_t sender_wait_us(StreamSender* sender, uint32_t rtt_us) {
    if (sender == nullptr) return kSenderNothingDue;
    const uint32_t base = request_base_us(rtt_us);
    if (sender->credit == 0) return request_wait_us(*sender, base, 3);
    if (in_flight(*sender) == 0) return queued(*sender) > 0 ? 0 : kSenderNothingDue;
    uint64_t wait = marked_wait_us(*sender, base);
    if (in_flight(*sender) >= sender->cwnd) return std::min(wait, request_wait_us(*sender, base, 1));
    if (queued(*sender) == 0) return std::min(wait, request_wait_us(*sender, base, 3));
    return 0;
}

int send_segment(StreamSender* sender, StreamSegment* segment, int socket,
                 const sockaddr* destination, socklen_t length) {
    if (sender == nullptr || segment == nullptr) return 0;
    segment->wire[kDataWindowAt] = static_cast<uint8_t>(sender->cwnd);
    const bool repeat = segment->mark == 1;
    {
        LockGuard guard(sender->stats_lock);
        ++sender->packets_sent;
        if (repeat) {
            ++sender->packets_retransmitted;
        } else {
            sender->bytes_total += segment->length;
            sender->period_bytes += segment->length;
        }
    }
    if (repeat) {
        segment->mark = 0;
        ++segment->wire[kDataRetriesAt];
    }
    // Header and payload lie back to back in the buffer: one datagram, no copy.
    udp_send_to(socket, segment->wire, kPeerDataHeader + segment->length, destination, length);
    if (sender->credit > 0) --sender->credit;
    clock_now(&sender->last_send_time, nullptr);
    segment->sent = sender->last_send_time;
    return segment->length;
}

void send_ack_request(StreamSender* sender, int socket, const sockaddr* destination,
                      socklen_t length) {
    if (sender == nullptr) return;
    clock_now(&sender->last_send_time, nullptr);
    if (sender->requests_unanswered == 0) ++sender->stall_count;
    ++sender->requests_unanswered;
    uint8_t packet[kAckRequestSize] = {};
    packet[0] = 'P';
    packet[1] = 1;
    write_be16(packet + 2, PEER_ACK_REQUEST);
    write_be32(packet + 4, highest_in_flight(*sender));
    write_be32(packet + 12, static_cast<uint32_t>(sender->last_send_time.seconds));
    write_be32(packet + 16, static_cast<uint32_t>(sender->last_send_time.microseconds));
    udp_send_to(socket, packet, kAckRequestSize, destination, length);
}

void apply_ack(StreamSender* sender, const uint8_t* packet, int length) {
    AckView ack;
    if (sender == nullptr || !read_ack(packet, length, ack)) return;
    // An answer to a request of an earlier stall says nothing about the present.
    if (ack.echo != 0 && ack.echo < sender->stall_count) return;
    sender->requests_unanswered = 0;
    sender->credit = credit_after(*sender, ack);
    release_acknowledged(*sender, ack);
    clock_now(&sender->last_send_time, nullptr);
    adjust_window(*sender, ack.count > 0);
    if (ack.count > 0) mark_missing(*sender, ack);
}

}  // namespace varaved
