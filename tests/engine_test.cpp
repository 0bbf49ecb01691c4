/*
 * Tests the rendezvous engine's start and stop, through the p2p_* entry points and through the
 * engine_* calls on an EngineContext. Threads are counted from /proc/self/task, which shows that a
 * start adds four threads and a stop takes every one of them back. A second group drives
 * select_registration_step and engine_server_state on a context that is never started. In that
 * group the clock is swapped for fake_clock through clock_set_source, so registration times and
 * keepalive reply ages are exact seconds. The EngineState fixture installs the fake clock in
 * SetUp. Its TearDown puts the real clock back and frees any servers a test added, under
 * servers_lock.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/rendezvous/engine_context.h"
#include "engine/rendezvous/p2p.h"

namespace varaved {
namespace {

// Threads of this process. A sanitizer may start a helper thread of its own at the first
// thread creation, so one thread is started and joined before the count is taken.
int running_threads() {
    // The lambda runs once, on the first call only, so every later count already includes any
    // helper thread that the first thread creation brings in; without it the first count could
    // come out one short of the next.
    static bool warmed_up = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed_up;
    int count = 0;
    // Each task entry is one thread, and the leading-dot test skips "." and "..". A directory that
    // cannot be opened gives a count of 0.
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The thread count once it has come down to `expected`, or after a second. A joined
// thread leaves /proc/self/task a moment after the join returns (the kernel wakes the
// joiner before it reaps the task), which a loaded machine can stretch.
int threads_settled_to(int expected) {
    int count = running_threads();
    // At most 100 tries 10 ms apart, about one second. The last count is returned even when it
    // never reaches `expected`, so the caller's check shows the real number.
    for (int wait = 0; wait < 100 && count != expected; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = running_threads();
    }
    return count;
}

// Loopback only: the engine's first step asks this host for the server list.
constexpr const char* kHost = "127.0.0.1";

TEST(EngineStart, RefusesMissingHostOrPortWithoutStartingThreads) {
    int before = running_threads();
    // A null host is refused with -1 before anything starts, so the thread count below is
    // unchanged.
    EXPECT_EQ(p2p_start(nullptr, 8888, nullptr, nullptr), -1);
    // Port 0 is refused the same way.
    EXPECT_EQ(p2p_start(kHost, 0, nullptr, nullptr), -1);
    EXPECT_EQ(running_threads(), before);
    p2p_stop();  // after a failed start: nothing to undo, nothing to crash on
    EXPECT_EQ(running_threads(), before);
}

// A default-constructed context can be stopped twice in a row, and its IPv4 socket field stays 0
// throughout.
TEST(EngineStart, StopWithoutStartIsSafe) {
    EngineContext never_started;
    engine_stop(never_started);
    engine_stop(never_started);
    EXPECT_EQ(never_started.socket4, 0);
}

// Three rounds show that after a stop the engine starts again from nothing, with the same thread
// count each time.
TEST(EngineStart, StartStopCycleLeavesNoThreadRunning) {
    int before = running_threads();
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(p2p_start(kHost, 8888, nullptr, nullptr), 0);
        // A running engine holds four threads of its own.
        EXPECT_EQ(running_threads(), before + 4);
        // A second start while one is running is refused with kP2pAlreadyRunning and starts no
        // more threads.
        EXPECT_EQ(p2p_start(kHost, 8888, nullptr, nullptr), kP2pAlreadyRunning);
        p2p_stop();
        // Joined threads can linger in /proc for a moment, so the count is waited for rather than
        // read once.
        EXPECT_EQ(threads_settled_to(before), before);
    }
}

// A null id and an empty id both mean a generated id with an empty local_id. A given id is kept as
// local_id, with no registration yet.
TEST(EngineStart, GeneratedAndFixedIdModes) {
    struct Case {
        const char* id;
        int32_t register_state;
        const char* local_id;
    } cases[] = {
        {nullptr, kRegisterGeneratedId, ""},
        {"", kRegisterGeneratedId, ""},
        {"GW-0001", kRegisterNone, "GW-0001"},
    };
    for (const Case& c : cases) {
        auto ctx = std::make_unique<EngineContext>();
        ASSERT_EQ(engine_start(*ctx, kHost, 8888, c.id, nullptr), 0);
        EXPECT_EQ(ctx->register_state, c.register_state);
        EXPECT_STREQ(ctx->local_id, c.local_id);
        EXPECT_EQ(ctx->keepalive_interval, 30);
        // The local port is drawn from 2000 up to 64999.
        EXPECT_GE(ctx->local_port, 2000);
        EXPECT_LT(ctx->local_port, 65000);
        EXPECT_GT(ctx->socket4, 0);
        // Right after start nothing has been heard from a server.
        EXPECT_EQ(engine_server_state(*ctx), 0);
        // The buffer is prefilled so the check proves that the call writes an empty string rather
        // than leaving the buffer as it was.
        char text[100] = "stale";
        engine_server_text(*ctx, text, sizeof text);
        EXPECT_STREQ(text, "");
        engine_stop(*ctx);
        // Stopping closes both sockets and sets each field back to 0.
        EXPECT_EQ(ctx->socket4, 0);
        EXPECT_EQ(ctx->socket6, 0);
    }
}

// A host of kServerHostsTextMax + 100 characters keeps only its first kServerHostsTextMax - 1. A
// 300-character id keeps 99.
TEST(EngineStart, LongIdsAndHostsAreCut) {
    std::string host(kServerHostsTextMax + 100, 'h');
    std::string id(300, 'i');
    auto ctx = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_start(*ctx, host.c_str(), 8888, id.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(ctx->server_host), host.substr(0, kServerHostsTextMax - 1));
    EXPECT_EQ(std::string(ctx->local_id), id.substr(0, 99));
    engine_stop(*ctx);
}

TEST(EngineStart, TwoEnginesLiveInOneProcess) {
    auto client = std::make_unique<EngineContext>();
    auto gateway = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_start(*client, kHost, 8888, nullptr, nullptr), 0);
    ASSERT_EQ(engine_start(*gateway, kHost, 8888, "serial-1", nullptr), 0);
    // Each context binds its own local port.
    EXPECT_NE(client->local_port, gateway->local_port);
    engine_stop(*client);
    // Stopping one engine leaves the other's running flag at 1.
    EXPECT_EQ(gateway->running, 1);
    engine_stop(*gateway);
}

TEST(EngineStart, CallbacksAreCopied) {
    EngineCallbacks callbacks;
    // A captureless lambda converts to the plain function pointer that on_datagram holds.
    callbacks.on_datagram = [](int32_t, const uint8_t*, int32_t) { return 0; };
    auto ctx = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_start(*ctx, kHost, 8888, nullptr, &callbacks), 0);
    // The context keeps its own EngineCallbacks, whose pointer must equal the one passed in.
    EXPECT_EQ(ctx->callbacks.on_datagram, callbacks.on_datagram);
    engine_stop(*ctx);
}

// --- the worker's step choice and the server state, on a context that is not running.

std::atomic<int64_t> fake_now_us{0};
// Reads microseconds. SetUp sets the value to kNow seconds times a million.
int64_t fake_clock() { return fake_now_us.load(); }
// Seconds: the unit of the register times and reply stamps below.
constexpr int64_t kNow = 1800000000;

class EngineState : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now_us = kNow * 1000000;
        clock_set_source(fake_clock);
        ctx.socket4 = 100;  // only compared, never used
    }
    // Puts the real clock back and frees every entry add_server pushed, with servers_lock held
    // while the list is released.
    void TearDown() override {
        clock_set_source(nullptr);
        ctx.socket4 = 0;
        LockGuard guard(ctx.servers_lock);
        servers_free_locked(ctx);
    }
    // Pushes a default ServerEntry at the head of ctx.servers, under servers_lock.
    void add_server() {
        LockGuard guard(ctx.servers_lock);
        auto* entry = new ServerEntry;
        entry->next = ctx.servers;
        ctx.servers = entry;
    }
    EngineContext ctx;
};

// The steps come in order. With no server the engine resolves, a listed server is probed, an
// answer starts the NAT test, and any NAT result leads to registering.
TEST_F(EngineState, StepChoiceFollowsTheRegistrationProgress) {
    EXPECT_EQ(select_registration_step(ctx, kNow), RegistrationStep::kResolve);
    add_server();
    EXPECT_EQ(select_registration_step(ctx, kNow), RegistrationStep::kProbe);
    ctx.servers_answered = 1;
    EXPECT_EQ(select_registration_step(ctx, kNow), RegistrationStep::kNatTest);
    ctx.nat_type = kNatTooFewServers;  // any non-zero code ends the NAT test
    EXPECT_EQ(select_registration_step(ctx, kNow), RegistrationStep::kRegister);

    struct Case {
        const char* what;
        int32_t state;
        int64_t register_time;
        int32_t interval;
        RegistrationStep expected;
    } cases[] = {
        {"never registered", kRegisterNone, 0, 0, RegistrationStep::kRegister},
        {"registered, renewal not due", kRegisterAccepted, kNow - 10, 600,
         RegistrationStep::kKeepalive},
        {"registered, renewal due", kRegisterAccepted, kNow - 600, 600,
         RegistrationStep::kRegister},
        {"registered with interval 0: due every pass", kRegisterAccepted, kNow, 0,
         RegistrationStep::kRegister},
        {"refused, renewal not due", kRegisterRefused, kNow - 1, 60, RegistrationStep::kNone},
        {"refused, renewal due", kRegisterRefused, kNow - 60, 60, RegistrationStep::kRegister},
        {"generated id", kRegisterGeneratedId, 0, 0, RegistrationStep::kKeepalive},
    };
    // Renewal is due once now - register_time reaches the interval. With 600, a registration 10 s
    // old only keeps alive, one 600 s old registers again, and interval 0 is due at once. A
    // refused id waits the same way and does nothing meanwhile; a generated id only keeps alive.
    for (const Case& c : cases) {
        ctx.register_state = c.state;
        ctx.register_time = c.register_time;
        ctx.register_interval = c.interval;
        EXPECT_EQ(select_registration_step(ctx, kNow), c.expected) << c.what;
    }
}

// With keepalive_interval 30, a reply counts as heard up to 30 + 30 = 60 s back: kNow - 60 gives 1
// and kNow - 61 gives 0. A missing IPv4 socket gives -1 and a refusal gives -2, before any age is
// looked at. No registration, or a zero reply stamp, gives 0.
TEST_F(EngineState, ServerStateFollowsKeepaliveReplies) {
    ctx.keepalive_interval = 30;
    struct Case {
        const char* what;
        int32_t socket4;
        int32_t state;
        Timestamp reply;
        int expected;
    } cases[] = {
        {"no IPv4 socket", 0, kRegisterGeneratedId, {int32_t(kNow), 0}, -1},
        {"refused", 100, kRegisterRefused, {int32_t(kNow), 0}, -2},
        {"not registered", 100, kRegisterNone, {int32_t(kNow), 0}, 0},
        {"no reply yet", 100, kRegisterGeneratedId, {0, 0}, 0},
        {"fresh reply", 100, kRegisterGeneratedId, {int32_t(kNow - 5), 0}, 1},
        {"reply exactly interval + 30 old", 100, kRegisterAccepted, {int32_t(kNow - 60), 0}, 1},
        {"reply one second older", 100, kRegisterAccepted, {int32_t(kNow - 61), 0}, 0},
    };
    for (const Case& c : cases) {
        ctx.socket4 = c.socket4;
        ctx.register_state = c.state;
        ctx.keepalive_reply_time = c.reply;
        EXPECT_EQ(engine_server_state(ctx), c.expected) << c.what;
    }
}

TEST(EngineText, ServerTextIsCutToTheBuffer) {
    EngineContext ctx;
    std::snprintf(ctx.server_text, sizeof ctx.server_text, "%s", "2001:db8:0:0:1:0:0:1");
    char small[6];
    // The 20-character text is cut to 5 characters plus the terminator in a 6-byte buffer, and the
    // call returns 5.
    EXPECT_EQ(engine_server_text(ctx, small, sizeof small), 5);
    EXPECT_STREQ(small, "2001:");
    // A null buffer gets 0 whatever size is given.
    EXPECT_EQ(engine_server_text(ctx, nullptr, 10), 0);
}

}  // namespace
}  // namespace varaved
