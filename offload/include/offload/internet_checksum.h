// The Internet checksum (RFC 1071) of the offload module. Sums are kept in the machine's
// own byte order, which RFC 1071 shows gives the same 16 bits in memory as a sum of
// big-endian words: fold, complement and store the result with a native 16-bit write.
// Every region added must start at an even offset from the start of the checksummed
// data, except the last one, which may have an odd length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varaved {

// Adds length bytes to a running sum (of any width; folded later).
uint64_t checksum_add(const uint8_t* data, size_t length, uint64_t sum);

// Folds a running sum to 16 bits, still in native order and not complemented.
inline uint16_t checksum_fold(uint64_t sum) {
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// A 16-bit value as it adds to a native-order sum: the native reading of its big-endian
// bytes.
inline uint64_t checksum_word(uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    uint16_t native;
    std::memcpy(&native, bytes, 2);
    return native;
}

// Stores a folded sum (or its complement) where a checksum field lives.
inline void checksum_store(uint16_t folded, uint8_t* field) { std::memcpy(field, &folded, 2); }

constexpr uint8_t kProtocolTcp = 6, kProtocolUdp = 17;

// The sum of the TCP or UDP pseudo-header: both addresses (4 or 16 bytes each, adjacent
// in the IP header at addresses), the protocol and the transport's length.
inline uint64_t pseudo_header_sum(const uint8_t* addresses, size_t address_size, uint8_t protocol,
                                  size_t transport_length) {
    uint64_t sum = checksum_add(addresses, 2 * address_size, 0);
    sum += checksum_word(protocol);
    sum += checksum_word(static_cast<uint16_t>(transport_length));
    return sum;
}

inline uint64_t tcp_pseudo_header_sum(const uint8_t* addresses, size_t address_size,
                                      size_t tcp_length) {
    return pseudo_header_sum(addresses, address_size, kProtocolTcp, tcp_length);
}

}  // namespace varaved
