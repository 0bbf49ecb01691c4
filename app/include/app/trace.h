// With VARAVED_APP_TRACE set (to anything), the window layer reports on standard error
// what the user sees change: the status line, every message, its own end. The
// laboratory test watches these lines; they cost nothing when the variable is unset.
#pragma once

namespace varaved {

inline constexpr const char* kTraceVariable = "VARAVED_APP_TRACE";

void app_trace(const char* what, const char* text);

}  // namespace varaved
