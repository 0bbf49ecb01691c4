// The connections' tick: one pass over every connection, run by the engine worker with
// the connection list locked, every 50 ms while a connection is being made, every 100 ms
// while one is busy (connection_busy), else when connections_rest_us says a timer is due.
//
// Timers of a connection (all stamps; an unset stamp is always due):
//   request_time           2.5 s  a second round of connect requests, then -6
//   request_time (acked)   3 s    the peer's details must arrive by then, else -8
//   request_sent_time      500 ms within those limits the request goes out again, until
//                                 the peer's details are in: one lost datagram of the
//                                 four an introduction takes must not end the set-up
//   punch_time             200 ms one punching round; after 30 rounds, -7
//   keepalive_answer_time  6 s    the path is alive while the last answer is younger
//   keepalive_sent_time    300 ms keep-alives repeat while unanswered; 20 in a row, -3
//   sender's probe_time    300 ms one size probe, 32 bytes shorter each time
//   heard (connected)      1 s    silence after hearings closer than 300 ms apart, or
//                                 while we sent: the path is in doubt, a keep-alive now
//                                 (when we sent nothing: held back, and a search at once)
//   quiet_search_time      30 s   at most one search at once on a quiet doubt
//   search_time            1 s    while in doubt with two keep-alives unanswered, the
//                                 connect request again: the server passes it to the
//                                 peer with where it saw us, the peer punches there and
//                                 answers with where it is (connections.cpp)
#include <algorithm>
#include <cstring>

#include "engine/net/net.h"
#include "engine/peer/connection.h"
#include "engine/peer/punch.h"
#include "engine/peer/stream.h"
#include "engine/wire/wire.h"
#include "log/log.h"

namespace varaved {
namespace {

constexpr uint32_t kRequestRetryUs = 2500000;
constexpr int32_t kRequestsBeforeGivingUp = 2;
constexpr uint32_t kRequestRepeatUs = 500000;
constexpr uint32_t kDetailsWaitUs = 3000000;
constexpr uint32_t kKeepaliveAliveUs = 6000000;
constexpr uint32_t kKeepaliveRepeatUs = 300000;
constexpr int32_t kKeepalivesBeforeGivingUp = 20;
constexpr uint32_t kSizeProbeRepeatUs = 300000;
constexpr uint16_t kSizeProbeStep = 32;
constexpr uint16_t kSizeProbeFloor = 1024;
constexpr int kSizeProbeHeader = 16;
constexpr int64_t kLivelyGapUs = 300000;
constexpr uint32_t kDoubtingSilenceUs = 1000000;
constexpr uint32_t kSearchRepeatUs = 1000000;
constexpr int32_t kKeepalivesBeforeSearch = 2;
constexpr uint32_t kQuietSearchSpacingUs = 30000000;

// A stamp is due once it is unset or more than `us` old.
bool due(const Timestamp& stamp, uint32_t us) {
    return !timestamp_is_set(stamp) || elapsed_us(stamp) > us;
}

void repeat_request(EngineContext& ctx, PeerConnection& connection) {
    if (due(connection.request_sent_time, kRequestRepeatUs)) send_connect_request(ctx, connection);
}

void request_retry(EngineContext& ctx, PeerConnection& connection) {
    if (!due(connection.request_time, kRequestRetryUs)) {
        repeat_request(ctx, connection);
        return;
    }
    if (connection.request_count < kRequestsBeforeGivingUp) {
        clock_now(&connection.request_time, nullptr);
        ++connection.request_count;
        send_connect_request(ctx, connection);
        return;
    }
    connection_fail(ctx, connection, kRequestUnacknowledged);
}

// Returns 1 when the path counts as alive and nothing was sent, 0 after a keep-alive,
// -1 when the connection failed.
int keepalive_check(EngineContext& ctx, PeerConnection& connection) {
    if (timestamp_is_set(connection.keepalive_answer_time) &&
        elapsed_us(connection.keepalive_answer_time) < kKeepaliveAliveUs) {
        return 1;
    }
    if (connection.keepalive_unanswered >= kKeepalivesBeforeGivingUp) {
        connection_fail(ctx, connection, kKeepalivesUnanswered);
        return -1;
    }
    if (timestamp_is_set(connection.keepalive_sent_time) &&
        elapsed_us(connection.keepalive_sent_time) < kKeepaliveRepeatUs) {
        return 1;
    }
    clock_now(&connection.keepalive_sent_time, nullptr);
    ++connection.keepalive_unanswered;
    char text[64];
    StreamStats sent = sender_stats(connection.sender);
    std::snprintf(text, sizeof text, "%d|%u|%u", connection.receiver->buffer_count, sent.packets,
                  sent.retransmitted);
    signal_on_path(connection, PEER_KEEPALIVE, text);
    return 0;
}

void send_size_probe(PeerConnection& connection, uint16_t length) {
    uint8_t probe[kSizeProbeHeader + kSegmentPayloadMax + 100] = {};
    if (length > sizeof probe - kSizeProbeHeader) return;
    probe[0] = 'P';
    probe[1] = 1;
    write_be16(probe + 2, PEER_SIZE_PROBE);
    write_be16(probe + 4, length);
    write_be16(probe + 6, static_cast<uint16_t>(random_between(0, 65536)));
    send_on_path(connection, probe, kSizeProbeHeader + length);
}

void size_probe_step(PeerConnection& connection) {
    StreamSender& sender = *connection.sender;
    if (timestamp_is_set(sender.probe_time) && elapsed_us(sender.probe_time) <= kSizeProbeRepeatUs) {
        return;
    }
    clock_now(&sender.probe_time, nullptr);
    send_size_probe(connection, sender.probe_length);
    if (sender.probe_length > kSizeProbeFloor) sender.probe_length -= kSizeProbeStep;
}

void punch_step(EngineContext& ctx, PeerConnection& connection) {
    if (connection.peer_local_port == 0) {
        if (elapsed_us(connection.request_time) >= kDetailsWaitUs) {
            connection_fail(ctx, connection, kDetailsMissing);
        } else {
            // The peer's answer is what is missing: each repeat is forwarded to the
            // peer, which answers every copy.
            repeat_request(ctx, connection);
        }
        return;
    }
    if (timestamp_is_set(connection.punch_time) &&
        elapsed_us(connection.punch_time) < kPunchRoundUs) {
        return;
    }
    if (connection.punch_round >= kPunchRounds) {
        connection_fail(ctx, connection, kPunchingFailed);
        return;
    }
    clock_now(&connection.punch_time, nullptr);
    ++connection.punch_round;
    punch_round(ctx, connection);
}

// Asks the server where the peer is now (the connect request again); it passes the
// request on with where it saw us, the peer punches there and answers with where it is.
// The server lies beyond our own NAT: a held-back socket sends this one in full.
void send_search(EngineContext& ctx, PeerConnection& connection) {
    if (!timestamp_is_set(connection.search_time)) {
        log_notice("engine", "connection %d: nothing heard from %s:%u: asking the rendezvous "
                   "server where the peer is now", connection.id, connection.path_text,
                   unsigned{connection.path_port});
        // Our own NAT may have moved us too: the server hears at once where we are now.
        ctx.network_changed = true;
    }
    clock_now(&connection.search_time, nullptr);
    ++connection.search_count;
    if (connection.held_back) socket_set_ttl4(connection.socket4, default_ttl4());
    send_connect_request(ctx, connection);
    if (connection.held_back) socket_set_ttl4(connection.socket4, kMappingOpenerTtl);
}

// A NAT on either side may rebind or move while traffic flows, and then nothing of the
// peer's arrives any more. Waiting for the keep-alive round (up to 6 s, then 20 tries)
// would stop the traffic for seconds, so a second of silence puts the path in doubt:
// - while we kept sending, keep-alives check it at once (a one-way stream is answered);
// - when the peer's traffic stopped all at once and we send nothing, our own NAT may
//   have moved. Anything we sent the peer now would reach its NAT before the peer knows
//   our new address, and Linux's connection tracking would then give the peer's punch
//   another port (see punch.cpp): we hold back and ask the server at once. A peer that
//   merely paused punches us too, which ends the doubt; at most once per 30 s, after
//   which a quiet doubt is checked like the other.
void watch_silence(EngineContext& ctx, PeerConnection& connection) {
    Timestamp heard = connection_heard_locked(ctx, connection);
    uint32_t sent = sender_stats(connection.sender).packets;
    if (timestamp_before(connection.heard_seen, heard)) {
        int64_t gap_us = timestamp_us(heard) - timestamp_us(connection.heard_seen);
        // Keep-alives are the path's upkeep, not the peer's traffic: both ends' rounds
        // fall close together now and then, and their end means nothing.
        bool upkeep = timestamp_us(heard) == timestamp_us(connection.upkeep_heard_time);
        connection.lively =
            timestamp_is_set(connection.heard_seen) && gap_us < kLivelyGapUs && !upkeep;
        connection.heard_seen = heard;
        connection.sent_seen = sent;
        connection.path_doubted = false;
        release_sends(connection);
        return;
    }
    if (connection.path_doubted || elapsed_us(heard) < kDoubtingSilenceUs) return;
    bool sending = sent != connection.sent_seen;
    if (!connection.lively && !sending) return;
    connection.path_doubted = true;
    connection.search_time = Timestamp{};
    connection.keepalive_answer_time = Timestamp{};
    connection.keepalive_sent_time = Timestamp{};
    if (!sending && due(connection.quiet_search_time, kQuietSearchSpacingUs)) {
        clock_now(&connection.quiet_search_time, nullptr);
        hold_back_sends(connection);
        send_search(ctx, connection);
    }
}

// Keep-alives unanswered on a doubted path (or in a row, however it went quiet) and
// nothing heard for a second: the server is asked where the peer is, about every second,
// until something is heard.
void search_for_peer(EngineContext& ctx, PeerConnection& connection) {
    if (connection.keepalive_unanswered < kKeepalivesBeforeSearch ||
        elapsed_us(connection_heard_locked(ctx, connection)) < kDoubtingSilenceUs) {
        return;
    }
    if (!connection.path_doubted) {
        connection.path_doubted = true;
        connection.search_time = Timestamp{};
    }
    if (due(connection.search_time, kSearchRepeatUs)) send_search(ctx, connection);
}

void tick_connected(EngineContext& ctx, PeerConnection& connection) {
    watch_silence(ctx, connection);
    int alive = keepalive_check(ctx, connection);
    if (alive == 0) search_for_peer(ctx, connection);
    if (alive == 1 && connection.sender->path_size == 0) size_probe_step(connection);
    if (alive < 0) return;
    sender_stats_update(connection.sender);
    receiver_stats_update(connection.receiver);
}

// A connected connection that needs the worker's pass every 100 ms: traffic may be
// flowing (the silence watch must see it), the path is in doubt, a keep-alive or a size
// probe awaits its answer.
bool connection_busy(EngineContext& ctx, const PeerConnection& connection) {
    const bool sent_since_heard =
        sender_stats(connection.sender).packets != connection.sent_seen &&
        !timestamp_before(connection.heard_seen, connection_heard_locked(ctx, connection));
    return connection.lively || connection.path_doubted || connection.held_back ||
           connection.keepalive_unanswered > 0 || connection.sender->path_size == 0 ||
           sent_since_heard;
}

// Until the answer to the last keep-alive grows too old and the next one is due.
uint64_t keepalive_due_us(const PeerConnection& connection) {
    if (!timestamp_is_set(connection.keepalive_answer_time)) return 0;
    uint64_t age = elapsed_us(connection.keepalive_answer_time);
    return age >= kKeepaliveAliveUs ? 0 : kKeepaliveAliveUs - age;
}

}  // namespace

uint64_t connections_rest_us(EngineContext& ctx) {
    LockGuard guard(ctx.connections_lock);
    uint64_t rest = UINT64_MAX;
    bool busy = false;
    for (const PeerConnection* c = ctx.connections; c != nullptr; c = c->next) {
        if (c->socket4 <= 0) continue;
        if (c->state != kConnected) return kConnectionUnderWay;
        busy = busy || connection_busy(ctx, *c);
        rest = std::min(rest, keepalive_due_us(*c));
    }
    return busy ? kBusyConnection : rest;
}

void connection_tick(EngineContext& ctx) {
    LockGuard guard(ctx.connections_lock);
    for (PeerConnection* connection = ctx.connections; connection != nullptr;
         connection = connection->next) {
        if (connection->socket4 <= 0) continue;
        // A connected connection needs no acknowledgement any more: the peer answered,
        // even when every copy of the server's reply was lost (or came after the path).
        if (connection->state == kConnected) {
            tick_connected(ctx, *connection);
        } else if (connection->request_acked == 0) {
            request_retry(ctx, *connection);
        } else if (connection->state == kConnecting) {
            punch_step(ctx, *connection);
        }
    }
    if (paths_publish_locked(ctx)) engine_note_activity(ctx);
}

int connection_path_socket(const PeerConnection& connection) {
    return connection.path_uses_ipv6 == 1 ? connection.socket6 : connection.socket4;
}

int send_on_path(const PeerConnection& connection, const void* data, int length) {
    if (connection.path_addr_len == 0) return -1;
    return udp_send_to(connection_path_socket(connection), data, length,
                       reinterpret_cast<const sockaddr*>(&connection.path_addr),
                       connection.path_addr_len);
}

int signal_on_path(const PeerConnection& connection, uint16_t type, const char* text) {
    if (connection.path_addr_len == 0) return -1;
    return signal_send(connection_path_socket(connection),
                       reinterpret_cast<const sockaddr*>(&connection.path_addr),
                       connection.path_addr_len, type, text);
}

}  // namespace varaved
