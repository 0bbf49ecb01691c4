// The connections' tick: one pass over every connection, run by the engine worker
// about every 50 ms with the connection list locked.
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
#include <cstring>

#include "engine/net/net.h"
#include "engine/peer/connection.h"
#include "engine/peer/punch.h"
#include "engine/peer/stream.h"
#include "engine/wire/wire.h"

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

void tick_connected(EngineContext& ctx, PeerConnection& connection) {
    int alive = keepalive_check(ctx, connection);
    if (alive == 1 && connection.sender->path_size == 0) size_probe_step(connection);
    if (alive < 0) return;
    sender_stats_update(connection.sender);
    receiver_stats_update(connection.receiver);
}

}  // namespace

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
