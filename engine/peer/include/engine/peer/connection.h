// Peer connections as the engine's modules share them: the connection record, its
// states, and the functions of the connection list, the tick and the peer messages.
// Callers outside the engine use p2p.h.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "engine/rendezvous/engine_context.h"
#include "engine/wire/wire.h"
#include "engine/runtime/runtime.h"

namespace varaved {

struct StreamSender;
struct StreamReceiver;

// Values of PeerConnection::state.
enum ConnectionState : int32_t {
    kConnecting = 0,
    kConnected = 1,
    kPeerNotOnline = -1,         // the server answered the connect request with 0
    kServerRefused = -2,         // the server answered with another refusal
    kKeepalivesUnanswered = -3,  // 20 keep-alives in a row went unanswered
    kPeerClosed = -4,            // the peer sent PEER_CLOSE
    kRequestUnacknowledged = -6, // the connect request was sent twice without an answer
    kPunchingFailed = -7,        // 30 punching rounds without an answer
    kDetailsMissing = -8,        // acknowledged, but the peer's details never came
    kPeerAtLimit = -9,           // the peer refused: its connection limit is reached
};

// Candidate kinds: what a punch tries, and what the chosen path turned out to be.
enum CandidateKind : int32_t {
    kKindNone = 0,
    kKindLocal = 1,   // the peer's own host addresses
    kKindPublic = 2,  // where the server saw the peer, and addresses learned since
    kKindThird = 3,
    kKindRelay = 4,   // the fourth list: a relay port of the rendezvous server
};

struct PeerConnection {
    int32_t id = 0;
    int32_t state = kConnecting;
    int32_t path_kind = kKindNone;
    uint8_t outgoing_flags[2] = {0, 0};
    uint16_t local_port = 0;
    int32_t socket4 = 0;  // 0 once closed: the tick, the receiver and the sender skip it
    int32_t socket6 = 0;

    // --- the connect request (tick and server messages)
    Timestamp request_time;       // the last round's send; once acknowledged, the ack's time
    Timestamp request_sent_time;  // the last SRV_CONNECT of any kind, for the repeats
    int32_t request_count = 0;
    uint32_t request_acked = 0;

    // --- punching and the path's upkeep (tick and peer messages)
    Timestamp punch_time;
    int32_t punch_round = 0;
    uint32_t rtt_us = 0;
    Timestamp keepalive_answer_time;
    Timestamp keepalive_sent_time;
    int32_t keepalive_unanswered = 0;
    Timestamp heard_time;  // the last packet of the peer's (not the server's) that arrived

    // --- the peer, from its connect request
    char peer_id[100] = {};
    int32_t peer_conn_id = 0;
    int32_t peer_nat_type = 0;
    int32_t peer_version = 0;
    uint16_t peer_local_port = 0;  // 0: the peer's details have not arrived
    char peer_local_addrs[202] = {};
    char peer_public_addrs[200] = {};
    char peer_third_addrs[100] = {};
    char peer_fourth_addrs[200] = {};

    // --- the chosen path
    char reply_source_text[100] = {};
    uint16_t reply_source_port = 0;
    uint16_t path_port = 0;
    char path_text[100] = {};
    sockaddr_storage path_addr = {};
    uint32_t path_addr_len = 0;
    int32_t path_uses_ipv6 = 0;

    // --- what the peer link has done so far (tick and peer messages)
    bool peer_heard = false;      // a punch or punch answer of the peer's has arrived
    bool relay_released = false;  // PATH_RELEASE went to the relay pair of the fourth list
    bool published = false;       // the frame path sees it in its PathSlot
    // A guarded connection (p2p_guard_close) counts the peer's PEER_CLOSE instead of
    // ending: its caller checks with the peer inside an authenticated channel.
    bool close_guarded = false;
    uint32_t close_claims = 0;

    // --- finding the peer again when the path falls silent (tick; peer and server
    // messages), all under connections_lock
    Timestamp heard_seen;        // the last hearing the tick has seen
    Timestamp upkeep_heard_time; // the last keep-alive or answer heard (peer messages)
    bool lively = false;         // the last two hearings the tick saw came close together,
                                 // the later one not a keep-alive's
    uint32_t sent_seen = 0;      // what we had sent (sender's count) at that hearing
    bool path_doubted = false;   // silent while it should not be: keep-alives check it now
    bool held_back = false;      // socket4 sends with the opener's time-to-live (punch.h)
    Timestamp quiet_search_time; // the last search begun at once on a quiet doubt
    Timestamp search_time;       // the last connect request sent to find the peer again
    Timestamp announced_time;    // the last punch towards an address the server passed on
    Timestamp refound_time;      // the last punch of the peer's counted in refound_count
    uint32_t refound_count = 0;  // punches of the peer's while our path was doubted
    uint32_t search_count = 0;   // connect requests sent to find the peer again

    // --- what the log has told of it (the worker, with connections_lock held)
    Timestamp created_time;
    int32_t logged_state = kConnecting;

    StreamSender* sender = nullptr;
    StreamReceiver* receiver = nullptr;
    PeerConnection* next = nullptr;
};

// --- the connection list (connections_lock held by the caller where it says _locked)
PeerConnection* connection_find_locked(EngineContext& ctx, int32_t id);
void connection_close_sockets(EngineContext& ctx, PeerConnection& connection);
void connection_fail(EngineContext& ctx, PeerConnection& connection, int32_t state);
void connection_free(PeerConnection* connection);
// When anything last arrived from the peer: a datagram (the slot's stamp) or a message.
Timestamp connection_heard_locked(const EngineContext& ctx, const PeerConnection& connection);

// --- the frame path's view of the connections (frame_path.cpp)
// Whether the slot of `id` is free for a new connection.
bool path_slot_free_locked(EngineContext& ctx, int32_t id);
// Takes the (free) slot of a newly linked connection and adds its sockets to the
// receive thread's wait set.
void path_claim_locked(EngineContext& ctx, PeerConnection& connection);
// Brings the slot up to date; true when anything had changed.
bool path_publish_locked(EngineContext& ctx, PeerConnection& connection);
bool paths_publish_locked(EngineContext& ctx);
// Lets go of the slot; before the connection's stream halves are freed.
void path_release_locked(EngineContext& ctx, PeerConnection& connection);
// Closes the connection's sockets once no send or read of the frame path uses them.
void connection_close_socket_pair(EngineContext& ctx, PeerConnection& connection);
// A datagram or a peer message that arrived on one of the connection's sockets, with
// connections_lock held.
void receive_arrival_locked(EngineContext& ctx, int socket, PeerConnection& connection,
                            uint8_t* packet, int length, const sockaddr_storage& source,
                            socklen_t source_length);

// --- received messages, cut into datagrams (frame_path.cpp)
// Calls take(packet, length) for each datagram of a received message: one datagram, or
// with segment_size above 0 a run of them back to back, each segment_size bytes but the
// last. A piece longer than any peer sends (kSignalMaxDatagram) is skipped.
template <typename Take>
void for_each_received_datagram(const uint8_t* data, int length, int segment_size, Take take) {
    int step = segment_size > 0 ? segment_size : length;
    for (int offset = 0; offset < length && step > 0; offset += step) {
        int piece = length - offset < step ? length - offset : step;
        if (piece <= kSignalMaxDatagram) take(data + offset, piece);
    }
}
// The payload length of a PEER_DATAGRAM whose header announces exactly what arrived and
// whose CRC holds; 0 for anything else.
int received_datagram_payload(const uint8_t* packet, int length);

// --- the rendezvous server's side of a connection
void send_connect_request(EngineContext& ctx, PeerConnection& connection);
// `from_server`: it came from the rendezvous server in use, so a connected connection
// may take the peer's public address in it as a place to punch.
void on_connect_request(EngineContext& ctx, char* payload, bool from_server);
void on_connect_reply(EngineContext& ctx, const char* payload);

// --- the tick, run by the worker on every pass
void connection_tick(EngineContext& ctx);

// --- sending on the chosen path
int connection_path_socket(const PeerConnection& connection);
int send_on_path(const PeerConnection& connection, const void* data, int length);
int signal_on_path(const PeerConnection& connection, uint16_t type, const char* text);

// Opens our own NAT's mapping towards every public IPv4 candidate of the peer with a
// punch whose IP time-to-live runs out before the peer's NAT. See punch.cpp.
void open_own_mappings(EngineContext& ctx, PeerConnection& connection);

// --- peer messages, on the connection receive thread with connections_lock held
void dispatch_signal(EngineContext& ctx, int socket, PeerConnection& connection, uint8_t* packet,
                     int length, const sockaddr_storage& source, socklen_t source_length);
void dispatch_peer(EngineContext& ctx, int socket, PeerConnection& connection, uint8_t* packet,
                   int length, const sockaddr_storage& source, socklen_t source_length);
void learn_candidate(PeerConnection& connection, const char* address, uint16_t port);
int candidate_kind(const PeerConnection& connection, const char* address);

}  // namespace varaved
