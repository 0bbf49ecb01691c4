// A gateway's side of proving its key to a rendezvous server, for tests that play the
// gateway by hand: the padded hello, and the signed registration answering the
// server's "challenge|address".
#pragma once

#include <memory>
#include <string>

#include "engine/wire/wire.h"
#include "secure/secure.h"
#include "secure/server_proof.h"

namespace varaved::testing {

struct ProvingGateway {
    explicit ProvingGateway(std::string serial) : id(std::move(serial)) {
        secure_init();
        key_pair_generate(&key);
        proof = std::make_unique<ServerProofKey>(key);
    }

    std::string hello() const {
        std::string text = id + "|";
        if (text.size() < kKeyHelloMinPayload) text.append(kKeyHelloMinPayload - text.size(), '.');
        return text;
    }

    // The SRV_KEY_REGISTER payload answering an SRV_KEY_CHALLENGE's text.
    std::string registration(const std::string& challenge_reply) const {
        size_t bar = challenge_reply.find('|');
        std::string challenge = challenge_reply.substr(0, bar);
        std::string seen = bar == std::string::npos ? "" : challenge_reply.substr(bar + 1);
        return id + "|" + challenge + "|" + proof->answer(id, challenge, seen);
    }

    std::string key_text() const { return proof_key_to_text(proof->public_key()); }

    std::string id;
    KeyPair key;
    std::unique_ptr<ServerProofKey> proof;
};

}  // namespace varaved::testing
