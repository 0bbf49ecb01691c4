#include "app/trace.h"

#include <cstdio>
#include <cstdlib>

namespace varaved {

void app_trace(const char* what, const char* text) {
    static const bool enabled = std::getenv(kTraceVariable) != nullptr;
    if (!enabled) return;
    std::fprintf(stderr, "varaved-client: %s: %s\n", what, text);
    std::fflush(stderr);
}

}  // namespace varaved
