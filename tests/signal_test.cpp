/*
 * Exercises the signalling datagram: a 20-byte header followed by a text payload that is
 * enciphered in 8-byte blocks, keyed by the header's first 16 bytes. The helpers build() and
 * open_text() wrap signal_build, signal_open and signal_payload_text, so each test can go from
 * text to datagram and back. The tests check block rounding and the 1479-character cap, the header
 * fields and the rising sequence counter, and that a changed key byte garbles the text. They also
 * check that malformed lengths are refused with the buffer left untouched, that a payload without
 * a terminating zero reads back, and a real send over loopback.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "engine/net/net.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

struct Built {
    // The spare 8 bytes past the largest datagram let a case that claims one extra byte still
    // point inside the array.
    uint8_t bytes[kSignalMaxDatagram + 8];
    int length;
};

Built build(uint16_t type, const char* text) {
    Built packet{};
    // signal_build returns the number of bytes written. Built{} zero-fills, so anything past that
    // length stays zero.
    packet.length = signal_build(packet.bytes, type, text);
    return packet;
}

std::string open_text(Built& packet) {
    SignalHeader header;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(signal_open(packet.bytes, static_cast<size_t>(packet.length), &header));
    // One byte more than the largest payload, for the terminating zero.
    char text[kSignalMaxPayload + 1];
    signal_payload_text(packet.bytes, header, text, sizeof text);
    return text;
}

// Payload length is text plus its zero, rounded up to 8: 7+1 = 8 gives 8, while 8+1 = 9 gives 16.
// 1479+1 = 1480 fills exactly 185 blocks, so 2000 characters come back as their first 1479.
TEST(Signal, PayloadLengthIsTheTextWithItsZeroInWholeBlocks) {
    struct Case {
        size_t text_length;
        int payload_length;
    } cases[] = {
        {0, 8},      // the terminating zero alone fills a block
        {7, 8},      // seven characters and the zero
        {8, 16},     // the zero needs a block of its own
        {1479, 1480},
        {2000, 1480},  // cut to 1479 characters
    };
    for (const Case& c : cases) {
        std::string text(c.text_length, 'x');
        Built packet = build(SRV_KEEPALIVE, text.c_str());
        // The whole datagram is the header plus the padded payload, so 8 characters give 20 + 16.
        EXPECT_EQ(packet.length, kSignalHeaderSize + c.payload_length) << c.text_length;
        // Bytes 16 and 17 carry the payload length in big-endian order.
        EXPECT_EQ(read_be16(packet.bytes + 16), c.payload_length);
        // For texts shorter than 1479 characters, substr returns the whole text, so one check
        // serves every case.
        EXPECT_EQ(open_text(packet), text.substr(0, 1479));
    }
}

TEST(Signal, HeaderFieldsAndNoPayload) {
    // The sequence counter is shared by every build in the process, so the test reads it first and
    // expects the next two numbers.
    uint32_t before = signal_sequence();
    // A null text gives no payload at all: 20 bytes, not even a block holding a zero.
    Built packet = build(SRV_PROBE, nullptr);
    ASSERT_EQ(packet.length, kSignalHeaderSize);
    SignalHeader header;
    // Reads the header fields without deciphering anything.
    ASSERT_TRUE(signal_header_read(packet.bytes, 20, &header));
    EXPECT_EQ(header.marker, 'V');
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.type, SRV_PROBE);
    EXPECT_EQ(header.sequence, before + 1);
    EXPECT_EQ(header.payload_length, 0);
    EXPECT_EQ(header.reserved, 0);
    EXPECT_TRUE(timestamp_is_set(header.sent));
    Built next = build(SRV_PROBE, nullptr);
    // The sequence number sits big-endian at bytes 12 to 15.
    EXPECT_EQ(read_be32(next.bytes + 12), before + 2);
}

TEST(Signal, HeaderKeyBytesGuardThePayload) {
    const char* text = "203.0.113.9:40000|some|fields";
    // Any of the 16 key bytes changed in transit garbles the text.
    for (int offset = 0; offset < kSignalKeySize; ++offset) {
        // signal_open refuses a changed marker outright, so byte 0 would fail open_text's check
        // rather than show garbled text.
        if (offset == 0) continue;  // the marker is checked before deciphering
        Built packet = build(SRV_PROBE_REPLY, text);
        // Flipping the lowest bit is the smallest change; the text must still differ.
        packet.bytes[offset] ^= 0x01;
        EXPECT_NE(open_text(packet), text) << "offset " << offset;
    }
    // The reserved bytes are outside the key.
    Built packet = build(SRV_PROBE_REPLY, text);
    // Byte 18 is past the 16 key bytes, so it does not affect deciphering.
    packet.bytes[18] = 0xAB;
    EXPECT_EQ(open_text(packet), text);
}

// Each spoiled copy must be refused, and the buffer must be left byte for byte as it was, so
// nothing is deciphered before every length check passes.
TEST(Signal, ReceiveCheckRefusesMalformedDatagrams) {
    Built good = build(SRV_LIST, "10.0.0.1|10.0.0.2");
    SignalHeader header;
    struct Case {
        const char* what;
        void (*spoil)(Built&);
    } cases[] = {
        {"marker P", [](Built& p) { p.bytes[0] = 'P'; }},
        {"one byte short", [](Built& p) { p.length -= 1; }},
        {"one byte long", [](Built& p) { p.length += 1; }},
        {"length field larger than the datagram", [](Built& p) { write_be16(p.bytes + 16, 512); }},
        {"shorter than a header", [](Built& p) { p.length = 19; }},
        // Whole length matches, but the payload is not whole blocks: deciphering its
        // last block would read past the datagram.
        {"payload of 12 bytes", [](Built& p) {
             // 20 + 12 = 32 matches the datagram length, but 12 is not a multiple of 8.
             write_be16(p.bytes + 16, 12);
             p.length = 32;
         }},
    };
    for (const Case& c : cases) {
        Built packet = good;
        c.spoil(packet);
        // Snapshots the whole array, including the bytes past the claimed length.
        uint8_t before[sizeof packet.bytes];
        std::memcpy(before, packet.bytes, sizeof before);
        EXPECT_FALSE(signal_open(packet.bytes, static_cast<size_t>(packet.length), &header))
            << c.what;
        EXPECT_EQ(std::memcmp(before, packet.bytes, sizeof before), 0) << c.what << " left alone";
    }
}

// Builds a datagram by hand whose 8-byte payload is full text with no zero, enciphered with the
// written header as key in the same way signal_open expects.
TEST(Signal, PayloadTextWithoutZeroStopsAtThePayloadEnd) {
    // A peer may fill all 8 bytes without a terminating zero.
    uint8_t datagram[28] = {};
    SignalHeader header;
    header.marker = 'V';
    header.version = 1;
    header.type = SRV_LIST;
    header.sent = Timestamp{1700000000, 5};
    header.sequence = 9;
    header.payload_length = 8;
    signal_header_write(header, datagram);
    std::memcpy(datagram + 20, "ABCDEFGH", 8);
    // The key is the header just written at the start of the datagram.
    cipher_encrypt(datagram + 20, 8, datagram);
    SignalHeader opened;
    ASSERT_TRUE(signal_open(datagram, sizeof datagram, &opened));
    char text[32];
    // Returns the number of characters copied (8 here); the output still gets its terminating
    // zero.
    EXPECT_EQ(signal_payload_text(datagram, opened, text, sizeof text), 8u);
    EXPECT_STREQ(text, "ABCDEFGH");
    char small[4];
    // A 4-byte buffer takes 3 characters and the zero.
    EXPECT_EQ(signal_payload_text(datagram, opened, small, sizeof small), 3u);
    EXPECT_STREQ(small, "ABC");
}

TEST(Signal, SendReachesALoopbackSocket) {
    // Port 0 lets the system choose; getsockname then reads the chosen port back for the sender.
    int receiver = udp_open4(0, "127.0.0.1");
    ASSERT_GT(receiver, 0);
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &bound_length), 0);
    int sender = udp_open4(0, "127.0.0.1");
    ASSERT_GT(sender, 0);

    // "1" plus its zero is 2 bytes, padded to one 8-byte block: 20 + 8 = 28.
    EXPECT_EQ(signal_send(sender, reinterpret_cast<sockaddr*>(&bound), sizeof bound,
                          SRV_LIST_REQUEST, "1"),
              28);
    uint8_t datagram[kSignalMaxDatagram];
    sockaddr_storage source{};
    socklen_t source_length = 0;
    bool readable = false;
    // Waits up to 2000 ms; the result is the number of sockets found readable.
    ASSERT_EQ(sockets_wait_readable(&receiver, &readable, 1, 2000), 1);
    int length = udp_receive_from(receiver, datagram, sizeof datagram, &source, &source_length);
    ASSERT_EQ(length, 28);
    SignalHeader header;
    ASSERT_TRUE(signal_open(datagram, static_cast<size_t>(length), &header));
    EXPECT_EQ(header.type, SRV_LIST_REQUEST);
    char text[8];
    signal_payload_text(datagram, header, text, sizeof text);
    EXPECT_STREQ(text, "1");
    socket_close(&receiver);
    socket_close(&sender);
}

}  // namespace
}  // namespace varaved
