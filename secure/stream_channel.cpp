// The stream channel: a Noise CipherState per direction (ChaCha20-Poly1305, empty
// associated data, nonces 0, 1, 2, ... never sent). The stream under it is reliable and
// in order, so a message that fails to open is an attack or a bug, and the channel
// stops there instead of trying to resynchronise.
#include <sodium.h>

#include <climits>
#include <cstring>

#include "secure/noise.h"
#include "secure/secure.h"
#include "secure/session_keys.h"

namespace varaved {
namespace {
// Noise reserves the nonce 2^64-1 (REKEY uses it).
constexpr uint64_t kLastNonce = UINT64_MAX - 1;
constexpr size_t kLargestMessage = INT_MAX - kTagSize;
}  // namespace

void StreamSealer::init(const SessionKeys& keys) {
    ready_ = secure_init();
    derive_channel_key(keys.send, ChannelKey::kStream, key_);
    nonce_ = 0;
}

StreamSealer::~StreamSealer() {
    sodium_memzero(key_, sizeof key_);
}

int StreamSealer::seal(const uint8_t* plain, size_t length, uint8_t* out, size_t room) {
    if (!ready_ || nonce_ > kLastNonce) return -1;
    if (length > kLargestMessage || room < length + kTagSize) return -1;
    noise::encrypt(key_, nonce_++, nullptr, 0, plain, length, out);
    return static_cast<int>(length + kTagSize);
}

void StreamOpener::init(const SessionKeys& keys) {
    ready_ = secure_init();
    derive_channel_key(keys.receive, ChannelKey::kStream, key_);
    nonce_ = 0;
}

StreamOpener::~StreamOpener() {
    sodium_memzero(key_, sizeof key_);
}

int StreamOpener::open(const uint8_t* in, size_t length, uint8_t* out, size_t room) {
    if (!ready_) return -1;
    bool opened = nonce_ <= kLastNonce && length >= kTagSize && length <= INT_MAX &&
                  room >= length - kTagSize &&
                  noise::decrypt(key_, nonce_, nullptr, 0, in, length, out);
    if (!opened) {
        ready_ = false;
        sodium_memzero(key_, sizeof key_);
        return -1;
    }
    ++nonce_;
    return static_cast<int>(length - kTagSize);
}

}  // namespace varaved
