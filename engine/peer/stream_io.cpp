// The stream and datagram operations of the engine's interface, and the thread that
// sends and resends stream segments.
#include <cstring>

#include "engine/net/net.h"
#include "engine/peer/connection.h"
#include "engine/peer/stream.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

constexpr uint32_t kSenderIdleUs = 1000;
constexpr int kDatagramHeader = 8;
constexpr int32_t kDatagramMax = kSignalMaxDatagram - kDatagramHeader;  // 1492

bool has_sendable_data(const PeerConnection& connection) {
    const StreamSender* sender = connection.sender;
    return sender != nullptr && (sender->queued_count > 0 || sender->inflight_count > 0);
}

}  // namespace

int engine_write(EngineContext& ctx, int32_t id, const uint8_t* data, int32_t length) {
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    if (connection == nullptr) return -1;
    if (connection->state < 0) return -2;
    return stream_write(connection->sender, 0, data, length);
}

int engine_read(EngineContext& ctx, int32_t id, uint8_t* buffer, int32_t capacity) {
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    if (connection == nullptr) return -1;
    if (connection->receiver == nullptr || connection->receiver->buffer_count <= 0) return -3;
    int read = stream_read(connection->receiver, nullptr, buffer, capacity);
    // What arrived before a failure is still handed out; only then the failure.
    if (read == 0 && connection->state < 0) return -2;
    return read;
}

int engine_send_datagram(EngineContext& ctx, int32_t id, const uint8_t* data, int32_t length) {
    if (id < 0 || data == nullptr || length <= 0) return -3;
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    if (connection == nullptr) return -4;
    if (connection->state == kConnecting) return -1;
    if (connection->state < 0) return -2;
    if (length > kDatagramMax) return -3;
    uint8_t datagram[kSignalMaxDatagram];
    datagram[0] = 'P';
    datagram[1] = 1;
    write_be16(datagram + 2, PEER_DATAGRAM);
    write_be16(datagram + 4, static_cast<uint16_t>(length));
    write_be16(datagram + 6, crc16(data, static_cast<uint32_t>(length)));
    std::memcpy(datagram + kDatagramHeader, data, static_cast<size_t>(length));
    if (send_on_path(*connection, datagram, kDatagramHeader + length) > 0) {
        sender_count_datagram(connection->sender, kDatagramHeader + length);
    }
    return length;
}

uint32_t connection_sender(void* context) {
    auto& ctx = *static_cast<EngineContext*>(context);
    while (ctx.running != 0) {
        int total = 0;
        {
            LockGuard guard(ctx.connections_lock);
            for (PeerConnection* c = ctx.connections; c != nullptr; c = c->next) {
                if (c->socket4 <= 0 || c->state <= 0 || !has_sendable_data(*c)) continue;
                total += sender_step(c->sender, connection_path_socket(*c),
                                     reinterpret_cast<const sockaddr*>(&c->path_addr),
                                     c->path_addr_len, c->rtt_us);
            }
        }
        if (total == 0) sleep_us(kSenderIdleUs);
    }
    return 0;
}

int p2p_write(int32_t id, const uint8_t* data, int32_t length) {
    return engine_write(engine_instance(), id, data, length);
}

int p2p_read(int32_t id, uint8_t* buffer, int32_t capacity) {
    return engine_read(engine_instance(), id, buffer, capacity);
}

int p2p_send_datagram(int32_t id, const uint8_t* data, int32_t length) {
    return engine_send_datagram(engine_instance(), id, data, length);
}

}  // namespace varaved
