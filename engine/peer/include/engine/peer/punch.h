// Hole punching towards a peer's candidate addresses.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "engine/peer/connection.h"

namespace varaved {

inline constexpr uint32_t kPunchRoundUs = 200000;
// Two hops: through our own NAT router, and no further. A packet sent so opens our NAT's
// mapping towards the peer but expires before the peer's NAT could record it as an
// inbound flow of its own.
inline constexpr int kMappingOpenerTtl = 2;
inline constexpr int32_t kPunchRounds = 30;

// One candidate of a list: "a.b.c.d:port" (IPv4 form) or "address-port" (IPv6 form).
struct Candidate {
    char address[100] = {};
    uint16_t port = 0;
};
bool read_ipv4_candidate(const char* entry, Candidate& out);
bool read_ipv6_candidate(const char* entry, Candidate& out);

// How a punch's target is resolved.
enum class Resolution { kIPv4, kIPv6, kIPv6OrNat64 };

void send_punch(EngineContext& ctx, PeerConnection& connection, int socket, Resolution resolution,
                const char* address, uint16_t port, int32_t kind);

// One punching round: every candidate list in turn (the four steps below).
void punch_round(EngineContext& ctx, PeerConnection& connection);

void punch_local(EngineContext& ctx, PeerConnection& connection);
void punch_public(EngineContext& ctx, PeerConnection& connection);
void punch_third(EngineContext& ctx, PeerConnection& connection);
void punch_fourth(EngineContext& ctx, PeerConnection& connection);

// A connected peer searches for us, or answers our search: the server passed on the
// public address it saw the peer's socket at (`list`, a candidate list). Punches there
// once (at most every 500 ms), which opens our NAT to the peer where it is now and shows
// the peer where we are; the path itself moves only on an authentic datagram.
void punch_announced(EngineContext& ctx, PeerConnection& connection, const char* list);

// While our own NAT may have moved and the peer does not know where we are yet, whatever
// the connection's IPv4 socket sends only opens our NAT: arriving before the peer's
// punch, it would make the peer's NAT give that punch another port (punch.cpp). Held
// back until the peer is heard again; hold_back and release are idempotent.
void hold_back_sends(PeerConnection& connection);
void release_sends(PeerConnection& connection);

// Tells the relay ports of the fourth list that this connection will not use them, so
// the server can give the pair to another introduction at once. Sent once.
void release_relay(PeerConnection& connection);

// Punches the source of a packet that came from an unexpected address, so that its
// answer can move the path there.
void probe_source(EngineContext& ctx, int socket, PeerConnection& connection,
                  const sockaddr_storage& source, socklen_t source_length);

}  // namespace varaved
