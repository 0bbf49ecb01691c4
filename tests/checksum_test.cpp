/*
 * Checks the wire library's CRC-16 and MD5 helpers. The CRC tests hold both crc16 and
 * crc16_reference to fixed answers, compare the two at every length up to 300 from sixteen start
 * offsets, and confirm that every single-bit flip in a 64-byte buffer changes the checksum. The
 * MD5 tests check fixed digests, that the text ends exactly at its terminator, and that every
 * digit is lower-case hex.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/wire/wire.h"

namespace varaved {
namespace {

// Copies the characters as bytes with no terminator, so "abc" gives three bytes.
std::vector<uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// Byte i is i * step cut to 8 bits; for pattern(1500, 7), byte 40 is 280 mod 256 = 24.
std::vector<uint8_t> pattern(size_t n, unsigned step) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * step);
    return out;
}

// Expected values from Python's binascii.crc_hqx(data, 0), an independent CRC-16 with
// the same polynomial, start value and bit order. A single byte b yields table entry b.
TEST(Crc16, MatchesKnownAnswers) {
    // Each case carries a name that is streamed into the failure message to tell the cases apart.
    const struct {
        const char* name;
        std::vector<uint8_t> data;
        uint16_t crc;
    } cases[] = {
        {"empty", {}, 0x0000},
        {"check string", bytes_of("123456789"), 0x31C3},
        {"A", bytes_of("A"), 0x58E5},
        {"byte 0x01", {0x01}, 0x1021},
        {"byte 0xFF", {0xFF}, 0x1EF0},
        {"two zeros", {0x00, 0x00}, 0x0000},
        {"fox", bytes_of("The quick brown fox jumps over the lazy dog"), 0xF0C8},
        {"bytes 0..255", pattern(256, 1), 0x7E55},
        {"1500 bytes of i*7", pattern(1500, 7), 0x5289},
    };
    // Both forms must give the same fixed answer, so a fault shared by the two cannot hide.
    for (const auto& c : cases) {
        const auto length = static_cast<uint32_t>(c.data.size());
        EXPECT_EQ(crc16(c.data.data(), length), c.crc) << c.name;
        EXPECT_EQ(crc16_reference(c.data.data(), length), c.crc) << c.name;
    }
}

// The fixed seed gives the same data on every run; the buffer is 300 + 16 bytes, so start 15 with
// length 300 still stays inside it.
TEST(Crc16, FastMatchesReferenceAtEveryLengthAndOffset) {
    std::mt19937 rng(99);
    std::vector<uint8_t> data(300 + 16);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (uint32_t start = 0; start < 16; ++start) {
        for (uint32_t length = 0; length <= 300; ++length) {
            // ASSERT ends the test at the first mismatch, so one fault does not report thousands
            // of failures.
            ASSERT_EQ(crc16(data.data() + start, length),
                      crc16_reference(data.data() + start, length))
                << "start " << start << " length " << length;
        }
    }
}

TEST(Crc16, DetectsSingleBitFlips) {
    auto data = pattern(64, 29);
    const uint16_t clean = crc16(data.data(), 64);
    for (size_t bit = 0; bit < 64 * 8; ++bit) {
        // The bit is flipped, checked and flipped back, so each of the 512 trials differs from the
        // clean buffer in exactly one bit.
        data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_NE(crc16(data.data(), 64), clean) << "bit " << bit;
        data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
}

// The seven messages of RFC 1321's test suite, then lengths around the padding
// boundaries (55/56 bytes fit one final block or need two; 64 and 120 likewise) with
// digests from Python's hashlib.
TEST(Md5, MatchesKnownAnswers) {
    const struct {
        std::vector<uint8_t> data;
        const char* digest;
    } cases[] = {
        {bytes_of(""), "d41d8cd98f00b204e9800998ecf8427e"},
        {bytes_of("a"), "0cc175b9c0f1b6a831c399e269772661"},
        {bytes_of("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {bytes_of("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
        {bytes_of("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
        {bytes_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {bytes_of(
             "12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
         "57edf4a22be3c955ac49da2e2107b67a"},
        {pattern(55, 1), "6912ee65fff2d9f9ce2508cddf8bcda0"},
        {pattern(56, 1), "51fdd1acda72405dfdfa03fcb85896d7"},
        {pattern(63, 1), "48a6295221902e8e0938f773a7185e72"},
        {pattern(64, 1), "b2d3f56bc197fd985d5965079b5e7148"},
        {pattern(65, 1), "8bd7053801c768420faf816fadba971c"},
        {pattern(119, 1), "1c772251899a7ff007400b888d6b2042"},
        {pattern(120, 1), "b7ba1efc6022e9ed272f00b8831e26e6"},
        {pattern(1000, 1), "cbecbdb0fdd5cec1e242493b6008cc79"},
    };
    for (const auto& c : cases) {
        // The buffer is one byte longer than kMd5TextSize and prefilled with 'X', so after the
        // call out[32] must be the terminator and out[33] must still be 'X'.
        char out[kMd5TextSize + 1];
        std::memset(out, 'X', sizeof out);
        md5_hex(c.data.data(), c.data.size(), out);
        EXPECT_EQ(out[32], '\0') << c.data.size();
        EXPECT_EQ(out[33], 'X') << "wrote past the terminator, length " << c.data.size();
        EXPECT_STREQ(out, c.digest) << c.data.size();
    }
}

// Peers compare id texts byte for byte, so every digit must be 0-9 or a-f.
TEST(Md5, TextIsLowerCaseHex) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        // Lengths run from 0 to 199 bytes, each filled from the seeded generator.
        std::vector<uint8_t> data(rng() % 200);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // Here the buffer is exactly kMd5TextSize, the size the function is expected to write.
        char out[kMd5TextSize];
        md5_hex(data.data(), data.size(), out);
        ASSERT_EQ(out[32], '\0');
        for (int i = 0; i < 32; ++i) {
            ASSERT_TRUE((out[i] >= '0' && out[i] <= '9') || (out[i] >= 'a' && out[i] <= 'f'))
                << "trial " << trial << " char " << i << " is '" << out[i] << "'";
        }
    }
}

}  // namespace
}  // namespace varaved
