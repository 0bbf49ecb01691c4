// The engine's worker thread: one registration step per pass, then the connections'
// tick, then a pause. All registration and connection timers are checked here.
#include <algorithm>
#include <chrono>

#include "engine/peer/connection.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/rendezvous/engine_log.h"

namespace varaved {
namespace {

// A pass every 50 ms while anything is under way (registering, connecting, punching).
// Once everything is settled the worker rests until the first timer of the registration
// or of a connection is due (connections_rest_us, keepalive_rest_us), and a connection
// with traffic or in doubt brings back a pass every 100 ms, which checks the shortest
// timers that run then (300 ms repeats) on time. An idle engine wakes for its keep-alives
// alone.
constexpr uint64_t kWorkerPassUs = 50000;
constexpr uint64_t kSettledPassUs = 100000;
// Past its timers, a rest ends after this much all the same.
constexpr uint64_t kLongestRestUs = 10000000;
// A timer is checked this long after it falls due, so that its pass finds it due.
constexpr uint64_t kDueSlackUs = 1000;

bool registration_due(const EngineContext& ctx, int64_t now_seconds) {
    int64_t registered_at = ctx.register_time;
    return registered_at == 0 || registered_at + ctx.register_interval <= now_seconds;
}

void run_registration_step(EngineContext& ctx, RegistrationStep step) {
    switch (step) {
        case RegistrationStep::kResolve: step_resolve(ctx); break;
        case RegistrationStep::kProbe: step_probe(ctx); break;
        case RegistrationStep::kNatTest: step_nat_test(ctx); break;
        case RegistrationStep::kRegister: step_register(ctx); break;
        case RegistrationStep::kKeepalive: step_keepalive(ctx); break;
        case RegistrationStep::kNone: break;
    }
}

// How long the worker may leave everything alone after this pass.
uint64_t rest_after_pass(EngineContext& ctx, RegistrationStep step) {
    if (step != RegistrationStep::kKeepalive) return kWorkerPassUs;  // registering
    uint64_t connections = connections_rest_us(ctx);
    if (connections == kConnectionUnderWay) return kWorkerPassUs;
    // A test clock jumps, and a rest measured on it could sleep through the jump.
    if (!clock_is_system() || connections == kBusyConnection) return kSettledPassUs;
    uint64_t rest = std::min(keepalive_rest_us(ctx), connections);
    return std::min(rest, kLongestRestUs - kDueSlackUs) + kDueSlackUs;
}

// Waits out a pass or a rest. A wake (engine_wake_worker) ends it at once; traffic on a
// resting connection (engine_rouse_worker) shortens it to a settled pass, so that the
// silence watch sees the traffic flow before it judges a silence.
void rest(EngineContext& ctx, uint64_t microseconds) {
    using Clock = std::chrono::steady_clock;
    auto until = Clock::now() + std::chrono::microseconds(microseconds);
    std::unique_lock<std::mutex> guard(ctx.pause_mutex);
    ctx.worker_resting = microseconds > kSettledPassUs;
    auto ended = [&] { return ctx.running == 0 || ctx.worker_woken || ctx.worker_roused; };
    ctx.pause_ended.wait_until(guard, until, ended);
    if (ctx.worker_roused && !ctx.worker_woken) {
        until = std::min(until, Clock::now() + std::chrono::microseconds(kSettledPassUs));
        ctx.pause_ended.wait_until(guard, until,
                                   [&] { return ctx.running == 0 || ctx.worker_woken; });
    }
    ctx.worker_resting = false;
    ctx.worker_woken = false;
    ctx.worker_roused = false;
}

}  // namespace

void engine_wake_worker(EngineContext& ctx) {
    {
        std::lock_guard<std::mutex> guard(ctx.pause_mutex);
        ctx.worker_woken = true;
    }
    ctx.pause_ended.notify_all();
}

void engine_rouse_worker_now(EngineContext& ctx) {
    {
        std::lock_guard<std::mutex> guard(ctx.pause_mutex);
        if (!ctx.worker_resting) return;
        ctx.worker_resting = false;
        ctx.worker_roused = true;
    }
    ctx.pause_ended.notify_all();
}

RegistrationStep select_registration_step(EngineContext& ctx, int64_t now_seconds) {
    bool has_servers;
    {
        LockGuard guard(ctx.servers_lock);
        has_servers = ctx.servers != nullptr;
    }
    if (!has_servers) return RegistrationStep::kResolve;
    if (ctx.servers_answered == 0) return RegistrationStep::kProbe;
    if (ctx.nat_type == kNatUnknown) return RegistrationStep::kNatTest;
    int32_t state = ctx.register_state;
    if (state < kRegisterGeneratedId && registration_due(ctx, now_seconds)) {
        return RegistrationStep::kRegister;
    }
    if (state == kRegisterAccepted || state == kRegisterGeneratedId) {
        return RegistrationStep::kKeepalive;
    }
    return RegistrationStep::kNone;
}

uint32_t engine_worker(void* context) {
    thread_set_name("vv-worker");
    auto& ctx = *static_cast<EngineContext*>(context);
    // Each thread has its own generator; the worker draws the ports of a server reset,
    // which must differ between runs and between two engines of one process.
    random_seed();
    EngineLogged logged;
    while (ctx.running != 0) {
        if (ctx.network_changed.exchange(false)) {
            // A keep-alive (or the registration) goes out at this pass, from wherever
            // our packets leave now.
            ctx.keepalive_sent_at = 0;
            ctx.register_sent_at = 0;
            ctx.keepalive_now = true;
        }
        RegistrationStep step = select_registration_step(ctx, wall_seconds(nullptr));
        engine_log_step(static_cast<int>(step), logged);
        run_registration_step(ctx, step);
        connection_tick(ctx);
        engine_log_changes(ctx, logged);
        rest(ctx, rest_after_pass(ctx, step));
    }
    return 0;
}

}  // namespace varaved
