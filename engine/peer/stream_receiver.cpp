// The receiving half of the stream: keeping arrived segments in order, acknowledging
// them with the numbers still missing, and handing the data out one written message
// at a time.
#include <cstring>

#include "engine/net/net.h"
#include "engine/peer/stream.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

struct DataView {
    uint16_t length = 0;  // L
    uint32_t seq = 0;
};

// A segment must be exactly its header and L payload bytes, and L must fit a buffer;
// anything else is dropped before a byte of it is copied.
bool read_data(const uint8_t* packet, int length, DataView& data) {
    if (packet == nullptr || length < kPeerDataHeader) return false;
    data.length = read_be16(packet + kDataLengthAt);
    if (data.length > kSegmentPayloadMax || length != kPeerDataHeader + data.length) return false;
    data.seq = read_be32(packet + kDataSeqAt);
    return true;
}

bool already_read(StreamReceiver& receiver, uint32_t seq) {
    LockGuard guard(receiver.received_lock);
    return seq <= receiver.delivered_seq;
}

bool crc_matches(const uint8_t* packet, const DataView& data) {
    return crc16(packet + kPeerDataHeader, data.length) == read_be16(packet + kDataCrcAt);
}

// Where a segment numbered `seq` belongs: before the returned segment (the tail when
// null). New segments usually carry the highest number, so the search starts there.
StreamSegment* place_for(const SegmentList& received, uint32_t seq, bool& held) {
    StreamSegment* after = received.tail;
    while (after != nullptr && segment_seq(*after) > seq) after = after->prev;
    held = after != nullptr && segment_seq(*after) == seq;
    return after != nullptr ? after->next : received.head;
}

StreamSegment* take_free(StreamReceiver& receiver) {
    LockGuard guard(receiver.free_lock);
    StreamSegment* segment = list_pop_head(receiver.free_list);
    if (segment != nullptr) --receiver.free_count;
    return segment;
}

uint16_t free_buffers(StreamReceiver& receiver) {
    LockGuard guard(receiver.free_lock);
    return receiver.free_count;
}

uint32_t highest_stored(StreamReceiver& receiver) {
    LockGuard guard(receiver.received_lock);
    return receiver.highest_seq;
}

// Appends the numbers from `from` up to, not including, `to` while there is room.
// 64-bit bounds, so a range ending at the top of the 32-bit numbers cannot wrap.
int list_range(uint64_t from, uint64_t to, uint32_t* out, int count, int capacity) {
    for (uint64_t seq = from; seq < to && count < capacity; ++seq) {
        out[count++] = static_cast<uint32_t>(seq);
    }
    return count;
}

// Hands the front of the received list up to `last` back to the free list. Called
// with the received-list lock held; the free-list lock is taken inside it, the one
// nesting the receiver allows.
void release_through(StreamReceiver& receiver, StreamSegment* last) {
    if (last == nullptr) return;
    SegmentList chain;
    const int count = list_detach_through(receiver.received, last, chain);
    receiver.buffered_count = static_cast<uint16_t>(receiver.buffered_count - count);
    list_give_back(receiver.free_lock, receiver.free_list, receiver.free_count, chain, count);
}

}  // namespace

void stream_on_data(StreamReceiver* receiver, int socket, const uint8_t* packet, int length,
                    const sockaddr* source, socklen_t source_length) {
    DataView data;
    if (receiver == nullptr || !read_data(packet, length, data)) return;
    // Data already read needs no answer: the acknowledgements that follow tell the
    // sender all it needs.
    if (already_read(*receiver, data.seq)) return;
    if (!crc_matches(packet, data)) return;
    stream_store(receiver, packet, length);
    // Stored, duplicate and unstorable segments all count, so the sender hears back
    // once per window of segments whatever became of them. The window byte is read
    // signed: a byte above 127 means no wait at all rather than a long one.
    if (receiver->since_ack < UINT16_MAX) ++receiver->since_ack;
    if (receiver->since_ack >= static_cast<int8_t>(packet[kDataWindowAt])) {
        send_ack(receiver, socket, source, source_length, 0, 0);
    }
}

void stream_on_ack_request(StreamReceiver* receiver, int socket, const uint8_t* packet,
                           int length, const sockaddr* source, socklen_t source_length) {
    if (receiver == nullptr || packet == nullptr || length < kAckRequestSize) return;
    send_ack(receiver, socket, source, source_length, read_be32(packet + 4),
             read_be32(packet + 8));
}

int stream_store(StreamReceiver* receiver, const uint8_t* packet, int length) {
    if (receiver == nullptr) return -1;
    DataView data;
    if (!read_data(packet, length, data)) return -2;
    {
        // One hold of the received-list lock from the check to the insertion: a read
        // running meanwhile cannot deliver this number and leave a stale copy behind.
        LockGuard guard(receiver->received_lock);
        if (data.seq <= receiver->delivered_seq) return 1;
        bool held = false;
        StreamSegment* before = place_for(receiver->received, data.seq, held);
        if (held) return 1;
        StreamSegment* segment = take_free(*receiver);
        if (segment == nullptr) return 0;
        std::memcpy(segment->wire, packet, kPeerDataHeader);
        std::memcpy(segment->payload, packet + kPeerDataHeader, data.length);
        segment->length = data.length;
        segment->mark = 0;
        list_insert_before(receiver->received, before, segment);
        ++receiver->buffered_count;
        if (data.seq > receiver->highest_seq) receiver->highest_seq = data.seq;
    }
    LockGuard guard(receiver->stats_lock);
    receiver->bytes_total += data.length;
    receiver->period_bytes += data.length;
    return 1;
}

void send_ack(StreamReceiver* receiver, int socket, const sockaddr* destination,
              socklen_t length, uint32_t requested, uint32_t echo) {
    if (receiver == nullptr) return;
    uint32_t missing[kMaxMissing];
    const int count = missing_list(receiver, requested, missing, kMaxMissing);
    uint8_t packet[kAckHeader + 4 * kMaxMissing] = {};
    packet[0] = 'P';
    packet[1] = 1;
    write_be16(packet + 2, PEER_ACK);
    write_be16(packet + 4, free_buffers(*receiver));
    write_be16(packet + 6, static_cast<uint16_t>(count));
    write_be32(packet + 8, requested != 0 ? requested : highest_stored(*receiver));
    write_be32(packet + 12, echo);
    for (int i = 0; i < count; ++i) write_be32(packet + kAckHeader + 4 * i, missing[i]);
    udp_send_to(socket, packet, kAckHeader + 4 * count, destination, length);
    receiver->since_ack = 0;
}

int missing_list(StreamReceiver* receiver, uint32_t end, uint32_t* out, int capacity) {
    if (receiver == nullptr || out == nullptr || capacity <= 0) return 0;
    LockGuard guard(receiver->received_lock);
    int count = 0;
    uint64_t previous = receiver->delivered_seq;
    for (StreamSegment* segment = receiver->received.head;
         segment != nullptr && count < capacity; segment = segment->next) {
        const uint32_t seq = segment_seq(*segment);
        count = list_range(previous + 1, seq, out, count, capacity);
        previous = seq;
    }
    // What the sender has sent beyond anything that arrived is missing too.
    if (end != 0) {
        count = list_range(uint64_t{receiver->highest_seq} + 1, uint64_t{end} + 1, out, count,
                           capacity);
    }
    return count;
}

namespace {

// A message is handed out only once it is whole, so a reader whose buffer holds the
// longest message gets exactly one message per read, also while the rest of a long
// message is still on its way. Part of a message goes out only when it already fills
// the reader's buffer, or when every buffer is taken and nothing more can arrive until
// the reader makes room.
bool message_ready_locked(StreamReceiver& receiver, int capacity) {
    uint32_t expected = receiver.delivered_seq + 1;
    const StreamSegment* segment = receiver.received.head;
    if (segment == nullptr) return false;
    const uint8_t tag = segment_tag(*segment);
    int unread = 0;
    for (; segment != nullptr; segment = segment->next, ++expected) {
        if (segment_seq(*segment) != expected) break;
        if (segment_tag(*segment) != tag) return true;  // the writer's channel changed
        unread += segment->length - segment->mark;
        if (segment_is_last(*segment) || unread >= capacity) return true;
    }
    LockGuard guard(receiver.free_lock);
    return receiver.free_count == 0;
}

}  // namespace

int stream_read(StreamReceiver* receiver, uint8_t* tag_out, uint8_t* buffer, int capacity) {
    if (receiver == nullptr) return -1;
    if (buffer == nullptr || capacity <= 0) return 0;
    LockGuard guard(receiver->received_lock);
    StreamSegment* segment = receiver->received.head;
    if (segment == nullptr) return 0;
    const uint8_t tag = segment_tag(*segment);
    if (tag_out != nullptr) *tag_out = tag;
    if (!message_ready_locked(*receiver, capacity)) return 0;
    int copied = 0;
    StreamSegment* done = nullptr;  // the last segment read to its end
    for (; segment != nullptr; segment = segment->next) {
        if (segment_seq(*segment) != receiver->delivered_seq + 1 || segment_tag(*segment) != tag) {
            break;
        }
        const int unread = segment->length - segment->mark;
        const int room = capacity - copied;
        if (room < unread) {
            // The rest of this segment waits for the next read.
            std::memcpy(buffer + copied, segment->payload + segment->mark,
                        static_cast<size_t>(room));
            segment->mark = static_cast<uint16_t>(segment->mark + room);
            copied += room;
            break;
        }
        std::memcpy(buffer + copied, segment->payload + segment->mark,
                    static_cast<size_t>(unread));
        copied += unread;
        segment->mark = segment->length;
        receiver->delivered_seq = segment_seq(*segment);
        done = segment;
        if (segment_is_last(*segment) || segment->next == nullptr) break;
    }
    release_through(*receiver, done);
    return copied;
}

}  // namespace varaved
