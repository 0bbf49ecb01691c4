// Runtime services of the engine and the tunnel client: calendar clock, sleeps,
// threads, re-entrant locks, the per-thread random generator and three text helpers.
// The clock, sleep, thread and lock calls keep the shapes of their POSIX namesakes,
// including the reserved arguments that every caller passes as null.
//
// Errors: the POSIX-shaped calls return 0 or -1 (clock_now, thread_stop) or a null
// handle (thread_start), as their namesakes do; the calls of our own return bool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace varaved {

// Seconds and microseconds of the calendar clock. A stamp whose seconds are 0 or
// negative is unset; records start with zeroed stamps and rely on that.
// Aligned to its size, so a stamp shared between threads is one lock-free atomic word.
struct alignas(8) Timestamp {
    int32_t seconds = 0;
    int32_t microseconds = 0;
};

inline bool timestamp_is_set(const Timestamp& stamp) { return stamp.seconds > 0; }
inline int64_t timestamp_us(const Timestamp& stamp) {
    return int64_t{stamp.seconds} * 1000000 + stamp.microseconds;
}
// Whether `a` lies before `b`.
inline bool timestamp_before(const Timestamp& a, const Timestamp& b) {
    return timestamp_us(a) < timestamp_us(b);
}

// --- clock -----------------------------------------------------------------------

// Reads the calendar clock into `out`. Returns 0, or -1 when `out` is null.
int clock_now(Timestamp* out, void* reserved);

// Microseconds from `stamp` to now, in 32-bit arithmetic that wraps. 0 when the stamp
// is unset or its seconds lie ahead of the clock; callers read 0 as "no stamp or no time".
uint32_t elapsed_us(const Timestamp& stamp);

// Seconds since 1970-01-01 UTC; also stored in `out` when given.
int64_t wall_seconds(int64_t* out);

// Every timer of the system reads the clock through this source, so tests can move
// time instead of sleeping through a 30-second wait. The source returns microseconds
// since 1970-01-01 UTC. Null restores the system's calendar clock.
using ClockSource = int64_t (*)();
void clock_set_source(ClockSource source);
// False while a source set by clock_set_source stands in for the calendar clock.
bool clock_is_system();

// The monotonic clock and the boot clock, in microseconds. Both stand still for nobody,
// but only the boot clock counts the time the machine was suspended: their difference
// grows exactly across a sleep.
struct SleepClocks {
    int64_t monotonic_us = 0;
    int64_t boottime_us = 0;
};
SleepClocks read_sleep_clocks();

// Tells a wake-up from two readings of SleepClocks: the machine slept (the boot clock
// ran ahead of the monotonic one by more than `jump_us`), or the reader itself was held
// (the monotonic clock moved on by more than `late_us` since the last reading, where the
// reader looks far more often). The first reading only starts the watch.
class WakeDetector {
public:
    static constexpr int64_t kLateUs = 5000000;
    static constexpr int64_t kJumpUs = 2000000;
    explicit WakeDetector(int64_t late_us = kLateUs, int64_t jump_us = kJumpUs)
        : late_us_(late_us), jump_us_(jump_us) {}
    // `waited_us`: how long the reader meant to sleep since the last reading; a reader
    // counts as held only when it came back more than late_us after that.
    bool woke(const SleepClocks& now, int64_t waited_us = 0);

private:
    int64_t late_us_;
    int64_t jump_us_;
    bool started_ = false;
    SleepClocks last_;
};

// --- sleeps ----------------------------------------------------------------------

// Sleeps whole milliseconds (the request divided by 1000, so under 1000 µs is a yield).
void sleep_us(uint32_t microseconds);
void sleep_seconds(uint32_t seconds);

// --- threads ---------------------------------------------------------------------

using ThreadRoutine = uint32_t (*)(void* argument);
struct Thread;
using ThreadHandle = Thread*;

// Names the calling thread (the first 15 bytes), as ps, top and /proc show it.
void thread_set_name(const char* name);

// Starts `routine(argument)` at once. Returns the handle, also stored in `out` when it
// is given; null when the thread could not be created.
ThreadHandle thread_start(ThreadHandle* out, void* reserved, ThreadRoutine routine,
                          void* argument);

// Waits at most 2000 ms for the thread, then releases the handle whether or not it has
// ended. Never forces a thread to end: one that outlives the wait runs on detached.
// Always returns 0. A null handle is ignored.
int thread_stop(ThreadHandle handle, void* reserved);

// As thread_stop with a wait of `milliseconds`, telling whether the thread ended
// within it. Owners that free what the thread reads use it to know whether they may.
bool thread_join_within(ThreadHandle handle, uint32_t milliseconds);

// --- locks -----------------------------------------------------------------------

// A re-entrant lock: the thread holding it may enter again and leaves as often.
struct Lock {
    std::recursive_mutex mutex;
};

int lock_init(Lock* lock, void* reserved);
int lock_destroy(Lock* lock);
int lock_enter(Lock* lock);
int lock_leave(Lock* lock);

// Holds a Lock for one scope.
class LockGuard {
public:
    explicit LockGuard(Lock& lock) : lock_(lock) { lock_enter(&lock_); }
    ~LockGuard() { lock_leave(&lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& lock_;
};

// --- random numbers --------------------------------------------------------------

// The 15-bit linear congruential generator, one state per thread, starting at 1.
// Each draw: state = state * 214013 + 2531011; yields (state >> 16) & 0x7FFF.
uint32_t random_draw();

// Seeds the calling thread's generator with the microseconds of the clock.
void random_seed();

// Seeds the calling thread's generator with a chosen value (tests, reproducible runs).
void random_seed_with(uint32_t state);

// A value from the lower bound up to, not including, the upper bound; the bounds may
// come in either order, and equal bounds yield that bound.
uint32_t random_between(uint32_t a, uint32_t b);

// --- text helpers ----------------------------------------------------------------

void* zero_fill(void* buffer, size_t length);

// Copies a text into a fixed-size array, cut to fit and always terminated (null copies
// as empty).
template <size_t N>
void copy_text(char (&destination)[N], const char* source) {
    std::snprintf(destination, N, "%s", source != nullptr ? source : "");
}

// Decimal conversion in the manner of atoi: null or empty is 0, leading blanks and a
// sign are taken, digits up to the first non-digit. Values beyond the 32-bit range are
// clamped to it rather than left undefined.
int32_t text_to_int(const char* text);

// Splits `text` in place at `separator`: each separator becomes a zero byte and the
// position after it starts the next field. Null or empty text yields 0 and leaves
// `fields` alone. At most `max_fields` fields are stored; the text behind the last
// stored field is cut off there, so a message with more fields than its reader expects
// never writes past the array. Returns the number of fields stored.
int split_fields(char* text, char** fields, int max_fields, char separator);

}  // namespace varaved

namespace varaved {

// --- signals of a daemon ---------------------------------------------------------

// Sends every signal whose default action would end the process silently (SIGTERM,
// SIGINT, SIGQUIT, SIGUSR2, SIGALRM and the like; not SIGHUP, SIGUSR1 or the faults) to
// `on_stop`, so that the daemon stops the way it always does, putting back what it
// changed. Installed without SA_RESTART: a wait in poll() ends at once. SIGPIPE is
// ignored.
void catch_stop_signals(void (*on_stop)(int));
// The same for SIGHUP, which asks a daemon to read its configuration again.
void catch_reload_signal(void (*on_reload)(int));
// The same for one other signal (SIGUSR1, say).
void catch_signal(int signal, void (*handler)(int));
// A descriptor that turns readable after each signal caught above has run its handler:
// a loop that sleeps in poll() until its next deadline includes it and hears a signal
// at once, whichever thread took it. signal_descriptor_clear reads it empty. Made at the
// first call (call it before the signals are caught); -1 when no eventfd could be made.
int signal_descriptor();
void signal_descriptor_clear();
// For a loop that sleeps on a condition variable instead: calls `after_signal` on a
// thread of its own after each such signal, which may do what a handler may not (wake
// the condition variable). Once per process, and not beside a poll() on
// signal_descriptor; false when it cannot.
bool relay_signals(void (*after_signal)());

}  // namespace varaved
