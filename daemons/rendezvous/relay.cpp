/*
 * Relays UDP traffic between two endpoints through a pair of ports that the server opens on its
 * IPv4 address, one port for each endpoint. find_or_allocate makes a pair for a key once make_room
 * has freed space under the per-requester, per-endpoint and total limits. on_message passes
 * datagrams from the expected host on one side to the address last learned on the other side. A
 * pair is closed by a PATH_RELEASE, by sweep once it has been silent too long, or when room is
 * needed for a new pair. by_socket_ maps each open socket to its pair and must stay in step with
 * pairs_.
 */
#include "daemons/rendezvous/relay.h"

#include <arpa/inet.h>

#include <algorithm>
#include <netinet/in.h>

#include "daemons/rendezvous/endpoint_table.h"
#include "engine/net/net.h"
#include "engine/wire/wire.h"

namespace varaved::rendezvous {
namespace {

constexpr int kRelaySocketBuffer = 4 << 20;

// Opens one side on an ephemeral port of `address`. On failure the socket is reset to 0, so that
// the caller's cleanup and release see a side with no socket.
bool open_relay_side(const std::string& address, RelaySide& side) {
    side.socket = udp_open4(0, address.c_str());
    if (side.socket <= 0) {
        side.socket = 0;
        return false;
    }
    socket_set_nonblocking(side.socket);
    // A relayed tunnel is a whole tunnel's traffic through one port: buffers of a few
    // MiB, and the kernel's merged receives, which leave again as one segmented send.
    socket_set_buffers(side.socket, kRelaySocketBuffer);
    socket_enable_gro(side.socket);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // The port was chosen by the kernel, so it is read back here; the introduction needs it to
    // tell endpoints where to send.
    getsockname(side.socket, reinterpret_cast<sockaddr*>(&bound), &length);
    side.port = ntohs(bound.sin_port);
    return true;
}

}  // namespace

// A PATH_RELEASE is a bare signal header: exactly kSignalHeaderSize bytes, with the marker in byte
// 0 and the type as big-endian 16 bits at byte 2.
bool is_path_release(const uint8_t* data, size_t length) {
    return length == kSignalHeaderSize && data[0] == kSignalMarker &&
           read_be16(data + 2) == PATH_RELEASE;
}

RelayTable::RelayTable(RelayLimits limits, std::string bind_address)
    : limits_(limits), bind_address_(std::move(bind_address)) {}

// Releasing each pair closes its two sockets and keeps by_socket_ in step, which destroying pairs_
// alone would not do.
RelayTable::~RelayTable() {
    while (!pairs_.empty()) release(pairs_.begin());
}

RelayPair* RelayTable::find(const RelayKey& key) {
    auto found = pairs_.find(key);
    return found == pairs_.end() ? nullptr : found->second.get();
}

template <typename Counted>
bool RelayTable::fits(Counted counted, size_t limit) {
    size_t count = 0;
    auto oldest_unused = pairs_.end();
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        const RelayPair& pair = *it->second;
        if (!counted(pair)) continue;
        ++count;
        if (!pair.carried &&
            (oldest_unused == pairs_.end() || pair.allocated < oldest_unused->second->allocated)) {
            oldest_unused = it;
        }
    }
    if (count < limit) return true;
    if (count > limit || oldest_unused == pairs_.end()) return false;
    release(oldest_unused);
    return true;
}

bool RelayTable::make_room(const RelayKey& key, const std::string& first_host) {
    auto with = [](const std::string* id) {
        return [id](const RelayPair& pair) {
            return pair.key.first_id == *id || pair.key.second_id == *id;
        };
    };
    auto same_requester = [&](const RelayPair& pair) {
        // The requester is the second id coming from the host that will speak on side 0.
        return pair.key.second_id == key.second_id && pair.sides[0].allowed_host == first_host;
    };
    auto every = [](const RelayPair&) { return true; };
    // The requester's own share first, so that a host at its share replaces one of its
    // own pairs rather than someone else's.
    return fits(same_requester, limits_.max_per_requester) &&
           fits(with(&key.second_id), limits_.max_per_endpoint) &&
           fits(with(&key.first_id), limits_.max_per_endpoint) && fits(every, limits_.max_pairs);
}

RelayPair* RelayTable::find_or_allocate(const RelayKey& key, const std::string& first_host,
                                        const std::string& second_host, int64_t now) {
    // An existing pair is returned as it is, without comparing its allowed hosts with the ones
    // given here.
    if (RelayPair* known = find(key)) return known;
    if (!make_room(key, first_host)) return nullptr;
    auto pair = std::make_unique<RelayPair>();
    pair->key = key;
    pair->allocated = now;
    pair->last_active = now;
    pair->sides[0].allowed_host = first_host;
    pair->sides[1].allowed_host = second_host;
    // Both sides or neither: a half-open pair is closed again and is never entered into either
    // map.
    if (!open_relay_side(bind_address_, pair->sides[0]) ||
        !open_relay_side(bind_address_, pair->sides[1])) {
        socket_close(&pair->sides[0].socket);
        socket_close(&pair->sides[1].socket);
        return nullptr;
    }
    RelayPair* raw = pair.get();
    by_socket_[raw->sides[0].socket] = raw;
    by_socket_[raw->sides[1].socket] = raw;
    pairs_[key] = std::move(pair);
    return raw;
}

// The by_socket_ entries are erased before the sockets are closed, while the socket numbers are
// still set; erasing the pair then frees it, so `position` and any reference to the pair are
// invalid afterwards.
void RelayTable::release(Pairs::iterator position) {
    for (RelaySide& side : position->second->sides) {
        by_socket_.erase(side.socket);
        socket_close(&side.socket);
    }
    pairs_.erase(position);
}

bool RelayTable::on_datagram(int socket, const uint8_t* data, size_t length,
                             const sockaddr_storage& source, socklen_t source_length,
                             int64_t now) {
    // A segment size of 0 makes the whole buffer one datagram.
    return on_message(socket, data, length, 0, source, source_length, now);
}

bool RelayTable::on_message(int socket, const uint8_t* data, size_t length, size_t segment_size,
                            const sockaddr_storage& source, socklen_t source_length,
                            int64_t now) {
    auto owner = by_socket_.find(socket);
    // false tells the caller the socket is not a relay's. Every later return is true, because the
    // message belongs to a relay even when it is dropped.
    if (owner == by_socket_.end()) return false;
    RelayPair& pair = *owner->second;
    int here = pair.sides[0].socket == socket ? 0 : 1;
    RelaySide& side = pair.sides[here];
    // Only the endpoint introduced on this side may speak here, so a stranger can
    // neither take the port over nor send through it.
    if (address_key(source) != side.allowed_host) return true;
    // With GRO one buffer holds several datagrams of segment_size bytes, and the last one may be
    // shorter: 3000 bytes at 1200 split into 1200, 1200 and 600.
    size_t step = segment_size > 0 ? segment_size : length;
    uint16_t lengths[kMaxSendBatch];
    for (size_t offset = 0; offset < length;) {
        // A batch of datagrams as they came, up to a PATH_RELEASE.
        const uint8_t* first = data + offset;
        int count = 0;
        while (offset < length && count < kMaxSendBatch) {
            size_t piece = std::min(step, length - offset);
            if (is_path_release(data + offset, piece)) {
                forward(pair, here, first, lengths, count, source, source_length, now);
                // The datagrams before the release still go out first. The pair is gone after
                // release, so the function returns at once instead of touching `pair` again.
                release(pairs_.find(pair.key));
                return true;
            }
            lengths[count++] = static_cast<uint16_t>(piece);
            offset += piece;
        }
        // Sends at most kMaxSendBatch datagrams at a time; the outer loop carries on from
        // `offset`.
        forward(pair, here, first, lengths, count, source, source_length, now);
    }
    return true;
}

void RelayTable::forward(RelayPair& pair, int here, const uint8_t* data, const uint16_t* lengths,
                         int count, const sockaddr_storage& source, socklen_t source_length,
                         int64_t now) {
    // No datagrams, as when a PATH_RELEASE comes first in a batch, means nothing to send and
    // nothing learned.
    if (count == 0) return;
    RelaySide& side = pair.sides[here];
    // The sender's full address, port included, becomes this side's destination for replies. Only
    // its host was checked, so a changed NAT port is followed.
    side.learned = source;
    side.learned_length = source_length;
    pair.last_active = now;
    const RelaySide& there = pair.sides[1 - here];
    // Until the other side has spoken once there is nowhere to send, and these datagrams are
    // dropped.
    if (there.learned_length != 0) {
        udp_send_batch(there.socket, reinterpret_cast<const sockaddr*>(&there.learned),
                       there.learned_length, data, lengths, count);
        // A carried pair can no longer be chosen for eviction in fits, and from now on it expires
        // by idle time rather than by age.
        pair.carried = true;
    }
}

bool RelayTable::expired(const RelayPair& pair, int64_t now) const {
    // A pair that never carried traffic expires by its age, and a carried one by its silence. With
    // unused_seconds 30 and allocated at 100, the pair survives at now 130 and expires at 131.
    if (!pair.carried) return pair.allocated + limits_.unused_seconds < now;
    return pair.last_active + limits_.idle_seconds < now;
}

size_t RelayTable::sweep(int64_t now) {
    size_t released = 0;
    for (auto it = pairs_.begin(); it != pairs_.end();) {
        // release erases the current element, so the next iterator is taken first.
        auto next = std::next(it);
        if (expired(*it->second, now)) {
            release(it);
            ++released;
        }
        it = next;
    }
    return released;
}

void RelayTable::sockets(std::vector<int>& out) const {
    // Appends two sockets for each pair and does not clear `out`.
    for (const auto& [socket, pair] : by_socket_) out.push_back(socket);
}

}  // namespace varaved::rendezvous
