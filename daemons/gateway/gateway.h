// The gateway's sessions: logins on the connections' streams, client addresses from
// the pool, and an Ethernet switch between its clients and its own TAP interface.
// The engine and the adapter stay outside, behind GatewayPorts, so that the switching
// and the conversation can be tested alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemons/gateway/gateway_config.h"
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

class Gateway {
public:
    // `static_key` is the gateway's long-term key; without one (tests) a fresh key is made.
    Gateway(GatewayConfig config, GatewayPorts& ports, const KeyPair* static_key = nullptr);

    // A message read from a connection's stream (deciphered here).
    void on_stream_message(int32_t connection, uint8_t* message, int length);
    // A datagram from a connection (a tunnel frame).
    void on_datagram(int32_t connection, const uint8_t* message, int length);
    // A frame read from the gateway's own adapter.
    void on_adapter_frame(const uint8_t* frame, int length);
    // The connection failed or closed: its address goes back to the pool.
    void on_connection_gone(int32_t connection);

    size_t sessions() const;
    const uint8_t* public_key() const { return static_key_.public_key; }
    const SecurityTotals& security_totals() const { return totals_; }
    // "security: sessions_encrypted=N ... handshakes_failed=N", without a line end.
    std::string security_line() const;

    // The address a connection was given, or empty.
    std::string address_of(int32_t connection) const;

private:
    struct Session {
        std::string account;
        uint32_t address = 0;  // host order
        Mac mac{};             // the client adapter's, from its login
    };

    // A connection's encrypted channel, from the handshake until the connection ends.
    // Shared so that a frame in flight keeps it alive while the connection goes.
    struct Channel {
        // The stream's two directions: on_stream_message's thread (the main loop) only.
        StreamSealer stream_out;
        StreamOpener stream_in;
        // Frames to the client are sealed by the engine's thread (frames between clients)
        // and the adapter reader: one at a time under `seal_lock`.
        std::mutex seal_lock;
        FrameSealer frames_out;
        // Frames from the client: the engine's datagram callback, under `open_lock` in
        // case the engine ever calls it from more than one thread.
        std::mutex open_lock;
        FrameOpener frames_in;
    };
    // A frame's destination with its channel (null for a legacy session).
    struct Target {
        int32_t connection = 0;
        std::shared_ptr<Channel> channel;
    };

    void on_hello(int32_t connection, const uint8_t* message, int length);
    void on_secure(int32_t connection, const uint8_t* message, int length);
    // A login or a route request, from inside the channel (`channel` set) or plain.
    void on_request(int32_t connection, uint8_t* message, int length,
                    const std::shared_ptr<Channel>& channel);
    std::shared_ptr<Channel> channel_of(int32_t connection) const;
    // A whole tunnel message to the client: as it is, or inside TUNNEL_SECURE.
    void send_stream(int32_t connection, std::vector<uint8_t>& message, int length,
                     const std::shared_ptr<Channel>& channel);
    // Opens a sealed frame into `frame`; its length, or -1 when it is not taken.
    int open_sealed_frame(Channel& channel, const uint8_t* datagram, int length, uint8_t* frame);
    void count_verdict(FrameVerdict verdict);

    bool account_known(const char* account, const char* password) const;
    int32_t admit(int32_t connection, const LoginRequest& login, uint32_t& address);
    // Whether a new login of an account may take over the session `holder` has: the
    // same adapter logs in again, or the old connection's peer has gone silent.
    bool may_replace(int32_t holder, const Mac& holder_mac, const Mac& login_mac);
    void erase_session_locked(int32_t connection);
    uint32_t take_address();
    void reply_config(int32_t connection, int32_t result, uint32_t address,
                      const std::shared_ptr<Channel>& channel);
    void reply_routes(int32_t connection, const std::shared_ptr<Channel>& channel);
    // Frames: where a destination address lives, sent outside the lock.
    void forward(const uint8_t* frame, int length, int32_t from_connection);
    void send_frame(const Target& target, const uint8_t* frame, int length);

    GatewayConfig config_;
    GatewayPorts& ports_;
    KeyPair static_key_;
    SecurityTotals totals_;
    mutable std::mutex mutex_;  // sessions, pool, the address table and the channels
    std::map<int32_t, Session> sessions_;
    std::set<uint32_t> addresses_in_use_;
    std::map<Mac, int32_t> where_;  // hardware address -> connection
    std::map<int32_t, std::shared_ptr<Channel>> channels_;  // connection -> its channel
};

}  // namespace varaved::gateway
