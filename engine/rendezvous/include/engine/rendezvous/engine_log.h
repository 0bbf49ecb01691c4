// What the engine tells the log: registration, the NAT class and each connection's
// progress, seen by the worker thread on its passes and written when they change.
#pragma once

#include <cstdint>

namespace varaved {

struct EngineContext;

// What the worker last wrote to the log; the worker's own.
struct EngineLogged {
    int32_t server_state = -100;  // none written yet
    int32_t register_state = -100;
    int32_t nat_type = 0;
    int step = -1;  // the registration step of the last pass (a RegistrationStep)
};

// Writes a line for every change since `logged` (and updates it). Takes servers_lock
// and connections_lock in turn.
void engine_log_changes(EngineContext& ctx, EngineLogged& logged);
// A debug line when the worker's registration step changes.
void engine_log_step(int step, EngineLogged& logged);

// Texts for the log.
const char* nat_class_text(int32_t nat_type);
const char* path_kind_text(int32_t path_kind);

}  // namespace varaved
