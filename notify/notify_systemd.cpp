// The notifications through libsystemd, which finds the socket (a path or an abstract
// name) in NOTIFY_SOCKET and sends nothing when it is unset.
#include "notify/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>

namespace varaved {
namespace {

constexpr int kStatusRoom = 256;

// NOTIFY_SOCKET stays in the environment: readiness is followed by status lines and
// the stopping notice, each of which needs it again.
bool send_state(const char* state) { return sd_notify(0, state) > 0; }

}  // namespace

bool notify_ready() { return send_state("READY=1"); }

bool notify_stopping() { return send_state("STOPPING=1"); }

bool notify_status(const char* text) {
    char state[kStatusRoom];
    std::snprintf(state, sizeof state, "STATUS=%s", text != nullptr ? text : "");
    return send_state(state);
}

}  // namespace varaved
