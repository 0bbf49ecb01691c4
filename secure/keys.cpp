// Key pairs of Curve25519, public keys as text and their fingerprints.
#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "secure/secure.h"

namespace varaved {

static_assert(crypto_scalarmult_BYTES == kKeySize && crypto_scalarmult_SCALARBYTES == kKeySize);

namespace {
// Standard base64 of 32 bytes: 43 characters and one '='.
constexpr size_t kKeyTextLength = 44;
constexpr size_t kFingerprintBytes = 8;
}  // namespace

uint8_t frame_ciphers_available() {
    uint8_t ciphers = static_cast<uint8_t>(FrameCipher::kChaCha20Poly1305);
    if (secure_init() && crypto_aead_aes256gcm_is_available() != 0) {
        ciphers |= static_cast<uint8_t>(FrameCipher::kAes256Gcm);
    }
    return ciphers;
}

const char* frame_cipher_name(FrameCipher cipher) {
    return cipher == FrameCipher::kAes256Gcm ? "AES-256-GCM" : "ChaCha20-Poly1305";
}

bool secure_init() {
    return sodium_init() >= 0;  // 1 = already started, which is fine
}

KeyPair::~KeyPair() {
    sodium_memzero(secret_key, sizeof secret_key);
}

SessionKeys::~SessionKeys() {
    sodium_memzero(send, sizeof send);
    sodium_memzero(receive, sizeof receive);
}

bool key_pair_generate(KeyPair* out) {
    if (!secure_init()) return false;
    // The secret is any 32 random bytes: X25519 clamps it on every use.
    randombytes_buf(out->secret_key, kKeySize);
    return crypto_scalarmult_base(out->public_key, out->secret_key) == 0;
}

std::string key_to_text(const uint8_t key[kKeySize]) {
    char text[kKeyTextLength + 1];
    sodium_bin2base64(text, sizeof text, key, kKeySize, sodium_base64_VARIANT_ORIGINAL);
    return std::string(text, kKeyTextLength);
}

bool key_from_text(std::string_view text, uint8_t key[kKeySize]) {
    if (text.size() != kKeyTextLength) return false;
    uint8_t decoded[kKeySize];
    size_t decoded_length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(decoded, sizeof decoded, text.data(), text.size(), nullptr,
                          &decoded_length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        decoded_length != kKeySize || end != text.data() + text.size()) {
        return false;
    }
    // Only the canonical text: the unused low bits of the last character must be zero,
    // so one key has exactly one text (the known-gateways file compares texts).
    if (key_to_text(decoded) != text) return false;
    std::memcpy(key, decoded, kKeySize);
    return true;
}

std::string key_fingerprint(const uint8_t key[kKeySize]) {
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, key, kKeySize);
    char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES,
                                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, digest, sizeof digest,
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    return std::string("SHA256:") + text;
}

std::string key_fingerprint_short(const uint8_t key[kKeySize]) {
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, key, kKeySize);
    std::string text;
    for (size_t i = 0; i < kFingerprintBytes; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : ":%02x", digest[i]);
        text += pair;
    }
    return text;
}

}  // namespace varaved
