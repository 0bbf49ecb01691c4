// The rendezvous server's message handling, apart from its sockets: every datagram that
// reaches one of the server's addresses goes through handle(), and every answer leaves
// through a ReplySink, so tests and fuzzing need no network.
//
// Errors: a datagram that is not a valid request is dropped and counted (ServerCounters);
// a refusal goes back as the request's own reply with its result code; the command line
// and the --config file give an exit status and a message (options.h). Nothing throws.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemons/rendezvous/endpoint_table.h"
#include "daemons/rendezvous/key_bindings.h"
#include "daemons/rendezvous/relay.h"
#include "daemons/rendezvous/shared_registry.h"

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
    // With a shared registry: operations waiting for its answer, per kind, at most.
    size_t max_pending = 4096;
    // With a shared registry: an unchanged endpoint's record is written again after
    // this many seconds (well inside the registry's record lifetime).
    int64_t publish_refresh_seconds = 30;
    // Where the fixed ids bound to a gateway's key are kept when the server works alone
    // (empty: in memory only). With a shared registry the bindings live there.
    std::string bindings_path;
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
    // Without a registry the server serves alone. With one (not owned; it outlives the
    // server) it shares its endpoints with the other instances on the registry.
    RendezvousServer(ServerConfig config, std::vector<LocalAddress> locals,
                     SharedRegistry* registry = nullptr);
    ~RendezvousServer();
    RendezvousServer(const RendezvousServer&) = delete;
    RendezvousServer& operator=(const RendezvousServer&) = delete;

    // One datagram that arrived on local address `local_index` from `source`. The
    // datagram is deciphered in place.
    void handle(int local_index, uint8_t* datagram, size_t length, const sockaddr_storage& source,
                socklen_t source_length, int64_t now, ReplySink& sink);

    // Forgets silent endpoints and releases silent relay pairs.
    void sweep(int64_t now);

    // Takes what the shared registry has for this server (answers, messages from other
    // instances, news); whatever that makes the server send leaves through `sink`.
    void take_registry_events(int64_t now, ReplySink& sink);
    // Operations waiting for the registry's answer.
    size_t pending_operations() const;

    // A datagram on one of the relay sockets; false when the socket is not a relay's.
    bool relay_datagram(int socket, const uint8_t* data, size_t length,
                        const sockaddr_storage& source, socklen_t source_length, int64_t now);
    // A message on a relay socket that may hold a run of datagrams (see RelayTable).
    bool relay_message(int socket, const uint8_t* data, size_t length, size_t segment_size,
                       const sockaddr_storage& source, socklen_t source_length, int64_t now);
    // The relay sockets to wait on besides the server's own.
    void relay_sockets(std::vector<int>& out) const;
    size_t relay_pairs() const { return relays_ ? relays_->size() : 0; }

    // The intervals, limits and (working alone) the server list read again: what comes
    // next follows them; endpoints and relay pairs already there stay. Addresses, port,
    // relay on or off and the shared registry are kept (they take a restart).
    void reconfigure(const ServerConfig& next);

    // Reads the bindings file again (an operator freed or changed a binding). False, with
    // `error` set, when it cannot be read; the bindings held stay.
    bool reload_bindings(std::string& error);
    const KeyBindings& bindings() const { return bindings_; }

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
    void on_key_hello(const Request& request, char* payload);
    void on_key_register(const Request& request, char* payload);
    // Admits a registration (with the key it proved, if any) and answers it, or hands it
    // to the shared registry, which answers once the id is ours across the instances.
    void register_endpoint(const Request& request, const char* id, const std::string& key,
                           bool bound_to_key);
    // Without a shared registry: the binding of `id`, if any. With one, the registry
    // decides every claim and this is always null.
    const ProofPublicKey* local_binding(const char* id) const;
    void refuse_registration(const Request& request);
    void note_other_key(const char* id, const std::string& seen, int64_t now);
    void on_keepalive(const Request& request, char* payload);
    void on_connect(const Request& request, char* payload);
    std::string relay_candidate(const Request& request, bool first_request, const char* first_id,
                                int32_t first_connection, const char* second_id,
                                const Endpoint& addressee);
    // The relay field of an introduction: this server's address and the port of the
    // side that reaches the addressee; the pair is made for a first request. Empty when
    // there is no pair (no relay, a limit, or one of the hosts not IPv4).
    std::string relay_text(bool first_request, const RelayKey& key, const std::string& first_host,
                           const std::string& second_host, int64_t now);
    // An SRV_CONNECT another instance passed on for a local endpoint: checked as one
    // from the network would be, then sent from the endpoint's own local address.
    bool deliver_introduction(const std::string& target, const std::string& text,
                              ReplySink& sink);
    std::string register_reply(bool accepted) const;
    std::string keepalive_refusal() const;
    // Without a shared registry: binds `id` to the key its registration proved first,
    // and keeps the binding in the file.
    void bind_locally(const std::string& id, const std::string& key_text);
    // Withdraws the records of the endpoints the table gave up to make room.
    void withdraw_evicted();
    int local_index_of(const char* ipv4_text) const;

    // The part that talks to the shared registry (shared_introductions.cpp); null
    // without a registry.
    class Shared;
    friend class Shared;

    ServerConfig config_;
    std::vector<LocalAddress> locals_;
    std::string list_text_;
    EndpointTable table_;
    ChallengeMaker challenges_;
    KeyBindings bindings_;
    uint64_t other_key_refusals_ = 0;  // since the last report
    int64_t other_key_reported_at_ = INT64_MIN / 2;
    std::unique_ptr<RelayTable> relays_;
    ServerCounters counters_;
    std::unique_ptr<Shared> shared_;
};

// An endpoint id as this server accepts it: 1 to 99 characters of letters, digits and
// ". _ : -" (what generated ids and gateway serials use), nothing that could split a
// message field.
bool valid_endpoint_id(const char* id);

// The public address text an SRV_PROBE_REPLY carries: "a.b.c.d:port" for IPv4,
// "address-port" for IPv6.
std::string public_address_text(const sockaddr_storage& address);

}  // namespace varaved::rendezvous
