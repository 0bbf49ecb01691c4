// The gateway's sessions: logins on the connections' streams, client addresses from
// the pool, and an Ethernet switch between its clients and its own TAP interface.
// The engine and the adapter stay outside, behind GatewayPorts, so that the switching
// and the conversation can be tested alone.
//
// Errors: the configuration is read into a std::optional with a std::string& error that
// names the line (gateway_config.h); a client's faults get the result codes of the
// conversation on its stream (a refused login is result 0) and a line in the log; the
// gateway's own faults are logged and counted in security_line(). Nothing throws.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemons/gateway/gateway_config.h"
#include "engine/rendezvous/p2p.h"
#include "engine/runtime/runtime.h"
#include "secure/secure.h"
#include "tunnel/tunnel_wire.h"

namespace varaved::gateway {

using Mac = std::array<uint8_t, 6>;

class GatewayPorts {
public:
    virtual ~GatewayPorts() = default;
    // A whole tunnel message on a connection's stream.
    virtual void write_stream(int32_t connection, const uint8_t* message, int length) = 0;
    // One tunnel datagram to a connection.
    virtual void send_datagram(int32_t connection, const uint8_t* message, int length) = 0;
    // One Ethernet frame into the gateway's own adapter.
    virtual void write_adapter(const uint8_t* frame, int length) = 0;
    // Milliseconds since anything (keep-alives included) was last heard from the
    // connection's peer; below 0 when the connection is gone.
    virtual int64_t silence_ms(int32_t connection) = 0;
    // Ends a connection whose session a new login has taken over.
    virtual void close_connection(int32_t connection) = 0;
    // Asks the engine to count the peer's PEER_CLOSE on a connection with a channel
    // rather than end it (the gateway checks with the client inside the channel), and
    // how many it counted so far (below 0 when the connection is gone).
    virtual void guard_close(int32_t connection) = 0;
    virtual int64_t close_claims(int32_t connection) = 0;
    // How often the client punched the connection after its path fell silent, having
    // found the gateway again through the rendezvous server (below 0 when gone).
    virtual int64_t refound_count(int32_t /*connection*/) { return 0; }
    // The datagram being handled opened under its session's keys: the client sent it,
    // so the connection's path may follow it to a new address. Called from on_datagram.
    virtual void datagram_authentic(int32_t /*connection*/) {}
    // A sealed control message (goodbye, a probe's answer) arrived for the main loop,
    // which sleeps until its next deadline: it looks now.
    virtual void wake_main_loop() {}
};

// Totals since the gateway started, over every session (the SIGUSR1 line). Frames count
// by their verdict (a datagram of another kind in an encrypted session is malformed);
// handshakes_failed counts hellos refused (unreadable, or a second one on a connection);
// channel_refused counts stream messages refused around the channel (a channel message
// that does not open or has no channel, a plain request after the handshake).
struct SecurityTotals {
    std::atomic<uint64_t> sessions_encrypted{0}, sessions_legacy{0}, frames_opened{0},
        forged{0}, replayed{0}, stale{0}, malformed{0}, handshakes_failed{0},
        channel_refused{0};
};

// The threads that call in:
// - on_stream_message and on_connection_gone: one thread (the daemon's main loop);
// - on_datagrams and on_datagram: the engine's receive threads, each of which serves its
//   own connections, so that frames of one connection never arrive on two threads at
//   once (the channel's frame opener relies on it and takes no lock of its own);
// - on_adapter_frame: the adapter's reader thread.
// A batch of frames takes the switch's tables once, shared, and no other lock of the
// gateway but, for each encrypted client a frame goes to, that channel's sealing lock
// (frames to a client come from the adapter's reader and from other clients). The tables
// are taken alone only when a session or a channel comes or goes, or a frame's source
// address is new or has moved (the batch then lets them go, takes them alone for that
// frame, and shared again).
class Gateway {
public:
    // `static_key` is the gateway's long-term key; without one (tests) a fresh key is made.
    Gateway(GatewayConfig config, GatewayPorts& ports, const KeyPair* static_key = nullptr);

    // A message read from a connection's stream (deciphered here).
    void on_stream_message(int32_t connection, uint8_t* message, int length);
    // A datagram from a connection (a tunnel frame).
    void on_datagram(int32_t connection, const uint8_t* message, int length);
    // The datagrams of one batch from a connection, in order: the tables are taken once
    // for all of them. Marks each that opened under its session's keys `authentic`.
    void on_datagrams(int32_t connection, P2pReceived* datagrams, int count);
    // A frame read from the gateway's own adapter.
    void on_adapter_frame(const uint8_t* frame, int length);
    // The connection failed or closed: its address goes back to the pool.
    void on_connection_gone(int32_t connection);
    // Whether an encrypted connection has ended as far as its channel tells: the client
    // said goodbye, or a PEER_CLOSE came in its name and a sealed probe went unanswered
    // for kProbeWaitMs. Sends the probe (again) while one waits. The main loop's thread;
    // the caller then ends the connection (on_connection_gone, and the engine's close).
    bool channel_ended(int32_t connection);
    // The client found an encrypted connection again after its path fell silent (the
    // gateway's NAT rebound, or the client's moved): a sealed probe, answered but not
    // waited for, moves the client's end of the path to where the gateway is now. The
    // main loop's thread.
    void show_client_where_we_are(int32_t connection);
    // Says goodbye inside every channel (before the gateway stops).
    void say_goodbye_to_all();
    // A configuration read again (SIGHUP), on the main loop's thread. Accounts, routes,
    // pool, encryption and what logins are told apply from the next login on; sessions
    // of accounts still present stay. The sessions of removed accounts are told goodbye
    // inside their channel and returned: the caller ends those connections. The
    // serial, the rendezvous server and the key file stay as they were (the engine and
    // the handshake hold them).
    std::vector<int32_t> reload(GatewayConfig next);

    // A key rotation: the key new handshakes use from `switch_at` (wall seconds) on. It is
    // announced inside the channel of every client that offered key announcements, now
    // and at each later handshake, so those clients pin it ahead. The main loop's thread.
    void set_next_key(const KeyPair& next, int64_t switch_at);
    // Once the next key's time has come, new handshakes use it; true when it switched.
    // The main loop's thread.
    bool switch_key_if_due(int64_t now);
    bool rotation_pending() const { return next_key_ != nullptr; }
    // How long the main loop may sleep before a timer of the gateway falls due (a probe
    // to send again or give up on, the key switch), at most `longest_ms`. The main loop's
    // thread.
    int rest_ms(int longest_ms) const;

    size_t sessions() const;
    const uint8_t* public_key() const { return static_key_.public_key; }
    const SecurityTotals& security_totals() const { return totals_; }
    // "security: sessions_encrypted=N ... handshakes_failed=N", without a line end.
    std::string security_line() const;

    // The address a connection was given, or empty.
    std::string address_of(int32_t connection) const;

private:
    // A connection's channel keys and counters, from the handshake until the connection
    // ends (their destructors wipe the keys).
    struct Ciphers {
        // The stream's two directions: the main loop's thread only.
        StreamSealer stream_out;
        StreamOpener stream_in;
        // Frames to the client: under the channel's `seal_lock`.
        FrameSealer frames_out;
        // Frames from the client: the engine's receive thread only, while it holds the
        // tables' lock shared (the ciphers come and go under that lock taken alone).
        FrameOpener frames_in;
        // A renewal's keys for frames to the client, set with the opener's new keys by the
        // main loop (tables' lock alone) and taken into `frames_out` by the receive thread
        // (tables' lock shared, then `seal_lock`) once the client's first frame under the
        // new keys opened: the client switches first, so no frame is sealed under keys
        // it does not hold yet.
        std::unique_ptr<SessionKeys> pending_out;
        uint16_t pending_bit = 0;
    };
    // A place for a connection's encrypted channel. Places live in `channel_places_` until
    // the gateway ends, and the place of an ended connection serves a later handshake: a
    // frame in flight, chosen before its destination ended, thus never holds a freed lock;
    // it finds another owner in the place, or none, and is dropped.
    struct Channel {
        // Frames to the client are sealed by the engine's thread (frames between clients)
        // and the adapter reader, one at a time under `seal_lock`. It also guards `owner`
        // and `ciphers`, which change only under it and the tables' lock taken alone (so
        // that holding the tables' lock shared is enough to read them too).
        std::mutex seal_lock;
        int32_t owner = 0;                 // the connection served; 0 while free
        std::unique_ptr<Ciphers> ciphers;  // null while free
        bool renewals = false;             // the client renews: padded frames, a smaller MTU
        bool key_announcements = false;    // the client pins a next key we announce
        // Set by the engine's receive thread from the client's sealed control messages,
        // read by the main loop; cleared when the place is taken (tables' lock alone).
        std::atomic<bool> goodbye{false};
        std::atomic<uint64_t> probe_answered{0};
        // The main loop's thread only: the PEER_CLOSE claims and the client's punches
        // after a silence it has looked into, and the probe that waits for its answer
        // (nonce 0: none).
        int64_t claims_seen = 0;
        int64_t refound_seen = 0;
        uint64_t probe_nonce = 0;
        Timestamp probe_started;
        Timestamp probe_sent;
    };
    struct Session {
        std::string account;
        uint32_t address = 0;        // host order
        Mac mac{};                   // the client adapter's, from its login
        Channel* channel = nullptr;  // null for a legacy session
    };
    // A frame's destination with its channel (null for a legacy session), chosen under
    // the tables' lock and served after it.
    struct Target {
        int32_t connection = 0;
        Channel* channel = nullptr;
    };
    struct MacHash {
        size_t operator()(const Mac& mac) const;
    };

    void on_hello(int32_t connection, const uint8_t* message, int length);
    void on_secure(int32_t connection, const uint8_t* message, int length);
    // A login or a route request, from inside the channel (`channel` set) or plain.
    void on_request(int32_t connection, uint8_t* message, int length, Channel* channel);
    Channel* channel_of(int32_t connection) const;
    // A free place for a channel, its keys set, for `connection` (tables' lock alone).
    Channel* open_channel_locked(int32_t connection, const SessionKeys& keys);
    // Wipes the channel's keys and frees its place (tables' lock alone).
    void close_channel_locked(Channel& channel);
    // A whole tunnel message to the client: as it is, or inside TUNNEL_SECURE.
    void send_stream(int32_t connection, std::vector<uint8_t>& message, int length,
                     Channel* channel);
    // Opens a sealed frame into `frame`; its length, or -1 when it is not taken.
    int open_sealed_frame(Ciphers& ciphers, const uint8_t* datagram, int length, uint8_t* frame);
    // The frame carried by a client's datagram, into `buffer`: where it starts and its
    // length (below 0 when there is none).
    int frame_of(const Session& session, const uint8_t* datagram, int length, uint8_t* buffer,
                 const uint8_t** frame);
    void count_verdict(FrameVerdict verdict);

    bool account_known(const char* account, const char* password) const;
    int32_t admit(int32_t connection, const LoginRequest& login, Channel* channel,
                  uint32_t& address);
    // Whether a new login of an account may take over the session `holder` has: the
    // same adapter logs in again, or the old connection's peer has gone silent.
    bool may_replace(int32_t holder, const Mac& holder_mac, const Mac& login_mac);
    void erase_session_locked(int32_t connection);
    static void log_login(int32_t connection, const char* account, int32_t result,
                          uint32_t address, bool encrypted);
    uint32_t take_address();
    void reply_config(int32_t connection, int32_t result, uint32_t address, Channel* channel);
    void reply_routes(int32_t connection, Channel* channel);
    // Frames: where a destination address lives (under the tables' lock, shared or alone),
    // into `targets`; true when the frame also goes into the adapter.
    bool choose_targets_locked(const uint8_t* frame, int32_t from_connection,
                               std::vector<Target>& targets) const;
    // Serves the chosen targets, outside the lock: sending may take the engine's
    // connections lock, which the engine holds when it hands over a datagram from a
    // message it held back (its sorted batches come without any lock of its own).
    void deliver(const uint8_t* frame, int length, bool to_adapter,
                 const std::vector<Target>& targets);
    void send_frame(const Target& target, const uint8_t* frame, int length);
    // TUNNEL_NEXT_KEY inside the channel, when a rotation is under way and the client
    // offered key announcements.
    void announce_next_key(int32_t connection, Channel& channel);
    // A sealed control message to the client of `channel` (none once it has another owner).
    void send_control(int32_t connection, Channel& channel, const ChannelMessage& message);
    // A control message the client sealed (the engine's receive thread).
    void on_control(int32_t connection, Channel& channel, const ChannelMessage& message);
    // The probe's course on the main loop: true when it went unanswered too long.
    bool probe_expired(int32_t connection, Channel& channel);
    // A renewal's hello from the client inside its channel: new keys, the reply.
    void renew_session(int32_t connection, Channel& channel, const uint8_t* message, int length);
    // After a client frame opened: the sealer takes the renewal's keys once the client's
    // frames come under them (receive thread, tables' lock shared).
    void follow_client_switch(Channel& channel);

    GatewayConfig config_;  // the main loop's thread only (reload replaces it there)
    GatewayPorts& ports_;
    KeyPair static_key_;                 // the main loop's thread, like the next key
    std::unique_ptr<KeyPair> next_key_;  // null: no rotation under way
    int64_t next_key_at_ = 0;
    SecurityTotals totals_;
    // The switch's tables: shared by frames, taken alone to change them.
    mutable std::shared_mutex tables_lock_;
    std::unordered_map<int32_t, Session> sessions_;  // connection -> its session
    std::unordered_set<uint32_t> addresses_in_use_;
    std::unordered_map<Mac, int32_t, MacHash> where_;       // hardware address -> connection
    std::unordered_map<int32_t, Channel*> channels_;        // connection -> its channel
    std::vector<std::unique_ptr<Channel>> channel_places_;  // every channel ever made
    std::vector<Channel*> free_channels_;                   // places of ended connections
    uint64_t probes_sent_ = 0;  // the main loop's thread: each probe's nonce
};

}  // namespace varaved::gateway
