/*
 * Logs the engine's registration state, NAT class, registration step and connection states, each
 * only when it differs from what the caller's EngineLogged recorded at the last call. The caller
 * keeps one EngineLogged across calls and passes it to engine_log_changes and engine_log_step.
 * Each check first stores the new value, so a change is logged once. engine_log_changes checks
 * registration, then the NAT class, then every connection under connections_lock.
 */
#include "engine/rendezvous/engine_log.h"

#include "engine/peer/connection.h"
#include "engine/rendezvous/engine_context.h"
#include "log/log.h"

namespace varaved {
namespace {

constexpr const char* kComponent = "engine";

// Turns the codes that engine_server_state returns into words.
const char* server_state_text(int32_t state) {
    switch (state) {
        case 1: return "registered";
        case 0: return "registering";
        case -1: return "no socket";
        case -2: return "refused by the server";
        default: return "unknown";
    }
}

void log_registration(EngineContext& ctx, EngineLogged& logged) {
    int32_t server_state = engine_server_state(ctx);
    int32_t register_state = ctx.register_state;
    // A line is logged when either value changes. For example, server state going from 0 to 1
    // while the registration state stays 1 still logs.
    if (server_state == logged.server_state && register_state == logged.register_state) return;
    logged.server_state = server_state;
    logged.register_state = register_state;
    // Callers that wait for news show the registration's state: a change is news.
    engine_note_activity(ctx);
    char server[sizeof ctx.server_text];
    char id[sizeof ctx.local_id];
    {
        // The texts are copied under servers_lock, and the log line is written after the lock is
        // released.
        LockGuard guard(ctx.servers_lock);
        copy_text(server, ctx.server_text);
        copy_text(id, ctx.local_id);
    }
    log_notice(kComponent, "registration: state %d (%s), server %s, id %s", server_state,
               server_state_text(server_state), server[0] != '\0' ? server : "(none)",
               id[0] != '\0' ? id : "(none yet)");
}

void log_nat_class(EngineContext& ctx, EngineLogged& logged) {
    int32_t nat_type = ctx.nat_type;
    if (nat_type == logged.nat_type) return;
    logged.nat_type = nat_type;
    // The value is stored before this return, so the same class coming back after a reset is
    // logged again.
    if (nat_type == kNatUnknown) return;  // a new registration forgets the class
    log_notice(kComponent, "NAT class %d (%s)", nat_type, nat_class_text(nat_type));
}

// One line when a connection is made (peer, path, time it took) and one when it ends.
void log_connection_locked(PeerConnection& connection) {
    // The caller holds connections_lock. States that are neither connected nor negative advance
    // logged_state without writing a line.
    if (connection.state == connection.logged_state) return;
    int32_t before = connection.logged_state;
    connection.logged_state = connection.state;
    if (connection.state == kConnected) {
        // elapsed_us gives microseconds, so 2,500,000 µs since creation prints as 2500 ms.
        log_notice(kComponent, "connection %d to %s: connected %s via %s in %u ms",
                   connection.id, connection.peer_id, path_kind_text(connection.path_kind),
                   connection.path_text, elapsed_us(connection.created_time) / 1000);
    } else if (connection.state < 0) {
        // The state before this change tells an ended connection apart from one that never
        // connected.
        log_notice(kComponent, "connection %d to %s: ended, state %d%s", connection.id,
                   connection.peer_id, connection.state,
                   before == kConnected ? "" : " (never connected)");
    }
}

}  // namespace

const char* nat_class_text(int32_t nat_type) {
    switch (nat_type) {
        case kNatUnknown: return "unknown";
        case kNatNone: return "no NAT";
        case kNatFullCone: return "full cone";
        case kNatRestricted: return "restricted cone";
        case kNatPortRestricted: return "port-restricted cone";
        case kNatSymmetric: return "symmetric";
        case kNatIPv6: return "IPv6";
        case kNatNat64: return "NAT64";
        case kNatTooFewServers: return "not tested: too few servers";
        case kNatTooFewAnswers: return "not tested: too few servers answered";
        case kNatNoSecondServer: return "not tested: no second server";
        case kNatNoTestReply: return "no test reply";
        default: return "unknown code";
    }
}

const char* path_kind_text(int32_t path_kind) {
    switch (path_kind) {
        case kKindLocal: return "local";
        case kKindPublic: return "direct";
        case kKindThird: return "relayed (third list)";
        case kKindRelay: return "relayed";
        default: return "no path";
    }
}

void engine_log_step(int step, EngineLogged& logged) {
    if (step == logged.step) return;
    logged.step = step;
    static const char* const kSteps[] = {"resolve the server list", "probe the servers",
                                         "test the NAT", "register", "keep alive", "wait"};
    // Indexes follow RegistrationStep's order, from kResolve to kNone. A step below 0 or above 5
    // prints "unknown".
    bool known = step >= 0 && step < static_cast<int>(sizeof kSteps / sizeof kSteps[0]);
    log_debug(kComponent, "registration step: %s", known ? kSteps[step] : "unknown");
}

void engine_log_changes(EngineContext& ctx, EngineLogged& logged) {
    log_registration(ctx, logged);
    log_nat_class(ctx, logged);
    // Connection lines are notice-level. While notice is off, the lock is skipped and no
    // logged_state advances, so once notice is on, each connection's current state is logged once.
    if (!log_enabled(LogLevel::notice)) return;
    LockGuard guard(ctx.connections_lock);
    for (PeerConnection* c = ctx.connections; c != nullptr; c = c->next) {
        log_connection_locked(*c);
    }
}

}  // namespace varaved
