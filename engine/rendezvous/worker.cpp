// The engine's worker thread: one registration step per pass, then the connections'
// tick, then a pause of 50 or 100 ms. All registration and connection timers are polled here.
#include "engine/peer/connection.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/rendezvous/engine_log.h"

namespace varaved {
namespace {

// A pass every 50 ms while anything is under way (registering, connecting, punching);
// every 100 ms once everything is settled, which still checks the shortest timers that
// run then (300 ms repeats) on time and keeps an idle engine's wake-ups few.
constexpr uint32_t kWorkerPassUs = 50000;
constexpr uint32_t kSettledPassUs = 100000;

bool settled(EngineContext& ctx, RegistrationStep step) {
    if (step != RegistrationStep::kKeepalive) return false;
    LockGuard guard(ctx.connections_lock);
    for (const PeerConnection* c = ctx.connections; c != nullptr; c = c->next) {
        if (c->socket4 > 0 && c->state != kConnected) return false;
    }
    return true;
}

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

}  // namespace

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
        engine_pause(ctx, settled(ctx, step) ? kSettledPassUs : kWorkerPassUs);
    }
    return 0;
}

}  // namespace varaved
