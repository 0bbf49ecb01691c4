// The endpoints a rendezvous server knows: who is online under which id, at which
// public address, through which of the server's own addresses.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace varaved::rendezvous {

struct Endpoint {
    std::string id;
    sockaddr_storage address{};  // public address as this server sees it
    socklen_t address_length = 0;
    int local_index = 0;  // which of the server's sockets it talks to
    int32_t nat_type = 0;
    int64_t last_seen = 0;
    bool registered = false;  // a fixed id that registered; else a generated id
    // The key a fixed id's registration proved (base64); empty when it proved none. A
    // live endpoint with a key gives its id only to a registration with the same key.
    std::string key;
    // When this server last wrote the endpoint's record to a shared registry; -1 while
    // it has not since the endpoint came (or came back).
    int64_t published_at = -1;
};

struct TableLimits {
    size_t max_endpoints = 100000;
    size_t max_per_address = 256;  // ids behind one public IP address
    int64_t expire_seconds = 90;
};

enum class Admission {
    kAccepted,
    kIdOwnedElsewhere,  // a live endpoint from another address holds the id
    kAddressFull,       // this public address already holds its share of the table
    kNotRegistered,     // a fixed-id keep-alive from an endpoint that has not registered
};

class EndpointTable {
public:
    explicit EndpointTable(TableLimits limits) : limits_(limits) {}
    // Limits read again: admissions and expiries follow them from now on.
    void set_limits(const TableLimits& limits) { limits_ = limits; }

    // SRV_REGISTER: takes the id for this address, unless a live endpoint at another
    // public IP address holds it. `proven_key` is the key an SRV_KEY_REGISTER proved: a
    // live endpoint holding a key gives its id to nobody without that key, also on its
    // own address; and the key takes the id from any address when the id is bound to it
    // (`bound_to_key`, or the live holder proved the same key).
    Admission admit_register(const std::string& id, const sockaddr_storage& address,
                             socklen_t length, int local_index, int64_t now,
                             const std::string& proven_key = {}, bool bound_to_key = false);

    // SRV_KEEPALIVE. A generated id follows its endpoint from address to address (a
    // roaming client), unless a live registered holder elsewhere has it; a fixed id
    // must have registered from exactly this address.
    Admission admit_keepalive(const std::string& id, bool generated, int32_t nat_type,
                              const sockaddr_storage& address, socklen_t length,
                              int local_index, int64_t now);

    const Endpoint* find(const std::string& id) const;
    Endpoint* find(const std::string& id);

    // Forgets one endpoint (another server took its id); false when it is not known.
    bool remove(const std::string& id);

    // Forgets endpoints silent for longer than the expiry; returns how many, and adds
    // their ids to `forgotten` when given.
    size_t expire(int64_t now, std::vector<std::string>* forgotten = nullptr);

    // Once called with true, the ids a full table gives up to make room are kept until
    // take_evicted() hands them over (a shared registry withdraws their records).
    void keep_evicted(bool keep) { keep_evicted_ = keep; }
    void take_evicted(std::vector<std::string>& out) {
        out.swap(evicted_);
        evicted_.clear();
    }

    // Calls visit(Endpoint&) for every endpoint, most recently seen first.
    template <typename Visit>
    void for_each(Visit visit) {
        for (Endpoint& endpoint : order_) visit(endpoint);
    }

    size_t size() const { return by_id_.size(); }

private:
    using Order = std::list<Endpoint>;  // most recently seen first

    Admission admit(const std::string& id, const sockaddr_storage& address, socklen_t length,
                    int local_index, int64_t now, bool registering,
                    const std::string& proven_key, bool bound_to_key);
    Endpoint& insert(const std::string& id, const sockaddr_storage& address, int64_t now);
    void move_address(Endpoint& endpoint, const sockaddr_storage& address, socklen_t length);
    void erase(Order::iterator position);
    bool alive(const Endpoint& endpoint, int64_t now) const;

    TableLimits limits_;
    Order order_;
    std::unordered_map<std::string, Order::iterator> by_id_;
    std::unordered_map<std::string, size_t> per_address_;
    bool keep_evicted_ = false;
    std::vector<std::string> evicted_;  // at most one per admission between two takes
};

// The IP address of a socket address as text, without the port.
std::string address_key(const sockaddr_storage& address);
uint16_t address_port(const sockaddr_storage& address);
// Same family, address and port (flow information and scope are not compared).
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b);

}  // namespace varaved::rendezvous
