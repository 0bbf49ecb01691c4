/*
 * Tests the runtime layer against its observable results: a clock whose source can be swapped,
 * 32-bit elapsed counts, thread names, a per-thread random generator and bounded draws, text
 * parsing and splitting, thread start, stop and timed join, reentrant locks, sleeping, and the
 * wake detector that compares the monotonic and boot clocks. The FakeClock fixture installs
 * fake_clock in SetUp and passes nullptr in TearDown, so clock tests read an instant they set by
 * hand. Random tests that need the unseeded state draw in a fresh std::thread, because each thread
 * keeps its own seed.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/runtime.h"

namespace varaved {
namespace {

// A clock the tests move by hand.
std::atomic<int64_t> fake_now_us{0};
int64_t fake_clock() { return fake_now_us.load(); }

class FakeClock : public ::testing::Test {
protected:
    void SetUp() override {
        // 1700000000 s plus 250000 µs, so clock_now must report seconds 1700000000 and
        // microseconds 250000.
        fake_now_us = 1700000000LL * 1000000 + 250000;
        clock_set_source(fake_clock);
    }
    void TearDown() override { clock_set_source(nullptr); }
};

TEST_F(FakeClock, ClockNowSplitsSecondsAndMicroseconds) {
    Timestamp now;
    ASSERT_EQ(clock_now(&now, nullptr), 0);
    EXPECT_EQ(now.seconds, 1700000000);
    EXPECT_EQ(now.microseconds, 250000);
    EXPECT_EQ(wall_seconds(nullptr), 1700000000);
    int64_t stored = 0;
    wall_seconds(&stored);
    EXPECT_EQ(stored, 1700000000);
    // A null output stamp is refused with -1 rather than written through.
    EXPECT_EQ(clock_now(nullptr, nullptr), -1);
}

TEST_F(FakeClock, ElapsedOfUnsetPastAndFutureStamps) {
    struct Case {
        const char* what;
        Timestamp stamp;
        uint32_t expected;
    } cases[] = {
        {"zeroed stamp", {0, 0}, 0},
        {"negative seconds", {-5, 0}, 0},
        {"1.5 s ago", {1699999998, 750000}, 1500000},
        {"same instant", {1700000000, 250000}, 0},
        {"later microseconds, same second", {1700000000, 900000}, static_cast<uint32_t>(-650000)},
        {"a second ahead", {1700000001, 0}, 0},
    };
    // Zero or negative seconds read as unset and give 0, and so does a stamp whose seconds lie
    // ahead. A stamp in the same second with more microseconds gives the 32-bit wrap of 250000 -
    // 900000 = -650000.
    for (const Case& c : cases) EXPECT_EQ(elapsed_us(c.stamp), c.expected) << c.what;
}

TEST_F(FakeClock, ElapsedWrapsModulo32Bits) {
    // 5000 s is more than 2^32 µs (about 4295 s): the count wraps instead of saturating.
    Timestamp stamp{1700000000 - 5000, 250000};
    // 5000000000 µs mod 2^32 is 705032704, the expected value.
    EXPECT_EQ(elapsed_us(stamp), static_cast<uint32_t>(5000ULL * 1000000ULL));
}

// Threads carry names that ps and /proc show; a long one is cut to the kernel's 15 bytes.
TEST(Thread, NamesTheCallingThread) {
    struct Case {
        const char* given;
        const char* shown;
    } cases[] = {{"vv-worker", "vv-worker"}, {"a-name-longer-than-15", "a-name-longer-t"}};
    for (const Case& c : cases) {
        std::string shown;
        // The name is set and read inside a new thread because thread_set_name names the calling
        // thread. The 16-byte buffer holds 15 characters plus the terminator.
        std::thread named([&] {
            thread_set_name(c.given);
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            shown = name;
        });
        named.join();
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(Random, UnseededThreadDrawsTheKnownSequence) {
    // A fresh thread starts from state 1: 1 * 214013 + 2531011 = 2745024, >> 16 = 41.
    std::vector<uint32_t> draws;
    // A fresh thread is used so that seeding done on the test's own thread cannot shift the
    // sequence.
    std::thread([&] {
        for (int i = 0; i < 4; ++i) draws.push_back(random_draw());
    }).join();
    EXPECT_EQ(draws, (std::vector<uint32_t>{41, 18467, 6334, 26500}));
}

TEST(Random, SeedingIsPerThread) {
    random_seed_with(12345);
    uint32_t here = random_draw();
    uint32_t there = 0;
    std::thread([&] { there = random_draw(); }).join();
    // The new thread starts unseeded, so the main thread's seed of 12345 does not reach it, while
    // reseeding the main thread with 12345 repeats its draw.
    EXPECT_EQ(there, 41u);
    random_seed_with(12345);
    EXPECT_EQ(random_draw(), here);
}

TEST(Random, BetweenStaysInsideItsBoundsInEitherOrder) {
    random_seed_with(7);
    bool saw_low = false, saw_high = false;
    // Both argument orders must land in [1, 18), the upper bound excluded. After 20000 rounds the
    // ends 1 and 17 must each have appeared.
    for (int i = 0; i < 20000; ++i) {
        uint32_t forward = random_between(1, 18);
        uint32_t backward = random_between(18, 1);
        for (uint32_t v : {forward, backward}) {
            ASSERT_GE(v, 1u);
            ASSERT_LT(v, 18u);
            saw_low |= v == 1;
            saw_high |= v == 17;
        }
        // Equal bounds have a span of zero and give the bound itself.
        ASSERT_EQ(random_between(5, 5), 5u);
        uint32_t port = random_between(2000, 65000);
        ASSERT_GE(port, 2000u);
        ASSERT_LT(port, 65000u);
        // Even the full 32-bit range never returns its upper bound.
        uint32_t wide = random_between(0, 0xFFFFFFFFu);
        ASSERT_LT(wide, 0xFFFFFFFFu);
    }
    EXPECT_TRUE(saw_low && saw_high) << "the whole range 1..17 is reachable";
}

TEST(Random, BetweenUsesSinglePrecisionProduct) {
    // With state seeded so that the next draw is 32767, the largest draw: a span of
    // 100000 gives 100000 * 32767 / 32768 = 99996.9..., truncated to 99996.
    std::thread([] {
        // Seeds are tried in turn until the first draw is 32767. The thread is reseeded before
        // each check, since every draw advances the state.
        for (uint32_t seed = 0;; ++seed) {
            random_seed_with(seed);
            if (random_draw() != 32767) continue;
            random_seed_with(seed);
            EXPECT_EQ(random_between(0, 100000), 99996u);
            // 16777217 is not representable in single precision: the span rounds to
            // 16777216, and 16777216 * 32767 / 32768 is exactly 16776704.
            random_seed_with(seed);
            EXPECT_EQ(random_between(0, 16777217), 16776704u);
            break;
        }
    }).join();
}

TEST(Text, TextToInt) {
    struct Case {
        const char* text;
        int32_t expected;
    } cases[] = {
        {nullptr, 0},        {"", 0},          {"12ab", 12},          {"  -42", -42},
        {"+7", 7},           {"abc", 0},       {"2147483647", 2147483647},
        {"99999999999", 2147483647},           {"-99999999999", INT32_MIN},
    };
    // Leading spaces and a sign are accepted, parsing stops at the first non-digit, and values
    // beyond 32 bits clamp to INT32_MAX or INT32_MIN.
    for (const Case& c : cases) EXPECT_EQ(text_to_int(c.text), c.expected) << (c.text ? c.text : "null");
}

std::vector<std::string> split(const char* input, char separator, int max_fields = 16) {
    // split_fields cuts the text in place and its fields point into it, so the input is copied to
    // a writable buffer. The fields are turned into strings before that buffer goes away.
    std::string buffer = input;
    std::vector<char*> fields(static_cast<size_t>(max_fields), nullptr);
    int count = split_fields(buffer.data(), fields.data(), max_fields, separator);
    return std::vector<std::string>(fields.begin(), fields.begin() + count);
}

TEST(Text, SplitFields) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split("a||b", '|'), (V{"a", "", "b"}));
    EXPECT_EQ(split("", '|'), V{});
    EXPECT_EQ(split("whole", '|'), V{"whole"});
    // n separators give n + 1 fields: a trailing separator yields an empty last field, while empty
    // text yields no fields at all.
    EXPECT_EQ(split("a,b,", ','), (V{"a", "b", ""}));
    EXPECT_EQ(split("|", '|'), (V{"", ""}));
    EXPECT_EQ(split("r1\nr2", '\n'), (V{"r1", "r2"}));
}

TEST(Text, SplitFieldsNeverWritesPastItsArray) {
    // Three slots for five fields: the third field ends at its separator and the
    // rest is not taken, so a reader never sees separators inside its last field.
    char text[] = "a|b|c|d|e";
    char* fields[4] = {nullptr, nullptr, nullptr, nullptr};
    char sentinel[] = "untouched";
    fields[3] = sentinel;
    // Fields are capped at max_fields, slot 3 keeps its sentinel, and "c" reads as terminated.
    EXPECT_EQ(split_fields(text, fields, 3, '|'), 3);
    EXPECT_STREQ(fields[2], "c");
    EXPECT_EQ(fields[3], sentinel);
    char* none[1] = {nullptr};
    // Null text gives a count of 0 and leaves the array as it was.
    EXPECT_EQ(split_fields(nullptr, none, 1, '|'), 0);
    EXPECT_EQ(none[0], nullptr);
}

TEST(Text, ZeroFillReturnsTheBuffer) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zero_fill(buffer, sizeof buffer), buffer);
    for (char c : buffer) EXPECT_EQ(c, 0);
}

uint32_t add_one(void* argument) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return 0;
}

uint32_t wait_for_release(void* argument) {
    auto* release = static_cast<std::atomic<bool>*>(argument);
    while (!release->load()) sleep_us(1000);
    return 0;
}

TEST(Threads, StartRunsTheRoutineAndStopJoins) {
    std::atomic<int> counter{0};
    ThreadHandle stored = nullptr;
    // The handle is returned and also stored through the first argument.
    ThreadHandle handle = thread_start(&stored, nullptr, add_one, &counter);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(stored, handle);
    // thread_stop returns only after the routine has run, since the counter is already 1. A null
    // handle also gives 0.
    EXPECT_EQ(thread_stop(handle, nullptr), 0);
    EXPECT_EQ(counter.load(), 1);
    EXPECT_EQ(thread_stop(nullptr, nullptr), 0);
}

TEST(Threads, JoinGivesUpWithoutKillingTheThread) {
    // The release flag outlives the test body, since the thread runs on detached.
    static std::atomic<bool> release{false};
    ThreadHandle handle = thread_start(nullptr, nullptr, wait_for_release, &release);
    // The first thread cannot finish within 30 ms, so the join gives up and the thread keeps
    // running. Setting release ends both threads.
    EXPECT_FALSE(thread_join_within(handle, 30));
    release = true;
    ThreadHandle second = thread_start(nullptr, nullptr, wait_for_release, &release);
    EXPECT_TRUE(thread_join_within(second, 2000));
}

TEST(Locks, AreReentrantAndExclusive) {
    Lock lock;
    lock_init(&lock, nullptr);
    lock_enter(&lock);
    lock_enter(&lock);  // the same thread may enter again
    std::atomic<bool> other_entered{false};
    std::thread other([&] {
        LockGuard guard(lock);
        other_entered = true;
    });
    // The 20 ms pauses give the other thread time to try the lock and block on it.
    sleep_us(20000);
    EXPECT_FALSE(other_entered.load()) << "held twice, left once: still held";
    lock_leave(&lock);
    sleep_us(20000);
    EXPECT_FALSE(other_entered.load());
    lock_leave(&lock);
    other.join();
    EXPECT_TRUE(other_entered.load());
    lock_destroy(&lock);
}

TEST(Sleep, SleepsAtLeastTheWholeMilliseconds) {
    auto start = std::chrono::steady_clock::now();
    sleep_us(5999);  // 5 whole milliseconds
    auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GE(slept, std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace varaved

namespace varaved {
namespace {

// Readings of the monotonic and the boot clock, in seconds, and whether each is a
// wake-up after the one before.
TEST(WakeDetector, TellsASleepOrAHeldReaderFromOrdinaryPasses) {
    struct Step {
        const char* what;
        double monotonic, boottime;
        bool woke;
        double waited = 0;  // how long the reader meant to sleep
    } steps[] = {
        {"the first reading only starts the watch", 100, 150, false},
        {"an ordinary pass", 100.5, 150.5, false},
        {"a late pass, within reason", 104, 154, false},
        {"the reader was held for a minute (SIGSTOP)", 164, 214, true},
        {"the machine slept 30 s: only the boot clock counted it", 164.5, 244.5, true},
        {"the boot clock drifts by a second", 165, 246, false},
        {"then ordinary again", 165.5, 246.5, false},
        {"a rest of 30 s, as meant", 195.5, 276.5, false, 30},
        {"a rest of 5 s that lasted 30 s: held", 225.5, 306.5, true, 5},
        {"a rest of 5 s during which the machine slept", 230.5, 341.5, true, 5},
    };
    // The detector keeps the previous reading between calls, so the steps must run in this order.
    WakeDetector detector;
    for (const Step& step : steps) {
        // Readings in seconds are turned into microseconds, the unit of SleepClocks.
        SleepClocks clocks{static_cast<int64_t>(step.monotonic * 1e6),
                           static_cast<int64_t>(step.boottime * 1e6)};
        // The second argument is the planned sleep in microseconds. A gap well beyond it on the
        // monotonic clock counts as held, a boot clock that gains about 30 s more than the
        // monotonic one counts as a sleep, and 1 s of drift does not.
        EXPECT_EQ(detector.woke(clocks, static_cast<int64_t>(step.waited * 1e6)), step.woke)
            << step.what;
    }
}

TEST(WakeDetector, TheSystemsClocksReadSensibly) {
    SleepClocks first = read_sleep_clocks();
    SleepClocks second = read_sleep_clocks();
    EXPECT_GT(first.monotonic_us, 0);
    EXPECT_GE(first.boottime_us, first.monotonic_us) << "the boot clock counts at least as much";
    EXPECT_GE(second.monotonic_us, first.monotonic_us);
    WakeDetector detector;
    // The first reading only starts the watch, and the second comes at once, so neither can look
    // like a wake-up.
    EXPECT_FALSE(detector.woke(first));
    EXPECT_FALSE(detector.woke(second));
}

}  // namespace
}  // namespace varaved
