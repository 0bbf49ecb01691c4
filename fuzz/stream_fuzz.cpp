// Both halves of a stream under arbitrary datagrams. The input is a run of records:
// a selector byte, a 16-bit big-endian length and that many bytes (cut to what is
// left). The selector decides what the bytes are taken for:
//   0 PEER_DATA to stream_on_data      1 PEER_DATA to stream_store
//   2 PEER_ACK to apply_ack            3 PEER_ACK_REQUEST to stream_on_ack_request
//   4 a message to stream_write (its first two bytes set path_size) and a sender pass
// After every record the receiver is read into a buffer whose size also comes from the
// selector, and both records' lists are checked against their counters. Sends go to
// socket -1 and fail harmlessly; the clock is fake so a run repeats exactly.
#include <cstdlib>
#include <vector>

#include "engine/peer/stream.h"
#include "engine/wire/wire.h"

namespace {

using namespace varaved;

int64_t fake_now_us = 0;
int64_t fake_clock() {
    fake_now_us += 1000;
    return fake_now_us;
}

void check(bool holds) {
    if (!holds) std::abort();
}

// Walks a list both ways; returns its length. Sequence numbers must rise strictly when
// `ordered`.
int walk(const SegmentList& list, bool ordered) {
    int count = 0;
    const StreamSegment* previous = nullptr;
    for (const StreamSegment* s = list.head; s != nullptr; s = s->next) {
        check(s->prev == previous);
        check(s->length <= kSegmentPayloadMax);
        if (ordered && previous != nullptr) check(segment_seq(*previous) < segment_seq(*s));
        previous = s;
        ++count;
    }
    check(list.tail == previous);
    return count;
}

void check_sender(const StreamSender& sender) {
    const int free_count = walk(sender.free_list, false);
    const int queued = walk(sender.queue, true);
    const int inflight = walk(sender.inflight, true);
    check(free_count == sender.free_count && queued == sender.queued_count &&
          inflight == sender.inflight_count);
    check(free_count + queued + inflight == sender.buffer_count);
    check(sender.cwnd >= 1);
}

void check_receiver(const StreamReceiver& receiver) {
    const int free_count = walk(receiver.free_list, false);
    const int buffered = walk(receiver.received, true);
    check(free_count == receiver.free_count && buffered == receiver.buffered_count);
    check(free_count + buffered == receiver.buffer_count);
    for (const StreamSegment* s = receiver.received.head; s != nullptr; s = s->next) {
        check(segment_seq(*s) > receiver.delivered_seq);
        check(s->mark <= s->length);
    }
}

std::vector<uint8_t> data_segment(uint32_t seq, uint8_t last) {
    std::vector<uint8_t> packet(kPeerDataHeader + 300);
    for (size_t i = kPeerDataHeader; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
    packet[0] = 'P';
    packet[1] = 1;
    write_be16(&packet[2], PEER_DATA);
    write_be16(&packet[kDataLengthAt], 300);
    write_be16(&packet[kDataCrcAt], crc16(&packet[kPeerDataHeader], 300));
    write_be32(&packet[kDataSeqAt], seq);
    packet[kDataLastAt] = last;
    packet[kDataWindowAt] = 2;
    return packet;
}

// A sender with segments in flight and queued, and a receiver holding 1, 2 and 4.
struct Stream {
    StreamSender* sender = stream_sender_create(0);
    StreamReceiver* receiver = stream_receiver_create(0);

    Stream() {
        check(sender != nullptr && receiver != nullptr);
        sender_take_peer_window(sender, 40);
        sender->cwnd = 8;
        std::vector<uint8_t> message(20000, 0x5A);
        stream_write(sender, 0, message.data(), static_cast<int>(message.size()));
        sender_step(sender, -1, nullptr, 0, 0);
        for (uint32_t seq : {1u, 2u, 4u}) {
            std::vector<uint8_t> segment = data_segment(seq, seq == 4 ? 1 : 0);
            stream_store(receiver, segment.data(), static_cast<int>(segment.size()));
        }
    }
    ~Stream() {
        stream_sender_destroy(sender);
        stream_receiver_destroy(receiver);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

void apply(Stream& stream, uint8_t selector, const std::vector<uint8_t>& bytes) {
    const uint8_t* packet = bytes.data();
    const int length = static_cast<int>(bytes.size());
    switch (selector % 5) {
        case 0:
            stream_on_data(stream.receiver, -1, packet, length, nullptr, 0);
            break;
        case 1:
            stream_store(stream.receiver, packet, length);
            break;
        case 2:
            apply_ack(stream.sender, packet, length);
            break;
        case 3:
            stream_on_ack_request(stream.receiver, -1, packet, length, nullptr, 0);
            break;
        default:
            if (length >= 2) stream.sender->path_size = read_be16(packet) % 1500;
            stream_write(stream.sender, selector, packet, length);
            sender_step(stream.sender, -1, nullptr, 0, selector * 4000u);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fake_now_us = 1700000000LL * 1000000;
    clock_set_source(fake_clock);
    Stream stream;
    size_t offset = 0;
    while (size - offset >= 3) {
        const uint8_t selector = data[offset];
        size_t length = read_be16(data + offset + 1);
        offset += 3;
        if (length > size - offset) length = size - offset;
        // An exact-size copy, so that ASan sees any read past the datagram.
        const std::vector<uint8_t> bytes(data + offset, data + offset + length);
        offset += length;
        apply(stream, selector, bytes);

        std::vector<uint8_t> out(1 + (selector >> 3) * 200);
        uint8_t tag = 0;
        check(stream_read(stream.receiver, &tag, out.data(), static_cast<int>(out.size())) <=
              static_cast<int>(out.size()));
        check_sender(*stream.sender);
        check_receiver(*stream.receiver);
    }
    return 0;
}
