// Reading the headers of one Ethernet frame down to TCP or UDP, for both segmentation and
// coalescing. Everything is read from the bytes with explicit big-endian helpers and every
// offset is checked against the frame's length.
//
// Ethernet: 0 destination (6)  6 source (6)  12 ethertype, or 0x8100 + tag (2) + ethertype.
// IPv4: 0 version/ihl  1 tos  2 total length  4 id  6 flags/fragment offset  8 ttl
//       9 protocol  10 header checksum  12 source  16 destination  20 options.
// IPv6: 0 version/traffic class/flow label  4 payload length  6 next header  7 hop limit
//       8 source  24 destination.
// TCP:  0 ports  4 sequence  8 acknowledgement  12 data offset  13 flags  14 window
//       16 checksum  18 urgent pointer  20 options.
// UDP:  0 source port  2 destination port  4 length  6 checksum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varaved {

enum FrameConstants : size_t {
    kEthernetHeaderSize = 14,
    kVlanTagSize = 4,
    kIpv4MinHeaderSize = 20,
    kIpv6HeaderSize = 40,
    kTcpMinHeaderSize = 20,
    kMaxIpPacket = 65535,
    kTcpChecksumOffset = 16,
    kUdpHeaderSize = 8,
    kUdpChecksumOffset = 6,
};

enum TcpFlags : uint8_t {
    kTcpFin = 0x01,
    kTcpSyn = 0x02,
    kTcpRst = 0x04,
    kTcpPsh = 0x08,
    kTcpAck = 0x10,
    kTcpUrg = 0x20,
    kTcpEce = 0x40,
    kTcpCwr = 0x80,
};

enum class FrameKind : uint8_t {
    kNotIp,      // ARP, short frames, anything but IPv4/IPv6
    kTcp,        // a complete TCP header inside an unfragmented IP packet
    kUdp,        // a UDP header inside an unfragmented IP packet, its length field the
                 // rest of the packet
    kOtherIp,    // IP whose transport is known to be neither (ICMP, or UDP that is not
                 // as above)
    kUnclearIp,  // IP that may carry TCP but was not read to it: fragments, IPv6
                 // extension headers, lengths that do not add up
};

struct FrameLayout {
    FrameKind kind = FrameKind::kNotIp;
    int ip_version = 0;
    size_t ip_offset = 0;         // the Ethernet header's length (14, or 18 with a tag)
    size_t ip_header_length = 0;  // with IPv4 options; 40 for IPv6
    size_t transport_offset = 0;
    size_t transport_header_length = 0;  // with TCP options; 8 for UDP
    size_t headers_length = 0;           // transport_offset + transport_header_length
    size_t ip_end = 0;             // where the IP packet ends; bytes beyond are padding

    size_t address_offset() const { return ip_offset + (ip_version == 4 ? 12 : 8); }
    size_t address_size() const { return ip_version == 4 ? 4 : 16; }
    size_t payload_length() const { return ip_end - headers_length; }
    size_t transport_length() const { return ip_end - transport_offset; }

    bool has_ports() const { return kind == FrameKind::kTcp || kind == FrameKind::kUdp; }
};

// kind is kNotIp unless the fixed IP header (addresses included) lies inside the frame;
// the other fields are meaningful only for kTcp and kUdp (and ip_version/ip_offset for
// any IP).
FrameLayout read_frame_layout(const uint8_t* frame, size_t length);

inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Recomputes an IPv4 header checksum in place.
void ipv4_fill_header_checksum(uint8_t* ip_header, size_t header_length);
// Whether a TCP or UDP frame's IPv4 header checksum (when IPv4) and transport checksum
// verify. A UDP datagram over IPv4 without a checksum (zero) does not.
bool frame_checksums_valid(const uint8_t* frame, const FrameLayout& layout);

}  // namespace varaved
