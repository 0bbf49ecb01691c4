// The 64-bit block cipher of signalling payloads and tunnel records: a TEA-style
// Feistel network with its own delta and 8 cycles. Both ends must use exactly these
// constants, so they are not tunable.
//
// Blocks are enciphered independently (no chaining), which lets the buffer forms work
// on many blocks at once: the blocks share no data, so the compiler can run them side by
// side in vector registers, while the block-at-a-time reference form has to wait on
// each round's result before starting the next.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/wire/wire.h"

namespace varaved {
namespace {

constexpr uint32_t kDelta = 0xAC0961D7u;
constexpr int kCycles = 8;
// The sum after the last enciphering cycle, where deciphering starts walking back.
constexpr uint32_t kFinalSum = static_cast<uint32_t>(kDelta * kCycles);
static_assert(kFinalSum == 0x604B0EB8u);

// Blocks handled per group by the buffer forms. The words of a group are gathered into
// two arrays so that the rounds run as one loop over independent blocks, which the
// compiler turns into vector code, four blocks per 128-bit register.
constexpr size_t kGroup = 32;

inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

inline void store_be32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

struct Key {
    uint32_t k0, k1, k2, k3;
};

inline Key load_key(const uint8_t key[16]) {
    return {load_be32(key), load_be32(key + 4), load_be32(key + 8), load_be32(key + 12)};
}

inline uint32_t mix(uint32_t v, uint32_t sum, uint32_t a, uint32_t b) {
    return ((v << 4) + a) ^ (v + sum) ^ ((v >> 5) + b);
}

inline void encipher(uint32_t& l, uint32_t& r, const Key& k) {
    uint32_t sum = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        sum += kDelta;
        l += mix(r, sum, k.k0, k.k1);
        r += mix(l, sum, k.k2, k.k3);
    }
}

inline void decipher(uint32_t& l, uint32_t& r, const Key& k) {
    uint32_t sum = kFinalSum;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        r -= mix(l, sum, k.k2, k.k3);
        l -= mix(r, sum, k.k0, k.k1);
        sum -= kDelta;
    }
}

inline void encipher_at(uint8_t* block, const Key& k) {
    uint32_t l = load_be32(block);
    uint32_t r = load_be32(block + 4);
    encipher(l, r, k);
    store_be32(block, l);
    store_be32(block + 4, r);
}

inline void decipher_at(uint8_t* block, const Key& k) {
    uint32_t l = load_be32(block);
    uint32_t r = load_be32(block + 4);
    decipher(l, r, k);
    store_be32(block, l);
    store_be32(block + 4, r);
}

// Up to kGroup consecutive blocks. Byte order is fixed while gathering and scattering,
// so the round loop in between touches only plain 32-bit words. Built twice, for AVX2
// (eight blocks per register) and for any x86-64, and chosen when the program starts.
// Not in the sanitizer builds: the choice is made by an ifunc resolver that runs before
// ThreadSanitizer's runtime is up.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VARAVED_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VARAVED_WIDE_VECTORS
#endif
VARAVED_WIDE_VECTORS void encipher_group(uint8_t* p, size_t count, const Key& k) {
    uint32_t l[kGroup];
    uint32_t r[kGroup];
    for (size_t i = 0; i < count; ++i) {
        l[i] = load_be32(p + 8 * i);
        r[i] = load_be32(p + 8 * i + 4);
    }
    for (size_t i = 0; i < count; ++i) encipher(l[i], r[i], k);
    for (size_t i = 0; i < count; ++i) {
        store_be32(p + 8 * i, l[i]);
        store_be32(p + 8 * i + 4, r[i]);
    }
}

VARAVED_WIDE_VECTORS void decipher_group(uint8_t* p, size_t count, const Key& k) {
    uint32_t l[kGroup];
    uint32_t r[kGroup];
    for (size_t i = 0; i < count; ++i) {
        l[i] = load_be32(p + 8 * i);
        r[i] = load_be32(p + 8 * i + 4);
    }
    for (size_t i = 0; i < count; ++i) decipher(l[i], r[i], k);
    for (size_t i = 0; i < count; ++i) {
        store_be32(p + 8 * i, l[i]);
        store_be32(p + 8 * i + 4, r[i]);
    }
}

// Blocks covered by a positive length; a partial last block counts as a whole one.
inline size_t blocks_of(int32_t length) {
    return (static_cast<size_t>(length) + kCipherBlockSize - 1) / kCipherBlockSize;
}

inline int32_t rounded_length(int32_t length) {
    return static_cast<int32_t>(blocks_of(length) * kCipherBlockSize);
}

}  // namespace

void cipher_encrypt_block(uint8_t block[8], const uint8_t key[16]) {
    encipher_at(block, load_key(key));
}

void cipher_decrypt_block(uint8_t block[8], const uint8_t key[16]) {
    decipher_at(block, load_key(key));
}

int32_t cipher_encrypt(uint8_t* buffer, int32_t length, const uint8_t key[16]) {
    if (length <= 0) return length;
    const Key k = load_key(key);
    const size_t blocks = blocks_of(length);
    for (size_t b = 0; b < blocks; b += kGroup) {
        encipher_group(buffer + b * 8, std::min(kGroup, blocks - b), k);
    }
    return rounded_length(length);
}

void cipher_decrypt(uint8_t* buffer, int32_t length, const uint8_t key[16]) {
    if (length <= 0) return;
    const Key k = load_key(key);
    const size_t blocks = blocks_of(length);
    for (size_t b = 0; b < blocks; b += kGroup) {
        decipher_group(buffer + b * 8, std::min(kGroup, blocks - b), k);
    }
}

int32_t cipher_encrypt_reference(uint8_t* buffer, int32_t length, const uint8_t key[16]) {
    if (length <= 0) return length;
    if (length % 8 != 0) length += 8 - length % 8;
    for (int32_t offset = 0; offset < length; offset += 8) {
        cipher_encrypt_block(buffer + offset, key);
    }
    return length;
}

void cipher_decrypt_reference(uint8_t* buffer, int32_t length, const uint8_t key[16]) {
    for (uint8_t* block = buffer; length > 0; block += 8, length -= 8) {
        cipher_decrypt_block(block, key);
    }
}

}  // namespace varaved
