// Coalescing of frames from the wire into super-frames for the adapter: what the kernel's
// GRO does, in software. A TCP run is a sequence of in-order, full-sized segments of one
// flow whose headers agree in everything but the sequence number and the checksums; a
// UDP run (when the adapter takes UDP super-frames) a sequence of datagrams of one flow
// with the same payload size, the last one possibly shorter. A run is written as one
// packet the adapter segments again if it forwards it.
//
// Not merged (passed alone, after the pending run of their own flow): anything but TCP
// and UDP, TCP with flags other than ACK (or ACK+PSH, which ends a run), frames without
// payload, over IPv4 with options or fragments, over IPv6 with extension headers, and any
// frame whose IPv4 header or transport checksum is wrong (UDP over IPv4 without a
// checksum included). The IPv4 id is not compared: a super-frame carries its first
// segment's id.
#include <cstring>

#include "offload/frame_layout.h"
#include "offload/internet_checksum.h"
#include "offload/offload.h"

namespace varaved {

struct FrameCoalescer::PendingFlow {
    bool active = false;
    uint64_t run_number = 0;     // when the run started; the smallest is evicted first
    FrameLayout layout;          // of the super-frame: ip_end grows with every segment
    size_t first_frame_length = 0;  // the first frame as it came, padding included
    size_t segment_size = 0;     // the first segment's payload, the gso_size to write
    uint32_t next_sequence = 0;  // TCP: the sequence number the next segment must carry
    int frames = 0;
    std::unique_ptr<uint8_t[]> packet;  // vnet header, then the super-frame

    uint8_t* frame() { return packet.get() + kVnetHeaderSize; }
};

namespace {

constexpr size_t kPacketBufferSize = kVnetHeaderSize + kMaxOffloadFrame;
// The most datagrams a UDP super-frame holds: what the kernel's own UDP segmentation
// accepts from a socket.
constexpr int kMaxUdpSegments = 64;

bool same_bytes(const uint8_t* a, const uint8_t* b, size_t offset, size_t count) {
    return std::memcmp(a + offset, b + offset, count) == 0;
}

// Cheap tests first; the checksums, the expensive part, last.
bool is_merge_candidate(const uint8_t* frame, const FrameLayout& layout, bool merge_udp) {
    if (layout.kind != FrameKind::kTcp && !(merge_udp && layout.kind == FrameKind::kUdp)) return false;
    if (layout.ip_version == 4 && layout.ip_header_length != kIpv4MinHeaderSize) return false;
    if (layout.payload_length() == 0) return false;
    if (layout.kind == FrameKind::kTcp && (frame[layout.transport_offset + 13] & ~kTcpPsh) != kTcpAck) return false;
    return frame_checksums_valid(frame, layout);
}

// The same flow: IP version, both addresses and, when both frames show them, the
// transport and both ports.
bool same_flow(const uint8_t* a, const FrameLayout& la, const uint8_t* b, const FrameLayout& lb) {
    if (la.ip_version != lb.ip_version) return false;
    if (std::memcmp(a + la.address_offset(), b + lb.address_offset(), 2 * la.address_size()) != 0) return false;
    if (!la.has_ports() || !lb.has_ports()) return true;
    return la.kind == lb.kind && std::memcmp(a + la.transport_offset, b + lb.transport_offset, 4) == 0;
}

// IP fields that must agree within a run (addresses were compared as the flow).
bool same_ip_fields(const uint8_t* a, const uint8_t* b, const FrameLayout& layout) {
    const size_t ip = layout.ip_offset;
    if (layout.ip_version == 4) {
        // version/ihl and TOS, DF (MF and the offset are zero), TTL
        return same_bytes(a, b, ip, 2) && (a[ip + 6] & 0x40) == (b[ip + 6] & 0x40) && a[ip + 8] == b[ip + 8];
    }
    // version, traffic class and flow label; hop limit
    return same_bytes(a, b, ip, 4) && a[ip + 7] == b[ip + 7];
}

// TCP fields that must agree: acknowledgement, data offset, flags but PSH, window,
// urgent pointer and every option byte (timestamps included).
bool same_tcp_fields(const uint8_t* a, const uint8_t* b, const FrameLayout& layout) {
    const size_t tcp = layout.transport_offset;
    return same_bytes(a, b, tcp + 8, 5) && ((a[tcp + 13] ^ b[tcp + 13]) & ~kTcpPsh) == 0 &&
           same_bytes(a, b, tcp + 14, 2) && same_bytes(a, b, tcp + 18, layout.transport_header_length - 18);
}

bool has_push(const uint8_t* frame, const FrameLayout& layout) { return frame[layout.transport_offset + 13] & kTcpPsh; }

uint32_t sequence_of(const uint8_t* frame, const FrameLayout& layout) {
    return get_be32(frame + layout.transport_offset + 4);
}

// What a frame must share with its flow's run besides the flow itself: the Ethernet
// header, the IP fields, and for TCP the header fields and the next sequence number.
bool continues_run(const uint8_t* pending, const FrameLayout& run, uint32_t next_sequence, const uint8_t* frame,
                   const FrameLayout& layout) {
    if (layout.ip_offset != run.ip_offset || layout.headers_length != run.headers_length) return false;
    if (!same_bytes(pending, frame, 0, layout.ip_offset) || !same_ip_fields(pending, frame, layout)) return false;
    if (layout.kind == FrameKind::kUdp) return true;
    return same_tcp_fields(pending, frame, layout) && sequence_of(frame, layout) == next_sequence;
}

// Writes a run's IP lengths and, for the adapter to complete (CHECKSUM_PARTIAL), its
// transport checksum field as the pseudo-header sum; returns the vnet header that says so.
VnetHeader finish_super_frame(uint8_t* frame, const FrameLayout& layout, size_t segment_size) {
    const bool udp = layout.kind == FrameKind::kUdp;
    uint8_t* ip = frame + layout.ip_offset;
    if (layout.ip_version == 4) {
        put_be16(ip + 2, static_cast<uint16_t>(layout.ip_end - layout.ip_offset));
        ipv4_fill_header_checksum(ip, layout.ip_header_length);
    } else {
        put_be16(ip + 4, static_cast<uint16_t>(layout.transport_length()));
    }
    uint8_t* transport = frame + layout.transport_offset;
    if (udp) put_be16(transport + 4, static_cast<uint16_t>(layout.transport_length()));
    const size_t checksum_offset = udp ? kUdpChecksumOffset : kTcpChecksumOffset;
    const uint64_t pseudo = pseudo_header_sum(frame + layout.address_offset(), layout.address_size(),
                                              udp ? kProtocolUdp : kProtocolTcp, layout.transport_length());
    checksum_store(checksum_fold(pseudo), transport + checksum_offset);
    VnetHeader vnet;
    vnet.flags = kVnetNeedsChecksum;
    vnet.gso_type = static_cast<uint8_t>(udp                      ? GsoType::kUdpL4
                                         : layout.ip_version == 4 ? GsoType::kTcp4
                                                                  : GsoType::kTcp6);
    vnet.header_length = static_cast<uint16_t>(layout.headers_length);
    vnet.gso_size = static_cast<uint16_t>(segment_size);
    vnet.checksum_start = static_cast<uint16_t>(layout.transport_offset);
    vnet.checksum_offset = static_cast<uint16_t>(checksum_offset);
    return vnet;
}

}  // namespace

FrameCoalescer::FrameCoalescer(PacketSink& sink)
    : sink_(sink),
      flows_(new PendingFlow[kMaxPendingFlows]),
      alone_buffer_(new uint8_t[kPacketBufferSize]) {
    for (int i = 0; i < kMaxPendingFlows; ++i) flows_[i].packet.reset(new uint8_t[kPacketBufferSize]);
}

FrameCoalescer::~FrameCoalescer() = default;

void FrameCoalescer::add(const uint8_t* frame, size_t length) {
    if (length < kEthernetHeaderSize || length > kMaxOffloadFrame) {  // no adapter takes it
        ++frames_dropped_;
        return;
    }
    const FrameLayout layout = read_frame_layout(frame, length);
    if (!is_merge_candidate(frame, layout, merge_udp_)) {
        flush_flows_of(frame, layout);
        pass_alone(frame, length);
        return;
    }
    PendingFlow* flow = find_flow(frame, layout);
    if (flow != nullptr && try_append(*flow, frame, layout)) return;
    if (flow != nullptr) write_run(*flow);
    start_run(frame, length, layout);
}

// Oldest run first, so the order of the sink does not depend on which slot a flow took.
void FrameCoalescer::flush() {
    for (;;) {
        PendingFlow* oldest = nullptr;
        for (int i = 0; i < kMaxPendingFlows; ++i) {
            PendingFlow& flow = flows_[i];
            if (flow.active && (oldest == nullptr || flow.run_number < oldest->run_number)) oldest = &flow;
        }
        if (oldest == nullptr) return;
        write_run(*oldest);
    }
}

FrameCoalescer::PendingFlow* FrameCoalescer::find_flow(const uint8_t* frame, const FrameLayout& layout) {
    for (int i = 0; i < kMaxPendingFlows; ++i) {
        PendingFlow& flow = flows_[i];
        if (flow.active && same_flow(flow.frame(), flow.layout, frame, layout)) return &flow;
    }
    return nullptr;
}

// A frame that passes alone goes after the pending run of its flow. When its ports could
// not be read (a fragment, an extension header) every run between the same addresses goes.
void FrameCoalescer::flush_flows_of(const uint8_t* frame, const FrameLayout& layout) {
    if (!layout.has_ports() && layout.kind != FrameKind::kUnclearIp) return;
    for (int i = 0; i < kMaxPendingFlows; ++i) {
        PendingFlow& flow = flows_[i];
        if (flow.active && same_flow(flow.frame(), flow.layout, frame, layout)) write_run(flow);
    }
}

bool FrameCoalescer::try_append(PendingFlow& flow, const uint8_t* frame, const FrameLayout& layout) {
    const size_t payload = layout.payload_length();
    const bool udp = layout.kind == FrameKind::kUdp;
    const bool fits = continues_run(flow.frame(), flow.layout, flow.next_sequence, frame, layout) &&
                      payload <= flow.segment_size &&
                      flow.layout.ip_end - flow.layout.ip_offset + payload <= kMaxIpPacket &&
                      (!udp || flow.frames < kMaxUdpSegments);
    if (!fits) return false;
    std::memcpy(flow.frame() + flow.layout.ip_end, frame + layout.headers_length, payload);
    flow.layout.ip_end += payload;
    flow.next_sequence += static_cast<uint32_t>(payload);
    ++flow.frames;
    if (udp) {
        if (payload < flow.segment_size) write_run(flow);  // only the last datagram may be short
        return true;
    }
    // A push or a short segment ends the run, as it ends a burst of the sender.
    if (has_push(frame, layout) || payload < flow.segment_size) {
        flow.frame()[flow.layout.transport_offset + 13] |= frame[layout.transport_offset + 13] & kTcpPsh;
        write_run(flow);
    }
    return true;
}

void FrameCoalescer::start_run(const uint8_t* frame, size_t length, const FrameLayout& layout) {
    if (layout.kind == FrameKind::kTcp && has_push(frame, layout)) {  // a run of one that ends at once
        pass_alone(frame, length);
        return;
    }
    PendingFlow* slot = &flows_[0];
    for (int i = 0; i < kMaxPendingFlows; ++i) {
        PendingFlow& flow = flows_[i];
        if (!flow.active) {
            slot = &flow;
            break;
        }
        if (flow.run_number < slot->run_number) slot = &flow;
    }
    if (slot->active) write_run(*slot);
    std::memcpy(slot->frame(), frame, length);
    slot->active = true;
    slot->run_number = next_run_number_++;
    slot->layout = layout;
    slot->first_frame_length = length;
    slot->segment_size = layout.payload_length();
    slot->next_sequence =
        layout.kind == FrameKind::kTcp ? sequence_of(frame, layout) + static_cast<uint32_t>(slot->segment_size) : 0;
    slot->frames = 1;
}

// A run of one goes out as it came; a longer one as a super-frame.
void FrameCoalescer::write_run(PendingFlow& flow) {
    flow.active = false;
    VnetHeader vnet;
    size_t frame_length = flow.first_frame_length;
    if (flow.frames > 1) {
        vnet = finish_super_frame(flow.frame(), flow.layout, flow.segment_size);
        frame_length = flow.layout.ip_end;
        frames_merged_ += static_cast<uint64_t>(flow.frames);
    }
    write_vnet_header(vnet, flow.packet.get());
    ++packets_written_;
    sink_.write_packet(flow.packet.get(), kVnetHeaderSize + frame_length);
}

void FrameCoalescer::pass_alone(const uint8_t* frame, size_t length) {
    write_vnet_header(VnetHeader{}, alone_buffer_.get());
    std::memcpy(alone_buffer_.get() + kVnetHeaderSize, frame, length);
    ++packets_written_;
    sink_.write_packet(alone_buffer_.get(), kVnetHeaderSize + length);
}

}  // namespace varaved
