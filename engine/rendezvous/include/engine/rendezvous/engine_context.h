// The engine's state record and the functions the engine's own modules share. Not for
// callers outside the engine: they use p2p.h.
//
// Internal functions take the context explicitly, so that two engines (a client and a
// gateway, say) can run in one test process; the process-wide instance lives only
// behind the p2p_* functions.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "engine/net/net.h"
#include "engine/rendezvous/p2p.h"
#include "engine/runtime/runtime.h"

namespace varaved {

// Room for the configured rendezvous hosts ("a,b,c") and for the servers of the last
// list that a reset keeps.
constexpr size_t kServerHostsTextMax = 512;
constexpr int kMaxLearnedServers = 16;

struct PeerConnection;
struct StreamSender;
struct StreamReceiver;

// What the frame path needs of one connection, published by the code that changes the
// connection (under connections_lock), so that datagrams go out and come in without
// that lock. Every connection has the slot of its id modulo kPathSlots to itself: a new
// connection is given an id whose slot is free (connections.cpp), and there is no other
// way for its frames.
struct PathSlot {
    // Shared by a send or a read of the frame path; held alone to publish, and to let
    // go of the sockets before they are closed, so that no send or read ever meets a
    // descriptor after its reuse.
    std::shared_mutex lock;
    // --- guarded by lock
    int32_t id = 0;  // the connection published here; 0 when the slot is free
    int32_t state = 0;
    int32_t socket4 = 0;
    int32_t socket6 = 0;
    int32_t path_socket = 0;  // the socket towards the chosen path
    sockaddr_storage path_address = {};
    socklen_t path_address_length = 0;
    StreamSender* sender = nullptr;  // for the datagram counts
    StreamReceiver* receiver = nullptr;
    // --- written by the receive thread alone, read by anyone
    std::atomic<Timestamp> heard_time{Timestamp{}};  // the last datagram that arrived
};
inline constexpr int kPathSlots = 2048;

// One rendezvous server of the list the configured host handed out.
struct ServerEntry {
    char ipv4_text[16] = {};
    char ipv6_text[100] = {};   // how socket6 reaches it; empty when it cannot
    char ipv6_given[32] = {};   // field 1 of its list item, unchanged
    uint32_t response_us = 0;   // 0 until its first probe reply
    char public_text[98] = {};  // our public address as this server saw it
    uint16_t public_port = 0;
    ServerEntry* next = nullptr;
};

// NAT classification codes, also sent to the server and to peers.
enum NatType : int32_t {
    kNatUnknown = 0,
    kNatNone = 1,              // the server saw one of our own addresses and our port
    kNatFullCone = 2,          // a test reply reached the socket that had sent nothing there
    kNatRestricted = 3,        // a reply reached the socket that had opened the address only
    kNatPortRestricted = 4,    // replies reached only the socket that had opened address and port
    kNatSymmetric = 5,         // two servers saw different public ports
    kNatIPv6 = 6,              // reached over IPv6 with an IPv6 public address
    kNatNat64 = 64,            // reached over IPv6, seen with an IPv4 address
    kNatTooFewServers = -1,
    kNatTooFewAnswers = -2,
    kNatNoSecondServer = -3,
    kNatNoTestReply = -4,
};

enum RegisterState : int32_t {
    kRegisterRefused = -1,
    kRegisterNone = 0,
    kRegisterAccepted = 1,
    kRegisterGeneratedId = 2,  // no registration; keep-alives carry our own id
};

// The one registration step the worker runs in a pass.
enum class RegistrationStep {
    kResolve,    // no server list yet: ask the configured host for it
    kProbe,      // servers listed, none answered: probe them
    kNatTest,    // answers but no NAT classification yet
    kRegister,   // fixed id, registration due
    kKeepalive,  // registered or generated id: keep the server's entry alive
    kNone,       // refused and renewal not yet due
};

struct EngineContext {
    // --- send gates of the registration steps (worker thread). They survive a stop
    // and a new start, so a quick restart may wait up to 5 s for its first send.
    int64_t keepalive_sent_at = 0;
    int64_t probe_sent_at = 0;
    int64_t resolve_sent_at = 0;
    int64_t register_sent_at = 0;
    bool keepalive_now = false;  // the network changed: the next keep-alive is due at once
    // Set before a start (p2p_set_receive_threads), kept across starts.
    int32_t receive_thread_count = 1;

    // Everything below is cleared by engine_start.

    // --- lifecycle (written by start and stop, polled by every engine thread)
    std::atomic<int32_t> running{0};
    ThreadHandle worker_thread = nullptr;
    ThreadHandle server_thread = nullptr;
    ThreadHandle receive_threads[kP2pMaxReceiveThreads] = {};
    ThreadHandle send_thread = nullptr;
    EngineCallbacks callbacks;
    // The configured hosts, separated by commas, all on server_port.
    char server_host[kServerHostsTextMax] = {};
    uint16_t server_port = 0;

    // --- the server list and the server in use: guarded by servers_lock
    Lock servers_lock;
    ServerEntry* servers = nullptr;
    // The servers of the last list, kept across a reset: asked for a list beside the
    // configured hosts, so that the death of a configured host strands nobody.
    char learned_servers[kMaxLearnedServers][16] = {};
    int learned_count = 0;
    char server_text[100] = {};
    sockaddr_storage server_address = {};
    int32_t server_address_len = 0;
    char local_id[100] = {};

    // --- registration progress: plain values written by one thread (the worker or the
    // server receiver) and polled by others; a stale read delays a step by one pass.
    std::atomic<int32_t> server_over_ipv6{0};
    std::atomic<int32_t> servers_answered{0};
    std::atomic<int64_t> register_time{0};
    std::atomic<int32_t> register_state{kRegisterNone};
    std::atomic<int32_t> incoming_limit_a{0};
    std::atomic<int32_t> incoming_limit_b{0};
    std::atomic<int32_t> register_interval{0};
    std::atomic<int32_t> nat_type{kNatUnknown};
    std::atomic<int32_t> retry_count{0};
    std::atomic<Timestamp> keepalive_reply_time{Timestamp{}};
    std::atomic<int32_t> keepalive_interval{0};
    std::atomic<int32_t> relay_rtt_limit{0};
    // Proving our key (callbacks.prove_key set): key hellos the server in use left
    // unanswered (the worker counts, the receiver clears), and whether it ever sent a
    // challenge. Both start over with the server.
    std::atomic<int32_t> key_hellos_unanswered{0};
    std::atomic<int32_t> server_knows_keys{0};
    // Set by p2p_network_changed, taken by the worker: our public address may have
    // changed, so the server hears from us at once.
    std::atomic<bool> network_changed{false};

    // --- the engine's two sockets, replaced by a server reset on the worker thread
    std::atomic<uint16_t> local_port{0};
    std::atomic<int32_t> socket4{0};
    std::atomic<int32_t> socket6{0};

    // --- peer connections: guarded by connections_lock
    Lock connections_lock;
    PeerConnection* connections = nullptr;
    int32_t next_connection_id = 0;
    int32_t connection_count = 0;
    // The requests refused at our connection limit lately, so that the copies a requester
    // repeats (and a flood of them) bring at most one refusal each kAnswerRepeatUs.
    struct Refusal {
        char peer_id[100] = {};
        int32_t peer_conn_id = 0;
        Timestamp sent;
    };
    static constexpr int kRecentRefusals = 8;
    Refusal recent_refusals[kRecentRefusals];
    int32_t next_refusal = 0;

    // --- the frame path's view of the connections, see PathSlot
    PathSlot paths[kPathSlots];

    // --- waiting and waking the engine's threads. Made by engine_start before the
    // threads, freed by engine_stop after them.
    // Every connection socket, by id: a connection's are in set id % receive_lane_count,
    // which its receive thread waits on.
    std::unique_ptr<SocketWaitSet> connection_waits[kP2pMaxReceiveThreads];
    struct ReceiveLane {
        EngineContext* ctx = nullptr;
        int index = 0;
    };
    ReceiveLane receive_lanes[kP2pMaxReceiveThreads];
    int32_t receive_lane_count = 1;  // receive_thread_count as the engine started
    std::unique_ptr<Wakeup> server_wakeup;  // rung when the engine's sockets change
    // The worker's and the sender's pauses end at once when the engine stops or, for
    // the sender, when a stream has something to send. Guarded by pause_mutex.
    std::mutex pause_mutex;
    std::condition_variable pause_ended;
    bool worker_woken = false;   // engine_wake_worker: the worker's pause ends now
    bool worker_roused = false;  // engine_rouse_worker: its rest ends within a pass
    // Written under pause_mutex; read without it by the frame path, which rouses the
    // worker only while it rests longer than a pass.
    std::atomic<bool> worker_resting{false};
    bool send_wanted = false;
    std::condition_variable send_ready;
    // Stream data or a connection change that callers of p2p_wait_activity wait for.
    uint64_t activity_count = 0;
    std::condition_variable activity;

    // Set at start from VARAVED_PUNCH_LOW_TTL (default on): open our own NAT's mapping
    // with short-lived punches before the peer's punches arrive. Off only to measure.
    bool open_mappings_early = true;
};

// The context behind the p2p_* functions.
EngineContext& engine_instance();

// The p2p_* operations on an explicit context.
int engine_start(EngineContext& ctx, const char* server_host, uint16_t server_port,
                 const char* local_id, const EngineCallbacks* callbacks);
void engine_stop(EngineContext& ctx);
int engine_server_state(const EngineContext& ctx);
int engine_server_text(EngineContext& ctx, char* buffer, int size);
void engine_registration_info(EngineContext& ctx, P2pRegistrationInfo& out);
int engine_connect(EngineContext& ctx, const char* peer_id);
int engine_query(EngineContext& ctx, int32_t id, ConnectionStatus* status);
void engine_close(EngineContext& ctx, int32_t id);
int engine_connections(EngineContext& ctx, int32_t* ids, int capacity);
int64_t engine_silence_ms(EngineContext& ctx, int32_t id);
int engine_guard_close(EngineContext& ctx, int32_t id);
int64_t engine_close_claims(EngineContext& ctx, int32_t id);
int64_t engine_refound_count(EngineContext& ctx, int32_t id);
int64_t engine_search_count(EngineContext& ctx, int32_t id);
int engine_write(EngineContext& ctx, int32_t id, const uint8_t* data, int32_t length);
int engine_read(EngineContext& ctx, int32_t id, uint8_t* buffer, int32_t capacity);
int engine_send_datagram(EngineContext& ctx, int32_t id, const uint8_t* data, int32_t length);
int engine_send_datagrams(EngineContext& ctx, int32_t id, const P2pDatagram* datagrams,
                          int count);
bool engine_wait_activity(EngineContext& ctx, uint64_t* seen, int timeout_ms);

// Wakes callers of engine_wait_activity (stream data arrived, a connection changed).
void engine_note_activity(EngineContext& ctx);
// Wakes the stream sender when a stream has something new to send.
void engine_note_send(EngineContext& ctx);

// Ends the worker's pause at once: something it must act on happened (a message of the
// server, a new connection, a changed network).
void engine_wake_worker(EngineContext& ctx);
// Traffic on a connection: a worker that rests longer than a pass looks within one, so
// that the silence watch follows the traffic. Costs one relaxed load otherwise.
void engine_rouse_worker_now(EngineContext& ctx);
inline void engine_rouse_worker(EngineContext& ctx) {
    if (ctx.worker_resting.load(std::memory_order_relaxed)) engine_rouse_worker_now(ctx);
}

// How long the worker may rest before a registration timer is due (microseconds, 0 when
// one is due now).
uint64_t keepalive_rest_us(EngineContext& ctx);
// How long the worker may rest before a connection timer is due; kConnectionUnderWay
// while a connection is being made (its timers want a pass every 50 ms), kBusyConnection
// while one carries traffic or is in doubt (a pass every 100 ms).
inline constexpr uint64_t kConnectionUnderWay = UINT64_MAX - 2;
inline constexpr uint64_t kBusyConnection = UINT64_MAX - 1;
uint64_t connections_rest_us(EngineContext& ctx);

// Binds a new IPv4 socket on a random port from 2000 to 64999 (up to 1024 tries) and,
// where the host allows, an IPv6-only socket on the same port. Both non-blocking.
void engine_bind_sockets(EngineContext& ctx);

// Sleeps `microseconds`, returning at once when the engine stops, so that no long wait
// of a thread holds back engine_stop.
void engine_pause(EngineContext& ctx, uint64_t microseconds);

// The worker's choice for this pass, from the registration progress and the clock.
RegistrationStep select_registration_step(EngineContext& ctx, int64_t now_seconds);

// Thread routines.
uint32_t engine_worker(void* context);
uint32_t server_receiver(void* context);
uint32_t connection_receiver(void* context);
uint32_t connection_sender(void* context);

// --- registration steps, run one per pass by the worker
void step_resolve(EngineContext& ctx);
void step_probe(EngineContext& ctx);
void step_nat_test(EngineContext& ctx);
void step_register(EngineContext& ctx);
void step_keepalive(EngineContext& ctx);
// SRV_KEY_REGISTER to the server in use: our id, its challenge and our proof.
void send_key_registration(EngineContext& ctx, const char* challenge, const char* seen_address);

// Starts the registration over: forgets the servers, rebinds both sockets on a new port.
void server_reset(EngineContext& ctx);

// True when a step whose last send was at `sent_at` may send again.
bool send_due(int64_t sent_at, int64_t now_seconds);

// The NAT test's own receive check, for a reply that reached test socket `number`.
void on_nat_test_reply(EngineContext& ctx, uint8_t* datagram, int length, int number);

// --- the server list
void server_add(EngineContext& ctx, int arrival_socket, const char* item);
ServerEntry* server_pick_second_locked(EngineContext& ctx);
int servers_count(EngineContext& ctx);
void servers_free_locked(EngineContext& ctx);
// Keeps the IPv4 addresses of the list (at most kMaxLearnedServers; none when the list is
// empty, so that what an earlier reset kept stays) for the next list requests.
void keep_learned_servers_locked(EngineContext& ctx);

// --- sending `V` packets to an address given as text. -1 when it does not resolve,
// else the result of signal_send.
int signal_send_v4(int socket, const char* address, uint16_t port, uint16_t type,
                   const char* payload);
int signal_send_v6(int socket, const char* address, uint16_t port, uint16_t type,
                   const char* payload);
// resolve6 first, else the NAT64 form of a dotted IPv4 text.
int signal_send_v6_or_nat64(int socket, const char* address, uint16_t port, uint16_t type,
                            const char* payload);

// --- server messages, on the server receiver thread
void server_dispatch(EngineContext& ctx, int arrival_socket, uint8_t* datagram, int length,
                     const sockaddr_storage& source, socklen_t source_length);
void on_server_list(EngineContext& ctx, int arrival_socket, const char* payload);
void on_probe_reply(EngineContext& ctx, int arrival_socket, const char* payload,
                    const sockaddr_storage& source, socklen_t source_length, uint32_t reply_age);
void on_register_reply(EngineContext& ctx, const char* payload);
// "challenge|address": answered with SRV_KEY_REGISTER when the address is the one the
// server in use told us in its probe reply.
void on_key_challenge(EngineContext& ctx, const char* payload);
void on_keepalive_reply(EngineContext& ctx, const char* payload);
void check_public_ports_locked(EngineContext& ctx);
int is_local_address(const char* text);

void connections_free_locked(EngineContext& ctx);

// Binds a connection's sockets as the engine's own: a random port from 2000 to 64999
// (up to 1024 tries) for IPv4, the same port for IPv6 where possible. False without
// an IPv4 socket.
bool bind_connection_sockets(int32_t& socket4, int32_t& socket6, uint16_t& port);

}  // namespace varaved
