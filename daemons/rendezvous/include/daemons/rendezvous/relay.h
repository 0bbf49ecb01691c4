// Relay port pairs: when two endpoints cannot reach each other directly (both behind
// NATs that map every destination anew), each gets one port of a pair on the server,
// and whatever arrives on one port leaves through the other towards the endpoint that
// last spoke there.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace varaved::rendezvous {

// Most introductions end on a direct path and never use their pair, and anyone who
// knows an id can ask for introductions to it. So a pair that has carried nothing
// is released soon, gives way to a newer introduction where a limit is reached, and
// one requesting host holds only a share of any endpoint's pairs.
struct RelayLimits {
    size_t max_pairs = 1024;        // pairs held at once
    size_t max_per_endpoint = 8;    // pairs one endpoint id takes part in
    size_t max_per_requester = 4;   // pairs one requesting IP address holds with one endpoint
    int64_t idle_seconds = 60;      // a pair silent this long is released
    int64_t unused_seconds = 15;    // a pair that carried nothing this long is released
};

// The introduction a pair serves: who asked first, with which connection, for whom.
struct RelayKey {
    std::string first_id;
    int32_t first_connection = 0;
    std::string second_id;
    bool operator<(const RelayKey& other) const {
        return std::tie(first_id, first_connection, second_id) <
               std::tie(other.first_id, other.first_connection, other.second_id);
    }
};

struct RelaySide {
    int socket = 0;
    uint16_t port = 0;
    std::string allowed_host;  // only this public address may speak on this port
    sockaddr_storage learned{};
    socklen_t learned_length = 0;  // 0 until the endpoint's first packet
};

struct RelayPair {
    RelayKey key;
    RelaySide sides[2];  // 0: the first requester, 1: the other endpoint
    int64_t allocated = 0;
    int64_t last_active = 0;
    bool carried = false;  // a datagram was passed from one side to the other
};

class RelayTable {
public:
    RelayTable(RelayLimits limits, std::string bind_address);
    ~RelayTable();
    RelayTable(const RelayTable&) = delete;
    RelayTable& operator=(const RelayTable&) = delete;

    // Limits read again: new pairs follow them; pairs already made stay until released.
    void set_limits(const RelayLimits& limits) { limits_ = limits; }

    // The pair of an introduction, made on its first request; null when the limits are
    // reached or no socket can be bound.
    RelayPair* find_or_allocate(const RelayKey& key, const std::string& first_host,
                                const std::string& second_host, int64_t now);
    RelayPair* find(const RelayKey& key);

    // A datagram that arrived on relay socket `socket`: learned, then passed on, or
    // the pair released when it is a PATH_RELEASE. Returns false for an unknown socket.
    bool on_datagram(int socket, const uint8_t* data, size_t length,
                     const sockaddr_storage& source, socklen_t source_length, int64_t now);
    // As on_datagram for a message that may hold a run of datagrams from one source, back
    // to back, each `segment_size` bytes but the last (0: one datagram). The run leaves
    // in as few sends as the kernel allows.
    bool on_message(int socket, const uint8_t* data, size_t length, size_t segment_size,
                    const sockaddr_storage& source, socklen_t source_length, int64_t now);

    size_t sweep(int64_t now);
    void sockets(std::vector<int>& out) const;
    size_t size() const { return pairs_.size(); }
    const std::string& bind_address() const { return bind_address_; }

private:
    using Pairs = std::map<RelayKey, std::unique_ptr<RelayPair>>;

    void release(Pairs::iterator position);
    // Passes `count` datagrams that arrived on side `here` to the other side.
    void forward(RelayPair& pair, int here, const uint8_t* data, const uint16_t* lengths,
                 int count, const sockaddr_storage& source, socklen_t source_length, int64_t now);
    // Whether a pair for `key` fits every limit, after an unused pair gave way where
    // one is reached.
    bool make_room(const RelayKey& key, const std::string& first_host);
    // Whether one more pair among those `counted` fits `limit`; when it does not, the
    // oldest of them that carried nothing is released to make it fit.
    template <typename Counted>
    bool fits(Counted counted, size_t limit);
    bool expired(const RelayPair& pair, int64_t now) const;

    RelayLimits limits_;
    std::string bind_address_;
    Pairs pairs_;
    std::map<int, RelayPair*> by_socket_;
};

// True for a PATH_RELEASE packet: a `V` header of type 0x3005 and nothing else.
bool is_path_release(const uint8_t* data, size_t length);

}  // namespace varaved::rendezvous
