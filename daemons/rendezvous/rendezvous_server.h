// The rendezvous server's message handling, apart from its sockets: every datagram that
// reaches one of the server's addresses goes through handle(), and every answer leaves
// through a ReplySink, so tests and fuzzing need no network.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemons/rendezvous/endpoint_table.h"
#include "daemons/rendezvous/relay.h"

namespace varaved::rendezvous {

struct ServerConfig {
    uint16_t port = 8888;
    std::vector<std::string> server_list;  // items handed out: "ipv4[,ipv6 or name]"
    int32_t keepalive_interval = 20;       // seconds, 6..60
    int32_t register_interval = 300;       // seconds between renewals of a fixed id
    int32_t relay_rtt_limit = 250;         // milliseconds, told to every endpoint
    int32_t incoming_limit = 16;           // connections an endpoint accepts
    TableLimits limits;
    bool relay = true;  // offer relay port pairs in introductions
    RelayLimits relay_limits;
};

// One address the server answers on; each has a socket of its own so that every reply
// leaves from the address that was asked.
struct LocalAddress {
    std::string text;  // address text as the engine writes it
    int family = 0;    // AF_INET or AF_INET6
};

class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void send(int local_index, const sockaddr_storage& to, socklen_t to_length,
                      uint16_t type, const char* text) = 0;
};

struct ServerCounters {
    uint64_t handled = 0;  // datagrams that passed the checks and were answered or used
    uint64_t dropped = 0;  // malformed, unknown or refused-without-answer datagrams
    uint64_t refused = 0;  // answered with a refusal
};

class RendezvousServer {
public:
    RendezvousServer(ServerConfig config, std::vector<LocalAddress> locals);

    // One datagram that arrived on local address `local_index` from `source`. The
    // datagram is deciphered in place.
    void handle(int local_index, uint8_t* datagram, size_t length, const sockaddr_storage& source,
                socklen_t source_length, int64_t now, ReplySink& sink);

    // Forgets silent endpoints and releases silent relay pairs.
    void sweep(int64_t now);

    // A datagram on one of the relay sockets; false when the socket is not a relay's.
    bool relay_datagram(int socket, const uint8_t* data, size_t length,
                        const sockaddr_storage& source, socklen_t source_length, int64_t now);
    // A message on a relay socket that may hold a run of datagrams (see RelayTable).
    bool relay_message(int socket, const uint8_t* data, size_t length, size_t segment_size,
                       const sockaddr_storage& source, socklen_t source_length, int64_t now);
    // The relay sockets to wait on besides the server's own.
    void relay_sockets(std::vector<int>& out) const;
    size_t relay_pairs() const { return relays_ ? relays_->size() : 0; }

    const EndpointTable& table() const { return table_; }
    const ServerCounters& counters() const { return counters_; }
    const std::string& list_text() const { return list_text_; }

private:
    struct Request {
        int local_index;
        const sockaddr_storage& source;
        socklen_t source_length;
        int64_t now;
        ReplySink& sink;
        void reply(uint16_t type, const char* text) const {
            sink.send(local_index, source, source_length, type, text);
        }
    };

    void on_list_request(const Request& request);
    void on_probe(const Request& request);
    void on_nat_test(const Request& request, char* payload);
    void on_register(const Request& request, const char* payload);
    void on_keepalive(const Request& request, char* payload);
    void on_connect(const Request& request, char* payload);
    std::string relay_candidate(const Request& request, bool first_request, const char* first_id,
                                int32_t first_connection, const char* second_id,
                                const Endpoint& addressee);
    int local_index_of(const char* ipv4_text) const;

    ServerConfig config_;
    std::vector<LocalAddress> locals_;
    std::string list_text_;
    EndpointTable table_;
    std::unique_ptr<RelayTable> relays_;
    ServerCounters counters_;
};

// An endpoint id as this server accepts it: 1 to 99 characters of letters, digits and
// ". _ : -" (what generated ids and gateway serials use), nothing that could split a
// message field.
bool valid_endpoint_id(const char* id);

// The public address text an SRV_PROBE_REPLY carries: "a.b.c.d:port" for IPv4,
// "address-port" for IPv6.
std::string public_address_text(const sockaddr_storage& address);

}  // namespace varaved::rendezvous
