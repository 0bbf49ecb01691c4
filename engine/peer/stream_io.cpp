// The stream and datagram operations of the engine's interface, and the thread that
// sends and resends stream segments.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "engine/net/net.h"
#include "engine/peer/connection.h"
#include "engine/peer/stream.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

// The sender sleeps until a write or an acknowledgement brings news (both ring
// send_ready) or until the first of its streams' timers falls due (sender_wait_us), but
// at least a millisecond, as it always looked, and at most the backstop.
constexpr uint64_t kSenderShortestWaitUs = 1000;
constexpr uint64_t kSenderBackstopUs = 30000000;

bool has_sendable_data(const PeerConnection& connection) {
    const StreamSender* sender = connection.sender;
    return sender != nullptr && (sender->queued_count > 0 || sender->inflight_count > 0);
}

// Sleeps until a stream has something new to send, the engine stops, or `microseconds`
// have passed.
void wait_for_send(EngineContext& ctx, uint64_t microseconds) {
    microseconds = std::clamp(microseconds, kSenderShortestWaitUs, kSenderBackstopUs);
    std::unique_lock<std::mutex> guard(ctx.pause_mutex);
    ctx.send_ready.wait_for(guard, std::chrono::microseconds(microseconds),
                            [&] { return ctx.send_wanted || ctx.running == 0; });
    ctx.send_wanted = false;
}

}  // namespace

void engine_note_send(EngineContext& ctx) {
    {
        std::lock_guard<std::mutex> guard(ctx.pause_mutex);
        ctx.send_wanted = true;
    }
    ctx.send_ready.notify_one();
}

void engine_note_activity(EngineContext& ctx) {
    {
        std::lock_guard<std::mutex> guard(ctx.pause_mutex);
        ++ctx.activity_count;
        ctx.send_wanted = true;  // a connection that just connected may have queued data
    }
    ctx.activity.notify_all();
    ctx.send_ready.notify_one();
}

bool engine_wait_activity(EngineContext& ctx, uint64_t* seen, int timeout_ms) {
    std::unique_lock<std::mutex> guard(ctx.pause_mutex);
    uint64_t before = seen != nullptr ? *seen : ctx.activity_count;
    ctx.activity.wait_for(guard, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                          [&] { return ctx.activity_count != before || ctx.running == 0; });
    if (seen != nullptr) *seen = ctx.activity_count;
    return ctx.activity_count != before;
}

bool p2p_wait_activity(uint64_t* seen, int timeout_ms) {
    return engine_wait_activity(engine_instance(), seen, timeout_ms);
}

void p2p_wake_waiters() { engine_note_activity(engine_instance()); }

int engine_write(EngineContext& ctx, int32_t id, const uint8_t* data, int32_t length) {
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    if (connection == nullptr) return -1;
    if (connection->state < 0) return -2;
    int accepted = stream_write(connection->sender, 0, data, length);
    if (accepted > 0) {
        engine_note_send(ctx);
        engine_rouse_worker(ctx);
    }
    return accepted;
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

uint32_t connection_sender(void* context) {
    thread_set_name("vv-send");
    auto& ctx = *static_cast<EngineContext*>(context);
    while (ctx.running != 0) {
        int total = 0;
        uint64_t wait = kSenderNothingDue;
        {
            LockGuard guard(ctx.connections_lock);
            for (PeerConnection* c = ctx.connections; c != nullptr; c = c->next) {
                if (c->socket4 <= 0 || c->state <= 0 || !has_sendable_data(*c)) continue;
                total += sender_step(c->sender, connection_path_socket(*c),
                                     reinterpret_cast<const sockaddr*>(&c->path_addr),
                                     c->path_addr_len, c->rtt_us);
                wait = std::min(wait, sender_wait_us(c->sender, c->rtt_us));
            }
        }
        if (total > 0) continue;
        wait_for_send(ctx, wait);
    }
    return 0;
}

int p2p_write(int32_t id, const uint8_t* data, int32_t length) {
    return engine_write(engine_instance(), id, data, length);
}

int p2p_read(int32_t id, uint8_t* buffer, int32_t capacity) {
    return engine_read(engine_instance(), id, buffer, capacity);
}


}  // namespace varaved
