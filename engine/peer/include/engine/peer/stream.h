// The reliable stream of a peer connection: numbered segments over UDP with selective
// negative acknowledgements, a congestion window of a few segments and a credit taken
// from the peer's free receive buffers. One StreamSender and one StreamReceiver per
// connection; this module knows nothing of connections and works on those two records.
//
// PEER_DATA (0x2007), 16 + L bytes, L at most 1400:
//   0 'P'   1 version 1   2 type   4 L   6 CRC-16 of the payload   8 sequence number
//   12 last segment of a write (1/0)   13 times retransmitted   14 sender's cwnd (low 8
//   bits; the receiver reads it signed)   15 tag   16 payload
// PEER_ACK_REQUEST (0x2008), 20 bytes:
//   0 'P' 1 type   4 highest number in flight (0: none)   8 zero   12 seconds   16 µs
// PEER_ACK (0x2009), 20 + 4N bytes, N at most 370:
//   0 'P' 1 type   4 W free receive buffers   6 N   8 A acknowledged number   12 echo
//   16 zero   20 N missing numbers, ascending
// All numbers are big-endian.
//
// Threads. The owner runs sender_step and apply_ack (and touches the fields grouped
// under "connection threads" below) under one lock of its own, so those two never
// overlap; stream_write must be called under that lock too, because it reads cwnd and
// path_size. The lists and counters are further kept under the record's own locks, and
// the receiver's side is complete under them: stream_read may run beside
// stream_on_data without any outer lock. The only nesting is a receiver's received-list
// lock, then its free-list lock.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "engine/runtime/runtime.h"

namespace varaved {

inline constexpr int kStreamDefaultBuffers = 40;
inline constexpr int kSegmentPayloadMax = 1400;
inline constexpr int kPeerDataHeader = 16;
inline constexpr int kAckRequestSize = 20;
inline constexpr int kAckHeader = 20;
inline constexpr int kMaxMissing = 370;  // 20 + 4 × 370 = 1500, one datagram
inline constexpr int kDefaultSegmentSize = 1024;  // until a size probe was answered
inline constexpr int kWindowCeiling = 20;         // congestion window's upper bound
inline constexpr int kProbeLengthStart = 1400;
inline constexpr uint32_t kRequestBaseMinUs = 5000;
inline constexpr uint32_t kRequestBaseMaxUs = 500000;
inline constexpr int kCleanAcksToGrow = 20;
inline constexpr int kLossyAcksToShrink = 3;
inline constexpr int64_t kStatsPeriodMinSeconds = 2;

// Byte offsets inside a PEER_DATA header.
inline constexpr int kDataLengthAt = 4;
inline constexpr int kDataCrcAt = 6;
inline constexpr int kDataSeqAt = 8;
inline constexpr int kDataLastAt = 12;
inline constexpr int kDataRetriesAt = 13;
inline constexpr int kDataWindowAt = 14;
inline constexpr int kDataTagAt = 15;

// One segment buffer. The wire image and the payload lie back to back, so a segment is
// sent straight from its buffer as 16 + length bytes starting at `wire`.
struct StreamSegment {
    uint16_t length = 0;  // payload bytes
    uint16_t mark = 0;    // sender: 1 = to be retransmitted; receiver: bytes already read
    Timestamp sent;       // sender: its last transmission
    StreamSegment* prev = nullptr;
    StreamSegment* next = nullptr;
    uint8_t wire[kPeerDataHeader] = {};  // the PEER_DATA header as sent or received
    uint8_t payload[kSegmentPayloadMax] = {};
};
static_assert(offsetof(StreamSegment, payload) == offsetof(StreamSegment, wire) + kPeerDataHeader,
              "a segment is sent from its buffer as one run of bytes");

// A doubly linked list of segments; every buffer of a record is on exactly one.
struct SegmentList {
    StreamSegment* head = nullptr;
    StreamSegment* tail = nullptr;
};

// Invariant: free_count + queued_count + inflight_count = buffer_count. The queue and
// the in-flight list are in ascending sequence order.
struct StreamSender {
    // --- fixed at creation
    StreamSegment* buffers = nullptr;  // one block of buffer_count segments
    uint16_t buffer_count = 0;
    int64_t created = 0;  // wall seconds

    // --- free_lock: the free list, and the numbering stream_write does while taking it
    Lock free_lock;
    SegmentList free_list;
    uint16_t free_count = 0;
    int32_t last_seq = 0;  // last sequence number given out

    // --- queue_lock: segments written and not yet sent
    Lock queue_lock;
    SegmentList queue;
    uint16_t queued_count = 0;

    // --- inflight_lock: segments sent and not yet acknowledged (with their marks)
    Lock inflight_lock;
    SegmentList inflight;
    uint16_t inflight_count = 0;

    // --- stats_lock: what the connection's status reports
    Lock stats_lock;
    int64_t period_start = 0;  // wall seconds
    uint64_t bytes_total = 0;  // payload sent for the first time, plus whole datagrams
    float avg_rate = 0;        // KiB/s since creation
    uint32_t period_bytes = 0;
    float cur_rate = 0;  // KiB/s over the last period
    uint32_t packets_sent = 0;
    uint32_t packets_retransmitted = 0;
    float retrans_percent = 0;

    // --- connection threads (the owner's lock): retransmission timer, windows, probe
    Timestamp last_send_time;  // last segment, request or acknowledgement; unset at start
    uint16_t clean_acks = 0;   // acknowledgements in a row without missing numbers
    uint16_t lossy_acks = 0;   // acknowledgements in a row with missing numbers
    uint32_t stall_count = 0;  // series of acknowledgement requests begun
    uint16_t requests_unanswered = 0;
    uint16_t window = 0;  // cwnd's ceiling; 0 until the peer's first keep-alive
    uint16_t cwnd = 1;    // segments in flight at most
    uint16_t credit = 0;  // segments the peer still has room for
    uint16_t path_size = 0;  // largest probe the peer answered; 0 = none yet
    uint16_t probe_length = kProbeLengthStart;
    Timestamp probe_time;
};

// Invariant: free_count + buffered_count = buffer_count. The received list is in
// ascending sequence order without duplicates, and holds only numbers above
// delivered_seq.
struct StreamReceiver {
    // --- fixed at creation
    StreamSegment* buffers = nullptr;
    int32_t buffer_count = 0;  // announced to the peer as this side's window
    int64_t created = 0;

    // --- received_lock: the segments waiting to be read and the numbers around them
    Lock received_lock;
    SegmentList received;
    uint16_t buffered_count = 0;
    uint32_t highest_seq = 0;    // highest number ever stored
    uint32_t delivered_seq = 0;  // last segment read completely

    // --- free_lock
    Lock free_lock;
    SegmentList free_list;
    uint16_t free_count = 0;  // sent as W in every acknowledgement

    // --- stats_lock
    Lock stats_lock;
    int64_t period_start = 0;
    uint64_t bytes_total = 0;  // payload of stored segments plus whole datagrams
    float avg_rate = 0;
    uint32_t period_bytes = 0;
    float cur_rate = 0;
    uint32_t peer_sent = 0;  // the peer's own counts, from its last keep-alive
    uint32_t peer_retransmitted = 0;
    float peer_retrans_percent = 0;

    // --- the receive thread alone
    uint16_t since_ack = 0;  // segments received since the last acknowledgement
};

struct StreamStats {
    float avg_rate = 0;
    float cur_rate = 0;
    uint32_t packets = 0;
    uint32_t retransmitted = 0;
    float retrans_percent = 0;
};

// --- segments and their lists -------------------------------------------------------

uint32_t segment_seq(const StreamSegment& segment);
bool segment_is_last(const StreamSegment& segment);
uint8_t segment_tag(const StreamSegment& segment);

// The list helpers take no lock: callers hold the lock of the list they change.
void list_push_tail(SegmentList& list, StreamSegment* segment);
StreamSegment* list_pop_head(SegmentList& list);
void list_remove(SegmentList& list, StreamSegment* segment);
// Inserts before `before`, or at the tail when it is null.
void list_insert_before(SegmentList& list, StreamSegment* before, StreamSegment* segment);
// Moves every segment of `chain` to the tail of `list`, in order; `chain` ends empty.
void list_append(SegmentList& list, SegmentList& chain);
// Detaches the front of `list` up to and including `last`; returns how many.
int list_detach_through(SegmentList& list, StreamSegment* last, SegmentList& chain);
// Hands a chain of `count` segments back to a free list under its lock.
void list_give_back(Lock& free_lock, SegmentList& free_list, uint16_t& free_count,
                    SegmentList& chain, int count);

// --- records ----------------------------------------------------------------------

// A buffer count of 0 means 40. Null when memory is short.
StreamSender* stream_sender_create(uint16_t buffer_count);
void stream_sender_destroy(StreamSender* sender);  // null is ignored
StreamReceiver* stream_receiver_create(uint16_t buffer_count);
void stream_receiver_destroy(StreamReceiver* receiver);

// The peer's first keep-alive opens the stream: credit = w and window = the least of
// w, the buffer count and 20. Later keep-alives change nothing.
void sender_take_peer_window(StreamSender* sender, uint16_t peer_window);

// Closes a statistics period of at least 2 wall seconds.
void sender_stats_update(StreamSender* sender);
void receiver_stats_update(StreamReceiver* receiver);

// Counting outside the stream: unreliable datagrams sent and received, and the peer's
// counts from its keep-alive.
void sender_count_datagram(StreamSender* sender, int bytes);
void sender_count_datagrams(StreamSender* sender, int count, int bytes);
void receiver_count_datagram(StreamReceiver* receiver, int bytes);
void receiver_set_peer_counts(StreamReceiver* receiver, uint32_t peer_sent,
                              uint32_t peer_retransmitted);

// Snapshots under the statistics lock. The receiver's packets and retransmissions are
// the peer's counts.
StreamStats sender_stats(StreamSender* sender);
StreamStats receiver_stats(StreamReceiver* receiver);

// --- sending ----------------------------------------------------------------------

// Cuts a message into segments on free buffers and queues them. Returns the bytes
// accepted: all, a prefix when buffers run short (its last segment then carries no
// last-of-write flag), or 0. Never blocks.
int stream_write(StreamSender* sender, uint8_t tag, const uint8_t* data, int length);

// One pass of the sender: retransmissions, new segments within min(cwnd, credit), and
// acknowledgement requests when the timer says so. Returns the payload bytes sent for
// the first time.
int sender_step(StreamSender* sender, int socket, const sockaddr* destination,
                socklen_t length, uint32_t rtt_us);

// Microseconds until sender_step has something to do without news (an acknowledgement,
// a write): a retransmission's back-off or an acknowledgement request falls due. 0 when it
// can send now; kSenderNothingDue when only news can give it work.
inline constexpr uint64_t kSenderNothingDue = UINT64_MAX;
uint64_t sender_wait_us(StreamSender* sender, uint32_t rtt_us);

// Sends one segment from its buffer; returns its payload length.
int send_segment(StreamSender* sender, StreamSegment* segment, int socket,
                 const sockaddr* destination, socklen_t length);

void send_ack_request(StreamSender* sender, int socket, const sockaddr* destination,
                      socklen_t length);

// Takes a received PEER_ACK of `length` bytes; one that does not hold its own 20 + 4N
// bytes, or with N above 370, is dropped.
void apply_ack(StreamSender* sender, const uint8_t* packet, int length);

// --- receiving --------------------------------------------------------------------

// Handler of a received PEER_DATA. Drops it unless it is exactly 16 + L bytes with L at
// most 1400, its number is above delivered_seq and its CRC matches; stores it, and
// acknowledges once as many segments arrived as the sender's window byte says.
void stream_on_data(StreamReceiver* receiver, int socket, const uint8_t* packet, int length,
                    const sockaddr* source, socklen_t source_length);

// Handler of a received PEER_ACK_REQUEST (at least 20 bytes): answers with a PEER_ACK.
void stream_on_ack_request(StreamReceiver* receiver, int socket, const uint8_t* packet,
                           int length, const sockaddr* source, socklen_t source_length);

// Keeps a PEER_DATA of exactly 16 + L bytes. 1 stored, or already held or already read;
// 0 no free buffer; -1 no receiver; -2 not a well-formed segment.
int stream_store(StreamReceiver* receiver, const uint8_t* packet, int length);

// Sends a PEER_ACK: W free buffers, the missing numbers up to `requested` (or up to the
// highest stored when 0), A = requested or the highest stored, and the echo.
void send_ack(StreamReceiver* receiver, int socket, const sockaddr* destination,
              socklen_t length, uint32_t requested, uint32_t echo);

// Writes at most `capacity` missing numbers, ascending: the holes between the segments
// held, and when `end` is not 0 every number above the highest stored up to `end`.
// Returns the count written.
int missing_list(StreamReceiver* receiver, uint32_t end, uint32_t* out, int capacity);

// Copies the next message in order, once it is whole: it stops at the end of a written
// message or a change of tag. Part of a message comes out only when it fills
// `capacity`, or when every buffer is taken (the rest cannot arrive before the reader
// makes room). Returns the bytes copied (0 nothing ready), -1 without a receiver. The
// tag of the data is stored in `tag_out` when given.
int stream_read(StreamReceiver* receiver, uint8_t* tag_out, uint8_t* buffer, int capacity);

}  // namespace varaved
