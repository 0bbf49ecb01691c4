// The reliable stream on its own: a sender and a receiver joined by two loopback UDP
// sockets, the test standing in for the connection threads. Time is a fake clock the
// tests move by hand, so every timer is checked to the microsecond without sleeping.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/net.h"
#include "engine/peer/stream.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

using Bytes = std::vector<uint8_t>;

// Installed as the clock source in SetUp and moved only by the tests, so every timer sees exact
// microseconds. It is atomic because the threaded test reaches the stream from two threads.
std::atomic<int64_t> fake_now_us{0};
int64_t fake_clock() { return fake_now_us.load(); }
// A fixed start in microseconds; records created at it report kStartUs / 1000000 as their second.
constexpr int64_t kStartUs = 1700000000LL * 1000000;

Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    // Deterministic bytes that differ per seed. The i >> 8 term shifts each 256-byte run, so a
    // block placed at the wrong offset does not match by repetition.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 8));
    return out;
}

// Builds a PEER_DATA datagram as a peer's sender would: marker, version, type, payload length,
// CRC16 of the payload, sequence number, last-of-message flag, window byte and tag, then the
// payload. The defaults give a one-segment message that asks for an acknowledgement after each
// segment.
Bytes data_segment(uint32_t seq, const Bytes& payload, uint8_t last = 1, uint8_t window = 1,
                   uint8_t tag = 0) {
    Bytes packet(kPeerDataHeader + payload.size());
    const auto length = static_cast<uint16_t>(payload.size());
    packet[0] = 'P';
    packet[1] = 1;
    write_be16(&packet[2], PEER_DATA);
    write_be16(&packet[kDataLengthAt], length);
    write_be16(&packet[kDataCrcAt], crc16(payload.data(), length));
    write_be32(&packet[kDataSeqAt], seq);
    packet[kDataLastAt] = last;
    packet[kDataWindowAt] = window;
    packet[kDataTagAt] = tag;
    std::memcpy(&packet[kPeerDataHeader], payload.data(), payload.size());
    return packet;
}

// Builds a PEER_ACK: window at byte 4, count of missing numbers at 6, highest acknowledged number
// at 8, echo at 12, then 4 bytes per missing number from kAckHeader.
Bytes ack_packet(uint16_t window, uint32_t acked, const std::vector<uint32_t>& missing = {},
                 uint32_t echo = 0) {
    Bytes packet(kAckHeader + 4 * missing.size());
    packet[0] = 'P';
    packet[1] = 1;
    write_be16(&packet[2], PEER_ACK);
    write_be16(&packet[4], window);
    write_be16(&packet[6], static_cast<uint16_t>(missing.size()));
    write_be32(&packet[8], acked);
    write_be32(&packet[12], echo);
    for (size_t i = 0; i < missing.size(); ++i) write_be32(&packet[kAckHeader + 4 * i], missing[i]);
    return packet;
}

struct Ack {
    uint16_t window = 0;
    uint32_t acked = 0;
    uint32_t echo = 0;
    std::vector<uint32_t> missing;
};

// Decodes an acknowledgement the receiver sent. The size must equal the header plus 4 bytes per
// announced number, and the loop stops at the datagram's end even when the count claims more.
Ack parse_ack(const Bytes& packet) {
    Ack ack;
    EXPECT_GE(packet.size(), static_cast<size_t>(kAckHeader));
    // Too short for a header: returns the all-zero Ack rather than reading past the vector.
    if (packet.size() < static_cast<size_t>(kAckHeader)) return ack;
    EXPECT_EQ(read_be16(&packet[2]), PEER_ACK);
    ack.window = read_be16(&packet[4]);
    const uint16_t count = read_be16(&packet[6]);
    EXPECT_EQ(packet.size(), kAckHeader + 4u * count);
    ack.acked = read_be32(&packet[8]);
    ack.echo = read_be32(&packet[12]);
    for (size_t i = 0; i < count && kAckHeader + 4 * i + 4 <= packet.size(); ++i) {
        ack.missing.push_back(read_be32(&packet[kAckHeader + 4 * i]));
    }
    return ack;
}

uint16_t packet_type(const Bytes& packet) { return read_be16(&packet[2]); }

struct Datagram {
    Bytes bytes;
    sockaddr_storage source{};
    socklen_t source_length = 0;
};

// Loopback delivers at once; the wait only bounds how long a missing datagram may hang.
std::optional<Datagram> receive(int socket, int wait_ms) {
    bool readable = false;
    if (wait_ms > 0 && sockets_wait_readable(&socket, &readable, 1, wait_ms) <= 0) {
        return std::nullopt;
    }
    Datagram datagram;
    // Larger than any datagram these tests send (at most 1500 bytes).
    datagram.bytes.resize(2048);
    const int n = udp_receive_from(socket, datagram.bytes.data(),
                                   static_cast<int>(datagram.bytes.size()), &datagram.source,
                                   &datagram.source_length);
    if (n < 0) return std::nullopt;
    datagram.bytes.resize(static_cast<size_t>(n));
    return datagram;
}

// Collects every datagram already queued on the socket, without waiting.
std::vector<Datagram> drain(int socket) {
    std::vector<Datagram> out;
    while (auto datagram = receive(socket, 0)) out.push_back(std::move(*datagram));
    return out;
}

// Counts what arrived: the expected number with a bounded wait each, then whatever else
// is already there.
size_t count_arrivals(int socket, size_t expected) {
    size_t count = 0;
    while (count < expected && receive(socket, 2000)) ++count;
    return count + drain(socket).size();
}

class StreamTest : public ::testing::Test {
protected:
    // The fake clock is installed before the records are created, so their creation times read
    // kStartUs. Both sockets bind to loopback ports chosen by the system, and the addresses are
    // read back for sending.
    void SetUp() override {
        fake_now_us = kStartUs;
        clock_set_source(fake_clock);
        sender = stream_sender_create(0);
        receiver = stream_receiver_create(0);
        ASSERT_NE(sender, nullptr);
        ASSERT_NE(receiver, nullptr);
        sender_socket = open_loopback(sender_address);
        receiver_socket = open_loopback(receiver_address);
    }

    // Clearing the clock source after the records are gone leaves later tests with the default
    // clock.
    void TearDown() override {
        stream_sender_destroy(sender);
        stream_receiver_destroy(receiver);
        socket_close(&sender_socket);
        socket_close(&receiver_socket);
        clock_set_source(nullptr);
    }

    static int open_loopback(sockaddr_in& address) {
        int socket = udp_open4(0, "127.0.0.1");
        EXPECT_GT(socket, 0);
        socklen_t length = sizeof address;
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        return socket;
    }

    static void advance_us(int64_t us) { fake_now_us += us; }

    // A count of 0 gives the default of 40 buffers, as NewRecordsHoldEveryBufferFree shows.
    void replace_sender(uint16_t buffers) {
        stream_sender_destroy(sender);
        sender = stream_sender_create(buffers);
        ASSERT_NE(sender, nullptr);
    }

    // One sender pass toward the receiver socket. As the tests use it, the result counts bytes of
    // new data sent; repeats and acknowledgement requests add nothing to it.
    int step(uint32_t rtt_us = 0) {
        return sender_step(sender, sender_socket, as_sockaddr(receiver_address),
                           sizeof receiver_address, rtt_us);
    }

    // Data as the peer's sender would send it from the sender socket.
    void on_data(const Bytes& packet) {
        // Passes the sender's address as the source, so any acknowledgement lands on
        // sender_socket.
        stream_on_data(receiver, receiver_socket, packet.data(), static_cast<int>(packet.size()),
                       as_sockaddr(sender_address), sizeof sender_address);
    }

    void on_ack(const Bytes& packet) {
        // Feeds an acknowledgement straight to the sender, with no socket involved.
        apply_ack(sender, packet.data(), static_cast<int>(packet.size()));
    }

    // Writes and sends `segments` segments of 100 bytes with a window large enough to
    // have them all in flight at once; the receiver socket is left empty.
    void put_in_flight(int segments) {
        // A grant of 40 gives ample credit, and cwnd set to the count lets every segment leave in
        // a single pass.
        sender_take_peer_window(sender, 40);
        sender->cwnd = static_cast<uint16_t>(segments);
        for (int i = 0; i < segments; ++i) {
            Bytes message = pattern(100, static_cast<uint32_t>(i));
            ASSERT_EQ(stream_write(sender, 0, message.data(), 100), 100);
        }
        ASSERT_EQ(step(), 100 * segments);
        ASSERT_EQ(sender->inflight_count, segments);
        // Reading them all off leaves the receiver socket empty for what the test sends next.
        ASSERT_EQ(count_arrivals(receiver_socket, static_cast<size_t>(segments)),
                  static_cast<size_t>(segments));
    }

    // Sizes out to what stream_read returned, with a negative result treated as empty.
    int read(Bytes& out, uint8_t* tag = nullptr, int capacity = 16384) {
        out.assign(static_cast<size_t>(capacity), 0);
        const int n = stream_read(receiver, tag, out.data(), capacity);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }

    std::vector<StreamSegment*> queued_segments() const {
        std::vector<StreamSegment*> out;
        // Walks the list of segments written but not yet sent.
        for (StreamSegment* s = sender->queue.head; s != nullptr; s = s->next) out.push_back(s);
        return out;
    }

    static const sockaddr* as_sockaddr(const sockaddr_in& address) {
        return reinterpret_cast<const sockaddr*>(&address);
    }

    StreamSender* sender = nullptr;
    StreamReceiver* receiver = nullptr;
    int sender_socket = 0;
    int receiver_socket = 0;
    sockaddr_in sender_address{};
    sockaddr_in receiver_address{};
};

// --- records ----------------------------------------------------------------------

TEST_F(StreamTest, NewRecordsHoldEveryBufferFree) {
    const struct {
        uint16_t requested;
        int expected;
    } cases[] = {{0, 40}, {1, 1}, {7, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        StreamSender* s = stream_sender_create(c.requested);
        StreamReceiver* r = stream_receiver_create(c.requested);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(r, nullptr);
        int listed = 0;
        for (StreamSegment* seg = s->free_list.head; seg != nullptr; seg = seg->next) ++listed;
        EXPECT_EQ(listed, c.expected);
        EXPECT_EQ(s->free_count, c.expected);
        EXPECT_EQ(s->buffer_count, c.expected);
        EXPECT_EQ(s->cwnd, 1);
        EXPECT_EQ(s->window, 0);
        EXPECT_EQ(s->credit, 0);
        EXPECT_EQ(s->probe_length, 1400);
        // The creation time is kept in whole seconds.
        EXPECT_EQ(s->created, kStartUs / 1000000);
        EXPECT_EQ(r->free_count, c.expected);
        EXPECT_EQ(r->buffer_count, c.expected);
        EXPECT_EQ(r->delivered_seq, 0u);
        stream_sender_destroy(s);
        stream_receiver_destroy(r);
    }
    // Destroying a null record must do nothing.
    stream_sender_destroy(nullptr);
    stream_receiver_destroy(nullptr);
}

TEST_F(StreamTest, OnlyTheFirstKeepaliveGrantsTheWindow) {
    const struct {
        uint16_t buffers;
        uint16_t grant;
        uint16_t credit;
        uint16_t window;
    } cases[] = {{40, 40, 40, 20}, {40, 5, 5, 5}, {8, 40, 40, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grant);
        replace_sender(c.buffers);
        sender_take_peer_window(sender, c.grant);
        EXPECT_EQ(sender->credit, c.credit);
        EXPECT_EQ(sender->window, c.window);
        // A later grant of 3 must change neither value.
        sender_take_peer_window(sender, 3);
        EXPECT_EQ(sender->credit, c.credit);
        EXPECT_EQ(sender->window, c.window);
    }
}

TEST_F(StreamTest, StatisticsPeriodsCloseAfterTwoSeconds) {
    const struct {
        int64_t seconds;
        int datagrams;
        int bytes_each;
        uint32_t retransmitted;
        bool closes;
        float rate;
        float percent;
    } cases[] = {
        {1, 1, 10240, 0, false, 0, 0},
        {2, 0, 0, 0, true, 0, 0},
        {2, 1, 10240, 0, true, 5, 0},
        {4, 4, 2048, 1, true, 2, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds * 100 + c.datagrams);
        fake_now_us = kStartUs;
        replace_sender(0);
        stream_receiver_destroy(receiver);
        receiver = stream_receiver_create(0);
        for (int i = 0; i < c.datagrams; ++i) {
            sender_count_datagram(sender, c.bytes_each);
            receiver_count_datagram(receiver, c.bytes_each);
        }
        sender->packets_retransmitted = c.retransmitted;
        // The receiver is told the peer's sent and repeated counts so it can report the same
        // share.
        receiver_set_peer_counts(receiver, static_cast<uint32_t>(c.datagrams), c.retransmitted);
        advance_us(c.seconds * 1000000);
        sender_stats_update(sender);
        receiver_stats_update(receiver);

        // When a period closes, its start moves up to the present second.
        const int64_t period_start = kStartUs / 1000000 + (c.closes ? c.seconds : 0);
        EXPECT_EQ(sender->period_start, period_start);
        EXPECT_EQ(receiver->period_start, period_start);
        const StreamStats sent = sender_stats(sender);
        const StreamStats got = receiver_stats(receiver);
        for (const StreamStats& stats : {sent, got}) {
            EXPECT_FLOAT_EQ(stats.cur_rate, c.rate);
            EXPECT_FLOAT_EQ(stats.avg_rate, c.rate);
            EXPECT_FLOAT_EQ(stats.retrans_percent, c.percent);
            EXPECT_EQ(stats.packets, static_cast<uint32_t>(c.datagrams));
            EXPECT_EQ(stats.retransmitted, c.retransmitted);
        }
        // Closing a period clears its byte count; an open one keeps the bytes counted so far.
        EXPECT_EQ(sender->period_bytes, c.closes ? 0u : uint32_t(c.datagrams * c.bytes_each));
    }
}

// --- writing -------------------------------------------------------------------------

TEST_F(StreamTest, WriteCutsSegmentsAtThePathSizeAndAtMostABuffer) {
    const struct {
        uint16_t path_size;
        int length;
        int accepted;
        std::vector<int> sizes;  // empty: as many 1024-byte segments as there are buffers
    } cases[] = {
        {0, 2048, 2048, {1024, 1024}},
        {1368, 2048, 2048, {1368, 680}},
        {1499, 2048, 2048, {1400, 648}},
        {1400, 2800, 2800, {1400, 1400}},
        {0, 1, 1, {1}},
        {0, 100000, 40960, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_size * 1000000 + c.length);
        replace_sender(0);
        sender->path_size = c.path_size;
        const Bytes message = pattern(static_cast<size_t>(c.length), 3);
        ASSERT_EQ(stream_write(sender, 9, message.data(), c.length), c.accepted);

        const std::vector<int> sizes = c.sizes.empty() ? std::vector<int>(40, 1024) : c.sizes;
        const std::vector<StreamSegment*> queue = queued_segments();
        ASSERT_EQ(queue.size(), sizes.size());
        EXPECT_EQ(sender->queued_count, sizes.size());
        EXPECT_EQ(sender->free_count, 40 - sizes.size());
        size_t offset = 0;
        for (size_t i = 0; i < queue.size(); ++i) {
            const StreamSegment& s = *queue[i];
            const uint8_t* h = s.wire;
            ASSERT_EQ(s.length, sizes[i]);
            EXPECT_EQ(h[0], 'P');
            EXPECT_EQ(h[1], 1);
            EXPECT_EQ(read_be16(h + 2), PEER_DATA);
            EXPECT_EQ(read_be16(h + kDataLengthAt), sizes[i]);
            EXPECT_EQ(read_be16(h + kDataCrcAt), crc16(s.payload, s.length));
            // Sequence numbers start at 1 in a new sender.
            EXPECT_EQ(read_be32(h + kDataSeqAt), i + 1);
            const bool whole = c.accepted == c.length;
            // Only the final segment of a message accepted whole carries the last flag; a message
            // cut short by full buffers stays open.
            EXPECT_EQ(h[kDataLastAt], whole && i + 1 == queue.size() ? 1 : 0);
            EXPECT_EQ(h[kDataRetriesAt], 0);
            EXPECT_EQ(h[kDataWindowAt], 1);
            EXPECT_EQ(h[kDataTagAt], 9);
            EXPECT_EQ(0, std::memcmp(s.payload, message.data() + offset, s.length));
            offset += s.length;
        }
    }
}

TEST_F(StreamTest, WriteAcceptsNothingWithoutDataOrBuffers) {
    const Bytes message = pattern(5000, 1);
    EXPECT_EQ(stream_write(nullptr, 0, message.data(), 10), 0);
    EXPECT_EQ(stream_write(sender, 0, nullptr, 10), 0);
    EXPECT_EQ(stream_write(sender, 0, message.data(), 0), 0);
    EXPECT_EQ(stream_write(sender, 0, message.data(), -1), 0);
    replace_sender(2);
    // Two buffers of 1024 take 2048 of the 5000 bytes; the next write finds no free buffer and
    // takes nothing.
    EXPECT_EQ(stream_write(sender, 0, message.data(), 5000), 2048);
    EXPECT_EQ(stream_write(sender, 0, message.data(), 5000), 0);
    EXPECT_EQ(sender->last_seq, 2);
}

// --- sending -----------------------------------------------------------------------------

TEST_F(StreamTest, ReusedBufferCarriesNoStaleFlags) {
    replace_sender(1);  // one buffer: the second write must reuse it
    sender_take_peer_window(sender, 40);
    const Bytes message = pattern(10, 1);
    ASSERT_EQ(stream_write(sender, 0, message.data(), 10), 10);
    ASSERT_EQ(step(), 10);
    auto first = receive(receiver_socket, 2000);
    ASSERT_TRUE(first);
    EXPECT_EQ(read_be32(&first->bytes[kDataSeqAt]), 1u);
    EXPECT_EQ(first->bytes[kDataRetriesAt], 0);
    EXPECT_EQ(first->bytes[kDataLastAt], 1);

    // Acknowledging 1 while also listing it as missing marks segment 1 for a repeat. The pass that
    // repeats it returns 0, since no new data went out.
    on_ack(ack_packet(40, 1, {1}));
    EXPECT_EQ(step(), 0);
    auto repeat = receive(receiver_socket, 2000);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->bytes[kDataRetriesAt], 1);
    // A buffer can be released while its repeat mark is still set, so the next segment in it must
    // start with clean retry and last bytes.
    on_ack(ack_packet(40, 1, {1}));  // marked again ...
    on_ack(ack_packet(40, 1));       // ... and released with the mark still set
    ASSERT_EQ(sender->free_count, 1);

    const Bytes longer = pattern(2000, 2);
    // The single buffer takes 1024 of the 2000 bytes, so this segment is not the last of its
    // message.
    ASSERT_EQ(stream_write(sender, 0, longer.data(), 2000), 1024);
    ASSERT_EQ(step(), 1024);
    auto reused = receive(receiver_socket, 2000);
    ASSERT_TRUE(reused);
    EXPECT_EQ(read_be32(&reused->bytes[kDataSeqAt]), 2u);
    EXPECT_EQ(reused->bytes[kDataRetriesAt], 0);
    EXPECT_EQ(reused->bytes[kDataLastAt], 0);
    EXPECT_EQ(sender_stats(sender).retransmitted, 1u);
    // Three datagrams went out: the first send, its one repeat and the new segment. The second
    // mark was never sent, because no pass ran before the release.
    EXPECT_EQ(sender_stats(sender).packets, 3u);
}

TEST_F(StreamTest, NothingGoesOutBeforeTheWindowIsGranted) {
    const Bytes message = pattern(100, 1);
    ASSERT_EQ(stream_write(sender, 0, message.data(), 100), 100);
    for (int i = 0; i < 5; ++i) {
        // Ten seconds per pass with no window granted: no data goes out and no acknowledgement
        // request either.
        advance_us(10000000);
        EXPECT_EQ(step(), 0);
    }
    EXPECT_EQ(sender->requests_unanswered, 0);
    EXPECT_EQ(sender_stats(sender).packets, 0u);
    EXPECT_TRUE(drain(receiver_socket).empty());

    sender_take_peer_window(sender, 40);
    EXPECT_EQ(step(), 100);
    auto sent = receive(receiver_socket, 2000);
    ASSERT_TRUE(sent);
    // The 16-byte data header plus the 100-byte payload.
    EXPECT_EQ(sent->bytes.size(), 116u);
}

// The request timer: base = rtt within 5 ms .. 500 ms, times (unanswered + factor);
// factor 1 with a full window, 3 when idle or out of credit.
TEST_F(StreamTest, AcknowledgementRequestsFollowTheClampedRoundTrip) {
    enum Scenario { kWindowFull, kIdle, kNoCredit };
    const struct {
        Scenario scenario;
        uint32_t rtt_us;
        int64_t first_us;
        int64_t second_us;
    } cases[] = {
        {kWindowFull, 0, 5000, 10000},
        {kWindowFull, 1000, 5000, 10000},
        {kWindowFull, 100000, 100000, 200000},
        {kWindowFull, 2000000, 500000, 1000000},
        {kIdle, 0, 15000, 20000},
        {kNoCredit, 0, 15000, 20000},
        {kNoCredit, 2000000, 1500000, 2000000},
    };
    // Traced: an rtt of 0 or 1000 is raised to 5 ms, so with a full window the waits are 5 ms × 1
    // and then 5 ms × 2. Idle (cwnd 2, one segment out) waits 15 then 20 ms. No credit (grant 1,
    // two segments queued) with rtt 2 s capped to 500 ms waits 1.5 then 2 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.scenario) * 10000000 + static_cast<int>(c.rtt_us));
        replace_sender(0);
        sender_take_peer_window(sender, c.scenario == kNoCredit ? 1 : 40);
        if (c.scenario == kIdle) sender->cwnd = 2;
        const Bytes message = pattern(c.scenario == kNoCredit ? 2000 : 100, 1);
        stream_write(sender, 0, message.data(), static_cast<int>(message.size()));
        ASSERT_GT(step(c.rtt_us), 0);
        ASSERT_EQ(count_arrivals(receiver_socket, 1), 1u);
        const int64_t sent_at = fake_now_us;

        for (const int64_t wait : {c.first_us, c.second_us}) {
            const uint16_t before = sender->requests_unanswered;
            advance_us(wait - 1);
            // One microsecond early, nothing is sent.
            EXPECT_EQ(step(c.rtt_us), 0);
            EXPECT_EQ(sender->requests_unanswered, before);
            advance_us(1);
            EXPECT_EQ(step(c.rtt_us), 0);
            EXPECT_EQ(sender->requests_unanswered, before + 1);
            auto request = receive(receiver_socket, 2000);
            ASSERT_TRUE(request);
            ASSERT_EQ(request->bytes.size(), 20u);
            EXPECT_EQ(packet_type(request->bytes), PEER_ACK_REQUEST);
            // Bytes 4 to 7 hold the highest number sent (1), 8 to 11 are zero here, and the
            // current fake time follows as seconds and microseconds.
            EXPECT_EQ(read_be32(&request->bytes[4]), 1u);
            EXPECT_EQ(read_be32(&request->bytes[8]), 0u);
            const int64_t now = fake_now_us;
            EXPECT_EQ(read_be32(&request->bytes[12]), static_cast<uint32_t>(now / 1000000));
            EXPECT_EQ(read_be32(&request->bytes[16]), static_cast<uint32_t>(now % 1000000));
        }
        EXPECT_EQ(fake_now_us - sent_at, c.first_us + c.second_us);
        // Both requests belong to one stall, so the stall count rises once.
        EXPECT_EQ(sender->stall_count, 1u);
    }
}

// --- acknowledgements --------------------------------------------------------------------

TEST_F(StreamTest, CongestionWindowFollowsCleanAndLossyAcknowledgements) {
    const struct {
        uint16_t grant;
        uint16_t cwnd;
        std::string acks;  // C clean, L lossy
        uint16_t expected;
    } cases[] = {
        {40, 1, std::string(19, 'C'), 1},
        {40, 1, std::string(20, 'C'), 2},
        {40, 1, std::string(40, 'C'), 3},
        {2, 1, std::string(40, 'C'), 2},
        {1, 1, std::string(20, 'C'), 1},
        {40, 3, "LL", 3},
        {40, 3, "LLL", 2},
        {40, 3, "LLCL", 3},
        {40, 3, "LLLLLLLLL", 1},
        {40, 1, "LLLLLL", 1},
    };
    // Twenty clean acknowledgements raise cwnd by one, up to the granted window: 40 give 3 with
    // grant 40, but only 2 with grant 2. Every third loss in a row lowers it by one: from 3, LLL
    // gives 2 and nine losses give 1, never below 1. A clean acknowledgement restarts the count,
    // so LLCL stays at 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acks + " from " + std::to_string(c.cwnd));
        replace_sender(0);
        sender_take_peer_window(sender, c.grant);
        sender->cwnd = c.cwnd;
        for (char kind : c.acks) {
            // Listing 99 as missing makes an acknowledgement lossy even though nothing is in
            // flight.
            on_ack(kind == 'L' ? ack_packet(30, 0, {99}) : ack_packet(30, 0));
        }
        EXPECT_EQ(sender->cwnd, c.expected);
        EXPECT_EQ(sender->credit, 30);  // nothing in flight: all of W
    }
}

TEST_F(StreamTest, CreditIsTheWindowLessWhatIsStillOnTheWay) {
    const struct {
        uint16_t window;
        uint32_t acked;
        uint16_t credit;
        int released;
    } cases[] = {
        {3, 1, 0, 1},  // five beyond A: no credit, not a wrapped number
        {5, 1, 0, 1},
        {6, 1, 1, 1},
        {8, 1, 3, 1},
        {40, 6, 40, 6},
        {10, 0, 4, 0},
        {10, 1000000, 10, 6},  // A beyond anything sent
    };
    // Six segments are out. Credit is the window less the numbers sent beyond A, floored at 0. A =
    // 1 leaves 5 beyond: window 3 or 5 gives 0, 6 gives 1, 8 gives 3. A = 0 with window 10 gives
    // 4. An A past everything sent releases all six and leaves the whole window.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window * 10000000 + c.acked);
        replace_sender(0);
        put_in_flight(6);
        on_ack(ack_packet(c.window, c.acked));
        EXPECT_EQ(sender->credit, c.credit);
        EXPECT_EQ(sender->inflight_count, 6 - c.released);
        EXPECT_EQ(sender->free_count, 34 + c.released);
    }
}

TEST_F(StreamTest, AckFarBeyondTheHighestSentStopsAtTheInFlightList) {
    put_in_flight(3);
    // Releasing stops at the end of the in-flight list instead of counting up to the huge A.
    // Segments 1 and 3 are freed, and 2 stays with its repeat mark.
    on_ack(ack_packet(40, 0xFFFFFFF0u, {2}));
    ASSERT_EQ(sender->inflight_count, 1);
    EXPECT_EQ(sender->free_count, 39);
    ASSERT_NE(sender->inflight.head, nullptr);
    EXPECT_EQ(sender->inflight.head, sender->inflight.tail);
    EXPECT_EQ(segment_seq(*sender->inflight.head), 2u);
    EXPECT_EQ(sender->inflight.head->mark, 1);

    EXPECT_EQ(step(), 0);
    auto repeat = receive(receiver_socket, 2000);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(read_be32(&repeat->bytes[kDataSeqAt]), 2u);
    EXPECT_EQ(repeat->bytes[kDataRetriesAt], 1);

    on_ack(ack_packet(40, 2));
    const Bytes message = pattern(10, 4);
    ASSERT_EQ(stream_write(sender, 0, message.data(), 10), 10);
    ASSERT_EQ(step(), 10);
    auto next = receive(receiver_socket, 2000);
    ASSERT_TRUE(next);
    // New numbers continue from the highest sent (3), whatever A claimed.
    EXPECT_EQ(read_be32(&next->bytes[kDataSeqAt]), 4u);
    EXPECT_EQ(sender->free_count, 39);
}

TEST_F(StreamTest, OnePassRepeatsAtMostAWindowOfMissingSegments) {
    put_in_flight(4);
    // A = 4 frees segment 4 and marks 1 to 3. With cwnd 2, the first pass repeats 1 and 2 and the
    // next repeats 3, while the new segment is still queued after both.
    on_ack(ack_packet(40, 4, {1, 2, 3}));
    sender->cwnd = 2;
    const Bytes message = pattern(10, 9);
    ASSERT_EQ(stream_write(sender, 0, message.data(), 10), 10);

    const std::vector<std::vector<uint32_t>> passes = {{1, 2}, {3}};
    for (const std::vector<uint32_t>& expected : passes) {
        EXPECT_EQ(step(), 0);
        std::vector<uint32_t> sent;
        for (size_t i = 0; i < expected.size(); ++i) {
            auto datagram = receive(receiver_socket, 2000);
            ASSERT_TRUE(datagram);
            EXPECT_EQ(datagram->bytes[kDataRetriesAt], 1);
            sent.push_back(read_be32(&datagram->bytes[kDataSeqAt]));
        }
        EXPECT_EQ(sent, expected);
        EXPECT_TRUE(drain(receiver_socket).empty());
    }
    EXPECT_EQ(sender->queued_count, 1);
    EXPECT_EQ(sender_stats(sender).retransmitted, 3u);
}

// A segment the path keeps dropping is sent again once at once, then only after the
// round trip doubled with each of its retransmissions (here the 5 ms floor: 10 ms, 20 ms,
// ... up to 320 ms), however often acknowledgements list it.
TEST_F(StreamTest, ASegmentLostAgainAndAgainBacksOff) {
    put_in_flight(1);
    std::vector<int64_t> waits;  // microseconds between its retransmissions
    int64_t last = fake_now_us;
    for (int round = 0; round < 9; ++round) {
        // A thousand 1 ms tries outlast the 320 ms cap, and each try lists segment 1 as missing
        // again.
        for (int tries = 0; tries < 1000; ++tries) {
            on_ack(ack_packet(40, 1, {1}));
            step();
            if (!drain(receiver_socket).empty()) break;
            advance_us(1000);
        }
        waits.push_back(fake_now_us - last);
        last = fake_now_us;
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 10000, 20000, 40000, 80000, 160000, 320000,
                                           320000, 320000}));
    EXPECT_EQ(sender_stats(sender).retransmitted, 9u);
}

TEST_F(StreamTest, MalformedOrStaleAcknowledgementsChangeNothing) {
    // 371 numbers is one more than the 370 an acknowledgement may carry.
    Bytes too_many = ack_packet(0, 1000000, std::vector<uint32_t>(371, 1));
    Bytes cut = ack_packet(0, 1000000, {1, 2});
    // 24 bytes hold the header and only one of the two numbers its count announces.
    cut.resize(24);
    Bytes short_header = ack_packet(0, 1000000);
    short_header.pop_back();
    const struct {
        const char* what;
        Bytes packet;
        bool applied;
    } cases[] = {
        {"19 bytes", short_header, false},
        {"371 missing numbers", too_many, false},
        {"list longer than the datagram", cut, false},
        {"echo below the stall count", ack_packet(0, 1000000, {}, 2), false},
        {"echo at the stall count", ack_packet(0, 1000000, {}, 3), true},
        {"no echo", ack_packet(0, 1000000), true},
    };
    // An applied acknowledgement (A = 1000000, window 0) clears the unanswered requests, frees all
    // three segments and leaves no credit. A refused one leaves the 37 = 40 − 3 credit from
    // put_in_flight. An echo below the stall count is refused, while an echo at the count or no
    // echo at all is applied.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        replace_sender(0);
        put_in_flight(3);
        sender->stall_count = 3;
        sender->requests_unanswered = 2;
        apply_ack(sender, c.packet.data(), static_cast<int>(c.packet.size()));
        EXPECT_EQ(sender->requests_unanswered, c.applied ? 0 : 2);
        EXPECT_EQ(sender->inflight_count, c.applied ? 0 : 3);
        EXPECT_EQ(sender->credit, c.applied ? 0 : 37);
    }
    // A null sender or a null packet must be ignored.
    apply_ack(nullptr, too_many.data(), 20);
    apply_ack(sender, nullptr, 20);
}

// --- receiving ---------------------------------------------------------------------------

TEST_F(StreamTest, MalformedOrAlreadyReadDataIsDroppedWithoutAnswer) {
    const Bytes payload = pattern(100, 1);
    Bytes longer = data_segment(1, payload);
    longer.push_back(0);
    Bytes shorter = data_segment(1, payload);
    shorter.pop_back();
    // One byte over the 1400-byte payload limit.
    Bytes oversize = data_segment(1, pattern(1401, 1));
    Bytes bad_crc = data_segment(1, payload);
    bad_crc[kPeerDataHeader + 5] ^= 1;
    // stream_store checks the shape only; the CRC and the number are on_data's checks.
    const struct {
        const char* what;
        Bytes packet;
        bool stored;
        int store_result;
    } cases[] = {
        {"one byte more than 16 + L", longer, false, -2},
        {"one byte less", shorter, false, -2},
        {"L = 1401", oversize, false, -2},
        {"header only half there", Bytes(longer.begin(), longer.begin() + 15), false, -2},
        {"CRC mismatch", bad_crc, false, 1},
        {"number 0", data_segment(0, payload), false, 1},
        {"well formed", data_segment(1, payload), true, 1},
        {"full 1400 bytes", data_segment(1, pattern(1400, 2)), true, 1},
    };
    // stream_store returns −2 for a bad shape and 1 for a segment it takes. It also returns 1 for
    // the CRC and number-0 cases, which on_data dropped first. A stored segment with window byte 1
    // is acknowledged at once, so since_ack is back to 0 either way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stream_receiver_destroy(receiver);
        receiver = stream_receiver_create(0);
        on_data(c.packet);
        EXPECT_EQ(receiver->buffered_count, c.stored ? 1 : 0);
        EXPECT_EQ(receiver->since_ack, 0);
        EXPECT_EQ(count_arrivals(sender_socket, c.stored ? 1 : 0), c.stored ? 1u : 0u);
        EXPECT_EQ(stream_store(receiver, c.packet.data(), static_cast<int>(c.packet.size())),
                  c.store_result);
    }
    // A null receiver gives −1.
    EXPECT_EQ(stream_store(nullptr, longer.data(), 117), -1);
}

TEST_F(StreamTest, AcknowledgesOncePerSenderWindowReadSigned) {
    const struct {
        uint8_t window_byte;
        int segments;
        size_t acks;
    } cases[] = {
        {1, 1, 1}, {1, 3, 3}, {3, 2, 0}, {3, 3, 1}, {3, 7, 2},
        {0, 2, 2}, {0x80, 2, 2}, {0xC8, 1, 1}, {0x7F, 20, 0},
    };
    // The window byte is read as a signed 8-bit count of segments per acknowledgement. With 3,
    // seven segments give acknowledgements at the third and sixth. 0, 0x80 (−128) and 0xC8 (−56)
    // acknowledge every segment, while 0x7F (127) sends none for twenty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window_byte * 100 + c.segments);
        stream_receiver_destroy(receiver);
        receiver = stream_receiver_create(0);
        for (int i = 1; i <= c.segments; ++i) {
            on_data(data_segment(static_cast<uint32_t>(i), pattern(50, 1), 1, c.window_byte));
        }
        EXPECT_EQ(count_arrivals(sender_socket, c.acks), c.acks);
    }
}

TEST_F(StreamTest, DuplicateCountsForTheTriggerButIsStoredOnce) {
    const Bytes segment = data_segment(1, pattern(300, 1), 1, 2);
    on_data(segment);
    EXPECT_TRUE(drain(sender_socket).empty());
    // With window byte 2, the duplicate counts as the second arrival and triggers an
    // acknowledgement. Its window of 39 shows one buffer in use, and the byte total counts the
    // payload once.
    on_data(segment);
    auto ack = receive(sender_socket, 2000);
    ASSERT_TRUE(ack);
    const Ack parsed = parse_ack(ack->bytes);
    EXPECT_EQ(parsed.window, 39);
    EXPECT_EQ(parsed.acked, 1u);
    EXPECT_TRUE(parsed.missing.empty());
    EXPECT_EQ(receiver->buffered_count, 1);
    EXPECT_EQ(receiver->free_count, 39);
    EXPECT_EQ(receiver->bytes_total, 300u);

    Bytes out;
    EXPECT_EQ(read(out), 300);
    EXPECT_EQ(read(out), 0);
    // Below the delivered number, a segment is dropped before counting, so no acknowledgement and
    // since_ack stays 0.
    on_data(data_segment(1, pattern(300, 1), 1, 1));  // already read: no answer at all
    EXPECT_TRUE(drain(sender_socket).empty());
    EXPECT_EQ(receiver->since_ack, 0);
    EXPECT_EQ(receiver->buffered_count, 0);
    // stream_store reports 1 for an already-read number without buffering it again.
    EXPECT_EQ(stream_store(receiver, segment.data(), static_cast<int>(segment.size())), 1);
    EXPECT_EQ(receiver->buffered_count, 0);
}

TEST_F(StreamTest, ReadWaitsForTheWholeMessageAndTheAckNamesTheHoles) {
    const Bytes one = pattern(700, 1);
    const Bytes two = pattern(800, 2);
    for (uint32_t seq : {1u, 2u, 4u}) {
        // Window byte 10 keeps these three arrivals from triggering an acknowledgement.
        on_data(data_segment(seq, seq == 1 ? one : seq == 2 ? two : pattern(900, 4), 0, 10));
    }
    // Segment 3 is missing: half a message is never handed out to a reader whose
    // buffer could hold all of it.
    Bytes out;
    EXPECT_EQ(read(out), 0);
    EXPECT_EQ(receiver->delivered_seq, 0u);

    Bytes request(20, 0);
    request[0] = 'P';
    request[1] = 1;
    write_be16(&request[2], PEER_ACK_REQUEST);
    write_be32(&request[4], 5);
    write_be32(&request[8], 7);
    // A 19-byte request is one short and is ignored.
    stream_on_ack_request(receiver, receiver_socket, request.data(), 19,
                          as_sockaddr(sender_address), sizeof sender_address);
    EXPECT_TRUE(drain(sender_socket).empty());
    stream_on_ack_request(receiver, receiver_socket, request.data(), 20,
                          as_sockaddr(sender_address), sizeof sender_address);
    auto ack = receive(sender_socket, 2000);
    ASSERT_TRUE(ack);
    const Ack parsed = parse_ack(ack->bytes);
    EXPECT_EQ(parsed.window, 37) << "three segments wait to be read";
    EXPECT_EQ(parsed.acked, 5u);
    EXPECT_EQ(parsed.echo, 7u);
    // Holes are listed up to the number the request names, so 5 is included. The acknowledged
    // number and the echo are copied from the request.
    EXPECT_EQ(parsed.missing, (std::vector<uint32_t>{3, 5}));

    // The hole filled and the message ended: one read returns segments 1 to 4.
    on_data(data_segment(3, pattern(100, 3), 0, 10));
    on_data(data_segment(5, pattern(50, 5), 1, 10));
    // With segment 5 ending the message, one read covers segments 1 through 5: 700 + 800 + 100 +
    // 900 + 50 = 2550 bytes.
    ASSERT_EQ(read(out), 700 + 800 + 100 + 900 + 50);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 700), one);
    EXPECT_EQ(Bytes(out.begin() + 700, out.begin() + 1500), two);
}

TEST_F(StreamTest, APartialMessageComesOutWhenEveryBufferIsTaken) {
    // 40 segments of one message that has not ended: nothing more can arrive until the
    // reader makes room, so the reader gets what there is.
    for (uint32_t seq = 1; seq <= 40; ++seq) {
        // 26 is the 16-byte header plus the 10-byte payload.
        ASSERT_EQ(stream_store(receiver, data_segment(seq, pattern(10, seq), 0).data(), 26), 1);
    }
    Bytes out;
    // 40 × 10 bytes, and every buffer is freed by the read.
    EXPECT_EQ(read(out), 400);
    EXPECT_EQ(receiver->free_count, 40);
}

TEST_F(StreamTest, SmallReadsFreeTheBufferWithTheLastByte) {
    const Bytes payload = pattern(1000, 5);
    on_data(data_segment(1, payload));
    Bytes out;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(read(out, nullptr, 100), 100);
        EXPECT_EQ(out, Bytes(payload.begin() + 100 * i, payload.begin() + 100 * (i + 1)));
        // The buffer stays taken until its last byte has been read.
        EXPECT_EQ(receiver->free_count, i < 9 ? 39 : 40);
    }
    EXPECT_EQ(read(out, nullptr, 100), 0);
    EXPECT_EQ(receiver->delivered_seq, 1u);
}

TEST_F(StreamTest, ReadEndsAtMessagesTagsAndGaps) {
    struct Segment {
        uint32_t seq;
        int size;
        uint8_t last;
        uint8_t tag;
    };
    struct Read {
        int bytes;
        uint8_t tag;
    };
    const struct {
        const char* what;
        std::vector<Segment> segments;
        std::vector<Read> reads;
    } cases[] = {
        {"two messages back to back", {{1, 300, 1, 0}, {2, 400, 1, 0}}, {{300, 0}, {400, 0}}},
        {"one message in three segments", {{1, 1000, 0, 0}, {2, 1000, 0, 0}, {3, 5, 1, 0}},
         {{2005, 0}}},
        {"tag change", {{1, 300, 0, 0}, {2, 400, 1, 1}}, {{300, 0}, {400, 1}}},
        {"gap inside a message", {{1, 300, 0, 0}, {3, 400, 1, 0}}, {{0, 0}}},
        {"nothing from the start", {{2, 300, 1, 0}}, {{0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stream_receiver_destroy(receiver);
        receiver = stream_receiver_create(0);
        Bytes sent;
        for (const Segment& s : c.segments) {
            const Bytes payload = pattern(static_cast<size_t>(s.size), s.seq);
            ASSERT_EQ(stream_store(receiver, data_segment(s.seq, payload, s.last, 1, s.tag).data(),
                                   16 + s.size),
                      1);
            sent.insert(sent.end(), payload.begin(), payload.end());
        }
        size_t offset = 0;
        for (const Read& r : c.reads) {
            Bytes out;
            // 0xEE shows whether read wrote a tag; even a read returning 0 sets it to 0 in these
            // cases.
            uint8_t tag = 0xEE;
            ASSERT_EQ(read(out, &tag), r.bytes);
            EXPECT_EQ(tag, r.tag);
            EXPECT_EQ(out, Bytes(sent.begin() + static_cast<long>(offset),
                                 sent.begin() + static_cast<long>(offset) + r.bytes));
            offset += static_cast<size_t>(r.bytes);
        }
        // Reading must not lose a buffer: free and buffered together always make 40.
        EXPECT_EQ(receiver->free_count + receiver->buffered_count, 40);
    }
}

TEST_F(StreamTest, FullReceiverAnnouncesNoRoom) {
    // Numbers 2 to 41 take all 40 buffers while 1 never arrives, so a read cannot free any.
    for (uint32_t seq = 2; seq <= 41; ++seq) {
        const Bytes segment = data_segment(seq, pattern(20, seq));
        ASSERT_EQ(stream_store(receiver, segment.data(), 36), 1);
    }
    const Bytes extra = data_segment(42, pattern(20, 42));
    // A full receiver refuses the segment with 0.
    EXPECT_EQ(stream_store(receiver, extra.data(), 36), 0);
    send_ack(receiver, receiver_socket, as_sockaddr(sender_address), sizeof sender_address, 43,
             0);
    auto ack = receive(sender_socket, 2000);
    ASSERT_TRUE(ack);
    const Ack parsed = parse_ack(ack->bytes);
    EXPECT_EQ(parsed.window, 0);
    EXPECT_EQ(parsed.acked, 43u);
    // Missing numbers run up to the 43 passed to send_ack: 1 never came, 42 was refused and 43 was
    // not sent.
    EXPECT_EQ(parsed.missing, (std::vector<uint32_t>{1, 42, 43}));
}

TEST_F(StreamTest, MissingListsAreCutAtTheirCapacity) {
    const struct {
        std::vector<uint32_t> stored;
        uint32_t end;
        int capacity;
        int count;
        uint32_t first;
        uint32_t last;
    } cases[] = {
        {{1000}, 0, kMaxMissing, 370, 1, 370},
        {{}, 0xFFFFFFFFu, kMaxMissing, 370, 1, 370},
        {{0xFFFFFFFFu}, 0xFFFFFFFFu, 2, 2, 1, 2},
        {{3, 6}, 8, 10, 6, 1, 8},  // 1 2 4 5 7 8
        {{3, 6}, 8, 3, 3, 1, 4},
        {{3, 6}, 0, 10, 4, 1, 5},
        {{2}, 0, 0, 0, 0, 0},
    };
    // With end 0, the list runs to the highest stored number: {3, 6} gives 1 2 4 5. With an end,
    // it runs to that end: {3, 6} to 8 gives 1 2 4 5 7 8. Every list is cut at its capacity, so
    // 1000 stored gives 1 to 370.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        stream_receiver_destroy(receiver);
        receiver = stream_receiver_create(0);
        for (uint32_t seq : c.stored) {
            const Bytes segment = data_segment(seq, pattern(10, 1));
            ASSERT_EQ(stream_store(receiver, segment.data(), 26), 1);
        }
        // One slot past the capacity holds a marker that must survive, catching any write beyond
        // the limit.
        std::vector<uint32_t> out(static_cast<size_t>(c.capacity) + 1, 0xABABABABu);
        const int count = missing_list(receiver, c.end, out.data(), c.capacity);
        ASSERT_EQ(count, c.count);
        EXPECT_EQ(out[static_cast<size_t>(c.capacity)], 0xABABABABu);
        if (count > 0) {
            EXPECT_EQ(out[0], c.first);
            EXPECT_EQ(out[static_cast<size_t>(count) - 1], c.last);
        }
    }
    EXPECT_EQ(missing_list(nullptr, 5, nullptr, 5), 0);
}

TEST_F(StreamTest, LongMissingListFillsOneDatagram) {
    const Bytes segment = data_segment(1000, pattern(10, 1));
    ASSERT_EQ(stream_store(receiver, segment.data(), 26), 1);
    send_ack(receiver, receiver_socket, as_sockaddr(sender_address), sizeof sender_address, 0, 0);
    auto ack = receive(sender_socket, 2000);
    ASSERT_TRUE(ack);
    // A header of 20 bytes plus 370 × 4 fills exactly 1500 bytes.
    EXPECT_EQ(ack->bytes.size(), 1500u);
    const Ack parsed = parse_ack(ack->bytes);
    EXPECT_EQ(parsed.acked, 1000u);
    ASSERT_EQ(parsed.missing.size(), 370u);
    EXPECT_EQ(parsed.missing.back(), 370u);
}

TEST_F(StreamTest, ReadWithoutReceiverOrRoom) {
    uint8_t buffer[16];
    EXPECT_EQ(stream_read(nullptr, nullptr, buffer, 16), -1);
    EXPECT_EQ(stream_read(receiver, nullptr, buffer, 16), 0);
    on_data(data_segment(1, pattern(10, 1)));
    // A null buffer or zero capacity returns 0 and leaves the segment for the next read.
    EXPECT_EQ(stream_read(receiver, nullptr, nullptr, 16), 0);
    EXPECT_EQ(stream_read(receiver, nullptr, buffer, 0), 0);
    EXPECT_EQ(stream_read(receiver, nullptr, buffer, 16), 10);
}

// --- both halves together ----------------------------------------------------------------

// The test plays both connections: it runs the sender's pass, hands what arrives on each
// socket to the right handler, and drops about one data segment in ten before delivery.
class StreamLoopbackTest : public StreamTest {
protected:
    void deliver_to_receiver(std::mt19937& random) {
        for (Datagram& d : drain(receiver_socket)) {
            const uint16_t type = packet_type(d.bytes);
            const int size = static_cast<int>(d.bytes.size());
            const auto* source = reinterpret_cast<const sockaddr*>(&d.source);
            if (type == PEER_DATA) {
                // About one data segment in ten is dropped; requests and acknowledgements always
                // get through.
                if (random() % 10 == 0) {
                    ++dropped;
                    continue;
                }
                stream_on_data(receiver, receiver_socket, d.bytes.data(), size, source,
                               d.source_length);
            } else if (type == PEER_ACK_REQUEST) {
                stream_on_ack_request(receiver, receiver_socket, d.bytes.data(), size, source,
                                      d.source_length);
            }
        }
    }

    void deliver_to_sender() {
        for (Datagram& d : drain(sender_socket)) {
            if (packet_type(d.bytes) == PEER_ACK) on_ack(d.bytes);
        }
    }

    // Runs both ends until everything written has been acknowledged.
    bool pump_until_acknowledged(std::mt19937& random) {
        // 200000 rounds of 500 µs bound the run to 100 seconds of fake time.
        for (int round = 0; round < 200000; ++round) {
            if (sender->queued_count == 0 && sender->inflight_count == 0) return true;
            step();
            deliver_to_receiver(random);
            deliver_to_sender();
            advance_us(500);
        }
        return false;
    }

    int dropped = 0;
};

TEST_F(StreamLoopbackTest, LossyPathDeliversEveryMessageWholeAndInOrder) {
    constexpr size_t kMessages = 1000;
    // A fixed seed makes the sizes, bytes and drops the same on every run.
    std::mt19937 random(20240611);
    std::vector<Bytes> messages(kMessages);
    uint64_t total = 0;
    for (Bytes& m : messages) {
        m.resize(std::uniform_int_distribution<size_t>(1, 10240)(random));
        for (uint8_t& byte : m) byte = static_cast<uint8_t>(random());
        total += m.size();
    }
    // Grants the receiver's whole buffer count, so credit never exceeds what it can hold.
    sender_take_peer_window(sender, static_cast<uint16_t>(receiver->buffer_count));

    size_t written = 0;
    size_t read_back = 0;
    // Larger than the largest message (10240 bytes), so each read returns a whole message.
    Bytes buffer(12000);
    for (int cycle = 0; read_back < kMessages; ++cycle) {
        ASSERT_LT(cycle, 10000) << "no progress after " << read_back;
        // Only whole messages are written, so that each read can return exactly one.
        while (written < kMessages &&
               (messages[written].size() + 1023) / 1024 <= sender->free_count) {
            const Bytes& m = messages[written];
            ASSERT_EQ(stream_write(sender, 0, m.data(), static_cast<int>(m.size())),
                      static_cast<int>(m.size()));
            ++written;
        }
        ASSERT_TRUE(pump_until_acknowledged(random)) << "stalled after " << read_back;
        uint8_t tag = 0xEE;
        int n;
        while ((n = stream_read(receiver, &tag, buffer.data(), static_cast<int>(buffer.size()))) >
               0) {
            ASSERT_LT(read_back, written);
            ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + n), messages[read_back])
                << "message " << read_back;
            EXPECT_EQ(tag, 0);
            ++read_back;
        }
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(receiver->free_count, 40);
    EXPECT_EQ(sender->free_count, 40);
    EXPECT_EQ(receiver->bytes_total, total);
    EXPECT_EQ(sender->bytes_total, total);
    const StreamStats sent = sender_stats(sender);
    // Every dropped transmission had to be repeated.
    EXPECT_GE(sent.retransmitted, static_cast<uint32_t>(dropped));
    // Each sequence number goes out once as new data; every other datagram was a repeat.
    EXPECT_EQ(sent.packets - sent.retransmitted, static_cast<uint32_t>(sender->last_seq));
}

// The reader relies only on the receiver's own locks, not on the owner's: it runs here
// in its own thread while segments arrive, some of them again after being read.
TEST_F(StreamTest, ReadRunsBesideArrivingSegments) {
    constexpr uint32_t kSegments = 3000;
    // Sizes from 200 to 1199 bytes, so consecutive reads can be told apart.
    auto payload_of = [](uint32_t seq) { return pattern(200 + seq % 1000, seq); };
    std::atomic<bool> stop{false};
    std::thread arrivals([&] {
        for (uint32_t seq = 1; seq <= kSegments && !stop; ++seq) {
            // 0x7F asks for an acknowledgement only every 127 segments, so on_data seldom sends.
            const Bytes segment = data_segment(seq, payload_of(seq), 1, 0x7F);
            // stream_store returns 0 while every buffer is taken, so the thread waits for the
            // reader to free one.
            while (stream_store(receiver, segment.data(), static_cast<int>(segment.size())) == 0 &&
                   !stop) {
                std::this_thread::yield();
            }
            // The previous one again: held or already read, never stored twice.
            if (seq > 1) on_data(data_segment(seq - 1, payload_of(seq - 1), 1, 0x7F));
        }
    });
    uint32_t next = 1;
    Bytes out;
    // A read that finds nothing many times in a row means the stream is stuck.
    int idle = 0;
    // The idle bound keeps a stuck stream from hanging the test.
    while (next <= kSegments && idle < 2000000) {
        if (read(out) == 0) {
            ++idle;
            std::this_thread::yield();
            continue;
        }
        idle = 0;
        // A mismatch leaves next short of the end, so the check after the loop fails.
        if (out != payload_of(next)) break;
        ++next;
    }
    stop = true;
    arrivals.join();
    EXPECT_EQ(next, kSegments + 1);
    EXPECT_EQ(receiver->free_count, 40);
    EXPECT_EQ(receiver->bytes_total, [&] {
        uint64_t sum = 0;
        for (uint32_t seq = 1; seq <= kSegments; ++seq) sum += 200 + seq % 1000;
        return sum;
    }());
}

}  // namespace
}  // namespace varaved
