// Segmentation of one packet from the adapter into frames for the wire: what a NIC with
// TSO does, in software. Every header is read from the frame itself; the vnet header's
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

// What the vnet header claims must agree with the frame: the right IP version, a header
// length inside the frame and, when a checksum is asked for, the TCP checksum field.
bool vnet_header_agrees(const VnetHeader& vnet, uint8_t gso, const FrameLayout& layout, size_t length) {
    if (layout.ip_version != (gso == static_cast<uint8_t>(GsoType::kTcp4) ? 4 : 6)) return false;
    if (vnet.header_length > length) return false;
    if (vnet.flags & kVnetNeedsChecksum) {
        return vnet.checksum_start == layout.tcp_offset && vnet.checksum_offset == kTcpChecksumOffset;
    }
    return true;
}

// The IP and TCP fields that differ from piece to piece, then both checksums.
// payload_sum is the sum of the piece's bytes, taken from the copy while it is in cache.
void fix_segment_headers(uint8_t* segment, const FrameLayout& source, size_t piece, size_t offset,
                         int index, bool last, uint64_t payload_sum) {
    uint8_t* ip = segment + source.ip_offset;
    uint8_t* tcp = segment + source.tcp_offset;
    const size_t tcp_length = source.tcp_header_length + piece;
    if (source.ip_version == 4) {
        put_be16(ip + 2, static_cast<uint16_t>(source.ip_header_length + tcp_length));
        put_be16(ip + 4, static_cast<uint16_t>(get_be16(ip + 4) + index));
        ipv4_fill_header_checksum(ip, source.ip_header_length);
    } else {
        put_be16(ip + 4, static_cast<uint16_t>(tcp_length));
    }
    put_be32(tcp + 4, static_cast<uint32_t>(get_be32(tcp + 4) + offset));
    if (!last) tcp[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (index != 0) tcp[13] &= static_cast<uint8_t>(~kTcpCwr);
    tcp[kTcpChecksumOffset] = 0;
    tcp[kTcpChecksumOffset + 1] = 0;
    // The TCP header has an even length, so the payload's sum adds in its own lanes.
    uint64_t sum = checksum_add(tcp, source.tcp_header_length, payload_sum);
    sum += tcp_pseudo_header_sum(segment + source.address_offset(), source.address_size(), tcp_length);
    checksum_store(static_cast<uint16_t>(~checksum_fold(sum)), tcp + kTcpChecksumOffset);
}

int segment_tcp(const VnetHeader& vnet, uint8_t gso, const uint8_t* frame, size_t length, size_t max_frame,
                const FrameSlots& out) {
    const FrameLayout layout = read_frame_layout(frame, length);
    if (layout.kind != FrameKind::kTcp || !vnet_header_agrees(vnet, gso, layout, length)) return -1;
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
        fix_segment_headers(segment, layout, piece, offset, static_cast<int>(i), i + 1 == pieces, payload_sum);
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
    if (gso != static_cast<uint8_t>(GsoType::kTcp4) && gso != static_cast<uint8_t>(GsoType::kTcp6)) return -1;
    return segment_tcp(vnet, gso, frame, frame_length, max_frame, out);
}

}  // namespace varaved
