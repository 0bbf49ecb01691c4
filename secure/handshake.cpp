// Noise_NX_25519_ChaChaPoly_SHA256; each message's payload is one byte:
//   -> e                 payload: the frame ciphers the client offers (a set of bits)
//   <- e, ee, s, es      payload: the one the gateway chose (sent enciphered)
// The client learns and checks the gateway's static key; the gateway learns nothing of
// the client (the account login inside the channel does that). Each side runs its
// messages once: any other order, or a message that does not authenticate, leaves the
// handshake failed for good.
#include <sodium.h>

#include <cstring>

#include "secure/noise.h"
#include "secure/secure.h"

namespace varaved {

using secure_detail::HandshakeStep;

namespace {

// Writes "e" of a message: a fresh ephemeral key, its public half in the clear.
bool write_ephemeral(noise::Symmetric* state, KeyPair* ephemeral, uint8_t* out) {
    if (!key_pair_generate(ephemeral)) return false;
    std::memcpy(out, ephemeral->public_key, kKeySize);
    noise::mix_hash(state, out, kKeySize);
    return true;
}

// MixKey(DH(secret, public)); false on a low-order public key.
bool mix_dh(noise::Symmetric* state, const uint8_t secret[kKeySize],
            const uint8_t public_key[kKeySize]) {
    uint8_t shared[kKeySize];
    bool ok = noise::dh(secret, public_key, shared);
    if (ok) noise::mix_key(state, shared);
    sodium_memzero(shared, sizeof shared);
    return ok;
}

constexpr uint8_t kChaCha = static_cast<uint8_t>(FrameCipher::kChaCha20Poly1305);
constexpr uint8_t kAes = static_cast<uint8_t>(FrameCipher::kAes256Gcm);
constexpr uint8_t kKnownCiphers = kChaCha | kAes;
constexpr uint8_t kFeatures = kRenewalFeature | kKeyAnnouncementFeature;
constexpr uint8_t kKnownOffer = kKnownCiphers | kFeatures;

// The gateway's choice: AES-256-GCM where both sides have it (it is the faster one on
// processors with AES instructions), ChaCha20-Poly1305 otherwise.
FrameCipher choose_cipher(uint8_t offered, uint8_t acceptable) {
    return (offered & acceptable & kAes) != 0 ? FrameCipher::kAes256Gcm
                                              : FrameCipher::kChaCha20Poly1305;
}

}  // namespace

HandshakeInitiator::HandshakeInitiator() {
    noise::initialize(&symmetric_);
}

HandshakeInitiator::~HandshakeInitiator() {
    noise::wipe(&symmetric_);
}

void HandshakeInitiator::offer(uint8_t ciphers) {
    offered_ = static_cast<uint8_t>((ciphers & kKnownOffer) | kChaCha);
}

int HandshakeInitiator::write_hello(uint8_t* out, size_t room) {
    if (step_ != HandshakeStep::kStart || room < kHelloSize) return -1;
    if (!write_ephemeral(&symmetric_, &ephemeral_, out)) {
        step_ = HandshakeStep::kFailed;
        return -1;
    }
    if (offered_ == 0) offer(frame_ciphers_available() | kFeatures);
    noise::encrypt_and_hash(&symmetric_, &offered_, 1, out + kKeySize);  // no key yet: in clear
    step_ = HandshakeStep::kHalfway;
    return static_cast<int>(kHelloSize);
}

bool HandshakeInitiator::read_reply(const uint8_t* in, size_t length) {
    if (step_ != HandshakeStep::kHalfway || length != kHelloReplySize) {
        step_ = HandshakeStep::kFailed;
        return false;
    }
    step_ = HandshakeStep::kFailed;                // until the whole reply authenticated
    const uint8_t* remote_ephemeral = in;          // e
    const uint8_t* sealed_static = in + kKeySize;  // s
    const uint8_t* payload = sealed_static + kKeySize + kTagSize;   // the chosen cipher
    noise::mix_hash(&symmetric_, remote_ephemeral, kKeySize);
    if (!mix_dh(&symmetric_, ephemeral_.secret_key, remote_ephemeral)) return false;  // ee
    uint8_t remote_static[kKeySize];
    if (!noise::decrypt_and_hash(&symmetric_, sealed_static, kKeySize + kTagSize, remote_static)) {
        return false;
    }
    if (!mix_dh(&symmetric_, ephemeral_.secret_key, remote_static)) return false;  // es
    uint8_t chosen = 0;
    if (!noise::decrypt_and_hash(&symmetric_, payload, 1 + kTagSize, &chosen)) return false;
    // One cipher, and one of those offered, and features only when offered: anything else
    // is not our gateway's answer.
    uint8_t cipher = chosen & static_cast<uint8_t>(~kFeatures);
    if ((cipher != kChaCha && cipher != kAes) || (cipher & offered_) == 0 ||
        (chosen & kFeatures & ~offered_) != 0) {
        return false;
    }
    chosen_ = static_cast<FrameCipher>(cipher);
    renewals_ = (chosen & kRenewalFeature) != 0;
    key_announcements_ = (chosen & kKeyAnnouncementFeature) != 0;
    std::memcpy(remote_static_, remote_static, kKeySize);
    sodium_memzero(ephemeral_.secret_key, kKeySize);  // spent: forward secrecy
    step_ = HandshakeStep::kDone;
    return true;
}

const uint8_t* HandshakeInitiator::remote_static() const {
    return remote_static_;
}

bool HandshakeInitiator::split(SessionKeys* out) const {
    if (step_ != HandshakeStep::kDone) return false;
    noise::split(symmetric_, out->send, out->receive);
    out->frame_cipher = chosen_;
    out->renewals = renewals_;
    out->key_announcements = key_announcements_;
    return true;
}

HandshakeResponder::HandshakeResponder(const KeyPair& static_key) {
    std::memcpy(static_key_.public_key, static_key.public_key, kKeySize);
    std::memcpy(static_key_.secret_key, static_key.secret_key, kKeySize);
    noise::initialize(&symmetric_);
}

HandshakeResponder::~HandshakeResponder() {
    noise::wipe(&symmetric_);
}

void HandshakeResponder::accept(uint8_t ciphers) {
    acceptable_ = static_cast<uint8_t>((ciphers & kKnownOffer) | kChaCha);
}

bool HandshakeResponder::read_hello(const uint8_t* in, size_t length) {
    if (step_ != HandshakeStep::kStart || length != kHelloSize) {
        step_ = HandshakeStep::kFailed;
        return false;
    }
    std::memcpy(remote_ephemeral_, in, kKeySize);
    noise::mix_hash(&symmetric_, remote_ephemeral_, kKeySize);
    noise::decrypt_and_hash(&symmetric_, in + kKeySize, 1, &offered_);  // no key yet: in clear
    // Every client can seal with ChaCha20-Poly1305; an offer without it is not ours.
    if ((offered_ & kChaCha) == 0) {
        step_ = HandshakeStep::kFailed;
        return false;
    }
    step_ = HandshakeStep::kHalfway;
    return true;
}

int HandshakeResponder::write_reply(uint8_t* out, size_t room) {
    if (step_ != HandshakeStep::kHalfway || room < kHelloReplySize) return -1;
    step_ = HandshakeStep::kFailed;  // until the whole reply is written
    if (!secure_init() || !write_ephemeral(&symmetric_, &ephemeral_, out)) return -1;  // e
    if (!mix_dh(&symmetric_, ephemeral_.secret_key, remote_ephemeral_)) return -1;     // ee
    size_t at = kKeySize;
    at += noise::encrypt_and_hash(&symmetric_, static_key_.public_key, kKeySize, out + at);  // s
    if (!mix_dh(&symmetric_, static_key_.secret_key, remote_ephemeral_)) return -1;          // es
    if (acceptable_ == 0) accept(frame_ciphers_available() | kFeatures);
    chosen_ = choose_cipher(offered_, acceptable_);
    renewals_ = (offered_ & acceptable_ & kRenewalFeature) != 0;
    key_announcements_ = (offered_ & acceptable_ & kKeyAnnouncementFeature) != 0;
    // Only what both offered: a client that does not know a feature is never sent it.
    const uint8_t chosen = static_cast<uint8_t>(static_cast<uint8_t>(chosen_) |
                                                (offered_ & acceptable_ & kFeatures));
    at += noise::encrypt_and_hash(&symmetric_, &chosen, 1, out + at);
    sodium_memzero(ephemeral_.secret_key, kKeySize);
    sodium_memzero(static_key_.secret_key, kKeySize);  // this handshake needs it no more
    step_ = HandshakeStep::kDone;
    return static_cast<int>(at);
}

bool HandshakeResponder::split(SessionKeys* out) const {
    if (step_ != HandshakeStep::kDone) return false;
    noise::split(symmetric_, out->receive, out->send);
    out->frame_cipher = chosen_;
    out->renewals = renewals_;
    out->key_announcements = key_announcements_;
    return true;
}

}  // namespace varaved
