/*
 * Derives a 32-byte key for one purpose from a direction's session key with crypto_kdf, using the
 * ChannelKey value as subkey id and an eight-character context for each purpose.
 */
#include "secure/session_keys.h"

#include <sodium.h>

namespace varaved {

static_assert(crypto_kdf_KEYBYTES == kKeySize && crypto_kdf_CONTEXTBYTES == 8);

void derive_channel_key(const uint8_t direction_key[kKeySize], ChannelKey which,
                        uint8_t out[kKeySize]) {
    const char* context = which == ChannelKey::kStream ? "vvstream" : "vvframes";
    crypto_kdf_derive_from_key(out, kKeySize, static_cast<uint64_t>(which), context, direction_key);
}

}  // namespace varaved
