// Starting and stopping the engine, and the two state queries of its interface.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/net/net.h"
#include "engine/rendezvous/engine_context.h"
#include "log/log.h"

namespace varaved {
namespace {

constexpr int kPortTries = 1024;
constexpr uint32_t kPortLow = 2000;
constexpr uint32_t kPortHigh = 65000;  // exclusive
constexpr uint32_t kThreadWaitMs = 2000;
constexpr int32_t kStartKeepaliveInterval = 30;

// Returns the context, from `running` on, to its state before any start. The send
// gates above it are kept on purpose.
void engine_clear(EngineContext& ctx) {
    ctx.running = 0;
    ctx.worker_thread = ctx.server_thread = ctx.send_thread = nullptr;
    for (ThreadHandle& handle : ctx.receive_threads) handle = nullptr;
    ctx.callbacks = EngineCallbacks{};
    zero_fill(ctx.server_host, sizeof ctx.server_host);
    ctx.server_port = 0;
    ctx.servers = nullptr;
    zero_fill(ctx.learned_servers, sizeof ctx.learned_servers);
    ctx.learned_count = 0;
    zero_fill(ctx.server_text, sizeof ctx.server_text);
    zero_fill(&ctx.server_address, sizeof ctx.server_address);
    ctx.server_address_len = 0;
    zero_fill(ctx.local_id, sizeof ctx.local_id);
    ctx.server_over_ipv6 = 0;
    ctx.servers_answered = 0;
    ctx.register_time = 0;
    ctx.register_state = kRegisterNone;
    ctx.incoming_limit_a = 0;
    ctx.incoming_limit_b = 0;
    ctx.register_interval = 0;
    ctx.nat_type = kNatUnknown;
    ctx.retry_count = 0;
    ctx.keepalive_reply_time = Timestamp{};
    ctx.keepalive_interval = 0;
    ctx.relay_rtt_limit = 0;
    ctx.key_hellos_unanswered = 0;
    ctx.server_knows_keys = 0;
    ctx.network_changed = false;
    ctx.local_port = 0;
    ctx.socket4 = 0;
    ctx.socket6 = 0;
    ctx.connections = nullptr;
    ctx.next_connection_id = 0;
    ctx.connection_count = 0;
}

// The receive threads' wait sets and the server receiver's wake-up; false when one of
// them could not be made.
bool make_waits(EngineContext& ctx) {
    bool made = true;
    ctx.receive_lane_count = ctx.receive_thread_count;
    for (int i = 0; i < ctx.receive_lane_count; ++i) {
        ctx.connection_waits[i] = std::make_unique<SocketWaitSet>();
        made = made && ctx.connection_waits[i]->valid();
    }
    ctx.server_wakeup = std::make_unique<Wakeup>();
    return made && ctx.server_wakeup->valid();
}

void free_waits(EngineContext& ctx) {
    for (auto& waits : ctx.connection_waits) waits.reset();
    ctx.server_wakeup.reset();
}

void close_engine_sockets(EngineContext& ctx) {
    int socket4 = ctx.socket4.exchange(0);
    int socket6 = ctx.socket6.exchange(0);
    socket_close(&socket4);
    socket_close(&socket6);
}

// Waits for every started thread; true when all of them ended within the wait.
bool join_engine_threads(EngineContext& ctx) {
    bool all_ended = true;
    auto join = [&](ThreadHandle& handle) {
        if (handle == nullptr) return;
        all_ended = thread_join_within(handle, kThreadWaitMs) && all_ended;
        handle = nullptr;
    };
    for (ThreadHandle* handle : {&ctx.worker_thread, &ctx.server_thread, &ctx.send_thread}) {
        join(*handle);
    }
    for (ThreadHandle& handle : ctx.receive_threads) join(handle);
    return all_ended;
}

// A connection socket carries a whole tunnel's frames: buffers of a few MiB hold a
// burst of several milliseconds, and merged receives take runs of datagrams at once.
// VARAVED_UDP_OFFLOAD=0 leaves the kernel's merging off (measurements, odd paths).
constexpr int kFrameSocketBuffer = 4 << 20;

bool udp_offload_wanted() {
    static const bool wanted = [] {
        const char* value = std::getenv("VARAVED_UDP_OFFLOAD");
        return value == nullptr || std::strcmp(value, "0") != 0;
    }();
    return wanted;
}

void tune_for_frames(int socket) {
    socket_set_buffers(socket, kFrameSocketBuffer);
    if (udp_offload_wanted()) socket_enable_gro(socket);
}

}  // namespace

EngineContext& engine_instance() {
    static EngineContext instance;
    return instance;
}

bool bind_connection_sockets(int32_t& socket4, int32_t& socket6, uint16_t& port) {
    socket4 = 0;
    socket6 = 0;
    for (int attempt = 0; attempt < kPortTries && socket4 <= 0; ++attempt) {
        port = static_cast<uint16_t>(random_between(kPortLow, kPortHigh));
        socket4 = udp_open4(port, nullptr);
    }
    if (socket4 <= 0) {
        // udp_open4 closed the socket after the failed bind; a successful close keeps errno.
        log_errno(LogLevel::error, errno, "engine", "no UDP port from %u to %u could be bound",
                  kPortLow, kPortHigh - 1);
        socket4 = 0;
        return false;
    }
    socket_set_nonblocking(socket4);
    tune_for_frames(socket4);
    // Without IPv6 the engine simply works over IPv4: every IPv6 send is skipped.
    socket6 = udp_open6(port);
    if (socket6 > 0) {
        socket_set_nonblocking(socket6);
        tune_for_frames(socket6);
    } else {
        log_errno(LogLevel::info, errno, "engine", "no IPv6 socket on port %u, IPv4 only",
                  unsigned{port});
        socket6 = 0;
    }
    return true;
}

void engine_bind_sockets(EngineContext& ctx) {
    int32_t socket4 = 0;
    int32_t socket6 = 0;
    uint16_t port = 0;
    bind_connection_sockets(socket4, socket6, port);
    ctx.local_port = port;
    ctx.socket4 = socket4;
    ctx.socket6 = socket6;
}

void engine_pause(EngineContext& ctx, uint64_t microseconds) {
    std::unique_lock<std::mutex> guard(ctx.pause_mutex);
    ctx.pause_ended.wait_for(guard, std::chrono::microseconds(microseconds),
                             [&] { return ctx.running.load() == 0; });
}

int engine_start(EngineContext& ctx, const char* server_host, uint16_t server_port,
                 const char* local_id, const EngineCallbacks* callbacks) {
    // Two starts without a stop would leave the first engine's threads on a cleared
    // context.
    if (ctx.running != 0) return kP2pAlreadyRunning;
    engine_clear(ctx);
    random_seed();
    if (server_host == nullptr || server_port == 0) return kP2pBadArguments;
    copy_text(ctx.server_host, server_host);
    ctx.server_port = server_port;
    if (local_id != nullptr && local_id[0] != '\0') {
        copy_text(ctx.local_id, local_id);
    } else {
        ctx.register_state = kRegisterGeneratedId;
    }
    engine_bind_sockets(ctx);
    if (ctx.socket4 <= 0) return kP2pNoSocket;
    if (callbacks != nullptr) ctx.callbacks = *callbacks;
    lock_init(&ctx.servers_lock, nullptr);
    lock_init(&ctx.connections_lock, nullptr);
    ctx.keepalive_interval = kStartKeepaliveInterval;
    const char* low_ttl = std::getenv("VARAVED_PUNCH_LOW_TTL");
    ctx.open_mappings_early = low_ttl == nullptr || std::strcmp(low_ttl, "0") != 0;
    udp_segmentation_enable(udp_offload_wanted());
    if (!make_waits(ctx)) {
        close_engine_sockets(ctx);
        free_waits(ctx);
        return kP2pNoSocket;
    }
    ctx.running = 1;
    thread_start(&ctx.worker_thread, nullptr, engine_worker, &ctx);
    thread_start(&ctx.server_thread, nullptr, server_receiver, &ctx);
    for (int i = 0; i < ctx.receive_lane_count; ++i) {
        ctx.receive_lanes[i] = EngineContext::ReceiveLane{&ctx, i};
        thread_start(&ctx.receive_threads[i], nullptr, connection_receiver, &ctx.receive_lanes[i]);
    }
    thread_start(&ctx.send_thread, nullptr, connection_sender, &ctx);
    return kP2pStarted;
}

void engine_stop(EngineContext& ctx) {
    {
        std::lock_guard<std::mutex> guard(ctx.pause_mutex);
        ctx.running = 0;
    }
    ctx.pause_ended.notify_all();
    ctx.send_ready.notify_all();
    ctx.activity.notify_all();
    for (auto& waits : ctx.connection_waits) {
        if (waits != nullptr) waits->ring();
    }
    if (ctx.server_wakeup != nullptr) ctx.server_wakeup->ring();
    // The threads are waited for before anything is closed or freed: every one of them
    // notices the cleared flag within its period (long waits of the worker are
    // sliced), so nothing they can reach is freed under them.
    bool threads_ended = join_engine_threads(ctx);
    close_engine_sockets(ctx);
    if (!threads_ended) {
        // A thread outlived its wait and may still walk the lists: leaking them is
        // the lesser harm than freeing records under it.
        ctx.connections = nullptr;
        ctx.servers = nullptr;
        return;
    }
    {
        LockGuard guard(ctx.connections_lock);
        connections_free_locked(ctx);
    }
    {
        LockGuard guard(ctx.servers_lock);
        servers_free_locked(ctx);
    }
    free_waits(ctx);
}

int engine_server_state(const EngineContext& ctx) {
    if (ctx.socket4 <= 0) return -1;
    int32_t state = ctx.register_state;
    if (state < 0) return -2;
    if (state == kRegisterNone) return 0;
    int64_t heard = ctx.keepalive_reply_time.load().seconds;
    return heard + ctx.keepalive_interval + 30 >= wall_seconds(nullptr) ? 1 : 0;
}

int engine_server_text(EngineContext& ctx, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    LockGuard guard(ctx.servers_lock);
    int written = std::snprintf(buffer, static_cast<size_t>(size), "%s", ctx.server_text);
    return std::min(written, size - 1);
}

void engine_registration_info(EngineContext& ctx, P2pRegistrationInfo& out) {
    out = P2pRegistrationInfo{};
    out.server_state = engine_server_state(ctx);
    out.register_state = ctx.register_state;
    out.nat_type = ctx.nat_type;
    out.local_port = ctx.local_port;
    out.servers_answered = ctx.servers_answered;
    LockGuard guard(ctx.servers_lock);
    std::memcpy(out.local_id, ctx.local_id, sizeof out.local_id);
    std::memcpy(out.server_text, ctx.server_text, sizeof out.server_text);
    for (const ServerEntry* entry = ctx.servers; entry != nullptr; entry = entry->next) {
        ++out.servers_listed;
        bool in_use = ctx.server_text[0] != '\0' &&
                      (std::strcmp(entry->ipv4_text, ctx.server_text) == 0 ||
                       std::strcmp(entry->ipv6_text, ctx.server_text) == 0);
        if (in_use) {
            std::snprintf(out.public_text, sizeof out.public_text, "%s", entry->public_text);
            out.public_port = entry->public_port;
        }
    }
}

int p2p_start(const char* server_host, uint16_t server_port, const char* local_id,
              const EngineCallbacks* callbacks) {
    return engine_start(engine_instance(), server_host, server_port, local_id, callbacks);
}

void p2p_stop() { engine_stop(engine_instance()); }

int p2p_server_state() { return engine_server_state(engine_instance()); }

int p2p_server_text(char* buffer, int size) {
    return engine_server_text(engine_instance(), buffer, size);
}

void p2p_set_receive_threads(int count) {
    engine_instance().receive_thread_count = std::clamp(count, 1, kP2pMaxReceiveThreads);
}

void p2p_network_changed() {
    EngineContext& ctx = engine_instance();
    ctx.network_changed = true;
    engine_note_activity(ctx);
    engine_wake_worker(ctx);
}

int p2p_registration_info(P2pRegistrationInfo* out) {
    if (out == nullptr) return -1;
    engine_registration_info(engine_instance(), *out);
    return 0;
}

}  // namespace varaved
