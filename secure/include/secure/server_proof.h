// How a gateway proves its key to our rendezvous server, so that its serial stays its
// own. The server sends a challenge tied to the id and the address it saw; the gateway
// answers with an Ed25519 signature over the challenge and the id, made with a signing
// key derived from its long-term key (libsodium's crypto_kdf and crypto_sign). The
// server binds the id to that signing key's public half and from then on registers the
// id only for whoever signs with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secure/secure.h"

namespace varaved {

inline constexpr size_t kProofKeySize = 32;  // Ed25519 public key
inline constexpr size_t kChallengeSize = 32;
inline constexpr size_t kChallengeSecretSize = 32;
using ProofPublicKey = std::array<uint8_t, kProofKeySize>;

// The signing key a gateway's long-term key stands for at the rendezvous server.
class ServerProofKey {
  public:
    explicit ServerProofKey(const KeyPair& gateway_key);
    ~ServerProofKey();  // wipes the secret
    ServerProofKey(const ServerProofKey&) = delete;
    ServerProofKey& operator=(const ServerProofKey&) = delete;

    const ProofPublicKey& public_key() const { return public_key_; }
    // "KEY|SIGNATURE" (base64) answering `challenge_text`, which the server made for
    // `id` and the public address it saw (`seen_address`); empty when the challenge is
    // not one (wrong length or not base64).
    std::string answer(std::string_view id, std::string_view challenge_text,
                       std::string_view seen_address) const;

  private:
    ProofPublicKey public_key_{};
    uint8_t secret_key_[64] = {};
};

// The server's side. A challenge is a keyed BLAKE2b of the id, the claimant's address
// and a time window under a secret only this server holds, so the server keeps no state
// per challenge and a challenge seen on the path is of no use from another address.
class ChallengeMaker {
  public:
    ChallengeMaker();  // a fresh random secret
    ~ChallengeMaker();
    ChallengeMaker(const ChallengeMaker&) = delete;
    ChallengeMaker& operator=(const ChallengeMaker&) = delete;

    // Challenges stay good for the window they were made in and the next one.
    static constexpr int64_t kWindowSeconds = 30;

    std::string challenge(std::string_view id, std::string_view address, int64_t now) const;
    // Whether `challenge_text` is one this maker gave `address` for `id` lately.
    bool issued(std::string_view challenge_text, std::string_view id, std::string_view address,
                int64_t now) const;

  private:
    std::string make(std::string_view id, std::string_view address, int64_t window) const;
    uint8_t secret_[kChallengeSecretSize] = {};
};

// Checks an answer ("KEY|SIGNATURE" as ServerProofKey::answer writes it) to
// `challenge_text` for `id` from `seen_address`; the signing key when the signature
// holds.
std::optional<ProofPublicKey> check_server_proof(std::string_view id,
                                                 std::string_view challenge_text,
                                                 std::string_view seen_address,
                                                 std::string_view key_text,
                                                 std::string_view signature_text);

std::string proof_key_to_text(const ProofPublicKey& key);
std::optional<ProofPublicKey> proof_key_from_text(std::string_view text);

}  // namespace varaved
