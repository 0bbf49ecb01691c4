// The keys each channel derives from the two Split() keys of a session. Internal.
#pragma once

#include <cstdint>

#include "secure/secure.h"

namespace varaved {

enum class ChannelKey : uint64_t { kStream = 1, kFrames = 2 };

// crypto_kdf_derive_from_key(subkey id, context, direction key): "vvstream" for the
// stream channel, "vvframes" for the frame key of epoch 0.
void derive_channel_key(const uint8_t direction_key[kKeySize], ChannelKey which,
                        uint8_t out[kKeySize]);

}  // namespace varaved
