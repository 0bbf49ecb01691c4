// The gateway's sessions: logins on the connections' streams, client addresses from
// the pool, and an Ethernet switch between its clients and its own TAP interface.
// The engine and the adapter stay outside, behind GatewayPorts, so that the switching
// and the conversation can be tested alone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemons/gateway/gateway_config.h"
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

class Gateway {
public:
    Gateway(GatewayConfig config, GatewayPorts& ports);

    // A message read from a connection's stream (deciphered here).
    void on_stream_message(int32_t connection, uint8_t* message, int length);
    // A datagram from a connection (a tunnel frame).
    void on_datagram(int32_t connection, const uint8_t* message, int length);
    // A frame read from the gateway's own adapter.
    void on_adapter_frame(const uint8_t* frame, int length);
    // The connection failed or closed: its address goes back to the pool.
    void on_connection_gone(int32_t connection);

    size_t sessions() const;
    // The address a connection was given, or empty.
    std::string address_of(int32_t connection) const;

private:
    struct Session {
        std::string account;
        uint32_t address = 0;  // host order
        Mac mac{};             // the client adapter's, from its login
    };

    bool account_known(const char* account, const char* password) const;
    int32_t admit(int32_t connection, const LoginRequest& login, uint32_t& address);
    // Whether a new login of an account may take over the session `holder` has: the
    // same adapter logs in again, or the old connection's peer has gone silent.
    bool may_replace(int32_t holder, const Mac& holder_mac, const Mac& login_mac);
    void erase_session_locked(int32_t connection);
    uint32_t take_address();
    void reply_config(int32_t connection, int32_t result, uint32_t address);
    void reply_routes(int32_t connection);
    // Frames: where a destination address lives, sent outside the lock.
    void forward(const uint8_t* frame, int length, int32_t from_connection);
    void send_frame(int32_t connection, const uint8_t* frame, int length);

    GatewayConfig config_;
    GatewayPorts& ports_;
    mutable std::mutex mutex_;  // sessions, pool and the address table
    std::map<int32_t, Session> sessions_;
    std::set<uint32_t> addresses_in_use_;
    std::map<Mac, int32_t> where_;  // hardware address -> connection
};

}  // namespace varaved::gateway
