/*
 * Logs a labelled text as a notice only when kTraceVariable is set; the environment is read once,
 * on the first call.
 */
#include "app/trace.h"

#include <cstdlib>

#include "log/log.h"

namespace varaved {

void app_trace(const char* what, const char* text) {
    static const bool enabled = std::getenv(kTraceVariable) != nullptr;
    if (!enabled) return;
    log_notice("varaved-client", "%s: %s", what, text);
}

}  // namespace varaved
