#include "log/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace varaved {
namespace {

std::atomic<int> current_level{static_cast<int>(LogLevel::notice)};
std::atomic<int> output_descriptor{2};
// Whether lines carry their priority: yes to the journal, a file or a pipe, no to a
// terminal, where a person reads them. -1 until the descriptor was looked at.
std::atomic<int> priority_prefix{-1};

bool wants_priority_prefix() {
    int known = priority_prefix.load(std::memory_order_relaxed);
    if (known >= 0) return known != 0;
#if defined(_WIN32)
    bool prefix = _isatty(output_descriptor.load(std::memory_order_relaxed)) == 0;
#else
    bool prefix = isatty(output_descriptor.load(std::memory_order_relaxed)) == 0;
#endif
    priority_prefix.store(prefix ? 1 : 0, std::memory_order_relaxed);
    return prefix;
}

// The text of an errno value without touching the shared buffer of strerror().
const char* error_text(int error_number, char* room, size_t size) {
#if defined(_WIN32)
    strerror_s(room, size, error_number);
    return room;
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(error_number, room, size);
#else
    if (strerror_r(error_number, room, size) != 0) std::snprintf(room, size, "error %d", error_number);
    return room;
#endif
}

// Appends to `line` (of kMaxLogLine bytes, `used` taken) as snprintf would, keeping room
// for the newline; returns the new length.
int append(char* line, int used, const char* format, va_list arguments) {
    int room = kMaxLogLine - 1 - used;
    if (room <= 0) return used;
    int wanted = std::vsnprintf(line + used, static_cast<size_t>(room) + 1, format, arguments);
    if (wanted < 0) return used;
    return wanted > room ? kMaxLogLine - 1 : used + wanted;
}

int append_text(char* line, int used, const char* format, ...) __attribute__((format(printf, 3, 4)));
int append_text(char* line, int used, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    used = append(line, used, format, arguments);
    va_end(arguments);
    return used;
}

// A line break or another control character in a logged text (an account name from the
// network) would let that text forge lines of its own: each becomes '?'.
void mask_control_characters(char* line, int used) {
    for (int i = 0; i < used; ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) line[i] = '?';
    }
}

// The whole line in one write(2), so that a concurrent line cannot land inside it.
void write_line(char* line, int used) {
    mask_control_characters(line, used);
    if (used >= kMaxLogLine - 1) std::memcpy(line + kMaxLogLine - 4, "...", 3);
    line[used] = '\n';
    size_t length = static_cast<size_t>(used) + 1;
    int fd = output_descriptor.load(std::memory_order_relaxed);
#if defined(_WIN32)
    _write(fd, line, static_cast<unsigned>(length));
#else
    // Lines to a pipe or a terminal leave whole; a short write (a full disk) loses the rest.
    ssize_t written;
    do {
        written = ::write(fd, line, length);
    } while (written < 0 && errno == EINTR);
#endif
}

void write_formatted(LogLevel level, int error_number, const char* component, const char* format,
                     va_list arguments) {
    int saved_errno = errno;  // logging never changes what the caller sees in errno
    char line[kMaxLogLine];
    int used = wants_priority_prefix()
                   ? append_text(line, 0, "<%d>%s: ", static_cast<int>(level), component)
                   : append_text(line, 0, "%s: ", component);
    used = append(line, used, format, arguments);
    if (error_number != 0) {
        char room[256];
        used = append_text(line, used, ": %s", error_text(error_number, room, sizeof room));
    }
    write_line(line, used);
    errno = saved_errno;
}

}  // namespace

void log_set_level(LogLevel level) {
    current_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel log_level() { return static_cast<LogLevel>(current_level.load(std::memory_order_relaxed)); }

bool log_enabled(LogLevel level) {
    return static_cast<int>(level) <= current_level.load(std::memory_order_relaxed);
}

void log_set_verbosity(int verbose_flags) {
    log_set_level(verbose_flags <= 0   ? LogLevel::notice
                  : verbose_flags == 1 ? LogLevel::info
                                       : LogLevel::debug);
}

void log_set_descriptor(int fd) {
    output_descriptor.store(fd, std::memory_order_relaxed);
    priority_prefix.store(-1, std::memory_order_relaxed);
}

void log_write(LogLevel level, const char* component, const char* format, ...) {
    if (!log_enabled(level)) return;
    va_list arguments;
    va_start(arguments, format);
    write_formatted(level, 0, component, format, arguments);
    va_end(arguments);
}

void log_errno(LogLevel level, int error_number, const char* component, const char* format, ...) {
    if (!log_enabled(level)) return;
    va_list arguments;
    va_start(arguments, format);
    write_formatted(level, error_number, component, format, arguments);
    va_end(arguments);
}

#define VARAVED_LOG_AT_LEVEL(name, level)                                  \
    void name(const char* component, const char* format, ...) {            \
        if (!log_enabled(level)) return;                                   \
        va_list arguments;                                                 \
        va_start(arguments, format);                                       \
        write_formatted(level, 0, component, format, arguments);           \
        va_end(arguments);                                                 \
    }
VARAVED_LOG_AT_LEVEL(log_error, LogLevel::error)
VARAVED_LOG_AT_LEVEL(log_warning, LogLevel::warning)
VARAVED_LOG_AT_LEVEL(log_notice, LogLevel::notice)
VARAVED_LOG_AT_LEVEL(log_info, LogLevel::info)
VARAVED_LOG_AT_LEVEL(log_debug, LogLevel::debug)
#undef VARAVED_LOG_AT_LEVEL

}  // namespace varaved
