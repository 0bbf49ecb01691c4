// The Noise Protocol Framework's processing rules (revision 34) for
// Noise_*_25519_ChaChaPoly_SHA256, on libsodium's primitives: the CipherState functions
// ENCRYPT, DECRYPT and REKEY, HKDF, the SymmetricState and the DH function. Internal to
// the secure module; the handshake, stream and frame code are built on these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "secure/secure.h"

namespace varaved::noise {

// ENCRYPT(k, n, ad, plaintext): ChaCha20-Poly1305 IETF with the nonce 4 zero bytes and
// n little-endian. `out` gets length + kTagSize bytes.
void encrypt(const uint8_t key[kKeySize], uint64_t nonce, const uint8_t* ad, size_t ad_length,
             const uint8_t* plain, size_t length, uint8_t* out);
// DECRYPT: false when the tag does not authenticate (then `out` is left as it was).
// `length` counts the tag; `out` gets length - kTagSize bytes.
bool decrypt(const uint8_t key[kKeySize], uint64_t nonce, const uint8_t* ad, size_t ad_length,
             const uint8_t* in, size_t length, uint8_t* out);
// REKEY(k): the first 32 bytes of ENCRYPT(k, 2^64-1, "", 32 zero bytes), in place.
void rekey(uint8_t key[kKeySize]);

// The same three for sealed frames under the handshake's choice of cipher: for
// kAes256Gcm, Noise's AESGCM (AES-256-GCM, nonce 4 zero bytes and n big-endian) on the
// key's expanded form. `prepare` makes that form after key->key changed; rekey keeps it.
using FrameKey = secure_detail::FrameKey;
void prepare(FrameCipher cipher, FrameKey* key);
void encrypt(FrameCipher cipher, const FrameKey& key, uint64_t nonce, const uint8_t* ad,
             size_t ad_length, const uint8_t* plain, size_t length, uint8_t* out);
bool decrypt(FrameCipher cipher, const FrameKey& key, uint64_t nonce, const uint8_t* ad,
             size_t ad_length, const uint8_t* in, size_t length, uint8_t* out);
void rekey(FrameCipher cipher, FrameKey* key);
// Wipes the key and its expanded form.
void wipe(FrameKey* key);

// HKDF(chaining_key, input_key_material, 2) with HMAC-SHA256.
void hkdf2(const uint8_t chaining_key[kKeySize], const uint8_t* input, size_t input_length,
           uint8_t out1[kKeySize], uint8_t out2[kKeySize]);

// DH(key_pair, public_key) of Curve25519; false when the result is all zeros (a
// low-order public key), which the handshake takes as a failure.
bool dh(const uint8_t secret_key[kKeySize], const uint8_t public_key[kKeySize],
        uint8_t out[kKeySize]);

// The SymmetricState.
using Symmetric = secure_detail::NoiseSymmetric;
// InitializeSymmetric(kNoiseProtocolName), then MixHash(kNoisePrologue).
void initialize(Symmetric* state);
void mix_hash(Symmetric* state, const uint8_t* data, size_t length);
void mix_key(Symmetric* state, const uint8_t input[kKeySize]);
// EncryptAndHash: `out` gets length (+ kTagSize once a key is set) bytes; the written
// length is returned (a handshake never uses up the nonce).
size_t encrypt_and_hash(Symmetric* state, const uint8_t* plain, size_t length, uint8_t* out);
// DecryptAndHash: false when the ciphertext does not authenticate.
bool decrypt_and_hash(Symmetric* state, const uint8_t* in, size_t length, uint8_t* out);
// Split(): the initiator's sending key first, the responder's second.
void split(const Symmetric& state, uint8_t initiator_to_responder[kKeySize],
           uint8_t responder_to_initiator[kKeySize]);
void wipe(Symmetric* state);

}  // namespace varaved::noise
