// Segmentation and coalescing of TCP super-frames: a 64 KiB super-frame cut into frames
// for a 1400-byte MTU, the same frames merged back, and the checksum that dominates both.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "offload/internet_checksum.h"
#include "offload/offload.h"

namespace varaved {
namespace {

constexpr size_t kMtu = 1400;
// Each slot holds an Ethernet header plus an MTU-sized IP packet: 14 + 1400 = 1414 bytes.
constexpr size_t kMaxFrame = 14 + kMtu;
constexpr size_t kHeaders = 14 + 20 + 32;      // Ethernet, IPv4, TCP with timestamps
// 1400 − 20 − 32 = 1348 bytes of TCP payload per frame; it becomes the vnet header's gso_size.
constexpr uint16_t kSegmentSize = kMtu - 52;  // IP payload of an MTU-sized packet, less TCP's
// IPv4's 16-bit total length caps the packet at 65535, so 65535 − 52 = 65483 payload bytes.
constexpr size_t kPayload = 65535 - 20 - 32;  // the largest IPv4 super-frame
// 65483 / 1348 needs 49 frames, which fits in 64 slots.
constexpr int kSlots = 64;

// The adapter's packet: vnet header, then an IPv4/TCP super-frame. segment_packet computes
// the checksums itself, so they are left zero here.
std::vector<uint8_t> super_packet() {
    std::vector<uint8_t> p(kVnetHeaderSize + kHeaders + kPayload, 0);
    VnetHeader vnet;
    vnet.flags = kVnetNeedsChecksum;
    vnet.gso_type = static_cast<uint8_t>(GsoType::kTcp4);
    vnet.header_length = kHeaders;
    vnet.gso_size = kSegmentSize;
    // The TCP header starts at 14 + 20 = 34, and its checksum field sits 16 bytes into it.
    vnet.checksum_start = 34;
    vnet.checksum_offset = 16;
    write_vnet_header(vnet, p.data());
    uint8_t* f = p.data() + kVnetHeaderSize;
    // EtherType 0x0800 (IPv4), written big-endian at offset 12.
    f[12] = 0x08;
    uint8_t* ip = f + 14;
    const size_t total = 20 + 32 + kPayload;
    // 0x45 is version 4 with a 5-word header; the total length is written big-endian.
    ip[0] = 0x45, ip[2] = static_cast<uint8_t>(total >> 8), ip[3] = static_cast<uint8_t>(total);
    ip[6] = 0x40, ip[8] = 64, ip[9] = 6, ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
    uint8_t* tcp = ip + 20;
    // Data offset 0x80 gives 8 words, a 32-byte TCP header; flag 0x10 is ACK.
    tcp[0] = 0x9C, tcp[2] = 0x14, tcp[3] = 0x51, tcp[4] = 0x12, tcp[12] = 0x80, tcp[13] = 0x10, tcp[14] = 4;
    // NOP, NOP, then the timestamp option (kind 8, length 10), which fills the 12 option bytes.
    tcp[20] = 1, tcp[21] = 1, tcp[22] = 8, tcp[23] = 10, tcp[27] = 7;
    for (size_t i = 0; i < kPayload; ++i) tcp[32 + i] = static_cast<uint8_t>(i * 31 + 7);
    return p;
}

struct Frames {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kMaxFrame * kSlots);
    std::vector<uint16_t> lengths = std::vector<uint16_t>(kSlots);
    // Slot i starts at byte i * kMaxFrame of one contiguous buffer.
    FrameSlots slots() { return {bytes.data(), kMaxFrame, lengths.data(), kSlots}; }
};

void BM_Segment64KiB(benchmark::State& state) {
    const std::vector<uint8_t> packet = super_packet();
    Frames frames;
    for (auto _ : state) {
        benchmark::DoNotOptimize(segment_packet(packet.data(), packet.size(), kMaxFrame, frames.slots()));
        benchmark::ClobberMemory();
    }
    // Only the TCP payload counts as processed, not the headers.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Segment64KiB);

struct CountingSink : PacketSink {
    size_t bytes = 0;
    void write_packet(const uint8_t*, size_t length) override { bytes += length; }
};

void BM_Coalesce64KiB(benchmark::State& state) {
    const std::vector<uint8_t> packet = super_packet();
    Frames frames;
    // The frames are cut once, before the loop; each iteration merges the same frames again.
    const int count = segment_packet(packet.data(), packet.size(), kMaxFrame, frames.slots());
    CountingSink sink;
    FrameCoalescer coalescer(sink);
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            coalescer.add(frames.bytes.data() + static_cast<size_t>(i) * kMaxFrame, frames.lengths[static_cast<size_t>(i)]);
        }
        // Flushing each iteration writes out the merged packet, so the next iteration starts
        // empty.
        coalescer.flush();
    }
    benchmark::DoNotOptimize(sink.bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
    state.counters["frames_per_packet"] =
        static_cast<double>(coalescer.frames_merged()) / static_cast<double>(coalescer.packets_written());
}
BENCHMARK(BM_Coalesce64KiB);

void BM_InternetChecksum(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    // The sum starts from 0 and is folded to 16 bits on each iteration.
    for (auto _ : state) benchmark::DoNotOptimize(checksum_fold(checksum_add(data.data(), data.size(), 0)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InternetChecksum)->Arg(1400)->Arg(65536);

}  // namespace
}  // namespace varaved
