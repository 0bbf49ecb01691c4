// Noise's CipherState, HKDF and SymmetricState on libsodium, step by step as the
// framework's processing rules give them.
#include "secure/noise.h"

#include <sodium.h>

#include <cstring>

namespace varaved::noise {
namespace {

// These asserts tie libsodium's sizes to the kNonceSize and kTagSize buffers this file builds and
// copies by hand. The nonce is four zero bytes followed by the eight bytes of the counter.
constexpr size_t kNonceSize = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
static_assert(kNonceSize == 12);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == kTagSize);
static_assert(crypto_auth_hmacsha256_BYTES == kKeySize);
static_assert(crypto_hash_sha256_BYTES == kKeySize);
// Because the protocol name is exactly HASHLEN (32) bytes, initialize copies it into h without
// hashing it.
static_assert(sizeof(kNoiseProtocolName) - 1 == kKeySize,
              "a protocol name of HASHLEN bytes is taken as h as it stands");

// The 96-bit nonce of ChaChaPoly: 32 bits of zeros, then n little-endian.
void nonce_bytes(uint64_t n, uint8_t out[kNonceSize]) {
    // For n = 1 the nonce is 00 00 00 00 01 00 00 00 00 00 00 00.
    std::memset(out, 0, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// HMAC over the concatenation of two pieces, so that HKDF's second output, HMAC(temp, output1 ||
// 0x02), needs no joined buffer. The state is wiped because it holds pads derived from the key.
void hmac(const uint8_t key[kKeySize], const uint8_t* first, size_t first_length,
          const uint8_t* second, size_t second_length, uint8_t out[kKeySize]) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key, kKeySize);
    crypto_auth_hmacsha256_update(&state, first, first_length);
    crypto_auth_hmacsha256_update(&state, second, second_length);
    crypto_auth_hmacsha256_final(&state, out);
    sodium_memzero(&state, sizeof state);
}

}  // namespace

// Combined mode: out receives length + kTagSize bytes, the ciphertext followed by the 16-byte tag.
// The same key must never be used twice with the same nonce.
void encrypt(const uint8_t key[kKeySize], uint64_t nonce, const uint8_t* ad, size_t ad_length,
             const uint8_t* plain, size_t length, uint8_t* out) {
    uint8_t npub[kNonceSize];
    nonce_bytes(nonce, npub);
    crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain, length, ad, ad_length, nullptr,
                                              npub, key);
}

bool decrypt(const uint8_t key[kKeySize], uint64_t nonce, const uint8_t* ad, size_t ad_length,
             const uint8_t* in, size_t length, uint8_t* out) {
    // This check comes before any subtraction, so that length - kTagSize cannot wrap around. On
    // success out receives length - 16 bytes; false means the tag did not authenticate.
    if (length < kTagSize) return false;
    uint8_t npub[kNonceSize];
    nonce_bytes(nonce, npub);
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, length - kTagSize,
                                                              in + length - kTagSize, ad, ad_length,
                                                              npub, key) == 0;
}

// Noise REKEY: the new key is the first 32 bytes of the encryption of 32 zero bytes under nonce
// 2^64-1. The tag is dropped, and the stack copy is wiped.
void rekey(uint8_t key[kKeySize]) {
    static const uint8_t zeros[kKeySize] = {};
    uint8_t sealed[kKeySize + kTagSize];
    encrypt(key, UINT64_MAX, nullptr, 0, zeros, kKeySize, sealed);
    std::memcpy(key, sealed, kKeySize);
    sodium_memzero(sealed, sizeof sealed);
}

namespace {

// AES-GCM uses the same nonce and tag sizes, so callers handle frames alike whichever cipher is
// chosen.
static_assert(crypto_aead_aes256gcm_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_aes256gcm_ABYTES == kTagSize);

// The 96-bit nonce of AESGCM: 32 bits of zeros, then n big-endian.
void aesgcm_nonce_bytes(uint64_t n, uint8_t out[kNonceSize]) {
    std::memset(out, 0, 4);
    // Big-endian, unlike the ChaChaPoly nonce: for n = 1 the last byte is 01.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
}

}  // namespace

// FrameKey::expanded holds libsodium's precomputed AES state in place; these asserts make the
// reinterpret_cast in expanded_of fit in both size and alignment.
static_assert(sizeof(crypto_aead_aes256gcm_state) == sizeof(FrameKey::expanded));
static_assert(alignof(crypto_aead_aes256gcm_state) <= alignof(FrameKey));

namespace {

crypto_aead_aes256gcm_state* expanded_of(FrameKey* key) {
    return reinterpret_cast<crypto_aead_aes256gcm_state*>(key->expanded);
}
const crypto_aead_aes256gcm_state* expanded_of(const FrameKey& key) {
    return reinterpret_cast<const crypto_aead_aes256gcm_state*>(key.expanded);
}

}  // namespace

// For AES-GCM this must run after key->key is set and before the key encrypts or decrypts, since
// only the expanded state is used then. ChaChaPoly reads the raw key, so it needs nothing here.
void prepare(FrameCipher cipher, FrameKey* key) {
    if (cipher == FrameCipher::kAes256Gcm) crypto_aead_aes256gcm_beforenm(expanded_of(key), key->key);
}

void encrypt(FrameCipher cipher, const FrameKey& key, uint64_t nonce, const uint8_t* ad,
             size_t ad_length, const uint8_t* plain, size_t length, uint8_t* out) {
    if (cipher == FrameCipher::kChaCha20Poly1305) {
        return encrypt(key.key, nonce, ad, ad_length, plain, length, out);
    }
    uint8_t npub[kNonceSize];
    aesgcm_nonce_bytes(nonce, npub);
    crypto_aead_aes256gcm_encrypt_afternm(out, nullptr, plain, length, ad, ad_length, nullptr,
                                          npub, expanded_of(key));
}

bool decrypt(FrameCipher cipher, const FrameKey& key, uint64_t nonce, const uint8_t* ad,
             size_t ad_length, const uint8_t* in, size_t length, uint8_t* out) {
    if (cipher == FrameCipher::kChaCha20Poly1305) {
        return decrypt(key.key, nonce, ad, ad_length, in, length, out);
    }
    if (length < kTagSize) return false;
    uint8_t npub[kNonceSize];
    aesgcm_nonce_bytes(nonce, npub);
    return crypto_aead_aes256gcm_decrypt_detached_afternm(out, nullptr, in, length - kTagSize,
                                                          in + length - kTagSize, ad, ad_length,
                                                          npub, expanded_of(key)) == 0;
}

// For AES-GCM, nonce UINT64_MAX becomes four zero bytes and eight 0xff bytes. prepare must run
// again afterwards, or the expanded state would go on encrypting under the old key.
void rekey(FrameCipher cipher, FrameKey* key) {
    static const uint8_t zeros[kKeySize] = {};
    uint8_t sealed[kKeySize + kTagSize];
    encrypt(cipher, *key, UINT64_MAX, nullptr, 0, zeros, kKeySize, sealed);
    std::memcpy(key->key, sealed, kKeySize);
    sodium_memzero(sealed, sizeof sealed);
    prepare(cipher, key);
}

// Clears both the raw key and the expanded AES state.
void wipe(FrameKey* key) {
    sodium_memzero(key, sizeof *key);
}

// Noise HKDF with two outputs: temp = HMAC(ck, input), out1 = HMAC(temp, 0x01), out2 = HMAC(temp,
// out1 || 0x02). chaining_key is read only in the first step and out1 is written last, so mix_key
// can pass chaining_key as both input key and out1.
void hkdf2(const uint8_t chaining_key[kKeySize], const uint8_t* input, size_t input_length,
           uint8_t out1[kKeySize], uint8_t out2[kKeySize]) {
    uint8_t temp_key[kKeySize];
    hmac(chaining_key, input, input_length, nullptr, 0, temp_key);
    const uint8_t one = 0x01, two = 0x02;
    uint8_t first[kKeySize];
    hmac(temp_key, &one, 1, nullptr, 0, first);
    hmac(temp_key, first, kKeySize, &two, 1, out2);
    std::memcpy(out1, first, kKeySize);
    sodium_memzero(first, sizeof first);
    sodium_memzero(temp_key, sizeof temp_key);
}

bool dh(const uint8_t secret_key[kKeySize], const uint8_t public_key[kKeySize],
        uint8_t out[kKeySize]) {
    // crypto_scalarmult reports failure when the shared point is all zeros, as with a low-order
    // public key, so such a key makes dh return false.
    return crypto_scalarmult(out, secret_key, public_key) == 0;
}

// The wipe leaves has_key false, nonce 0 and cipher_key zeroed. ck is copied from h before the
// prologue is mixed, so ck keeps the bare protocol name while h goes on to include the prologue.
void initialize(Symmetric* state) {
    wipe(state);
    std::memcpy(state->hash, kNoiseProtocolName, kKeySize);
    std::memcpy(state->chaining_key, state->hash, kKeySize);
    mix_hash(state, reinterpret_cast<const uint8_t*>(kNoisePrologue), sizeof(kNoisePrologue) - 1);
}

// h = SHA-256(h || data).
void mix_hash(Symmetric* state, const uint8_t* data, size_t length) {
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    crypto_hash_sha256_update(&sha, state->hash, kKeySize);
    crypto_hash_sha256_update(&sha, data, length);
    crypto_hash_sha256_final(&sha, state->hash);
}

// Writes the new ck and k from one HKDF. The nonce returns to 0 because each new key starts its
// own count.
void mix_key(Symmetric* state, const uint8_t input[kKeySize]) {
    hkdf2(state->chaining_key, input, kKeySize, state->chaining_key, state->cipher_key);
    state->has_key = true;
    state->nonce = 0;
}

// With a key, out holds ciphertext and tag (a 32-byte payload gives 48), with h as associated data
// and the nonce used and then incremented. Without a key, the bytes are copied; memmove lets out
// equal plain. h then absorbs the bytes written, which the receiver hashes too.
size_t encrypt_and_hash(Symmetric* state, const uint8_t* plain, size_t length, uint8_t* out) {
    size_t written = length;
    if (state->has_key) {
        encrypt(state->cipher_key, state->nonce++, state->hash, kKeySize, plain, length, out);
        written += kTagSize;
    } else if (length > 0) {
        std::memmove(out, plain, length);
    }
    mix_hash(state, out, written);
    return written;
}

// The nonce advances only after a successful decryption, and a failure leaves h unchanged. h
// absorbs the received bytes in, not the plaintext, to match what the sender hashed.
bool decrypt_and_hash(Symmetric* state, const uint8_t* in, size_t length, uint8_t* out) {
    if (state->has_key) {
        if (!decrypt(state->cipher_key, state->nonce, state->hash, kKeySize, in, length, out)) {
            return false;
        }
        ++state->nonce;
    } else if (length > 0) {
        std::memmove(out, in, length);
    }
    mix_hash(state, in, length);
    return true;
}

// Split with empty input: the first HKDF output serves initiator to responder, the second the
// reverse.
void split(const Symmetric& state, uint8_t initiator_to_responder[kKeySize],
           uint8_t responder_to_initiator[kKeySize]) {
    hkdf2(state.chaining_key, nullptr, 0, initiator_to_responder, responder_to_initiator);
}

void wipe(Symmetric* state) {
    sodium_memzero(state, sizeof *state);
}

}  // namespace varaved::noise
