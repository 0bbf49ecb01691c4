// Sending `V` packets to an address given as text.
#include "engine/net/net.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/wire/wire.h"

namespace varaved {

// Resolves the address text to an IPv4 socket address and sends one signal packet there; returns
// -1 when it does not resolve, otherwise whatever signal_send returns.
int signal_send_v4(int socket, const char* address, uint16_t port, uint16_t type,
                   const char* payload) {
    sockaddr_in destination{};
    if (!resolve4(address, port, &destination)) return -1;
    return signal_send(socket, reinterpret_cast<sockaddr*>(&destination), sizeof destination,
                       type, payload);
}

// Same as signal_send_v4, but resolves the address as IPv6.
int signal_send_v6(int socket, const char* address, uint16_t port, uint16_t type,
                   const char* payload) {
    sockaddr_in6 destination{};
    if (!resolve6(address, port, &destination)) return -1;
    return signal_send(socket, reinterpret_cast<sockaddr*>(&destination), sizeof destination,
                       type, payload);
}

// Tries the text as an IPv6 address first and only then its NAT64 form, so IPv4 address text can
// still go out over an IPv6 socket; returns -1 when neither gives an address.
int signal_send_v6_or_nat64(int socket, const char* address, uint16_t port, uint16_t type,
                            const char* payload) {
    sockaddr_in6 destination{};
    if (!resolve6(address, port, &destination) && !nat64_address(address, port, &destination)) {
        return -1;
    }
    return signal_send(socket, reinterpret_cast<sockaddr*>(&destination), sizeof destination,
                       type, payload);
}

}  // namespace varaved
