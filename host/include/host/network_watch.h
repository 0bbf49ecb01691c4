// Watches the host's network for changes that may have moved the tunnel's path: a link
// that came or went, an address gained or lost, a route added or removed (a laptop that
// joined another network, a cable pulled, a VPN of the system's own). The tunnel's own
// adapter and the routes it adds itself are not news. One thread of its own waits on the
// kernel's notifications (and on a wake-up to stop); nothing polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace varaved {

// One notification from the kernel, as the watch judges it.
struct NetworkEvent {
    enum class Kind : uint8_t { kLink, kAddress, kRoute };
    Kind kind = Kind::kLink;
    uint32_t if_index = 0;  // the link, the address's link, or the route's output link
    uint8_t protocol = 0;   // routes: who added it (RTPROT_*, or ours)
};

// The protocol number the tunnel's routes carry ('V').
inline constexpr uint8_t kOurRouteProtocol = 'V';

// Whether an event may have moved the path: not on the tunnel's own adapter
// (`own_if_index`), not a route the tunnel added.
bool network_event_matters(const NetworkEvent& event, uint32_t own_if_index);

class NetworkWatch {
public:
    // Calls `on_change` (on the watch's thread) after every batch of notifications with a
    // change that matters. valid() is false when the kernel's notifications cannot be had.
    NetworkWatch(uint32_t own_if_index, std::function<void()> on_change);
    ~NetworkWatch();  // stops the thread
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;
    bool valid() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace varaved
