// The P2pEngine's function interface: start the process-wide engine against a
// rendezvous server, follow its registration, and stop it.
//
// Errors: every p2p_* function returns the codes written beside it, 0 or more for
// success and the negative codes named there (kP2p*, the connection states of
// ConnectionStatus) for failures; they never throw. What a caller must know of a failure
// the engine logs once, under "engine".
#pragma once

#include <cstdint>

namespace varaved {

// See EngineCallbacks::prove_key.
using P2pKeyProver = bool (*)(const char* id, const char* challenge, const char* seen_address,
                              char* out, int size);

// A datagram of a batch handed to on_datagram_batch. The callee sets `authentic` for one
// that proved authentic, as p2p_confirm_source does for on_datagram.
struct P2pReceived {
    const uint8_t* data = nullptr;
    int32_t length = 0;
    bool authentic = false;
};

struct EngineCallbacks {
    // Called on the connection's receive thread (one per connection, see
    // p2p_set_receive_threads) for every datagram that arrives on a connection (without
    // the connection list locked, so it may send datagrams itself): it must return
    // quickly and must not wait for another thread that needs the engine. Its result is
    // ignored.
    int (*on_datagram)(int32_t connection_id, const uint8_t* data, int32_t length) = nullptr;
    // When set, instead of on_datagram: the datagrams of one batch read from a
    // connection's socket, in order, in one call, so that the caller takes its locks once
    // per batch. The datagrams are valid during the call only.
    void (*on_datagram_batch)(int32_t connection_id, P2pReceived* datagrams, int count) = nullptr;
    // Called on the same thread after the datagrams of one batch read from a connection's
    // socket have been handed over, so that what they started (frames merged for the
    // adapter, say) can be finished. May be null.
    void (*on_datagrams_end)(int32_t connection_id) = nullptr;
    // Kept with the callback and never passed on; callers set 0.
    uint32_t user_value = 0;
    // With a fixed id: proves the caller's key to a rendezvous server that asks, so the
    // id stays bound to that key. Given the id, the server's challenge and the public
    // address the server says it saw, writes "KEY|SIGNATURE" into `out` (room for `size`
    // bytes) and returns true; false when it cannot. Called on the engine's server
    // receive thread. Null: the id is registered without a proof.
    P2pKeyProver prove_key = nullptr;
};

// Called from on_datagram, on the receive thread, once the datagram just handed over
// proved authentic (it opened under the session's keys): when it came from another
// address than the connection's path, the path moves there at once (the peer changed
// networks, or its NAT rebound). A datagram nobody vouches for moves nothing.
void p2p_confirm_source();

// The host's network changed (another network, an address gained or lost): the engine
// tells the rendezvous server where it is now at once, instead of at its next keep-alive.
void p2p_network_changed();

// Results of p2p_start.
enum P2pStartResult : int {
    kP2pStarted = 0,
    kP2pBadArguments = -1,    // no host, or port 0
    kP2pNoSocket = -2,        // no IPv4 socket could be bound on 1024 random ports
    kP2pAlreadyRunning = -3,  // the engine runs; stop it first
};

// Starts the engine. `server_host`: the rendezvous server's host, or several separated by
// commas (each name counts with all its addresses), all on `server_port`; a reset asks
// them and the servers of the last list for a new list. `local_id` null or empty
// selects the generated-id mode (the tunnel client's); a text registers that fixed id
// (the gateway's).
int p2p_start(const char* server_host, uint16_t server_port, const char* local_id,
              const EngineCallbacks* callbacks);

// Stops the threads and frees everything the engine holds. Safe on an engine that never
// started or whose start failed.
void p2p_stop();

// How many threads receive the connections' datagrams from the next p2p_start on: 1 (the
// default) up to kP2pMaxReceiveThreads; other values are clamped. Each connection is
// served by one of them, so its datagrams reach on_datagram in order, from one thread; a
// gateway with many clients gives each core one. on_datagram and on_datagrams_end are
// then called from several threads at once, for different connections.
inline constexpr int kP2pMaxReceiveThreads = 8;
void p2p_set_receive_threads(int count);

// 1 registered and heard from recently; 0 not (yet or any more); -1 no IPv4 socket;
// -2 the server refused the registration.
int p2p_server_state();

// Copies the address text of the rendezvous server in use (empty before the first
// probe reply), cut to size - 1 characters. Returns the number of characters copied.
int p2p_server_text(char* buffer, int size);

// --- connections to peers ------------------------------------------------------------

// A connection's state: 0 connecting, 1 connected, negative failed:
//   -1 the peer is not online, -2 the server refused the request, -3 the peer stopped
//   answering keep-alives, -4 the peer closed, -6 the server never acknowledged the
//   request, -7 punching found no path, -8 the peer's details never came, -9 the peer
//   is at its connection limit.
struct ConnectionStatus {
    int32_t state = 0;
    int32_t path_kind = 0;  // 1 local address, 2 public address, 3 third list, 4 relay
    int32_t nat_type = 0;
    int32_t peer_nat_type = 0;
    char path_text[100] = {};
    int32_t path_port = 0;
    float send_avg_rate = 0;  // KiB/s since creation
    float send_cur_rate = 0;  // KiB/s over the last period
    uint32_t send_packets = 0;
    uint32_t send_retransmitted = 0;
    float send_retrans_percent = 0;
    float recv_avg_rate = 0;
    float recv_cur_rate = 0;
    uint32_t peer_sent = 0;
    uint32_t peer_retransmitted = 0;
    float peer_retrans_percent = 0;
};

// Opens a connection to the endpoint registered as `peer_id`. Returns its id (above 0);
// 0 while the engine is not registered; -1 null id; -2 no memory; -3 no socket;
// -4/-5 the stream records could not be made; -6 every connection slot is taken (2,048
// connections at once).
int p2p_connect(const char* peer_id);

// -1 when no connection has that id, else 0. Only `state` is written unless connected.
int p2p_query(int32_t id, ConnectionStatus* status);

// Closes and frees the connection (telling the peer when a path was chosen).
void p2p_close(int32_t id);

// The ids of the connections the engine holds, incoming ones included (newest first),
// at most `capacity` of them. Returns how many were written.
int p2p_connections(int32_t* ids, int capacity);

// Milliseconds since the last packet arrived on the connection's sockets (0 before the
// first); -1 when no connection has that id. A connected peer is heard at least every
// 6 s, when a keep-alive round goes out.
int64_t p2p_silence_ms(int32_t id);

// For a connection whose peer proves itself inside an authenticated channel: PEER_CLOSE,
// which anyone who learned the peer's address and port can forge, no longer ends it; the
// engine counts each one (p2p_close_claims) and wakes p2p_wait_activity, and the caller
// asks the peer inside its channel. 0, or -1 when no connection has that id.
int p2p_guard_close(int32_t id);
// The PEER_CLOSE messages a guarded connection has held back so far; -1 when no
// connection has that id.
int64_t p2p_close_claims(int32_t id);

// When a connected connection's path falls silent while it should not (we send and hear
// nothing, or traffic that flowed stops, or keep-alives go unanswered), the engine checks
// it with keep-alives at once and asks the rendezvous server where the peer is now; the
// peer, told the same way, punches from where it is. How many such punches of the peer's
// have arrived while our path was in doubt (at most two a second); -1 when no connection
// has that id. Each new one wakes p2p_wait_activity: the caller then sends something
// authentic on the connection, so that the peer's end moves its path to where this end
// now is (an authentic datagram from a new address moves a path; a punch never does).
int64_t p2p_refound_count(int32_t id);
// How many times the engine asked the server where the peer is, the path having fallen
// silent (also after the connection failed); -1 when no connection has that id.
int64_t p2p_search_count(int32_t id);

// The round trip last measured on the connection's path, in microseconds (0 before the
// first measurement); -1 when no connection has that id.
int64_t p2p_rtt_us(int32_t id);

// Queues a message on the reliable stream: bytes accepted (0 when no buffer is free,
// a prefix when too few are); -1 no such connection; -2 the connection failed.
int p2p_write(int32_t id, const uint8_t* data, int32_t length);

// Reads the next message (or as much of it as fits): bytes read, 0 nothing ready; -1 no
// such connection; -2 the connection failed and nothing is left; -3 no receiver.
int p2p_read(int32_t id, uint8_t* buffer, int32_t capacity);

// Sends one unreliable datagram of 1 to 1492 bytes: the length; -1 still connecting;
// -2 failed; -3 bad arguments or too long; -4 no such connection.
int p2p_send_datagram(int32_t id, const uint8_t* data, int32_t length);

// Datagrams p2p_send_datagrams takes at once, at most, and the longest datagram.
inline constexpr int kP2pMaxDatagrams = 64;
inline constexpr int kP2pMaxDatagramSize = 1492;

// One datagram of a batch.
struct P2pDatagram {
    const uint8_t* data = nullptr;
    int32_t length = 0;
};

// Sends up to 64 datagrams (each as p2p_send_datagram would) to one connection in as few
// system calls as the kernel allows. The number sent, or p2p_send_datagram's negative
// results for the connection (-3 also for a bad count or a datagram that is too long,
// in which case nothing is sent).
int p2p_send_datagrams(int32_t id, const P2pDatagram* datagrams, int count);

// Waits up to `timeout_ms` until stream data arrives or a connection changes, so that a
// caller that serves the streams need not poll. `seen` carries what the caller has seen
// from one call to the next (start with 0). True when something happened.
bool p2p_wait_activity(uint64_t* seen, int timeout_ms);
// Wakes the callers of p2p_wait_activity at once: news of the caller's own (a signal, a
// message its data path took) that its waiting loop must act on.
void p2p_wake_waiters();

// What the engine has learned about its registration, for diagnostics.
struct P2pRegistrationInfo {
    int32_t server_state = 0;      // as p2p_server_state
    int32_t register_state = 0;    // 0 none, 1 registered, -1 refused, 2 generated id
    int32_t nat_type = 0;          // NAT classification code
    uint16_t local_port = 0;       // port of the engine's sockets
    int32_t servers_listed = 0;    // servers in the list the configured host handed out
    int32_t servers_answered = 0;  // of those, how many answered a probe
    char local_id[100] = {};       // this endpoint's id
    char server_text[100] = {};    // the rendezvous server in use
    char public_text[100] = {};    // our public address as the server in use saw it
    uint16_t public_port = 0;
};

// Fills `out`; returns 0, or -1 when `out` is null.
int p2p_registration_info(P2pRegistrationInfo* out);

}  // namespace varaved
