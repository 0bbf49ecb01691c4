// Punching: each round sends PEER_PUNCH towards the peer's candidates of every kind
// that the round's number allows; the first answer connects (see peer_messages.cpp).
//
// Schedule by round: local addresses 1-3; public addresses 1-15; relay (fourth list)
// 11-30; third list 16-30, or 21-30 when the peer offers a fourth list.
#include "engine/peer/punch.h"

#include <cstdio>
#include <cstring>

#include "engine/net/net.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

constexpr int kMaxCandidates = 20;
constexpr size_t kLocalListRoom = 100;
constexpr size_t kListRoom = 200;
constexpr int32_t kLastLocalRound = 3;
constexpr int32_t kLastPublicRound = 15;
constexpr int32_t kFirstThirdRound = 16;
constexpr int32_t kFirstThirdRoundWithRelay = 21;
constexpr int32_t kFirstRelayRound = 11;
constexpr uint32_t kAnnouncedPunchRepeatUs = 500000;

// A list is split on a copy of limited room, so a long list never overruns anything.
struct CandidateList {
    char copy[kListRoom] = {};
    char* entries[kMaxCandidates] = {};
    int count = 0;

    CandidateList(const char* list, size_t room) {
        std::snprintf(copy, room < sizeof copy ? room : sizeof copy, "%s", list);
        count = split_fields(copy, entries, kMaxCandidates, ',');
    }
};

void format_punch(EngineContext& ctx, const PeerConnection& connection, int32_t kind,
                  const char* address, uint16_t port, char* text, size_t size) {
    char local_id[100];
    {
        LockGuard guard(ctx.servers_lock);
        std::memcpy(local_id, ctx.local_id, sizeof local_id);
    }
    std::snprintf(text, size, "%s|%d|%s|%d|%d|%d|%s|%d", connection.peer_id,
                  connection.peer_conn_id, local_id, connection.id, connection.punch_round, kind,
                  address, unsigned{port});
}

// After an IPv4 punch, the same again through socket6 when this host reaches IPv4
// only through NAT64.
void send_punch4_with_twin(EngineContext& ctx, PeerConnection& connection, const char* address,
                           uint16_t port, int32_t kind) {
    send_punch(ctx, connection, connection.socket4, Resolution::kIPv4, address, port, kind);
    if (ctx.nat_type == kNatNat64 && connection.socket6 > 0) {
        send_punch(ctx, connection, connection.socket6, Resolution::kIPv6OrNat64, address, port,
                   kind);
    }
}

}  // namespace

bool read_ipv4_candidate(const char* entry, Candidate& out) {
    short port = 0;
    if (std::sscanf(entry, "%99[0-9,.]:%hd", out.address, &port) != 2) return false;
    out.port = static_cast<uint16_t>(port);
    return true;
}

bool read_ipv6_candidate(const char* entry, Candidate& out) {
    short port = 0;
    if (std::sscanf(entry, "%99[0-9,a-f,:,.]-%hd", out.address, &port) != 2) return false;
    out.port = static_cast<uint16_t>(port);
    return true;
}

void send_punch(EngineContext& ctx, PeerConnection& connection, int socket, Resolution resolution,
                const char* address, uint16_t port, int32_t kind) {
    char text[200];
    format_punch(ctx, connection, kind, address, port, text, sizeof text);
    switch (resolution) {
        case Resolution::kIPv4: signal_send_v4(socket, address, port, PEER_PUNCH, text); break;
        case Resolution::kIPv6: signal_send_v6(socket, address, port, PEER_PUNCH, text); break;
        case Resolution::kIPv6OrNat64:
            signal_send_v6_or_nat64(socket, address, port, PEER_PUNCH, text);
            break;
    }
}

// The answering end starts punching as soon as the server acknowledges its answer, and
// its punches can reach the requester's NAT before the requester has that answer (it
// may be lost and sent again), so before the requester's own mapping is open: Linux's
// connection tracking then records them as an inbound flow and moves the requester's
// later packets to another public port, and the holes never meet. Until the requester
// is heard from (its first punch proves it has our answer and has opened its mapping),
// the answering end's punches only open its own mapping, as the early openers do; from
// the relay rounds on they go all the way in any case. Behind a symmetric NAT of our own
// nothing is held back: the requester's punches go to the port the server saw, which is
// not the one our NAT gives towards the requester, so they never arrive and holding back
// only cost the first punches about 1.8 s (our punches must show the requester the way).
static bool punches_held_back(const EngineContext& ctx, const PeerConnection& connection) {
    return ctx.open_mappings_early && ctx.nat_type != kNatSymmetric &&
           connection.outgoing_flags[0] == 0 && !connection.peer_heard &&
           connection.punch_round < kFirstRelayRound;
}

void punch_round(EngineContext& ctx, PeerConnection& connection) {
    bool lowered = punches_held_back(ctx, connection) &&
                   socket_set_ttl4(connection.socket4, kMappingOpenerTtl) == 0;
    punch_local(ctx, connection);
    punch_public(ctx, connection);
    punch_third(ctx, connection);
    punch_fourth(ctx, connection);
    if (lowered) socket_set_ttl4(connection.socket4, default_ttl4());
}

void punch_local(EngineContext& ctx, PeerConnection& connection) {
    if (connection.punch_round > kLastLocalRound) return;
    CandidateList list(connection.peer_local_addrs, kLocalListRoom);
    for (int i = 0; i < list.count; ++i) {
        const char* address = list.entries[i];
        if (is_ipv4_text(address)) {
            send_punch(ctx, connection, connection.socket4, Resolution::kIPv4, address,
                       connection.peer_local_port, kKindLocal);
        } else if (connection.socket6 > 0 && address[0] != '\0') {
            send_punch(ctx, connection, connection.socket6, Resolution::kIPv6, address,
                       connection.peer_local_port, kKindLocal);
        }
    }
}

void punch_public(EngineContext& ctx, PeerConnection& connection) {
    int32_t round = connection.punch_round;
    if (round > kLastPublicRound) return;
    CandidateList list(connection.peer_public_addrs, kListRoom);
    for (int i = 0; i < list.count; ++i) {
        Candidate candidate;
        if (connection.socket6 > 0 && read_ipv6_candidate(list.entries[i], candidate)) {
            if (round >= 2) {
                send_punch(ctx, connection, connection.socket6, Resolution::kIPv6,
                           candidate.address, candidate.port, kKindPublic);
            }
            continue;
        }
        if (!read_ipv4_candidate(list.entries[i], candidate)) continue;
        // A NAT that hands out ports in sequence has usually given the next ones to
        // the peer's later sockets, so the first rounds also try the two ports above.
        uint16_t port = candidate.port;
        if (round <= 2) {
            send_punch4_with_twin(ctx, connection, candidate.address,
                                  static_cast<uint16_t>(port + 2), kKindPublic);
            send_punch4_with_twin(ctx, connection, candidate.address,
                                  static_cast<uint16_t>(port + 1), kKindPublic);
        }
        if (round >= 2) send_punch4_with_twin(ctx, connection, candidate.address, port, kKindPublic);
    }
}

void punch_third(EngineContext& ctx, PeerConnection& connection) {
    int32_t round = connection.punch_round;
    bool relay_offered = connection.peer_version > 2 && connection.peer_fourth_addrs[0] != '\0';
    if (round < (relay_offered ? kFirstThirdRoundWithRelay : kFirstThirdRound)) return;
    CandidateList list(connection.peer_third_addrs, kListRoom);
    for (int i = 0; i < list.count; ++i) {
        Candidate candidate;
        if (connection.socket6 > 0 && read_ipv6_candidate(list.entries[i], candidate)) {
            send_punch(ctx, connection, connection.socket6, Resolution::kIPv6, candidate.address,
                       candidate.port, kKindThird);
        } else if (read_ipv4_candidate(list.entries[i], candidate)) {
            send_punch4_with_twin(ctx, connection, candidate.address, candidate.port, kKindThird);
        }
    }
}

void punch_fourth(EngineContext& ctx, PeerConnection& connection) {
    if (connection.peer_version < 2 || connection.punch_round < kFirstRelayRound) return;
    CandidateList list(connection.peer_fourth_addrs, kListRoom);
    for (int i = 0; i < list.count; ++i) {
        Candidate candidate;
        if (read_ipv4_candidate(list.entries[i], candidate)) {
            send_punch4_with_twin(ctx, connection, candidate.address, candidate.port, kKindRelay);
        }
    }
}

void hold_back_sends(PeerConnection& connection) {
    if (connection.held_back || connection.socket4 <= 0) return;
    connection.held_back = socket_set_ttl4(connection.socket4, kMappingOpenerTtl) == 0;
}

void release_sends(PeerConnection& connection) {
    if (!connection.held_back) return;
    connection.held_back = false;
    if (connection.socket4 > 0) socket_set_ttl4(connection.socket4, default_ttl4());
}

void punch_announced(EngineContext& ctx, PeerConnection& connection, const char* list) {
    if (connection.socket4 <= 0) return;
    if (timestamp_is_set(connection.announced_time) &&
        elapsed_us(connection.announced_time) < kAnnouncedPunchRepeatUs) {
        return;
    }
    clock_now(&connection.announced_time, nullptr);
    release_sends(connection);  // the peer is known to be there: our punches must reach it
    CandidateList candidates(list, kListRoom);
    for (int i = 0; i < candidates.count; ++i) {
        Candidate candidate;
        if (connection.socket6 > 0 && read_ipv6_candidate(candidates.entries[i], candidate)) {
            learn_candidate(connection, candidate.address, candidate.port);
            send_punch(ctx, connection, connection.socket6, Resolution::kIPv6, candidate.address,
                       candidate.port, kKindPublic);
        } else if (read_ipv4_candidate(candidates.entries[i], candidate)) {
            learn_candidate(connection, candidate.address, candidate.port);
            send_punch4_with_twin(ctx, connection, candidate.address, candidate.port,
                                  kKindPublic);
        }
    }
}

void release_relay(PeerConnection& connection) {
    if (connection.relay_released || connection.socket4 <= 0) return;
    connection.relay_released = true;
    CandidateList list(connection.peer_fourth_addrs, kListRoom);
    for (int i = 0; i < list.count; ++i) {
        Candidate relay;
        if (read_ipv4_candidate(list.entries[i], relay)) {
            signal_send_v4(connection.socket4, relay.address, relay.port, PATH_RELEASE, nullptr);
        }
    }
}

// Linux's connection tracking, in our NAT router as in most home routers, records a
// punch from the peer that arrives before we have sent anything to the peer as an
// inbound flow; our own later packets to the peer then leave from another public port
// and the two holes never meet. Sending first, with a time-to-live that ends past our
// own router, puts our mapping in place before the peer's punches can arrive.
void open_own_mappings(EngineContext& ctx, PeerConnection& connection) {
    if (!ctx.open_mappings_early || connection.socket4 <= 0) return;
    CandidateList list(connection.peer_public_addrs, kListRoom);
    bool lowered = false;
    for (int i = 0; i < list.count; ++i) {
        Candidate candidate;
        if (!read_ipv4_candidate(list.entries[i], candidate)) continue;
        if (!lowered) lowered = socket_set_ttl4(connection.socket4, kMappingOpenerTtl) == 0;
        if (!lowered) return;
        send_punch(ctx, connection, connection.socket4, Resolution::kIPv4, candidate.address,
                   candidate.port, kKindPublic);
    }
    if (lowered) socket_set_ttl4(connection.socket4, default_ttl4());
}

void probe_source(EngineContext& ctx, int socket, PeerConnection& connection,
                  const sockaddr_storage& source, socklen_t source_length) {
    char address[100] = {};
    uint16_t port = 0;
    sockaddr_to_text(reinterpret_cast<const sockaddr*>(&source), source_length, address,
                     sizeof address, &port);
    int32_t kind = candidate_kind(connection, address);
    if (kind == kKindNone) {
        learn_candidate(connection, address, port);
        kind = kKindPublic;
    }
    char text[256];
    format_punch(ctx, connection, kind, address, port, text, sizeof text);
    signal_send(socket, reinterpret_cast<const sockaddr*>(&source), source_length, PEER_PUNCH,
                text);
}

}  // namespace varaved
