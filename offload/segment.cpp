// Segmentation of one packet from the adapter into frames for the wire: what a NIC with
// TSO and USO does, in software. Every header is read from the frame itself; the vnet header's
// header_length and checksum_start are only checked against what the frame says.
#include <algorithm>
#include <cstring>

#include "offload/frame_layout.h"
#include "offload/internet_checksum.h"
#include "offload/offload.h"

namespace varaved {
namespace {

constexpr size_t kMaxSlotFrame = 65535;  // FrameSlots::lengths holds 16 bits

bool frame_fits(size_t frame_length, size_t max_frame, const FrameSlots& out) {
    return frame_length <= max_frame && frame_length <= out.stride && frame_length <= kMaxSlotFrame;
}

// A packet without segmentation: copied, its checksum completed where the adapter asks
// (the field already holds the pseudo-header sum, the kernel's partial-checksum rule).
int copy_single_frame(const VnetHeader& vnet, const uint8_t* frame, size_t length, size_t max_frame,
                      const FrameSlots& out) {
    if (length < kEthernetHeaderSize || out.capacity < 1 || !frame_fits(length, max_frame, out)) return -1;
    const bool needs_checksum = vnet.flags & kVnetNeedsChecksum;
    const size_t start = vnet.checksum_start;
    if (needs_checksum && (start >= length || length - start < size_t{vnet.checksum_offset} + 2)) return -1;
    std::memcpy(out.base, frame, length);
    out.lengths[0] = static_cast<uint16_t>(length);
    if (needs_checksum) {
        const uint16_t folded = checksum_fold(checksum_add(out.base + start, length - start, 0));
        // A computed zero is sent as 0xFFFF, as the kernel does: zero means "no checksum" to UDP.
        const uint16_t checksum = static_cast<uint16_t>(~folded);
        checksum_store(checksum == 0 ? 0xFFFF : checksum, out.base + start + vnet.checksum_offset);
    }
    return 1;
}

// What the vnet header claims must agree with the frame: the right transport (and IP
// version for TCP), a header length inside the frame and, when a checksum is asked for,
// the transport's checksum field.
bool vnet_header_agrees(const VnetHeader& vnet, GsoType gso, const FrameLayout& layout, size_t length) {
    const bool udp = gso == GsoType::kUdpL4;
    if (layout.kind != (udp ? FrameKind::kUdp : FrameKind::kTcp)) return false;
    if (!udp && layout.ip_version != (gso == GsoType::kTcp4 ? 4 : 6)) return false;
    if (vnet.header_length > length) return false;
    if (vnet.flags & kVnetNeedsChecksum) {
        return vnet.checksum_start == layout.transport_offset &&
               vnet.checksum_offset == (udp ? kUdpChecksumOffset : kTcpChecksumOffset);
    }
    return true;
}

// The IP fields that differ from piece to piece: the length and, for IPv4, the id (one
// more per piece, as the kernel numbers them) and the header checksum.
void fix_ip_fields(uint8_t* segment, const FrameLayout& source, size_t transport_length, int index) {
    uint8_t* ip = segment + source.ip_offset;
    if (source.ip_version == 4) {
        put_be16(ip + 2, static_cast<uint16_t>(source.ip_header_length + transport_length));
        put_be16(ip + 4, static_cast<uint16_t>(get_be16(ip + 4) + index));
        ipv4_fill_header_checksum(ip, source.ip_header_length);
    } else {
        put_be16(ip + 4, static_cast<uint16_t>(transport_length));
    }
}

// The transport checksum over the piece's header and payload, stored complemented.
// payload_sum is the sum of the piece's bytes, taken from the copy while it is in cache;
// both headers have even lengths, so it adds in its own lanes.
uint16_t transport_checksum(const uint8_t* segment, const FrameLayout& source, uint8_t protocol,
                            size_t transport_length, uint64_t payload_sum) {
    uint64_t sum = checksum_add(segment + source.transport_offset, source.transport_header_length, payload_sum);
    sum += pseudo_header_sum(segment + source.address_offset(), source.address_size(), protocol, transport_length);
    return static_cast<uint16_t>(~checksum_fold(sum));
}

// The IP and TCP fields that differ from piece to piece, then both checksums.
void fix_tcp_segment_headers(uint8_t* segment, const FrameLayout& source, size_t piece, size_t offset, int index,
                             bool last, uint64_t payload_sum) {
    uint8_t* tcp = segment + source.transport_offset;
    const size_t tcp_length = source.transport_header_length + piece;
    fix_ip_fields(segment, source, tcp_length, index);
    put_be32(tcp + 4, static_cast<uint32_t>(get_be32(tcp + 4) + offset));
    if (!last) tcp[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (index != 0) tcp[13] &= static_cast<uint8_t>(~kTcpCwr);
    tcp[kTcpChecksumOffset] = 0;
    tcp[kTcpChecksumOffset + 1] = 0;
    checksum_store(transport_checksum(segment, source, kProtocolTcp, tcp_length, payload_sum),
                   tcp + kTcpChecksumOffset);
}

// Each piece of a UDP super-frame is a datagram of its own: its length, then its checksum
// (a computed zero is sent as all ones: zero means "none" to UDP).
void fix_udp_segment_headers(uint8_t* segment, const FrameLayout& source, size_t piece, int index,
                             uint64_t payload_sum) {
    uint8_t* udp = segment + source.transport_offset;
    const size_t udp_length = kUdpHeaderSize + piece;
    fix_ip_fields(segment, source, udp_length, index);
    put_be16(udp + 4, static_cast<uint16_t>(udp_length));
    udp[kUdpChecksumOffset] = 0;
    udp[kUdpChecksumOffset + 1] = 0;
    const uint16_t checksum = transport_checksum(segment, source, kProtocolUdp, udp_length, payload_sum);
    checksum_store(checksum == 0 ? 0xFFFF : checksum, udp + kUdpChecksumOffset);
}

// TCP and UDP super-frames alike: the payload cut into gso_size pieces, each behind a
// copy of the headers.
int segment_super_frame(const VnetHeader& vnet, GsoType gso, const uint8_t* frame, size_t length,
                        size_t max_frame, const FrameSlots& out) {
    const FrameLayout layout = read_frame_layout(frame, length);
    if (!vnet_header_agrees(vnet, gso, layout, length)) return -1;
    if (vnet.gso_size == 0) return -1;
    const size_t payload = layout.payload_length();
    const size_t piece_size = vnet.gso_size;
    const size_t pieces = payload == 0 ? 1 : (payload + piece_size - 1) / piece_size;
    if (pieces > static_cast<size_t>(std::max(out.capacity, 0))) return -1;
    if (!frame_fits(layout.headers_length + std::min(piece_size, payload), max_frame, out)) return -1;
    const uint8_t* payload_bytes = frame + layout.headers_length;
    for (size_t i = 0; i < pieces; ++i) {
        const size_t offset = i * piece_size;
        const size_t piece = std::min(piece_size, payload - offset);
        uint8_t* segment = out.base + i * out.stride;
        std::memcpy(segment, frame, layout.headers_length);
        std::memcpy(segment + layout.headers_length, payload_bytes + offset, piece);
        const uint64_t payload_sum = checksum_add(segment + layout.headers_length, piece, 0);
        const int index = static_cast<int>(i);
        if (gso == GsoType::kUdpL4) {
            fix_udp_segment_headers(segment, layout, piece, index, payload_sum);
        } else {
            fix_tcp_segment_headers(segment, layout, piece, offset, index, i + 1 == pieces, payload_sum);
        }
        out.lengths[i] = static_cast<uint16_t>(layout.headers_length + piece);
    }
    return static_cast<int>(pieces);
}

}  // namespace

int segment_packet(const uint8_t* packet, size_t length, size_t max_frame, const FrameSlots& out) {
    if (length < kVnetHeaderSize) return -1;
    const VnetHeader vnet = read_vnet_header(packet);
    const uint8_t* frame = packet + kVnetHeaderSize;
    const size_t frame_length = length - kVnetHeaderSize;
    const uint8_t gso = vnet.gso_type & static_cast<uint8_t>(~kGsoEcn);
    if (gso == static_cast<uint8_t>(GsoType::kNone)) {
        return copy_single_frame(vnet, frame, frame_length, max_frame, out);
    }
    const auto type = static_cast<GsoType>(gso);
    if (type != GsoType::kTcp4 && type != GsoType::kTcp6 && type != GsoType::kUdpL4) return -1;
    return segment_super_frame(vnet, type, frame, frame_length, max_frame, out);
}

}  // namespace varaved
