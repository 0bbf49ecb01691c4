#include <sodium.h>

#include <string>
#include <string_view>

#include "secure/secure.h"

namespace varaved {
namespace {

// Hashes are made with libsodium's interactive limits: about 64 MiB and a tenth of a
// second per check, which an online login can afford and an offline guesser pays for.
constexpr std::string_view kArgon2idPrefix = "$argon2id$";

}  // namespace

std::string password_hash_make(std::string_view password) {
    if (!secure_init()) return {};
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(),
                              crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return {};  // out of memory
    }
    return hash;
}

bool password_hash_valid(const std::string& hash) {
    if (!secure_init() || hash.compare(0, kArgon2idPrefix.size(), kArgon2idPrefix) != 0 ||
        hash.size() >= crypto_pwhash_STRBYTES) {
        return false;
    }
    // -1 when the text is not a hash libsodium can read; 0 or 1 otherwise.
    return crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

bool password_hash_matches(const std::string& hash, std::string_view password) {
    return secure_init() &&
           crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace varaved
