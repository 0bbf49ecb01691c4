// Peer connections as the engine's threads see them. The connection record grows with
// hole punching and the reliable stream; the engine frame needs only the list.
#pragma once

#include <cstdint>

namespace varaved {

struct PeerConnection {
    int32_t id = 0;
    PeerConnection* next = nullptr;
};

}  // namespace varaved
