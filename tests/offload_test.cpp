// Segmentation of super-frames from an offloading adapter and coalescing of frames for it.
// Frames are built and checked here with a checksum routine of the test's own (16-bit
// big-endian words, RFC 1071 as written), independent of the module's 64-bit one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "offload/internet_checksum.h"
#include "offload/offload.h"

namespace varaved {
namespace {

using Bytes = std::vector<uint8_t>;

// TCP flag bits as they sit in byte 13 of the TCP header, the byte that with_flags rewrites and
// parse_valid_tcp reads back.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kCwr = 0x80;

// ---- the test's own byte and checksum helpers ----

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Assembles four bytes most significant first; bytes 00 00 10 00 give 0x1000.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
// Stores only the low 16 bits of v, most significant byte first, so callers may pass a wider sum
// such as be16(...) + 1u and have it wrap: 0x12345 is written as 23 45.
void set16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// High half then low half, so the whole 32-bit value lands big-endian.
void set32(uint8_t* p, uint32_t v) {
    set16(p, v >> 16);
    set16(p + 2, v);
}

// The ones'-complement sum of big-endian 16-bit words, carries folded back in until none are left.
// A range whose checksum field holds the complement of everything else sums to 0xFFFF, which is
// what the checks below look for. Example: words 0xFFFF and 0x0002 give 0x10001, which folds to
// 0x0002.
uint16_t folded_sum(const Bytes& data) {
    uint32_t sum = 0;
    for (size_t i = 0; i < data.size(); i += 2) {
        // An odd final byte counts as the high half of a word whose low half is zero, so a lone
        // 0xAB adds 0xAB00.
        sum += uint32_t{data[i]} << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Source and destination address are adjacent in both IPv4 and IPv6 headers, so one copy of 2 *
// address_size bytes takes both. A zero byte, protocol 6 and the 16-bit transport length follow.
// UDP callers overwrite the protocol byte.
Bytes pseudo_header(const uint8_t* addresses, size_t address_size, size_t tcp_length) {
    Bytes out(addresses, addresses + 2 * address_size);
    out.insert(out.end(), {0, 6, static_cast<uint8_t>(tcp_length >> 8), static_cast<uint8_t>(tcp_length)});
    return out;
}

// ---- building frames ----

struct TcpShape {
    int ip_version = 4;
    bool vlan = false;
    // Each option byte is filled with a NOP, so any multiple of 4 yields a valid header.
    size_t ip_option_bytes = 0;   // IPv4 only, a multiple of 4
    size_t tcp_option_bytes = 12;  // a multiple of 4; 12 and more hold a timestamp
    uint32_t timestamp = 777;
    uint8_t flags = kAck;
    // Starting 4096 bytes short of 2^32, the sequence numbers of later segments wrap past zero.
    uint32_t sequence = 0xFFFFF000;  // wraps within a 64 KiB payload
    uint32_t acknowledgement = 0x20000000;
    uint16_t window = 1024;
    // Sixteen increments take this id to zero, so the per-segment ids wrap within the default 14
    // segments... and within every longer run.
    uint16_t ip_id = 0xFFF0;
    uint8_t ttl = 64;
    // Becomes the last byte of the source address, the one thing that tells the nine flows of the
    // coalescing table apart.
    uint8_t address_seed = 1;
    uint16_t source_port = 40000;
    Bytes payload;
};

// kComplete gives a full checksum. kPartial leaves only the pseudo-header sum, the way an adapter
// hands a frame over for checksum completion. kWrong gives the full checksum plus one.
enum class TcpChecksum { kComplete, kPartial, kWrong };

// Byte offsets from the start of the Ethernet frame: the IP header, the TCP (or UDP) header, and
// the end of all headers, which is where the payload starts.
struct Layout {
    size_t ip, tcp, headers;
};

// Example: untagged IPv4 with no IP options and 12 TCP option bytes gives 14, 34 and 66; tagged
// IPv6 with the same options gives 18, 58 and 90.
Layout layout_of(const TcpShape& s) {
    const size_t ip = s.vlan ? 18 : 14;
    const size_t tcp = ip + (s.ip_version == 4 ? 20 + s.ip_option_bytes : 40);
    return {ip, tcp, tcp + 20 + s.tcp_option_bytes};
}

// Reads only l.ip and l.tcp, so callers may pass a Layout whose headers field is zero. The frame
// must end where the TCP segment ends, because everything from l.tcp to the end is summed.
void fill_tcp_checksum(Bytes& frame, const Layout& l, int ip_version, TcpChecksum style) {
    // Everything from the TCP header to the end of the frame; padding would be counted.
    const size_t tcp_length = frame.size() - l.tcp;
    const Bytes pseudo = pseudo_header(frame.data() + l.ip + (ip_version == 4 ? 12 : 8), ip_version == 4 ? 4 : 16,
                                       tcp_length);
    // The field lies inside the summed range, so it is cleared before summing; the partial form
    // also relies on this zero.
    set16(&frame[l.tcp + 16], 0);
    if (style == TcpChecksum::kPartial) {
        // The uncomplemented pseudo-header sum. Completing the checksum means adding the segment
        // to this value and complementing the result.
        set16(&frame[l.tcp + 16], folded_sum(pseudo));
        return;
    }
    Bytes covered = pseudo;
    covered.insert(covered.end(), frame.begin() + static_cast<long>(l.tcp), frame.end());
    // The bool adds 1 only for kWrong. With a folded sum of 0x1234 the field gets 0xEDCB, or
    // 0xEDCC for kWrong, which then fails verification.
    set16(&frame[l.tcp + 16], static_cast<uint16_t>(~folded_sum(covered) + (style == TcpChecksum::kWrong)));
}

// Clears the header checksum at byte 10 and stores the complement of the header's sum, so that
// summing the header again gives 0xFFFF.
void fill_ipv4_checksum(Bytes& frame, size_t ip, size_t header_length) {
    set16(&frame[ip + 10], 0);
    set16(&frame[ip + 10], static_cast<uint16_t>(~folded_sum(Bytes(frame.begin() + static_cast<long>(ip),
                                                                    frame.begin() + static_cast<long>(ip + header_length)))));
}

// Fills a zeroed buffer header by header and copies the payload in. Checksums come last, because
// the TCP checksum covers the payload copied just before it.
Bytes build_tcp_frame(const TcpShape& s, TcpChecksum style = TcpChecksum::kComplete) {
    const Layout l = layout_of(s);
    Bytes f(l.headers + s.payload.size(), 0);
    // Fixed destination and source MAC addresses; the coalescing table flips byte 6 to give one
    // frame another source.
    for (int i = 0; i < 6; ++i) f[i] = static_cast<uint8_t>(0x02 + i), f[6 + i] = static_cast<uint8_t>(0x12 + i);
    // A VLAN tag puts TPID 0x8100 at byte 12 and the tag control word at 14. This shifts the
    // EtherType to 16, which is why it is always written at l.ip - 2.
    if (s.vlan) set16(&f[12], 0x8100), set16(&f[14], 0x0064);
    set16(&f[l.ip - 2], s.ip_version == 4 ? 0x0800 : 0x86DD);
    uint8_t* ip = &f[l.ip];
    if (s.ip_version == 4) {
        // Version 4 in the high nibble and the header length in 32-bit words in the low nibble: 8
        // option bytes give 28 / 4 = 7, so 0x47.
        ip[0] = static_cast<uint8_t>(0x40 | (20 + s.ip_option_bytes) / 4);
        // The total length runs from the IP header to the end of the frame; the frame carries no
        // padding.
        set16(ip + 2, static_cast<uint32_t>(f.size() - l.ip));
        set16(ip + 4, s.ip_id);
        set16(ip + 6, 0x4000);  // DF
        ip[8] = s.ttl, ip[9] = 6;
        // The source address ends in address_seed; the destination is the same for every shape.
        set32(ip + 12, 0x0A000000u + s.address_seed), set32(ip + 16, 0x0A0000FEu);
        for (size_t i = 0; i < s.ip_option_bytes; ++i) ip[20 + i] = 1;  // NOPs
    } else {
        set32(ip, 0x60012345);  // flow label
        // The IPv6 payload length leaves out the fixed 40-byte header and assumes no extension
        // headers, so it is measured from l.tcp.
        set16(ip + 4, static_cast<uint32_t>(f.size() - l.tcp));
        ip[6] = 6, ip[7] = s.ttl;
        // Next header 6 and hop limit, then two addresses that differ only in their first and last
        // bytes, the source ending in address_seed.
        ip[8] = 0xFD, ip[23] = s.address_seed, ip[24] = 0xFD, ip[39] = 0xFE;
    }
    uint8_t* tcp = &f[l.tcp];
    set16(tcp, s.source_port), set16(tcp + 2, 5201);
    set32(tcp + 4, s.sequence), set32(tcp + 8, s.acknowledgement);
    // Data offset in 32-bit words in the high nibble: 20 + 12 bytes give 8, stored as 0x80.
    tcp[12] = static_cast<uint8_t>((20 + s.tcp_option_bytes) / 4 << 4);
    tcp[13] = s.flags;
    set16(tcp + 14, s.window);
    for (size_t i = 0; i < s.tcp_option_bytes; ++i) tcp[20 + i] = 1;  // NOPs
    // Two NOPs stay at the start; a timestamp option (kind 8, length 10) follows, with TSval from
    // the shape and a fixed TSecr. Option bytes past 32 stay NOPs.
    if (s.tcp_option_bytes >= 12) tcp[22] = 8, tcp[23] = 10, set32(tcp + 24, s.timestamp), set32(tcp + 28, 99);
    std::copy(s.payload.begin(), s.payload.end(), f.begin() + static_cast<long>(l.headers));
    if (s.ip_version == 4) fill_ipv4_checksum(f, l.ip, 20 + s.ip_option_bytes);
    fill_tcp_checksum(f, l, s.ip_version, style);
    return f;
}

// Byte i is i * 7 + seed + i / 251, truncated to 8 bits. The i / 251 term shifts the pattern every
// 251 bytes, so it does not simply repeat every 256 bytes. With seed 1 the bytes start 1, 8, 15.
Bytes counting_payload(size_t n, unsigned seed = 1) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    return out;
}

// A super-frame as the adapter hands it over: partial TCP checksum and a GSO vnet header.
Bytes super_packet(const TcpShape& s, uint16_t gso_size) {
    // header_length spans Ethernet through the TCP options; checksum_start is the TCP header, and
    // offset 16 is its checksum field. For the default IPv4 shape these come to 66 and 34.
    const Layout l = layout_of(s);
    VnetHeader vnet;
    vnet.flags = kVnetNeedsChecksum;
    // The gso type follows the IP version; the table shows that a mismatch between the two is
    // refused.
    vnet.gso_type = static_cast<uint8_t>(s.ip_version == 4 ? GsoType::kTcp4 : GsoType::kTcp6);
    vnet.header_length = static_cast<uint16_t>(l.headers);
    vnet.gso_size = gso_size;
    vnet.checksum_start = static_cast<uint16_t>(l.tcp);
    vnet.checksum_offset = 16;
    const Bytes frame = build_tcp_frame(s, TcpChecksum::kPartial);
    // The packet is the vnet header followed by the frame, with no gap.
    Bytes packet(kVnetHeaderSize + frame.size());
    write_vnet_header(vnet, packet.data());
    std::copy(frame.begin(), frame.end(), packet.begin() + kVnetHeaderSize);
    return packet;
}

// An all-zero vnet header, no flags and gso type 0, is how a frame the coalescer did not merge is
// expected to come out.
Bytes with_zero_vnet(const Bytes& frame) {
    Bytes packet(kVnetHeaderSize + frame.size(), 0);
    std::copy(frame.begin(), frame.end(), packet.begin() + kVnetHeaderSize);
    return packet;
}

// ---- reading frames back, independently of the module ----

struct ParsedTcp {
    // The raw address bytes followed by the four port bytes, kept as a string so it can serve as a
    // map key.
    std::string flow;  // addresses and ports
    size_t tcp = 0;
    uint32_t sequence = 0;
    uint8_t flags = 0;
    uint16_t ip_id = 0;
    Bytes payload;
};

// A frame whose lengths add up exactly and whose IPv4 and TCP checksums verify.
testing::AssertionResult parse_valid_tcp(const Bytes& f, ParsedTcp* out) {
    // Only the Ethernet header is length-checked; every other offset read later assumes the frame
    // is long enough.
    if (f.size() < 14) return testing::AssertionFailure() << "short frame";
    // The TPID 0x8100 at byte 12 marks a VLAN tag, which moves the IP header from 14 to 18.
    size_t ip = be16(&f[12]) == 0x8100 ? 18 : 14;
    const uint16_t type = be16(&f[ip - 2]);
    size_t tcp, address_size, ip_end;
    if (type == 0x0800) {
        // IHL is the low nibble, counted in 4-byte words.
        const size_t ihl = (f[ip] & 15u) * 4;
        ip_end = ip + be16(&f[ip + 2]);
        // The stored checksum matches only when the header, checksum field included, sums to
        // 0xFFFF.
        if (folded_sum(Bytes(f.begin() + static_cast<long>(ip), f.begin() + static_cast<long>(ip + ihl))) != 0xFFFF)
            return testing::AssertionFailure() << "IPv4 header checksum";
        tcp = ip + ihl, address_size = 4, out->ip_id = be16(&f[ip + 4]);
    } else if (type == 0x86DD) {
        // The 40-byte fixed header plus the payload length.
        ip_end = ip + 40 + be16(&f[ip + 4]);
        tcp = ip + 40, address_size = 16;
    } else {
        return testing::AssertionFailure() << "not IP";
    }
    // Exact, but for the padding of a frame sent at Ethernet's 60-byte minimum.
    if (ip_end != f.size() && !(f.size() == 60 && ip_end < 60)) return testing::AssertionFailure() << "IP length";
    // The pseudo-header length and the summed range both stop at ip_end, so padding stays out of
    // the checksum.
    Bytes covered = pseudo_header(&f[ip + (address_size == 4 ? 12 : 8)], address_size, ip_end - tcp);
    covered.insert(covered.end(), f.begin() + static_cast<long>(tcp), f.begin() + static_cast<long>(ip_end));
    if (folded_sum(covered) != 0xFFFF) return testing::AssertionFailure() << "TCP checksum";
    // IPv4 addresses are 8 bytes from offset 12, IPv6 addresses 32 bytes from offset 8; the source
    // and destination ports follow.
    out->flow = std::string(f.begin() + static_cast<long>(ip + (address_size == 4 ? 12 : 8)),
                            f.begin() + static_cast<long>(ip + (address_size == 4 ? 20 : 40))) +
                std::string(f.begin() + static_cast<long>(tcp), f.begin() + static_cast<long>(tcp + 4));
    out->tcp = tcp;
    out->sequence = be32(&f[tcp + 4]);
    out->flags = f[tcp + 13];
    // The payload starts after the data offset and ends at ip_end, which drops any padding.
    const size_t headers = tcp + (f[tcp + 12] >> 4) * 4;
    out->payload.assign(f.begin() + static_cast<long>(headers), f.begin() + static_cast<long>(ip_end));
    return testing::AssertionSuccess();
}

// result is what segment_packet returned: a frame count, or -1 for each refusal in the table.
struct Segmented {
    int result = 0;
    std::vector<Bytes> frames;
};

// Gives segment_packet capacity slots of stride bytes each, with stride defaulting to max_frame,
// plus one byte past the last slot. It then copies out frame i from i * stride using lengths[i]. A
// negative result leaves frames empty.
Segmented segment(const Bytes& packet, size_t max_frame = 1514, int capacity = 64, size_t stride = 0) {
    if (stride == 0) stride = max_frame;
    std::vector<uint8_t> slots(stride * static_cast<size_t>(capacity) + 1);
    std::vector<uint16_t> lengths(static_cast<size_t>(capacity));
    Segmented out;
    out.result = segment_packet(packet.data(), packet.size(), max_frame,
                                FrameSlots{slots.data(), stride, lengths.data(), capacity});
    for (int i = 0; i < out.result; ++i) {
        const uint8_t* at = slots.data() + static_cast<size_t>(i) * stride;
        out.frames.emplace_back(at, at + lengths[static_cast<size_t>(i)]);
    }
    return out;
}

// Every segment valid; payloads in order make the original; sequence, id and flags right;
// everything else in the headers as the super-frame had it.
void expect_segments_of(const TcpShape& s, uint16_t gso_size, const std::vector<Bytes>& frames, size_t max_frame) {
    const Layout l = layout_of(s);
    // The complete-checksum frame the super-frame came from, used as the reference for header
    // bytes each segment must keep.
    const Bytes original = build_tcp_frame(s);
    Bytes joined;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Bytes& f = frames[i];
        ParsedTcp p;
        ASSERT_TRUE(parse_valid_tcp(f, &p));
        ASSERT_LE(f.size(), max_frame);
        const bool first = i == 0, last = i + 1 == frames.size();
        if (!last) {
            // Every segment but the last carries exactly gso_size payload bytes; the last carries
            // whatever is left.
            EXPECT_EQ(p.payload.size(), gso_size);
        }
        // The sequence advances by the payload already seen, wrapping in 32 bits: the default
        // 0xFFFFF000 plus 4096 comes out as 0.
        EXPECT_EQ(p.sequence, static_cast<uint32_t>(s.sequence + joined.size()));
        if (s.ip_version == 4) {
            // Ids go up by one per segment and wrap in 16 bits; IPv6 has no id to check.
            EXPECT_EQ(p.ip_id, static_cast<uint16_t>(s.ip_id + i));
        }
        uint8_t flags = s.flags;
        // FIN and PSH stay only on the last segment and CWR only on the first; every other flag is
        // copied to every segment.
        if (!last) flags &= static_cast<uint8_t>(~(kFin | kPsh));
        if (!first) flags &= static_cast<uint8_t>(~kCwr);
        EXPECT_EQ(p.flags, flags);
        // Ethernet/VLAN; the IP header but length, id and checksum; TCP but sequence,
        // flags and checksum.
        const auto same = [&](size_t from, size_t to) {
            return std::equal(f.begin() + static_cast<long>(from), f.begin() + static_cast<long>(to),
                              original.begin() + static_cast<long>(from));
        };
        // Covers the Ethernet header, the VLAN tag and the first two bytes of the IP header.
        EXPECT_TRUE(same(0, l.ip + 2));
        if (s.ip_version == 4) {
            // IPv4 bytes 6 to 9 hold flags and fragment offset, TTL and protocol. Bytes 12 onward
            // hold the addresses and options. Length, id and checksum are skipped.
            EXPECT_TRUE(same(l.ip + 6, l.ip + 10));
            EXPECT_TRUE(same(l.ip + 12, l.tcp));
        } else {
            // IPv6 skips only the payload length at bytes 4 and 5.
            EXPECT_TRUE(same(l.ip + 6, l.tcp));
        }
        // The ports. Bytes 4 to 7 hold the sequence number and are checked separately.
        EXPECT_TRUE(same(l.tcp, l.tcp + 4));
        // The acknowledgement and the data offset byte.
        EXPECT_TRUE(same(l.tcp + 8, l.tcp + 13));
        EXPECT_TRUE(same(l.tcp + 14, l.tcp + 16));
        // The urgent pointer and every option byte, the timestamp included.
        EXPECT_TRUE(same(l.tcp + 18, l.headers));
        joined.insert(joined.end(), p.payload.begin(), p.payload.end());
    }
    // Joining the payloads in segment order must give back the whole payload, with nothing lost,
    // repeated or reordered.
    EXPECT_EQ(joined, s.payload);
}

// The module's word-at-a-time sums against the test's 16-bit one, at every length and
// start up to a few words past the unrolled loops, on bytes that make every lane carry.
TEST(InternetChecksum, MatchesTheReferenceAtEveryLengthAndStart) {
    // A fixed seed, so any failing start and length can be reproduced.
    std::mt19937 rng(7);
    Bytes data(300);
    // Every byte is at least 0xC0, so every 16-bit word is at least 0xC0C0 and the sums overflow
    // repeatedly.
    for (auto& b : data) b = static_cast<uint8_t>(rng() | 0xC0);
    // Starts 0 to 15 cover every offset modulo 16 bytes.
    for (size_t start = 0; start < 16; ++start) {
        // Length 0 is included, so an empty range must come out as 0, as folded_sum gives.
        for (size_t length = 0; start + length <= data.size(); ++length) {
            const Bytes slice(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(start + length));
            uint8_t stored[2];
            // The add-fold-store chain must yield the uncomplemented sum in network byte order,
            // since the result is read with be16 and compared with folded_sum.
            checksum_store(checksum_fold(checksum_add(data.data() + start, length, 0)), stored);
            ASSERT_EQ(be16(stored), folded_sum(slice)) << start << " " << length;
        }
    }
}

// Byte 0 is flags and byte 1 is the gso type; the four 16-bit fields follow from byte 2.
TEST(VnetHeader, FieldsSitAtTheirOffsetsInHostOrder) {
    VnetHeader header;
    header.flags = kVnetNeedsChecksum;
    header.gso_type = static_cast<uint8_t>(GsoType::kTcp6) | kGsoEcn;
    header.header_length = 0x0102;
    header.gso_size = 0x0304;
    header.checksum_start = 0x0506;
    header.checksum_offset = 0x0708;
    uint8_t bytes[kVnetHeaderSize];
    write_vnet_header(header, bytes);
    EXPECT_EQ(bytes[0], 1);
    // The type ORed with kGsoEcn, written as one byte.
    EXPECT_EQ(bytes[1], 0x84);
    // Comparing against a host-memory uint16_t array checks that the fields are stored in host
    // order, not in network order.
    const uint16_t expected[4] = {0x0102, 0x0304, 0x0506, 0x0708};
    EXPECT_EQ(std::memcmp(bytes + 2, expected, 8), 0);
    // Reading back must give every field as written.
    const VnetHeader back = read_vnet_header(bytes);
    EXPECT_EQ(back.flags, header.flags);
    EXPECT_EQ(back.gso_type, header.gso_type);
    EXPECT_EQ(back.header_length, header.header_length);
    EXPECT_EQ(back.gso_size, header.gso_size);
    EXPECT_EQ(back.checksum_start, header.checksum_start);
    EXPECT_EQ(back.checksum_offset, header.checksum_offset);
}

// The payload is set before change runs, so edits such as the IP version keep the default
// 20000-byte payload.
TcpShape shape_with(std::function<void(TcpShape&)> change, size_t payload = 20000) {
    TcpShape s;
    s.payload = counting_payload(payload);
    change(s);
    return s;
}

// Each expected count is the payload over gso_size rounded up, with gso_size at most max_frame
// minus the headers. The default 66 header bytes leave 1448 bytes: 20000 / 1448 rounds up to 14,
// and 1449 is refused. With 40 TCP option bytes, 20000 / 1420 needs 15. IPv6 leaves exactly 1428
// and needs 15. 65535 - 52 bytes make the IPv4 total length 65535, which takes 46 segments.
TEST(Segment, OddCasesTable) {
    const auto none = [](Bytes&) {};
    const auto keep = [](TcpShape&) {};
    struct Case {
        const char* name;
        TcpShape shape;
        uint16_t gso_size;
        std::function<void(Bytes&)> change;  // of the packet, vnet header at 0
        int expected;                        // frames, or -1
        size_t max_frame = 1514;
        int capacity = 64;
        size_t stride = 0;
    };
    // Also the offset of the IPv6 header, since no case here that uses it has a VLAN tag. The vnet
    // fields sit at fixed packet bytes: 1 for the type, 2 for header_length, 6 for checksum_start,
    // 8 for checksum_offset.
    const size_t v4 = kVnetHeaderSize + 14;  // IPv4 header in the packet
    const Case cases[] = {
        {"IPv4 with timestamps", shape_with(keep), 1448, none, 14},
        {"IPv4 without TCP options", shape_with([](TcpShape& s) { s.tcp_option_bytes = 0; }), 1460, none, 14},
        {"IPv4 options kept", shape_with([](TcpShape& s) { s.ip_option_bytes = 8; }), 1440, none, 14},
        {"long TCP options", shape_with([](TcpShape& s) { s.tcp_option_bytes = 40; }), 1420, none, 15},
        {"VLAN tag", shape_with([](TcpShape& s) { s.vlan = true; }), 1440, none, 14, 1518},
        {"IPv6", shape_with([](TcpShape& s) { s.ip_version = 6; }), 1428, none, 15},
        {"IPv6 with VLAN tag", shape_with([](TcpShape& s) { s.ip_version = 6, s.vlan = true; }), 1428, none, 15,
         1518},
        {"last short segment", shape_with(keep, 1448 * 3 + 1), 1448, none, 4},
        {"payload a multiple of gso_size", shape_with(keep, 1448 * 3), 1448, none, 3},
        {"largest super-frame", shape_with(keep, 65535 - 52), 1448, none, 46},
        {"FIN, PSH and CWR", shape_with([](TcpShape& s) { s.flags = kAck | kFin | kPsh | kCwr; }), 1448, none, 14},
        {"gso_size bigger than the payload", shape_with(keep, 900), 1448, none, 1},
        {"no payload", shape_with(keep, 0), 1448, none, 1},
        {"gso_size 0", shape_with(keep), 0, none, -1},
        {"gso_size too big for max_frame", shape_with(keep), 1449, none, -1},
        {"stride shorter than a frame", shape_with(keep), 1448, none, -1, 1514, 64, 1500},
        {"too few slots", shape_with(keep), 1448, none, -1, 1514, 13},
        {"UDP segmentation", shape_with(keep), 1448, [](Bytes& p) { p[1] = 3; }, -1},
        {"UDP L4 type on a TCP frame", shape_with(keep), 1448, [](Bytes& p) { p[1] = 5; }, -1},
        {"unknown gso type", shape_with(keep), 1448, [](Bytes& p) { p[1] = 2; }, -1},
        {"ECN bit", shape_with(keep), 1448, [](Bytes& p) { p[1] |= kGsoEcn; }, 14},
        {"TCP4 type on IPv6", shape_with([](TcpShape& s) { s.ip_version = 6; }), 1428,
         [](Bytes& p) { p[1] = 1; }, -1},
        {"TCP6 type on IPv4", shape_with(keep), 1448, [](Bytes& p) { p[1] = 4; }, -1},
        {"IPv4 total length past the frame", shape_with(keep), 1448,
         [&](Bytes& p) { set16(&p[v4 + 2], be16(&p[v4 + 2]) + 1u); }, -1},
        {"IPv4 total length short of the frame", shape_with(keep), 1448,
         [&](Bytes& p) { p.insert(p.end(), 6, 0xEE); }, 14},  // trailing bytes are not payload
        {"IPv4 header length below 20", shape_with(keep), 1448, [&](Bytes& p) { p[v4] = 0x44; }, -1},
        {"IPv6 payload length past the frame", shape_with([](TcpShape& s) { s.ip_version = 6; }), 1428,
         [&](Bytes& p) { set16(&p[v4 + 4], be16(&p[v4 + 4]) + 1u); }, -1},
        {"IPv6 extension header", shape_with([](TcpShape& s) { s.ip_version = 6; }), 1428,
         [&](Bytes& p) { p[v4 + 6] = 0; }, -1},
        {"IPv4 fragment", shape_with(keep), 1448, [&](Bytes& p) { p[v4 + 6] |= 0x20; }, -1},
        {"not TCP", shape_with(keep), 1448, [&](Bytes& p) { p[v4 + 9] = 17; }, -1},
        {"ARP under a TCP gso type", shape_with(keep), 1448, [&](Bytes& p) { set16(&p[v4 - 2], 0x0806); }, -1},
        {"TCP data offset past the packet", shape_with(keep, 10), 1448,
         [&](Bytes& p) { p[v4 + 20 + 12] = 0xF0; }, -1},
        {"TCP data offset below 20", shape_with(keep), 1448, [&](Bytes& p) { p[v4 + 20 + 12] = 0x40; }, -1},
        {"checksum_start elsewhere", shape_with(keep), 1448, [](Bytes& p) { p[6] = static_cast<uint8_t>(p[6] + 4); },
         -1},
        {"checksum_offset not 16", shape_with(keep), 1448, [](Bytes& p) { p[8] = 6; }, -1},
        {"header_length past the frame", shape_with(keep), 1448, [](Bytes& p) { p[2] = p[3] = 0xFF; }, -1},
        {"frame shorter than its Ethernet header", shape_with(keep), 1448,
         [](Bytes& p) { p.resize(kVnetHeaderSize + 13); }, -1},
        {"packet shorter than the vnet header", shape_with(keep), 1448, [](Bytes& p) { p.resize(9); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packet = super_packet(c.shape, c.gso_size);
        // The change runs on the finished packet, so the shape, and with it the reference for
        // checking segments, stays as built.
        c.change(packet);
        const Segmented out = segment(packet, c.max_frame, c.capacity, c.stride);
        ASSERT_EQ(out.result, c.expected);
        // Segments are checked only when some were produced; a refusal must produce a count of -1
        // and nothing more.
        if (c.expected > 0) expect_segments_of(c.shape, c.gso_size, out.frames, c.max_frame);
    }
}

// A packet with only the checksum flag set must come out as one frame with its TCP checksum
// completed. The 333-byte payload makes the summed length odd, so the odd trailing byte is
// exercised.
TEST(Segment, CompletesTheChecksumOfAPacketWithoutSegmentation) {
    TcpShape odd;
    odd.payload = counting_payload(333);
    TcpShape v6 = odd;
    v6.ip_version = 6;
    for (const TcpShape& s : {odd, v6}) {
        const Layout l = layout_of(s);
        Bytes packet(kVnetHeaderSize, 0);
        VnetHeader vnet;
        vnet.flags = kVnetNeedsChecksum;
        vnet.checksum_start = static_cast<uint16_t>(l.tcp);
        vnet.checksum_offset = 16;
        write_vnet_header(vnet, packet.data());
        const Bytes partial = build_tcp_frame(s, TcpChecksum::kPartial);
        packet.insert(packet.end(), partial.begin(), partial.end());
        const Segmented out = segment(packet);
        ASSERT_EQ(out.result, 1);
        EXPECT_EQ(out.frames[0], build_tcp_frame(s));

        // Without the flag the frame is copied as it is; a checksum place outside the frame
        // is refused.
        packet[0] = 0;
        EXPECT_EQ(segment(packet).frames.at(0), partial);
        packet[0] = kVnetNeedsChecksum;
        // Puts the two-byte field one byte past the end of the frame. With IPv4 the frame is 66 +
        // 333 = 399 bytes and the offset becomes 364, so the field would cover frame bytes 398 and
        // 399.
        set16(&packet[8], static_cast<uint32_t>(packet.size() - kVnetHeaderSize - l.tcp - 1));
        EXPECT_EQ(segment(packet).result, -1);
        // Capacity 0 leaves no slot for even one frame.
        EXPECT_EQ(segment(packet, 1514, 0).result, -1) << "no slot";
        // A max_frame one byte under the frame's size.
        EXPECT_EQ(segment(packet, partial.size() - 1).result, -1) << "longer than max_frame";
    }
}

// A checksum that comes out as zero is sent as 0xFFFF (its other form): zero would mean
// "no checksum" to UDP.
TEST(Segment, WritesAZeroChecksumAsAllOnes) {
    // Sixty zero bytes with a checksum range from 34 to the end and the field at 34 + 6. Only
    // offsets matter; the bytes are not a real IP header.
    Bytes packet(kVnetHeaderSize + 60, 0);
    VnetHeader vnet;
    vnet.flags = kVnetNeedsChecksum;
    vnet.checksum_start = 34;
    vnet.checksum_offset = 6;
    write_vnet_header(vnet, packet.data());
    Bytes covered(packet.begin() + kVnetHeaderSize + 34, packet.end());
    for (size_t i = 0; i < covered.size() - 2; ++i) covered[i] = static_cast<uint8_t>(i * 37 + 5);
    // The last word of the range is still zero here. Storing the complement of the rest in it
    // makes the range sum S + ~S = 0xFFFF.
    set16(&covered[covered.size() - 2], static_cast<uint16_t>(~folded_sum(covered)));
    ASSERT_EQ(folded_sum(covered), 0xFFFF);  // so the checksum computes to zero
    std::copy(covered.begin(), covered.end(), packet.begin() + kVnetHeaderSize + 34);
    const Segmented out = segment(packet);
    ASSERT_EQ(out.result, 1);
    // 0xFFFF must be stored in place of the zero that the complement of 0xFFFF would give.
    EXPECT_EQ(be16(&out.frames[0][34 + 6]), 0xFFFF);
}

// ---- coalescing ----

struct CollectingSink : PacketSink {
    std::vector<Bytes> packets;
    // Keeps a copy of every packet, vnet header included, in the order written.
    void write_packet(const uint8_t* packet, size_t length) override { packets.emplace_back(packet, packet + length); }
};

// Feeds every frame in order and flushes, so no run is left held back. It then checks the written
// counter against the packets the sink actually got.
std::vector<Bytes> coalesce(const std::vector<Bytes>& frames, uint64_t* merged = nullptr, bool merge_udp = false) {
    CollectingSink sink;
    FrameCoalescer coalescer(sink);
    coalescer.set_merge_udp(merge_udp);
    for (const Bytes& f : frames) coalescer.add(f.data(), f.size());
    coalescer.flush();
    EXPECT_EQ(coalescer.packets_written(), sink.packets.size());
    if (merged != nullptr) *merged = coalescer.frames_merged();
    return sink.packets;
}

// Consecutive segments of one flow, as a sender's TCP writes them, ids and sequence
// numbers counting up.
std::vector<Bytes> segments_of(TcpShape s, const std::vector<size_t>& sizes) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Seeding the payload from the sequence number makes each segment's bytes differ from its
        // neighbours'.
        s.payload = counting_payload(sizes[i], static_cast<unsigned>(s.sequence));
        out.push_back(build_tcp_frame(s));
        s.sequence += static_cast<uint32_t>(sizes[i]);
        ++s.ip_id;
    }
    return out;
}

Bytes udp_frame() {
    Bytes f = build_tcp_frame(TcpShape{});
    // Only the protocol byte changes; the IPv4 header checksum is left as built for TCP.
    f[14 + 9] = 17;  // not a UDP header that adds up: other IP
    return f;
}

Bytes arp_frame() {
    // A 42-byte frame of filler with the ARP EtherType; it has no IP header.
    Bytes f(42, 0xAB);
    set16(&f[12], 0x0806);
    return f;
}

// Frames per packet, frames taken from the vnet header of each packet written.
std::vector<int> frames_per_packet(const std::vector<Bytes>& packets) {
    std::vector<int> out;
    for (const Bytes& p : packets) {
        const VnetHeader v = read_vnet_header(p.data());
        // A zero gso type means a single frame.
        if (v.gso_type == 0) {
            out.push_back(1);
            continue;
        }
        // A max_frame of 65535 + 18 fits the largest IP packet behind a tagged Ethernet header,
        // and 128 slots fit the longest run here, so re-segmenting is limited by neither.
        const Segmented again = segment(p, 65535 + 18, 128);
        out.push_back(again.result);
    }
    return out;
}

// What a flow's receiver sees: per flow, the frames in order. Packets without a gso type
// must be input frames byte for byte; super-frames are segmented again and each segment
// compared with its input frame by sequence number and payload.
void expect_same_frames_per_flow(const std::vector<Bytes>& input, const std::vector<Bytes>& packets) {
    // Frames that fail parse_valid_tcp (UDP, ARP, bad checksums, wrong lengths) share the key
    // "other". They are compared in the one order they pass through.
    const auto key_of = [](const Bytes& f) {
        ParsedTcp p;
        return parse_valid_tcp(f, &p) ? p.flow : std::string("other");
    };
    std::map<std::string, std::vector<Bytes>> sent, received;
    // For each received frame: whether it came out byte for byte or from re-segmenting a
    // super-frame.
    std::map<std::string, std::vector<bool>> exact;
    for (const Bytes& f : input) sent[key_of(f)].push_back(f);
    for (const Bytes& p : packets) {
        const VnetHeader v = read_vnet_header(p.data());
        if (v.gso_type == 0) {
            const Bytes f(p.begin() + kVnetHeaderSize, p.end());
            received[key_of(f)].push_back(f);
            exact[key_of(f)].push_back(true);
            continue;
        }
        // Every merged packet must ask for its checksum to be completed.
        EXPECT_EQ(v.flags, kVnetNeedsChecksum);
        const Segmented again = segment(p, 65535 + 18, 128);
        // A super-frame must hold more than one frame; a single frame is never sent under a gso
        // type.
        ASSERT_GT(again.result, 1);
        for (const Bytes& f : again.frames) {
            received[key_of(f)].push_back(f);
            exact[key_of(f)].push_back(false);
        }
    }
    // The same flows, then per flow the same number of frames in the same order. Re-segmented
    // frames have ids and checksums made anew, so only their sequence and payload are compared.
    ASSERT_EQ(sent.size(), received.size());
    for (const auto& [flow, frames] : sent) {
        const std::vector<Bytes>& got = received[flow];
        ASSERT_EQ(got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            if (exact[flow][i]) {
                EXPECT_EQ(got[i], frames[i]) << "frame " << i;
                continue;
            }
            ParsedTcp a, b;
            ASSERT_TRUE(parse_valid_tcp(frames[i], &a));
            ASSERT_TRUE(parse_valid_tcp(got[i], &b));
            EXPECT_EQ(a.sequence, b.sequence) << "frame " << i;
            EXPECT_EQ(a.payload, b.payload) << "frame " << i;
        }
    }
}

TEST(Coalesce, OddCasesTable) {
    const TcpShape base;
    TcpShape v6 = base, tagged = base, options = base;
    // IPv6, a VLAN tag, and 4 bytes of IPv4 options; options keep frames from merging.
    v6.ip_version = 6, tagged.vlan = true, options.ip_option_bytes = 4;
    const std::vector<size_t> six(6, 1000);
    const auto run = [](const TcpShape& s, std::vector<size_t> sizes) { return segments_of(s, sizes); };
    // Six segments of 1000 bytes with frame i changed.
    const auto changed_at = [&](size_t i, std::function<void(Bytes&)> change) {
        std::vector<Bytes> frames = segments_of(base, six);
        change(frames[i]);
        return frames;
    };
    // Rewrites the flags of an untagged IPv4 frame and recomputes the TCP checksum, so only the
    // flags differ. The Layout's headers field is unused there.
    const auto with_flags = [](uint8_t flags) {
        return [flags](Bytes& f) {
            f[14 + 20 + 13] = flags;
            Layout l{14, 34, 0};
            fill_tcp_checksum(f, l, 4, TcpChecksum::kComplete);
        };
    };
    const auto joined = [](std::vector<std::vector<Bytes>> parts) {
        std::vector<Bytes> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Nine flows: one segment each, the ninth written over the oldest, then a second
    // segment for flows 1 to 7.
    std::vector<Bytes> nine_flows, second_round;
    // Flows 0 to 8 take address seeds 1 to 9. The expected list gives flow 0 alone first, as flow
    // 8's arrival pushes it out; flows 1 to 7 then get two frames each, and flow 8 leaves alone at
    // the flush.
    for (uint8_t flow = 0; flow < 9; ++flow) {
        TcpShape s = base;
        s.address_seed = static_cast<uint8_t>(flow + 1);
        const std::vector<Bytes> two = segments_of(s, {1000, 1000});
        nine_flows.push_back(two[0]);
        if (flow >= 1 && flow <= 7) second_round.push_back(two[1]);
    }
    nine_flows.insert(nine_flows.end(), second_round.begin(), second_round.end());
    // Continues the base run's sequence and ids after two 1000-byte segments, so the timestamp
    // alone breaks the run.
    TcpShape later_timestamp = base;
    later_timestamp.timestamp += 1;
    later_timestamp.sequence += 2000, later_timestamp.ip_id = static_cast<uint16_t>(later_timestamp.ip_id + 2);
    TcpShape tiny = base;
    // 14 + 20 + 20 header bytes and a 1-byte payload come to 55, below Ethernet's minimum.
    tiny.tcp_option_bytes = 0;  // 54 bytes of headers, padded to 60 on the wire

    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        std::vector<int> expected;  // frames in each packet written, in order
    };
    // Expected lists follow where the run breaks. A changed frame in the middle of six gives {2,
    // 1, 3} at index 2 and {3, 1, 2} at index 3. A shorter segment closes the run it ends, while
    // PSH closes the run it is in. Flags such as SYN or CWR, and any mismatch, send the frame
    // alone.
    const Case cases[] = {
        {"one run", run(base, six), {6}},
        {"a single segment passes as it came", run(base, {1000}), {1}},
        {"short segment ends the run", run(base, {1000, 1000, 1000, 1000, 500, 1000, 1000, 1000}), {5, 3}},
        {"longer segment starts a new run", run(base, {500, 500, 1000, 1000}), {2, 2}},
        {"PSH ends the run", changed_at(2, with_flags(kAck | kPsh)), {3, 3}},
        {"PSH on a first segment", changed_at(0, with_flags(kAck | kPsh)), {1, 5}},
        {"FIN passes alone", changed_at(2, with_flags(kAck | kFin)), {2, 1, 3}},
        {"RST passes alone", changed_at(2, with_flags(kAck | kRst)), {2, 1, 3}},
        {"URG passes alone", changed_at(2, with_flags(kAck | kUrg)), {2, 1, 3}},
        {"SYN passes alone", changed_at(0, with_flags(kSyn | kAck)), {1, 5}},
        {"CWR passes alone", changed_at(0, with_flags(kAck | kCwr)), {1, 5}},
        {"bad TCP checksum", changed_at(2, [](Bytes& f) { f.back() ^= 1; }), {2, 1, 3}},
        {"bad IPv4 header checksum", changed_at(2, [](Bytes& f) { f[14 + 8] ^= 1; }), {2, 1, 3}},
        {"IPv4 total length past the frame", changed_at(2, [](Bytes& f) { f[14 + 3] = 0xFF; }), {2, 1, 3}},
        {"another acknowledgement", changed_at(2, [&](Bytes& f) { f[14 + 20 + 11] ^= 1, with_flags(kAck)(f); }),
         {2, 1, 3}},
        {"another window", changed_at(2, [&](Bytes& f) { f[14 + 20 + 15] ^= 1, with_flags(kAck)(f); }), {2, 1, 3}},
        {"another TTL", changed_at(3, [&](Bytes& f) { f[14 + 8] = 3, fill_ipv4_checksum(f, 14, 20); }), {3, 1, 2}},
        {"a gap in the sequence", [&] { auto f = run(base, six); f.erase(f.begin() + 2); return f; }(), {2, 3}},
        {"timestamp moves on", joined({run(base, {1000, 1000}), run(later_timestamp, {1000, 1000, 1000})}), {2, 3}},
        {"another source address on the Ethernet", changed_at(3, [](Bytes& f) { f[6] ^= 1; }), {3, 1, 2}},
        {"IPv4 options are not merged", run(options, {1000, 1000, 1000}), {1, 1, 1}},
        {"IPv6", run(v6, six), {6}},
        {"VLAN", run(tagged, six), {6}},
        {"tag and no tag", joined({run(tagged, {1000, 1000}), [&] {
              // The untagged pair continues the tagged pair's sequence, so only the tag differs,
              // giving two runs of two.
              TcpShape s = base;
              s.sequence += 2000;
              return run(s, {1000, 1000});
          }()}),
         {2, 2}},
        {"UDP and ARP pass before the run",
         [&] {
             // UDP and ARP land in the middle of the run, yet pass at once while the TCP run stays
             // open, so they are written first.
             auto f = run(base, six);
             f.insert(f.begin() + 2, udp_frame());
             f.insert(f.begin() + 3, arp_frame());
             return f;
         }(),
         {1, 1, 6}},
        {"64 KiB ends a run", run(base, std::vector<size_t>(50, 1448)), {45, 5}},
        {"nine flows", nine_flows, {1, 2, 2, 2, 2, 2, 2, 2, 1}},
        {"padded tiny segments", [&] {
             auto f = run(tiny, {1, 1, 1});
             // Pads each frame to 60 bytes; parse_valid_tcp accepts this, and the three 1-byte
             // segments still merge into one.
             for (Bytes& b : f) b.resize(60, 0);
             return f;
         }(),
         {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // frames_merged counts only frames that went into merged packets: {2, 1, 3} gives 5.
        uint64_t merged = 0;
        const std::vector<Bytes> packets = coalesce(c.frames, &merged);
        EXPECT_EQ(frames_per_packet(packets), c.expected);
        uint64_t expected_merged = 0;
        for (int n : c.expected) expected_merged += n > 1 ? static_cast<uint64_t>(n) : 0;
        EXPECT_EQ(merged, expected_merged);
        expect_same_frames_per_flow(c.frames, packets);
    }
}

TEST(Coalesce, DropsFramesNoAdapterTakes) {
    CollectingSink sink;
    FrameCoalescer coalescer(sink);
    // One byte over kMaxOffloadFrame, then 13 bytes (short of an Ethernet header), then exactly
    // the limit. The first two are dropped; the last passes with a zero vnet header.
    const Bytes huge(kMaxOffloadFrame + 1, 0), runt(13, 0), largest(kMaxOffloadFrame, 0);
    for (const Bytes* frame : {&huge, &runt, &largest}) coalescer.add(frame->data(), frame->size());
    coalescer.flush();
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], with_zero_vnet(largest));
    EXPECT_EQ(coalescer.frames_dropped(), 2u);
}

// Segmenting a super-frame and coalescing its segments gives the adapter's packet back
// byte for byte (vnet header, headers, partial checksum, payload), over random shapes.
TEST(Offload, SegmentThenCoalesceGivesTheSuperFrameBack) {
    // A fixed seed, so a failing round can be reproduced.
    std::mt19937 rng(20261213);
    const auto pick = [&](size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(rng); };
    for (int round = 0; round < 300; ++round) {
        TcpShape s;
        s.ip_version = pick(0, 1) ? 4 : 6;
        s.vlan = pick(0, 1);
        // 0 to 40 TCP option bytes in steps of 4.
        s.tcp_option_bytes = 4 * pick(0, 10);
        // About one IPv4 round in five carries 4 to 40 bytes of IP options.
        s.ip_option_bytes = s.ip_version == 4 && pick(0, 4) == 0 ? 4 * pick(1, 10) : 0;
        s.flags = pick(0, 1) ? kAck : kAck | kPsh;
        s.sequence = static_cast<uint32_t>(rng());
        s.ip_id = static_cast<uint16_t>(rng());
        const Layout l = layout_of(s);
        // One round in four uses 9014-byte frames; the rest use 1414, plus 4 for a tag.
        const size_t max_frame = pick(0, 3) == 0 ? 9014 : 1414 + (s.vlan ? 4 : 0);
        // The payload must keep the IP total length within 65535 (l.headers - l.ip covers the IP
        // and TCP headers), and stays under 60 full frames.
        const size_t largest = std::min<size_t>(65535 - (l.headers - l.ip), max_frame * 60);
        s.payload.resize(pick(1, largest));
        for (auto& b : s.payload) b = static_cast<uint8_t>(rng());
        // Between 200 bytes and all that max_frame leaves after the headers, so 400 slots always
        // hold the segments.
        const uint16_t gso_size = static_cast<uint16_t>(pick(200, max_frame - l.headers));
        SCOPED_TRACE("round " + std::to_string(round) + " payload " + std::to_string(s.payload.size()) +
                     " gso_size " + std::to_string(gso_size));
        const Bytes packet = super_packet(s, gso_size);
        const Segmented out = segment(packet, max_frame, 400);
        // The payload over gso_size, rounded up.
        ASSERT_EQ(out.result, static_cast<int>((s.payload.size() + gso_size - 1) / gso_size));
        expect_segments_of(s, gso_size, out.frames, max_frame);
        const std::vector<Bytes> packets = coalesce(out.frames);
        // Frames with IP options, or a single segment, come back one by one with zero vnet
        // headers. Otherwise the one merged packet must equal the original super-packet byte for
        // byte: vnet header, first id, flags, and the partial checksum.
        if (s.ip_option_bytes != 0 || out.result == 1) {
            ASSERT_EQ(packets.size(), out.frames.size());  // never merged: each as it came
            for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i], with_zero_vnet(out.frames[i]));
        } else {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0], packet);
        }
    }
}

// ---- UDP ----

struct UdpShape {
    int ip_version = 4;
    bool vlan = false;
    uint16_t ip_id = 0xFFF0;
    uint8_t ttl = 64;
    uint16_t source_port = 40000;
    Bytes payload;
};

// The tcp offset stands for the UDP header, and the headers end 8 bytes after it.
Layout layout_of(const UdpShape& s) {
    const size_t ip = s.vlan ? 18 : 14;
    const size_t udp = ip + (s.ip_version == 4 ? 20 : 40);
    return {ip, udp, udp + 8};
}

// A datagram with its checksum complete (a zero sent as all ones), or, with partial, the
// pseudo-header sum in the field as an adapter's super-frame holds it. The addresses and
// the destination port are the TCP frames': only the transport tells the flows apart.
Bytes build_udp_frame(const UdpShape& s, bool partial = false) {
    const Layout l = layout_of(s);
    Bytes f(l.headers + s.payload.size(), 0);
    for (int i = 0; i < 6; ++i) f[i] = static_cast<uint8_t>(0x02 + i), f[6 + i] = static_cast<uint8_t>(0x12 + i);
    if (s.vlan) set16(&f[12], 0x8100), set16(&f[14], 0x0064);
    set16(&f[l.ip - 2], s.ip_version == 4 ? 0x0800 : 0x86DD);
    uint8_t* ip = &f[l.ip];
    // UDP length runs from the UDP header to the end of the frame, header included.
    const size_t udp_length = f.size() - l.tcp;
    if (s.ip_version == 4) {
        ip[0] = 0x45;
        set16(ip + 2, static_cast<uint32_t>(f.size() - l.ip));
        set16(ip + 4, s.ip_id);
        ip[8] = s.ttl, ip[9] = 17;
        // The source address is fixed, the same as the default TCP shape's.
        set32(ip + 12, 0x0A000001u), set32(ip + 16, 0x0A0000FEu);
        fill_ipv4_checksum(f, l.ip, 20);
    } else {
        set32(ip, 0x60012345);
        set16(ip + 4, static_cast<uint32_t>(udp_length));
        ip[6] = 17, ip[7] = s.ttl;
        ip[8] = 0xFD, ip[23] = 1, ip[24] = 0xFD, ip[39] = 0xFE;
    }
    uint8_t* udp = &f[l.tcp];
    // Ports 40000 and 5201 match the TCP frames', so only the protocol tells the flows apart.
    set16(udp, s.source_port), set16(udp + 2, 5201), set16(udp + 4, static_cast<uint32_t>(udp_length));
    std::copy(s.payload.begin(), s.payload.end(), f.begin() + static_cast<long>(l.headers));
    const size_t address_size = s.ip_version == 4 ? 4 : 16;
    Bytes covered = pseudo_header(&f[l.ip + (s.ip_version == 4 ? 12 : 8)], address_size, udp_length);
    // pseudo_header writes protocol 6; this byte is changed to 17 for UDP.
    covered[2 * address_size + 1] = 17;
    if (partial) {
        // The uncomplemented pseudo-header sum, as a super-frame's partial field holds it.
        set16(udp + 6, folded_sum(covered));
        return f;
    }
    covered.insert(covered.end(), f.begin() + static_cast<long>(l.tcp), f.end());
    const uint16_t checksum = static_cast<uint16_t>(~folded_sum(covered));
    set16(udp + 6, checksum == 0 ? 0xFFFF : checksum);
    return f;
}

// Like super_packet, but with the UDP L4 gso type and the checksum at offset 6 of the UDP header.
Bytes udp_super_packet(const UdpShape& s, uint16_t gso_size) {
    const Layout l = layout_of(s);
    VnetHeader vnet;
    vnet.flags = kVnetNeedsChecksum;
    vnet.gso_type = static_cast<uint8_t>(GsoType::kUdpL4);
    vnet.header_length = static_cast<uint16_t>(l.headers);
    vnet.gso_size = gso_size;
    vnet.checksum_start = static_cast<uint16_t>(l.tcp);
    vnet.checksum_offset = 6;
    const Bytes frame = build_udp_frame(s, true);
    Bytes packet(kVnetHeaderSize + frame.size());
    write_vnet_header(vnet, packet.data());
    std::copy(frame.begin(), frame.end(), packet.begin() + kVnetHeaderSize);
    return packet;
}

// Datagrams of one flow as a sender writes them, ids counting up.
std::vector<Bytes> datagrams_of(UdpShape s, const std::vector<size_t>& sizes) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Each datagram is seeded by its index, so neighbouring payloads differ.
        s.payload = counting_payload(sizes[i], static_cast<unsigned>(i));
        out.push_back(build_udp_frame(s));
        ++s.ip_id;
    }
    return out;
}

// The frames a receiver gets from the packets written: super-frames segmented again.
std::vector<Bytes> frames_of(const std::vector<Bytes>& packets) {
    std::vector<Bytes> out;
    for (const Bytes& p : packets) {
        if (read_vnet_header(p.data()).gso_type == 0) {
            out.emplace_back(p.begin() + kVnetHeaderSize, p.end());
            continue;
        }
        const Segmented again = segment(p, 65535 + 18, 128);
        // Any packet with a gso type must carry more than one datagram.
        EXPECT_GT(again.result, 1);
        out.insert(out.end(), again.frames.begin(), again.frames.end());
    }
    return out;
}

// Which flow a frame belongs to: the bytes from the IP protocol field to the ports.
std::string flow_key(const Bytes& f) {
    // Needs room for an IPv6 header and ports at 14; anything shorter is keyed "short".
    if (f.size() < 14 + 40 + 4) return "short";
    // Offsets assume the IP header at 14. A frame that is not IPv4 there, tagged frames included,
    // takes the slice from IPv6's next-header byte through the ports.
    return be16(&f[12]) == 0x0800 ? std::string(f.begin() + 14 + 9, f.begin() + 14 + 24)
                                  : std::string(f.begin() + 14 + 6, f.begin() + 14 + 44);
}

// Segmenting a UDP super-frame gives each datagram exactly as its sender would have built
// it (ids counting up, lengths and checksums of its own), and merging those datagrams
// gives the super-frame back byte for byte, over random shapes.
TEST(UdpOffload, SegmentThenCoalesceGivesTheSuperFrameBack) {
    std::mt19937 rng(20261214);
    const auto pick = [&](size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(rng); };
    for (int round = 0; round < 300; ++round) {
        UdpShape s;
        s.ip_version = pick(0, 1) ? 4 : 6;
        s.vlan = pick(0, 1);
        s.ip_id = static_cast<uint16_t>(rng());
        // gso_size ranges from 1 byte to all that a 1518-byte frame leaves after the headers.
        const uint16_t gso_size = static_cast<uint16_t>(pick(1, 1518 - layout_of(s).headers));
        // An empty payload is allowed; 64 segments and 65000 bytes cap the size.
        s.payload.resize(pick(0, std::min<size_t>(64 * size_t{gso_size}, 65000)));
        for (auto& b : s.payload) b = static_cast<uint8_t>(rng());
        SCOPED_TRACE("round " + std::to_string(round) + " payload " + std::to_string(s.payload.size()) +
                     " gso_size " + std::to_string(gso_size));
        const Bytes packet = udp_super_packet(s, gso_size);
        // 1518 bytes also fit a tagged frame; 400 slots exceed the 64 pieces at most.
        const Segmented out = segment(packet, 1514 + 4, 400);
        // An empty payload still yields one datagram.
        const size_t pieces = s.payload.empty() ? 1 : (s.payload.size() + gso_size - 1) / gso_size;
        ASSERT_EQ(out.result, static_cast<int>(pieces));
        for (size_t i = 0; i < pieces; ++i) {
            UdpShape piece = s;
            piece.ip_id = static_cast<uint16_t>(s.ip_id + i);
            // Clamping keeps the range valid when the payload is empty.
            const size_t from = std::min(i * gso_size, s.payload.size());
            const size_t to = std::min(from + gso_size, s.payload.size());
            piece.payload.assign(s.payload.begin() + static_cast<long>(from), s.payload.begin() + static_cast<long>(to));
            // Each piece must match a datagram built from scratch: its own id, UDP and IP lengths,
            // and a complete checksum.
            ASSERT_EQ(out.frames[i], build_udp_frame(piece)) << "datagram " << i;
        }
        const std::vector<Bytes> packets = coalesce(out.frames, nullptr, true);
        // A single datagram passes unmerged behind a zero vnet header; several must merge back
        // into the exact super-packet.
        if (pieces == 1 || s.payload.empty()) {
            ASSERT_EQ(packets.size(), out.frames.size());
            for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i], with_zero_vnet(out.frames[i]));
        } else {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0], packet);
        }
    }
}

TEST(UdpOffload, CoalesceCasesTable) {
    const UdpShape base;
    UdpShape v6 = base, tagged = base;
    v6.ip_version = 6, tagged.vlan = true;
    const std::vector<size_t> six(6, 1000);
    const auto run = [](const UdpShape& s, std::vector<size_t> sizes) { return datagrams_of(s, sizes); };
    const auto changed_at = [&](size_t i, std::function<void(Bytes&)> change) {
        std::vector<Bytes> frames = datagrams_of(base, six);
        change(frames[i]);
        return frames;
    };
    // Overwrites the checksum of an untagged IPv4 datagram; a zero there means no checksum.
    const auto with_checksum = [](uint16_t checksum) { return [checksum](Bytes& f) { set16(&f[14 + 20 + 6], checksum); }; };
    // The default TCP shape has the datagrams' addresses and ports, so only the protocol separates
    // them.
    TcpShape same_ports;
    same_ports.payload = counting_payload(1000);

    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        std::vector<int> expected;  // frames in each packet written, in order
        // Passed to set_merge_udp; the one case that sets it false expects every datagram written
        // alone.
        bool merge_udp = true;
    };
    const Case cases[] = {
        {"one run", run(base, six), {6}},
        {"merging UDP off", run(base, six), {1, 1, 1, 1, 1, 1}, false},
        {"a short datagram ends the run", run(base, {1000, 1000, 500, 1000, 1000}), {3, 2}},
        {"a longer datagram starts a new run", run(base, {500, 500, 1000, 1000}), {2, 2}},
        {"64 datagrams at most", run(base, std::vector<size_t>(70, 100)), {64, 6}},
        {"64 KiB ends a run", run(base, std::vector<size_t>(60, 1400)), {46, 14}},
        {"no checksum passes alone", changed_at(2, with_checksum(0)), {2, 1, 3}},
        {"a wrong checksum passes alone", changed_at(2, [](Bytes& f) { f.back() ^= 1; }), {2, 1, 3}},
        {"another TTL", changed_at(3, [](Bytes& f) { f[14 + 8] = 3, fill_ipv4_checksum(f, 14, 20); }), {3, 1, 2}},
        {"a fragment sends the run before it",
         changed_at(2, [](Bytes& f) { f[14 + 6] |= 0x20, fill_ipv4_checksum(f, 14, 20); }), {2, 1, 3}},
        {"TCP on the same ports keeps its own run",
         [&] {
             auto f = run(base, six);
             f.insert(f.begin() + 3, build_tcp_frame(same_ports));
             return f;
         }(),
         {6, 1}},
        {"IPv6", run(v6, six), {6}},
        {"VLAN", run(tagged, six), {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t merged = 0;
        const std::vector<Bytes> packets = coalesce(c.frames, &merged, c.merge_udp);
        // A run of six with the TCP frame inserted gives {6, 1}. The TCP frame neither joins nor
        // ends the UDP run, and is written after it.
        EXPECT_EQ(frames_per_packet(packets), c.expected);
        // Per flow, the receiver gets the very frames that were sent, in their order.
        std::map<std::string, std::vector<Bytes>> sent, received;
        for (const Bytes& f : c.frames) sent[flow_key(f)].push_back(f);
        for (const Bytes& f : frames_of(packets)) received[flow_key(f)].push_back(f);
        // UDP merging must reproduce every datagram byte for byte, so each flow's frames are
        // compared exactly and in order.
        EXPECT_EQ(received, sent);
    }
}

}  // namespace
}  // namespace varaved
