#include "offload/frame_layout.h"

#include "offload/internet_checksum.h"

namespace varaved {
namespace {

constexpr uint16_t kEthertypeIpv4 = 0x0800;
constexpr uint16_t kEthertypeIpv6 = 0x86DD;
constexpr uint16_t kEthertypeVlan = 0x8100;
constexpr uint16_t kIpv4MoreFragments = 0x2000;
constexpr uint16_t kIpv4FragmentOffsetMask = 0x1FFF;

// Fills in the TCP header's place once the IP layer has said where TCP starts and where
// the packet ends; a header that does not fit leaves the frame unclear.
void read_tcp_header(const uint8_t* frame, FrameLayout& layout) {
    if (layout.ip_end - layout.transport_offset < kTcpMinHeaderSize) return;
    const size_t header_length = static_cast<size_t>(frame[layout.transport_offset + 12] >> 4) * 4;
    if (header_length < kTcpMinHeaderSize || header_length > layout.ip_end - layout.transport_offset) return;
    layout.transport_header_length = header_length;
    layout.headers_length = layout.transport_offset + header_length;
    layout.kind = FrameKind::kTcp;
}

// A UDP header whose length field is the rest of the packet; anything else (a length that
// disagrees, a truncated header) leaves the frame as other IP, never merged or cut.
void read_udp_header(const uint8_t* frame, FrameLayout& layout) {
    layout.kind = FrameKind::kOtherIp;
    const size_t udp_length = layout.ip_end - layout.transport_offset;
    if (udp_length < kUdpHeaderSize || get_be16(frame + layout.transport_offset + 4) != udp_length) return;
    layout.transport_header_length = kUdpHeaderSize;
    layout.headers_length = layout.transport_offset + kUdpHeaderSize;
    layout.kind = FrameKind::kUdp;
}

// Where the IP layer says the transport starts and the packet ends, read the transport.
void read_transport(const uint8_t* frame, uint8_t protocol, FrameLayout& layout) {
    if (protocol == kProtocolTcp) {
        read_tcp_header(frame, layout);
    } else {
        read_udp_header(frame, layout);
    }
}

void read_ipv4(const uint8_t* frame, size_t length, FrameLayout& layout) {
    const uint8_t* ip = frame + layout.ip_offset;
    const size_t available = length - layout.ip_offset;
    if (available < kIpv4MinHeaderSize || ip[0] >> 4 != 4) return;
    layout.ip_version = 4;
    layout.kind = FrameKind::kUnclearIp;
    const size_t header_length = size_t{ip[0] & 0x0Fu} * 4;
    const size_t total_length = get_be16(ip + 2);
    if (header_length < kIpv4MinHeaderSize || total_length < header_length || total_length > available) return;
    const uint8_t protocol = ip[9];
    const uint16_t fragment = get_be16(ip + 6);
    const bool fragmented = (fragment & kIpv4MoreFragments) || (fragment & kIpv4FragmentOffsetMask);
    if (protocol != kProtocolTcp && protocol != kProtocolUdp) {
        layout.kind = FrameKind::kOtherIp;
        return;
    }
    if (fragmented) return;  // unclear: a fragment must not pass its flow's earlier frames
    layout.ip_header_length = header_length;
    layout.transport_offset = layout.ip_offset + header_length;
    layout.ip_end = layout.ip_offset + total_length;
    read_transport(frame, protocol, layout);
}

bool is_ipv6_transport_other_than_tcp(uint8_t next_header) {
    return next_header == 17 /* UDP */ || next_header == 58 /* ICMPv6 */ || next_header == 59 /* none */;
}

void read_ipv6(const uint8_t* frame, size_t length, FrameLayout& layout) {
    const uint8_t* ip = frame + layout.ip_offset;
    const size_t available = length - layout.ip_offset;
    if (available < kIpv6HeaderSize || ip[0] >> 4 != 6) return;
    layout.ip_version = 6;
    layout.kind = FrameKind::kUnclearIp;
    const size_t payload_length = get_be16(ip + 4);
    const uint8_t next_header = ip[6];
    if (is_ipv6_transport_other_than_tcp(next_header)) layout.kind = FrameKind::kOtherIp;
    // Extension headers (and jumbograms, payload length 0) are not read: left unclear.
    if (next_header != kProtocolTcp && next_header != kProtocolUdp) return;
    if (payload_length == 0 || payload_length > available - kIpv6HeaderSize) return;
    layout.ip_header_length = kIpv6HeaderSize;
    layout.transport_offset = layout.ip_offset + kIpv6HeaderSize;
    layout.ip_end = layout.transport_offset + payload_length;
    read_transport(frame, next_header, layout);
}

}  // namespace

FrameLayout read_frame_layout(const uint8_t* frame, size_t length) {
    FrameLayout layout;
    if (length < kEthernetHeaderSize) return layout;
    size_t ethertype_offset = 12;
    uint16_t ethertype = get_be16(frame + ethertype_offset);
    if (ethertype == kEthertypeVlan) {
        if (length < kEthernetHeaderSize + kVlanTagSize) return layout;
        ethertype_offset += kVlanTagSize;
        ethertype = get_be16(frame + ethertype_offset);
    }
    layout.ip_offset = ethertype_offset + 2;
    if (ethertype == kEthertypeIpv4) {
        read_ipv4(frame, length, layout);
    } else if (ethertype == kEthertypeIpv6) {
        read_ipv6(frame, length, layout);
    }
    return layout;
}

void ipv4_fill_header_checksum(uint8_t* ip_header, size_t header_length) {
    ip_header[10] = 0;
    ip_header[11] = 0;
    checksum_store(static_cast<uint16_t>(~checksum_fold(checksum_add(ip_header, header_length, 0))),
                   ip_header + 10);
}

bool frame_checksums_valid(const uint8_t* frame, const FrameLayout& layout) {
    if (layout.ip_version == 4 &&
        checksum_fold(checksum_add(frame + layout.ip_offset, layout.ip_header_length, 0)) != 0xFFFF) {
        return false;
    }
    const bool udp = layout.kind == FrameKind::kUdp;
    if (udp && get_be16(frame + layout.transport_offset + kUdpChecksumOffset) == 0) return false;
    // A sum over the covered bytes, the checksum field included, is all ones when it is right.
    const uint64_t pseudo = pseudo_header_sum(frame + layout.address_offset(), layout.address_size(),
                                              udp ? kProtocolUdp : kProtocolTcp, layout.transport_length());
    return checksum_fold(checksum_add(frame + layout.transport_offset, layout.transport_length(), pseudo)) == 0xFFFF;
}

}  // namespace varaved
