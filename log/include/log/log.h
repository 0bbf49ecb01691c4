// The logging facility of every VaraVED program and library: one line per message on
// standard error, prefixed with its syslog priority in the form journald reads
// ("<6>gateway: login of alice accepted"), so that a unit's journal keeps the levels;
// on a terminal, where a person reads it, without the priority ("gateway: ...").
//
// Lines are formatted into a fixed buffer on the caller's stack and leave in one
// write(2): lines of different threads never mix, and nothing is allocated. A line
// below the process-wide level costs one atomic load. The data path does not log
// per frame all the same. Control characters in the text (a name received from the
// network) are written as '?', so that every call stays one line.
//
// Errors: logging never fails its caller; a line the descriptor does not take is lost,
// and nothing else happens.
#pragma once

namespace varaved {

// The syslog priorities.
enum class LogLevel : int { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// The longest line written, prefix and newline included; longer ones end in "...".
constexpr int kMaxLogLine = 1024;

// The process-wide level: lines of this priority and more urgent ones are written.
// Notice until changed.
void log_set_level(LogLevel level);
LogLevel log_level();
bool log_enabled(LogLevel level);
// The level chosen by repeated -v flags: none notice, one info, two or more debug.
void log_set_verbosity(int verbose_flags);

// Where lines go: standard error unless a test points them elsewhere.
void log_set_descriptor(int fd);

// One line at `level` for `component` ("gateway", "engine", ...), formatted as printf does.
void log_write(LogLevel level, const char* component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with ": " and the text of `error_number` (an errno value) appended:
// log_errno(LogLevel::error, errno, "host", "cannot open %s", path).
void log_errno(LogLevel level, int error_number, const char* component, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The same by level: log_info("gateway", "login of %s accepted", account).
void log_error(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_warning(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_notice(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_info(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_debug(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace varaved
