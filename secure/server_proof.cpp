/*
 * Derives an Ed25519 signing key from the gateway's X25519 secret key, so that one gateway key
 * always yields the same proof key. It signs a text that binds a fixed label, a challenge, the
 * address seen and an id; the answer is "key|signature" in base64. ChallengeMaker makes each
 * challenge as a keyed BLAKE2b hash of id, address and time window under a random secret held per
 * instance, and later accepts it in the same or the next window. check_server_proof rebuilds the
 * same text and checks a received answer.
 */
#include "secure/server_proof.h"

#include <sodium.h>

#include <cstring>

namespace varaved {
namespace {

// crypto_kdf's context and subkey number for the signing key: eight characters that
// keep this key apart from anything else ever derived from the gateway's key.
constexpr char kProofContext[crypto_kdf_CONTEXTBYTES + 1] = "vvrdvkey";
// Changing this number or the context changes the derived signing key, and with it every published
// proof key.
constexpr uint64_t kProofSubkey = 1;
constexpr std::string_view kSignedLabel = "varaved rendezvous key 1|";
// ENCODED_LEN counts the terminating NUL, hence the minus one: a 64-byte signature gives 22 groups
// of four, 88 characters ending in "==".
constexpr size_t kSignatureTextLength =
    sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL) - 1;

static_assert(kProofKeySize == crypto_sign_PUBLICKEYBYTES);
// Because challenges and proof keys are 32 bytes, key_to_text and key_from_text serve for both.
static_assert(kChallengeSize == kKeySize && kProofKeySize == kKeySize);

// The id comes last: the label, the challenge and the address have fixed forms without
// '|' inside, so no two triples make one text.
std::string signed_text(std::string_view id, std::string_view challenge_text,
                        std::string_view seen_address) {
    // With challenge C, address A and id I, the signed text is the label followed by "C|A|I".
    std::string text(kSignedLabel);
    text.append(challenge_text).append("|").append(seen_address).append("|").append(id);
    return text;
}

// The buffer has one extra byte for the NUL that sodium_bin2base64 writes, and the returned string
// leaves it out.
std::string signature_to_text(const uint8_t (&signature)[crypto_sign_BYTES]) {
    char text[kSignatureTextLength + 1];
    sodium_bin2base64(text, sizeof text, signature, sizeof signature,
                      sodium_base64_VARIANT_ORIGINAL);
    return std::string(text, kSignatureTextLength);
}

// Accepted only if the text has exactly 88 characters, every character is consumed and exactly 64
// bytes come out; the null ignore-set means no whitespace is skipped.
bool signature_from_text(std::string_view text, uint8_t (&signature)[crypto_sign_BYTES]) {
    if (text.size() != kSignatureTextLength) return false;
    size_t length = 0;
    const char* end = nullptr;
    return sodium_base642bin(signature, sizeof signature, text.data(), text.size(), nullptr,
                             &length, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == sizeof signature && end == text.data() + text.size();
}

}  // namespace

ServerProofKey::ServerProofKey(const KeyPair& gateway_key) {
    secure_init();
    uint8_t seed[crypto_sign_SEEDBYTES];
    // The seed is crypto_kdf output of crypto_sign_SEEDBYTES bytes; the assert checks that this
    // length is one crypto_kdf allows.
    static_assert(crypto_kdf_KEYBYTES == kKeySize && crypto_sign_SEEDBYTES >= crypto_kdf_BYTES_MIN);
    crypto_kdf_derive_from_key(seed, sizeof seed, kProofSubkey, kProofContext,
                               gateway_key.secret_key);
    // The seed is wiped after use, and only secret_key_ keeps the signing secret, which the
    // destructor clears.
    crypto_sign_seed_keypair(public_key_.data(), secret_key_, seed);
    sodium_memzero(seed, sizeof seed);
}

ServerProofKey::~ServerProofKey() {
    sodium_memzero(secret_key_, sizeof secret_key_);
}

// Returns an empty string when challenge_text is not the canonical text of 32 bytes. The decoded
// bytes serve only that check: the signature covers the text itself, so both sides must build
// signed_text from identical strings.
std::string ServerProofKey::answer(std::string_view id, std::string_view challenge_text,
                                   std::string_view seen_address) const {
    uint8_t challenge[kChallengeSize];
    if (!key_from_text(challenge_text, challenge)) return {};
    std::string message = signed_text(id, challenge_text, seen_address);
    uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                         message.size(), secret_key_);
    return proof_key_to_text(public_key_) + "|" + signature_to_text(signature);
}

// A fresh random secret per instance means that challenges from another instance, or from before a
// restart, never pass issued().
ChallengeMaker::ChallengeMaker() {
    secure_init();
    randombytes_buf(secret_, sizeof secret_);
}

ChallengeMaker::~ChallengeMaker() {
    sodium_memzero(secret_, sizeof secret_);
}

// The length prefixes and the window are hashed as raw uint64_t bytes in host byte order, so
// make() gives the same results only on machines of the same byte order.
std::string ChallengeMaker::make(std::string_view id, std::string_view address,
                                 int64_t window) const {
    crypto_generichash_state state;
    crypto_generichash_init(&state, secret_, sizeof secret_, kChallengeSize);
    auto add = [&state](std::string_view part) {
        // Each part carries its length, so no two different tuples hash alike.
        uint64_t length = part.size();
        crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(&length), sizeof length);
        crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(part.data()),
                                  part.size());
    };
    add(id);
    add(address);
    uint64_t window_bits = static_cast<uint64_t>(window);
    crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(&window_bits),
                              sizeof window_bits);
    uint8_t challenge[kChallengeSize];
    crypto_generichash_final(&state, challenge, sizeof challenge);
    return key_to_text(challenge);
}

// The window is now divided by kWindowSeconds and rounded down for positive times: with a window
// of W seconds, now = 2W + 5 gives window 2.
std::string ChallengeMaker::challenge(std::string_view id, std::string_view address,
                                      int64_t now) const {
    return make(id, address, now / kWindowSeconds);
}

bool ChallengeMaker::issued(std::string_view challenge_text, std::string_view id,
                            std::string_view address, int64_t now) const {
    // Trying the current and the previous window accepts a challenge made late in one window for
    // all of the next. Its lifetime is therefore between kWindowSeconds and twice that.
    int64_t window = now / kWindowSeconds;
    for (int64_t candidate : {window, window - 1}) {
        std::string expected = make(id, address, candidate);
        // The sizes are compared first because sodium_memcmp needs equal lengths. sodium_memcmp
        // compares in constant time.
        if (expected.size() == challenge_text.size() &&
            sodium_memcmp(expected.data(), challenge_text.data(), expected.size()) == 0) {
            return true;
        }
    }
    return false;
}

// Returns the key from the answer whenever its signature verifies over the rebuilt text, whatever
// that key is; comparing it with an expected key is left to the caller.
std::optional<ProofPublicKey> check_server_proof(std::string_view id,
                                                 std::string_view challenge_text,
                                                 std::string_view seen_address,
                                                 std::string_view key_text,
                                                 std::string_view signature_text) {
    std::optional<ProofPublicKey> key = proof_key_from_text(key_text);
    uint8_t signature[crypto_sign_BYTES];
    if (!key || !signature_from_text(signature_text, signature)) return std::nullopt;
    std::string message = signed_text(id, challenge_text, seen_address);
    if (crypto_sign_verify_detached(signature, reinterpret_cast<const uint8_t*>(message.data()),
                                    message.size(), key->data()) != 0) {
        return std::nullopt;
    }
    return key;
}

std::string proof_key_to_text(const ProofPublicKey& key) {
    return key_to_text(key.data());
}

// Uses the canonical 32-byte key text, so each proof key has exactly one accepted text.
std::optional<ProofPublicKey> proof_key_from_text(std::string_view text) {
    ProofPublicKey key;
    if (!key_from_text(text, key.data())) return std::nullopt;
    return key;
}

}  // namespace varaved
