// Calendar clock and sleeps on POSIX.
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "engine/runtime/runtime.h"

namespace varaved {
namespace {

// Null stands for the system calendar clock. It is stored with release and loaded with acquire, so
// a source set by clock_set_source is seen by later reads on any thread.
std::atomic<ClockSource> clock_source{nullptr};

int64_t system_clock_us() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are cut to whole microseconds: 2 s and 1,500,999 ns give 2,001,500 µs.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t now_us() {
    ClockSource source = clock_source.load(std::memory_order_acquire);
    return source != nullptr ? source() : system_clock_us();
}

void sleep_ms(uint32_t milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // 1500 ms becomes 1 s plus 500,000,000 ns. The monotonic clock keeps a calendar change from
    // stretching or cutting the sleep.
    timespec request{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    // clock_nanosleep returns the error number instead of setting errno; a signal
    // handler interrupting the sleep leaves the remainder to sleep again.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &request) == EINTR) {
    }
}

}  // namespace

SleepClocks read_sleep_clocks() {
    auto read = [](clockid_t clock) {
        timespec now{};
        clock_gettime(clock, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    };
    return SleepClocks{read(CLOCK_MONOTONIC), read(CLOCK_BOOTTIME)};
}

bool WakeDetector::woke(const SleepClocks& now, int64_t waited_us) {
    bool was_started = started_;
    SleepClocks last = last_;
    started_ = true;
    last_ = now;
    if (!was_started) return false;
    // The growth of boottime minus monotonic between the two readings is the time spent suspended.
    // With the defaults, waited_us 1 s and held 7 s give 7,000,000 > 6,000,000, so the call
    // reports a wake-up.
    int64_t slept = (now.boottime_us - now.monotonic_us) - (last.boottime_us - last.monotonic_us);
    int64_t held = now.monotonic_us - last.monotonic_us;
    return slept > jump_us_ || held > late_us_ + waited_us;
}

void clock_set_source(ClockSource source) {
    clock_source.store(source, std::memory_order_release);
}

bool clock_is_system() { return clock_source.load(std::memory_order_acquire) == nullptr; }

int clock_now(Timestamp* out, void* /*reserved*/) {
    if (out == nullptr) return -1;
    int64_t micros = now_us();
    // Seconds are kept to 32 bits on purpose: the wire carries them that way.
    out->seconds = static_cast<int32_t>(static_cast<uint32_t>(micros / 1000000));
    // This is the remainder after whole seconds, 0 to 999,999 while the clock reads after 1970.
    out->microseconds = static_cast<int32_t>(micros % 1000000);
    return 0;
}

uint32_t elapsed_us(const Timestamp& stamp) {
    Timestamp now;
    clock_now(&now, nullptr);
    // Unset stamps and stamps whose seconds lie ahead of the clock both yield 0.
    if (stamp.seconds <= 0 || stamp.seconds > now.seconds) return 0;
    uint32_t seconds = static_cast<uint32_t>(now.seconds) - static_cast<uint32_t>(stamp.seconds);
    // Stamp 10 s 900,000 µs and now 12 s 100,000 µs give 2,000,000 + 100,000 − 900,000 =
    // 1,200,000. Spans beyond about 4295 s wrap.
    return seconds * 1000000u + static_cast<uint32_t>(now.microseconds) -
           static_cast<uint32_t>(stamp.microseconds);
}

int64_t wall_seconds(int64_t* out) {
    int64_t seconds = now_us() / 1000000;
    if (out != nullptr) *out = seconds;
    return seconds;
}

// 999 µs becomes 0 ms, which only yields.
void sleep_us(uint32_t microseconds) { sleep_ms(microseconds / 1000); }

void sleep_seconds(uint32_t seconds) {
    // One long nanosleep, split only to stay inside 32-bit milliseconds.
    while (seconds > 0) {
        // 1,000,000 s is 1,000,000,000 ms, still below the 32-bit limit of about 4.29 billion.
        uint32_t chunk = seconds > 1000000 ? 1000000 : seconds;
        sleep_ms(chunk * 1000);
        seconds -= chunk;
    }
}

}  // namespace varaved
