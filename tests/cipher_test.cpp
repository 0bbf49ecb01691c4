#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/wire/wire.h"

namespace varaved {
namespace {

using Block = std::array<uint8_t, 8>;
using Key = std::array<uint8_t, 16>;

template <size_t N>
std::array<uint8_t, N> from_hex(const char* hex) {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return out;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Produced by a separate Python transcription of the cipher (the same rounds written
// with explicit masking to 32 bits), so the delta, the cycle count, the word order and
// the byte order are all pinned here, not only the round trip.
struct KnownAnswer {
    const char* key;
    const char* plain;
    const char* cipher;
};
constexpr KnownAnswer kKnownAnswers[] = {
    {"00000000000000000000000000000000", "0000000000000000", "08192fc90534fad1"},
    {"00000000000000000000000000000000", "0000000000000001", "1ef598a6cf8ff9db"},
    {"000102030405060708090a0b0c0d0e0f", "0001020304050607", "56f5125395f86d46"},
    {"ffffffffffffffffffffffffffffffff", "ffffffffffffffff", "a64258943d266110"},
    {"0123456789abcdeffedcba9876543210", "0011223344556677", "fae99993b9c48477"},
    // A signalling header's first 16 bytes keying "hello|1".
    {"5601200765a1b2c3000f424000000001", "68656c6c6f7c3100", "e7b26bc44628b22b"},
};

TEST(CipherBlock, MatchesKnownAnswers) {
    for (const auto& c : kKnownAnswers) {
        SCOPED_TRACE(c.key + std::string(" / ") + c.plain);
        const Key key = from_hex<16>(c.key);
        Block block = from_hex<8>(c.plain);
        cipher_encrypt_block(block.data(), key.data());
        EXPECT_EQ(block, from_hex<8>(c.cipher));
        cipher_decrypt_block(block.data(), key.data());
        EXPECT_EQ(block, from_hex<8>(c.plain));
    }
}

TEST(CipherBlock, RoundTripsUnderRandomKeys) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 500; ++trial) {
        Key key;
        Block plain;
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        for (auto& b : plain) b = static_cast<uint8_t>(rng());
        Block block = plain;
        cipher_encrypt_block(block.data(), key.data());
        EXPECT_NE(block, plain);
        cipher_decrypt_block(block.data(), key.data());
        ASSERT_EQ(block, plain) << "trial " << trial;
    }
}

// The table is shared with every peer; enciphering under its first and last keys pins
// its contents so that an edit to it cannot go unnoticed.
TEST(KeyTable, ContentsArePinned) {
    const Block plain = from_hex<8>("5661726156454421");  // "VaraVED!"
    const struct {
        int index;
        const char* cipher;
    } cases[] = {{1, "ee5d891686ad60af"}, {17, "231472d3fa8ef0ed"}};
    for (const auto& c : cases) {
        Block block = plain;
        cipher_encrypt_block(block.data(), key_for_index(c.index));
        EXPECT_EQ(block, from_hex<8>(c.cipher)) << "index " << c.index;
    }
}

TEST(KeyTable, IndexSelectsWindowOrNull) {
    const struct {
        int index;
        const uint8_t* expected;
    } cases[] = {
        {1, key_table}, {2, key_table + 1}, {17, key_table + 16},
        {0, nullptr},   {18, nullptr},      {-1, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(key_for_index(c.index), c.expected) << c.index;
}

// Length handling of the buffer forms, fast and reference alike: what is returned, which
// bytes change, and that nothing past the rounded length is touched.
TEST(CipherBuffer, LengthRoundingAndBounds) {
    const struct {
        int32_t length;
        int32_t returned;
        int changed;  // bytes enciphered
    } cases[] = {
        {0, 0, 0}, {-1, -1, 0}, {-8, -8, 0}, {1, 8, 8},
        {7, 8, 8}, {8, 8, 8},   {9, 16, 16}, {17, 24, 24},
    };
    using Encrypt = int32_t (*)(uint8_t*, int32_t, const uint8_t*);
    const Encrypt forms[] = {cipher_encrypt, cipher_encrypt_reference};
    const Key key = from_hex<16>("0123456789abcdeffedcba9876543210");
    for (Encrypt encrypt : forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.length);
            std::array<uint8_t, 40> buffer;
            for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 13 + 1);
            auto expected = buffer;
            for (int off = 0; off < c.changed; off += 8)
                cipher_encrypt_block(expected.data() + off, key.data());
            EXPECT_EQ(encrypt(buffer.data(), c.length, key.data()), c.returned);
            EXPECT_EQ(buffer, expected);
        }
    }
}

// Deciphering consumes whole blocks while length remains, so a partial tail restores
// its full block and a length of 0 or less touches nothing.
TEST(CipherBuffer, DecryptLengthHandling) {
    const struct {
        int32_t length;
        int restored;  // leading bytes back to plaintext
    } cases[] = {{0, 0}, {-5, 0}, {1, 8}, {8, 8}, {9, 16}, {24, 24}};
    using Decrypt = void (*)(uint8_t*, int32_t, const uint8_t*);
    const Decrypt forms[] = {cipher_decrypt, cipher_decrypt_reference};
    const Key key = from_hex<16>("000102030405060708090a0b0c0d0e0f");
    std::array<uint8_t, 32> plain;
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0xA0 + i);
    auto enciphered = plain;
    ASSERT_EQ(cipher_encrypt_reference(enciphered.data(), 32, key.data()), 32);
    for (Decrypt decrypt : forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.length);
            auto buffer = enciphered;
            decrypt(buffer.data(), c.length, key.data());
            for (int i = 0; i < 32; ++i) {
                ASSERT_EQ(buffer[i], i < c.restored ? plain[i] : enciphered[i]) << "byte " << i;
            }
        }
    }
}

TEST(CipherBuffer, FastFormsMatchReferenceAndRoundTrip) {
    std::mt19937 rng(12345);
    std::vector<int32_t> lengths;
    for (int32_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (int32_t n : {255, 511, 1001, 1499, 1500, 65535, 65536}) lengths.push_back(n);
    for (int32_t length : lengths) {
        SCOPED_TRACE(length);
        Key key;
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        // Room for the rounded length, a guard tail, and an odd start offset.
        const size_t start = static_cast<size_t>(length) % 5;
        const auto original = random_bytes(rng, start + static_cast<size_t>(length) + 16);
        auto fast = original;
        auto reference = original;
        const int32_t fast_length = cipher_encrypt(fast.data() + start, length, key.data());
        const int32_t reference_length =
            cipher_encrypt_reference(reference.data() + start, length, key.data());
        ASSERT_EQ(fast_length, reference_length);
        ASSERT_EQ(fast, reference);

        cipher_decrypt(fast.data() + start, fast_length, key.data());
        cipher_decrypt_reference(reference.data() + start, reference_length, key.data());
        ASSERT_EQ(fast, reference);
        ASSERT_EQ(fast, original);
    }
}

TEST(CipherBuffer, EqualBlocksEncipherEqually) {
    const Key key = from_hex<16>("0123456789abcdeffedcba9876543210");
    const Block pattern = from_hex<8>("0011223344556677");
    Block single = pattern;
    cipher_encrypt_block(single.data(), key.data());
    // 40 blocks, more than the fast form takes in one group.
    std::vector<uint8_t> buffer;
    for (int i = 0; i < 40; ++i) buffer.insert(buffer.end(), pattern.begin(), pattern.end());
    ASSERT_EQ(cipher_encrypt(buffer.data(), static_cast<int32_t>(buffer.size()), key.data()), 320);
    for (size_t off = 0; off < buffer.size(); off += 8) {
        EXPECT_TRUE(
            std::equal(single.begin(), single.end(), buffer.begin() + static_cast<long>(off)))
            << "block " << off / 8;
    }
}

}  // namespace
}  // namespace varaved
