// The tunnel controller's reconnect gate on a moved clock: when each next attempt
// starts after a failure, a refusal or a disconnect, with a real gateway answering the
// logins and stand-ins for the engine and the host.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "daemons/gateway/gateway.h"
#include "daemons/gateway/gateway_config.h"
#include "support/tunnel_stand_ins.h"
#include "tunnel/status_text.h"
#include "tunnel/tunnel_state.h"

namespace varaved {
namespace {

std::atomic<int64_t> fake_now_us{0};
int64_t fake_clock() { return fake_now_us.load(); }
constexpr int64_t kStart = 1800000000;

gateway::GatewayConfig gateway_config(bool one_address) {
    gateway::GatewayConfig config;
    config.serial = "GW-0001";
    config.address = config.next_hop = "10.8.0.1";
    config.netmask = "255.255.255.0";
    config.pool_first = 0x0A08000A;  // 10.8.0.10
    config.pool_last = one_address ? config.pool_first : config.pool_first + 9;
    config.routes = {"192.168.50.0|255.255.255.0"};
    config.accounts = {{"alice", "secret"}, {"bob", "hunter2"}};
    return config;
}

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now_us = kStart * 1000000;
        clock_set_source(fake_clock);
        tunnel_clear(tunnel);
        tunnel.engine = engine.table();
        tunnel.host_system = &host;
        tunnel.initialised = 1;
        engine.gateway = &gateway;
        record_folder.forget_gateways();
        TunnelSecurityOptions defaults{};
        tunnel_set_security(&defaults);
    }
    void TearDown() override {
        tunnel_disconnect();
        tunnel.initialised = 0;
        tunnel.engine = TunnelEngine{};
        tunnel.host_system = nullptr;
        clock_set_source(nullptr);
    }

    // Control passes every 100 ms, the last at or before `seconds` after the start.
    void run_until(double seconds) {
        int64_t end = kStart * 1000000 + static_cast<int64_t>(seconds * 1000000);
        while (fake_now_us + 100000 <= end) {
            fake_now_us += 100000;
            control_pass(tunnel);
        }
    }
    // The starts of the attempts, in seconds after the start.
    std::vector<int64_t> attempts() const {
        std::vector<int64_t> seconds;
        for (int64_t at : engine.connect_times) seconds.push_back(at - kStart);
        return seconds;
    }
    int32_t seconds_now() const { return static_cast<int32_t>(fake_now_us / 1000000 - kStart); }

    TunnelState& tunnel = tunnel_instance();
    testing::HostRecordFolder record_folder;
    testing::QuietHost host;
    testing::StandInEngine engine;
    gateway::Gateway gateway{gateway_config(false), engine};
};

TEST_F(Controller, AFailedConnectionIsRetriedEveryThirtySeconds) {
    const int32_t failures[] = {-1, -3, -4, -6, -7, -8, -9};
    for (int32_t failure : failures) {
        TearDown();
        SetUp();
        engine.connect_times.clear();
        ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
        engine.state = failure;
        run_until(95);
        EXPECT_EQ(attempts(), (std::vector<int64_t>{0, 30, 60, 90})) << failure;
        EXPECT_EQ(tunnel_status(), failure);
        EXPECT_STREQ(tunnel_failure_text(tunnel_status()), tunnel_failure_text(failure));
    }
}

TEST_F(Controller, RefusedLoginsWaitLongerThanFailures) {
    struct Case {
        const char* what;
        const char* password;
        bool one_address;  // and bob holds it
        bool logged_in_elsewhere;
        int32_t status;
        int64_t next_attempt;
    } cases[] = {
        {"wrong password", "wrong", false, false, kTunnelLoginRefused, 330},
        {"already logged in", "secret", false, true, kTunnelAlreadyLoggedIn, 60},
        {"the pool is empty", "secret", true, false, kTunnelNoFreeConnection, 330},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        gateway::Gateway answering(gateway_config(c.one_address), engine);
        engine.gateway = &answering;
        engine.connect_times.clear();
        uint8_t login[8 + kLoginPayload] = {};
        uint8_t elsewhere[6] = {2, 0, 0, 0, 0, 0x55};
        if (c.one_address || c.logged_in_elsewhere) {
            login_payload_write(login + 8, c.one_address ? "bob" : "alice",
                                c.one_address ? "hunter2" : "secret", elsewhere);
            answering.on_stream_message(99, login, tunnel_seal(login, TUNNEL_LOGIN, kLoginPayload));
            engine.waiting.clear();
        }
        ASSERT_EQ(tunnel_connect("GW-0001", "alice", c.password), 0);
        engine.state = 1;
        run_until(1);
        EXPECT_EQ(tunnel_status(), c.status) << c.what;
        EXPECT_EQ(tunnel.connection_id, 0) << c.what;
        run_until(static_cast<double>(c.next_attempt) - 0.05);
        EXPECT_EQ(attempts(), std::vector<int64_t>{0}) << c.what;
        run_until(static_cast<double>(c.next_attempt) + 0.05);
        EXPECT_EQ(attempts(), (std::vector<int64_t>{0, c.next_attempt})) << c.what;
        engine.gateway = &gateway;
    }
}

TEST_F(Controller, ADisconnectAndANewConnectDoNotWait) {
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    engine.state = -4;
    run_until(10);
    ASSERT_EQ(attempts(), std::vector<int64_t>{0});
    tunnel_disconnect();
    EXPECT_EQ(tunnel_status(), kTunnelNoGateway);
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    run_until(10.2);
    EXPECT_EQ(attempts(), (std::vector<int64_t>{0, 10}));
}

TEST_F(Controller, NoAttemptWhileTheEngineIsNotRegistered) {
    engine.server_state = 0;
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    run_until(40);
    EXPECT_TRUE(attempts().empty());
    EXPECT_EQ(tunnel_status(), kTunnelConnecting);
    engine.server_state = 1;
    run_until(40.2);
    EXPECT_EQ(attempts(), std::vector<int64_t>{40});
}

TEST_F(Controller, ALostConnectionRestoresTheHostAndTriesAgain) {
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    engine.state = 1;
    run_until(2);
    ASSERT_EQ(tunnel_status(), kTunnelConnected);
    ASSERT_EQ(tunnel.host_config.host_configured, 1);
    ConnectionInfo info;
    ASSERT_EQ(tunnel_info(&info), 0);
    EXPECT_STREQ(info.client_address, "10.8.0.10");
    EXPECT_EQ(tunnel.host_config.route_count, 1) << "the route list came";

    engine.state = -3;
    run_until(7);
    EXPECT_EQ(tunnel_status(), -3);
    EXPECT_EQ(tunnel.host_config.host_configured, 0);
    EXPECT_EQ(host.log.back(), "media 0");
    EXPECT_EQ(tunnel.connection_id, 0);
    gateway.on_connection_gone(1);  // what the gateway's own engine would tell it

    run_until(31.95);
    EXPECT_EQ(attempts(), std::vector<int64_t>{0});
    run_until(32.05);
    EXPECT_EQ(attempts(), (std::vector<int64_t>{0, 32})) << "30 s after the failure at 2 s";
    EXPECT_EQ(tunnel_status(), kTunnelConnecting);
}

// A gateway that takes the login and never answers, or answers with something the host
// cannot take, ends the attempt like a failed connection: retried 30 s later. (These
// gateways do not answer the hello either: the legacy login goes out 2 s in.)
TEST_F(Controller, ALoginWithoutAUsableAnswerEndsTheAttempt) {
    struct Case {
        const char* what;
        int answer_length;  // 0: no answer at all
        int32_t status;
        double ended_at;
    } cases[] = {
        {"no answer", 0, kTunnelGatewaySilent, 2 + 20},
        {"an acceptance one byte short", kConfigPayload - 1, kTunnelUnusableAnswer, 2},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        engine.gateway = nullptr;
        engine.connect_times.clear();
        if (c.answer_length > 0) {
            ConfigReply reply;
            reply.result = 1;
            engine.answer.assign(8 + kConfigPayload + 8, 0);
            config_payload_write(engine.answer.data() + 8, reply);
            engine.answer.resize(static_cast<size_t>(
                tunnel_seal(engine.answer.data(), TUNNEL_CONFIG, c.answer_length)));
        }
        ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
        engine.state = 1;
        run_until(c.ended_at - 0.05);
        EXPECT_EQ(tunnel_status(), kTunnelConnecting) << c.what;
        run_until(c.ended_at + 1);
        EXPECT_EQ(tunnel_status(), c.status) << c.what;
        EXPECT_EQ(tunnel.connection_id, 0) << c.what;
        EXPECT_STRNE(tunnel_failure_text(c.status), tunnel_failure_text(kTunnelNoFreeConnection));
        run_until(c.ended_at + 30.05);
        EXPECT_EQ(attempts(), (std::vector<int64_t>{0, static_cast<int64_t>(c.ended_at) + 30}))
            << c.what;
        engine.answer.clear();
    }
}

}  // namespace
}  // namespace varaved
