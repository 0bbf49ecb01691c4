// TCP and UDP segmentation and coalescing for a TAP adapter opened with a virtio-net
// header and checksum/TSO/USO offload: the adapter hands us TCP and UDP super-frames of up
// to 64 KiB and accepts them, while the tunnel carries only ordinary Ethernet frames of at
// most MTU size.
//
// VnetHeader, 10 bytes, every field in the host's byte order (what the adapter uses):
//   0 flags (kVnetNeedsChecksum, kVnetDataValid)   1 gso_type (GsoType, | kGsoEcn)
//   2 header_length (u16)   4 gso_size (u16)   6 checksum_start (u16)   8 checksum_offset (u16)
//
// Segmentation takes TCP and UDP over IPv4 (options allowed) and over IPv6 without
// extension headers, behind an Ethernet header with at most one 802.1Q tag. IPv6
// extension headers, IPv4 fragments and UFO (gso type kUdp, IP fragmentation) are refused
// (-1): the kernel hands the adapter none of them, and refusing keeps the parser small.
// A UDP super-frame's pieces are datagrams of gso_size bytes of payload, the last one
// shorter or equal.
//
// Coalescing merges only IPv4 headers without options and IPv6 headers without extension
// headers; everything it does not merge passes alone, unchanged, behind a zero header.
//
// Errors: segment_packet returns -1 for a packet it cannot cut (the caller drops it); the
// coalescer drops and counts what it cannot take (frames_dropped). Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace varaved {

constexpr size_t kVnetHeaderSize = 10;
constexpr uint8_t kVnetNeedsChecksum = 1, kVnetDataValid = 2;
enum class GsoType : uint8_t { kNone = 0, kTcp4 = 1, kUdp = 3, kTcp6 = 4, kUdpL4 = 5 };
constexpr uint8_t kGsoEcn = 0x80;

// The largest frame either direction handles: an Ethernet header with one VLAN tag and an
// IP packet whose length still fits the IPv4 total length field.
constexpr size_t kMaxOffloadFrame = 18 + 65535;

struct VnetHeader {
    uint8_t flags = 0;
    uint8_t gso_type = 0;
    uint16_t header_length = 0;
    uint16_t gso_size = 0;
    uint16_t checksum_start = 0;
    uint16_t checksum_offset = 0;
};

VnetHeader read_vnet_header(const uint8_t* bytes);  // kVnetHeaderSize bytes
void write_vnet_header(const VnetHeader& header, uint8_t* out);

// Where segment_packet writes: frame i at base + i * stride, its length in lengths[i].
struct FrameSlots {
    uint8_t* base;
    size_t stride;
    uint16_t* lengths;
    int capacity;
};

// Splits one packet read from an offloading adapter (vnet header, then an Ethernet frame)
// into complete Ethernet frames with every checksum filled in. A packet without
// segmentation gives one frame (its checksum completed at checksum_start/checksum_offset
// when kVnetNeedsChecksum is set). Returns the number of frames, or -1 when the packet
// cannot be split (short or inconsistent headers, an unsupported gso type, a frame longer
// than max_frame or the stride, too few slots).
int segment_packet(const uint8_t* packet, size_t length, size_t max_frame, const FrameSlots& out);

struct FrameLayout;  // the headers of one frame, read in frame_layout.h

class PacketSink {
public:
    virtual ~PacketSink() = default;
    // One packet for the adapter: a vnet header, then an Ethernet frame.
    virtual void write_packet(const uint8_t* packet, size_t length) = 0;
};

// Takes received Ethernet frames in order and hands packets for an offloading adapter to
// the sink, merging runs of consecutive TCP segments, or of UDP datagrams, of one flow into
// one super-frame of up to 64 KiB, as the kernel's GRO does. Up to kMaxPendingFlows flows are pending at once
// (a new flow beyond that writes out the oldest); flush() writes everything pending.
// Frames of one flow keep their order; frames of different flows may be reordered.
// Not thread-safe: one thread owns a coalescer and its sink.
class FrameCoalescer {
public:
    static constexpr int kMaxPendingFlows = 8;

    explicit FrameCoalescer(PacketSink& sink);
    ~FrameCoalescer();
    FrameCoalescer(const FrameCoalescer&) = delete;
    FrameCoalescer& operator=(const FrameCoalescer&) = delete;

    void add(const uint8_t* frame, size_t length);
    void flush();
    // Whether UDP datagrams are merged too: only for an adapter that takes UDP super-frames.
    void set_merge_udp(bool merge) { merge_udp_ = merge; }

    // Counters for tests and benchmarks.
    uint64_t packets_written() const { return packets_written_; }
    uint64_t frames_merged() const { return frames_merged_; }    // frames inside super-frames
    // Frames shorter than an Ethernet header or longer than kMaxOffloadFrame.
    uint64_t frames_dropped() const { return frames_dropped_; }

private:
    struct PendingFlow;  // one run being merged, with its own buffer; in coalesce.cpp

    PendingFlow* find_flow(const uint8_t* frame, const FrameLayout& layout);
    void flush_flows_of(const uint8_t* frame, const FrameLayout& layout);
    bool try_append(PendingFlow& flow, const uint8_t* frame, const FrameLayout& layout);
    void start_run(const uint8_t* frame, size_t length, const FrameLayout& layout);
    void write_run(PendingFlow& flow);
    void pass_alone(const uint8_t* frame, size_t length);

    PacketSink& sink_;
    std::unique_ptr<PendingFlow[]> flows_;
    std::unique_ptr<uint8_t[]> alone_buffer_;  // vnet header + one frame passed unchanged
    bool merge_udp_ = false;
    uint64_t next_run_number_ = 1;             // orders runs, so the oldest is evicted first
    uint64_t packets_written_ = 0;
    uint64_t frames_merged_ = 0;
    uint64_t frames_dropped_ = 0;
};

}  // namespace varaved
