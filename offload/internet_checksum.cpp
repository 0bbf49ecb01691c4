// The checksum is the hot loop of segmentation and coalescing: 64-bit words with the
// carry counted apart (the compiler turns it into add/adc), two sums to break the chain.
// Measured on the build machine against 32-bit words into 64-bit sums (which g++ -O3
// vectorises): as fast at 64 KiB, faster than the unvectorised form. Copying and summing
// a segment's piece in one pass measured no faster than glibc's memcpy, then this sum.
#include "offload/internet_checksum.h"

namespace varaved {
namespace {

inline uint64_t load64(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

inline void add_word(uint64_t& sum, uint64_t& carries, uint64_t word) {
    sum += word;
    carries += sum < word;
}

}  // namespace

uint64_t checksum_add(const uint8_t* data, size_t length, uint64_t start) {
    // start may be any width: fold it so it adds into the 64-bit lanes without overflow.
    uint64_t sum_a = checksum_fold(start), sum_b = 0, carries_a = 0, carries_b = 0;
    while (length >= 32) {
        add_word(sum_a, carries_a, load64(data));
        add_word(sum_b, carries_b, load64(data + 8));
        add_word(sum_a, carries_a, load64(data + 16));
        add_word(sum_b, carries_b, load64(data + 24));
        data += 32;
        length -= 32;
    }
    while (length >= 8) {
        add_word(sum_a, carries_a, load64(data));
        data += 8;
        length -= 8;
    }
    if (length > 0) {
        // The tail padded with zeros keeps every byte in its 16-bit lane, and an odd last
        // byte becomes the high-order byte of a word, as RFC 1071 asks.
        uint8_t tail[8] = {};
        std::memcpy(tail, data, length);
        add_word(sum_a, carries_a, load64(tail));
    }
    // A carry out of bit 63 is worth 1 in a one's-complement sum of 16-bit lanes.
    uint64_t total = sum_a;
    uint64_t carries = carries_a + carries_b;
    add_word(total, carries, sum_b);
    return static_cast<uint64_t>(checksum_fold(total)) + checksum_fold(carries);
}

}  // namespace varaved
