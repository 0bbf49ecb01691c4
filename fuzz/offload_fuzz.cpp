// Segmentation and coalescing on outside bytes. The input is a sequence of chunks, each a
// 2-byte big-endian length then that many bytes: the first chunk is a packet from the
// adapter (vnet header + frame), cut into frames; those frames and the raw frames of the
// remaining chunks go through a coalescer (merging UDP too when the first byte is odd).
// Every super-frame the coalescer writes must segment again into as many frames as it
// merged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "offload/offload.h"

namespace {

using namespace varaved;

struct CheckingSink : PacketSink {
    void write_packet(const uint8_t* packet, size_t length) override {
        if (length < kVnetHeaderSize + 14) abort();  // a frame shorter than its Ethernet header
        const VnetHeader vnet = read_vnet_header(packet);
        if (vnet.gso_type == 0) return;
        const size_t stride = size_t{vnet.header_length} + vnet.gso_size;
        const size_t capacity = length / vnet.gso_size + 2;
        std::vector<uint8_t> slots(stride * capacity);
        std::vector<uint16_t> lengths(capacity);
        const int frames = segment_packet(packet, length, stride,
                                          FrameSlots{slots.data(), stride, lengths.data(), static_cast<int>(capacity)});
        if (frames < 2) abort();  // the coalescer wrote a packet the segmenter refuses
    }
};

// The next chunk as an exact-size copy, so ASan sees any read past its end.
bool next_chunk(const uint8_t*& data, size_t& size, std::vector<uint8_t>& chunk) {
    if (size < 2) return false;
    const size_t length = std::min<size_t>(size_t{data[0]} << 8 | data[1], size - 2);
    chunk.assign(data + 2, data + 2 + length);
    data += 2 + length;
    size -= 2 + length;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int kSlots = 64;
    constexpr size_t kStride = 9018;
    static std::vector<uint8_t> slots(kStride * kSlots);
    static uint16_t lengths[kSlots];
    if (size < 1) return 0;
    const size_t max_frame = 100 + size_t{data[0]} * 40;  // 100 to 10300: some beyond the stride
    ++data, --size;

    // One coalescer for the whole run (its buffers are large); flush() empties it each time.
    static CheckingSink sink;
    static FrameCoalescer coalescer(sink);
    coalescer.set_merge_udp(max_frame % 80 == 60);  // the first byte odd
    std::vector<uint8_t> chunk;
    if (next_chunk(data, size, chunk)) {
        const int frames = segment_packet(chunk.data(), chunk.size(), max_frame,
                                          FrameSlots{slots.data(), kStride, lengths, kSlots});
        if (frames < -1 || frames > kSlots) abort();
        for (int i = 0; i < frames; ++i) {
            if (lengths[i] > max_frame || lengths[i] > kStride) abort();
            const std::vector<uint8_t> frame(slots.data() + i * kStride, slots.data() + i * kStride + lengths[i]);
            coalescer.add(frame.data(), frame.size());
        }
    }
    while (next_chunk(data, size, chunk)) coalescer.add(chunk.data(), chunk.size());
    coalescer.flush();
    return 0;
}
