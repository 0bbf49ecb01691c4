// The tunnel controller's reconnect gate on a moved clock: when each next attempt
// starts after a failure, a refusal or a disconnect, with a real gateway answering the
// logins and stand-ins for the engine and the host.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "daemons/gateway/gateway.h"
#include "daemons/gateway/gateway_config.h"
#include "engine/wire/wire.h"
#include "secure/secure.h"
#include "support/tunnel_stand_ins.h"
#include "tunnel/known_gateways.h"
#include "tunnel/status_text.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_wire.h"

namespace varaved {
namespace {

std::atomic<int64_t> fake_now_us{0};
int64_t fake_clock() { return fake_now_us.load(); }
constexpr int64_t kStart = 1800000000;

gateway::GatewayConfig gateway_config(bool one_address,
                                      gateway::Encryption encryption = gateway::Encryption::kPreferred,
                                      int32_t mtu = 1400) {
    gateway::GatewayConfig config;
    config.serial = "GW-0001";
    config.address = config.next_hop = "10.8.0.1";
    config.netmask = "255.255.255.0";
    config.pool_first = 0x0A08000A;  // 10.8.0.10
    config.pool_last = one_address ? config.pool_first : config.pool_first + 9;
    config.routes = {"192.168.50.0|255.255.255.0"};
    config.accounts = {{"alice", "secret", {}}, {"bob", "hunter2", {}}};
    config.encryption = encryption;
    config.mtu = mtu;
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
    // The types of the messages the client wrote on the stream, in order.
    std::vector<uint16_t> written_types() const {
        std::vector<uint16_t> types;
        for (const auto& message : engine.written) types.push_back(read_be16(message.data()));
        return types;
    }
    std::string pinned_key() const {
        KnownGateways known;
        EXPECT_TRUE(known_gateways_read(record_folder.known_gateways(), &known));
        return known_gateways_find(known, "GW-0001");
    }
    void pin_in_file(const std::string& key_text) const {
        KnownGateways known;
        ASSERT_TRUE(known_gateways_pin(known, "GW-0001", key_text));
        ASSERT_TRUE(known_gateways_write(record_folder.known_gateways(), known));
    }
    static std::string another_key() {
        KeyPair other;
        EXPECT_TRUE(key_pair_generate(&other));
        return key_to_text(other.public_key);
    }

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
// gateways know no handshake: the user allowed their legacy login, sent at once.)
TEST_F(Controller, ALoginWithoutAUsableAnswerEndsTheAttempt) {
    struct Case {
        const char* what;
        int answer_length;  // 0: no answer at all
        int32_t status;
        double ended_at;
    } cases[] = {
        {"no answer", 0, kTunnelGatewaySilent, 20},
        {"an acceptance one byte short", kConfigPayload - 1, kTunnelUnusableAnswer, 0.5},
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
        ASSERT_EQ(tunnel_allow_legacy("GW-0001"), 0);
        ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
        engine.state = 1;
        if (c.ended_at > 1) {
            run_until(c.ended_at - 0.05);
            EXPECT_EQ(tunnel_status(), kTunnelConnecting) << c.what;
        }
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

// The whole encrypted login between the client and a real gateway: the hello first,
// then only TUNNEL_SECURE on the stream (the password never shows), the gateway's key
// pinned on first contact, and the MTU clamped to what a padded sealed datagram carries.
TEST_F(Controller, AnEncryptedLoginPinsTheKeyAndRunsInTheChannel) {
    struct Case {
        int32_t mtu;
        int32_t told;
    } cases[] = {{1400, 1400}, {1437, 1437}, {1446, 1437}, {1500, 1437}, {9000, 1437}};
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        gateway::Gateway answering(
            gateway_config(false, gateway::Encryption::kPreferred, c.mtu), engine);
        engine.gateway = &answering;
        engine.written.clear();
        ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
        engine.state = 1;
        run_until(1);
        ASSERT_EQ(tunnel_status(), kTunnelConnected) << c.mtu;
        ConnectionInfo info;
        ASSERT_EQ(tunnel_info(&info), 0);
        EXPECT_EQ(info.mtu, c.told);
        EXPECT_EQ(tunnel.host_config.route_count, 1) << "the route list came in the channel";
        TunnelSecurityInfo security{};
        ASSERT_EQ(tunnel_security(&security), 0);
        EXPECT_EQ(security.encrypted, 1);
        EXPECT_EQ(std::string(security.fingerprint), key_fingerprint(answering.public_key()));
        EXPECT_EQ(std::string(security.key_text), key_to_text(answering.public_key()));
        EXPECT_EQ(pinned_key(), key_to_text(answering.public_key()));
        std::vector<uint16_t> types = written_types();
        EXPECT_EQ(types, (std::vector<uint16_t>{TUNNEL_HELLO, TUNNEL_SECURE, TUNNEL_SECURE}))
            << "hello, login, route request";
        for (const auto& message : engine.written) {
            std::string bytes(message.begin(), message.end());
            EXPECT_EQ(bytes.find("secret"), std::string::npos);
            EXPECT_EQ(bytes.find("alice"), std::string::npos);
        }
        EXPECT_EQ(answering.security_totals().sessions_encrypted.load(), 1u);
        EXPECT_EQ(answering.security_totals().sessions_legacy.load(), 0u);
        engine.gateway = &gateway;
    }
}

// What the client sends each kind of gateway, as this client knows the gateway: no timer
// and no silence ever brings the legacy login, only the user's "SERIAL legacy" entry
// does, and then it goes first, without a handshake, so that a gateway that closes on
// unknown message types takes it too.
TEST_F(Controller, TheLegacyLoginGoesOnlyWhereTheUserAllowedIt) {
    enum Known { kNothing, kPinnedKey, kLegacyAllowed, kLegacyButRequired };
    enum Kind { kEncrypting, kIgnoresTheHello, kClosesOnTheHello };
    struct Case {
        Known known;
        Kind gateway;
        double seconds;  // run this long
        int32_t status;
        int32_t encrypted;
        uint16_t first_written;
    } cases[] = {
        {kNothing, kEncrypting, 0.5, kTunnelConnected, 1, TUNNEL_HELLO},
        {kNothing, kIgnoresTheHello, 25, kTunnelLegacyRefused, 0, TUNNEL_HELLO},
        {kNothing, kClosesOnTheHello, 0.5, kTunnelLegacyRefused, 0, TUNNEL_HELLO},
        {kPinnedKey, kEncrypting, 0.5, kTunnelConnected, 1, TUNNEL_HELLO},
        {kPinnedKey, kIgnoresTheHello, 25, kTunnelLegacyRefused, 0, TUNNEL_HELLO},
        {kPinnedKey, kClosesOnTheHello, 0.5, kTunnelLegacyRefused, 0, TUNNEL_HELLO},
        {kLegacyAllowed, kEncrypting, 0.5, kTunnelConnected, 0, TUNNEL_LOGIN},
        {kLegacyAllowed, kIgnoresTheHello, 0.5, kTunnelConnected, 0, TUNNEL_LOGIN},
        {kLegacyAllowed, kClosesOnTheHello, 0.5, kTunnelConnected, 0, TUNNEL_LOGIN},
        {kLegacyButRequired, kIgnoresTheHello, 25, kTunnelLegacyRefused, 0, TUNNEL_HELLO},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        std::string what = "known " + std::to_string(c.known) + ", gateway " +
                           std::to_string(c.gateway);
        gateway::GatewayConfig config = gateway_config(
            false, c.gateway == kEncrypting ? gateway::Encryption::kPreferred
                                            : gateway::Encryption::kOff);
        config.close_on_unknown_types = c.gateway == kClosesOnTheHello;
        gateway::Gateway answering(config, engine);
        engine.gateway = &answering;
        engine.written.clear();
        if (c.known == kPinnedKey) pin_in_file(key_to_text(answering.public_key()));
        if (c.known == kLegacyAllowed || c.known == kLegacyButRequired) {
            ASSERT_EQ(tunnel_allow_legacy("GW-0001"), 0);
        }
        TunnelSecurityOptions options{nullptr, nullptr, c.known == kLegacyButRequired ? 1 : 0};
        ASSERT_EQ(tunnel_set_security(&options), 0);
        ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
        engine.state = 1;
        run_until(c.seconds);
        EXPECT_EQ(tunnel_status(), c.status) << what;
        ASSERT_FALSE(engine.written.empty()) << what;
        EXPECT_EQ(written_types()[0], c.first_written) << what;
        TunnelSecurityInfo security{};
        tunnel_security(&security);
        EXPECT_EQ(security.encrypted, c.encrypted) << what;
        if (c.status == kTunnelLegacyRefused) {
            for (uint16_t type : written_types()) EXPECT_NE(type, TUNNEL_LOGIN) << what;
            EXPECT_EQ(tunnel.connection_id, 0) << what;
            EXPECT_EQ(answering.sessions(), 0u) << what;
        }
        if (c.first_written == TUNNEL_LOGIN) {
            EXPECT_EQ(answering.security_totals().sessions_legacy.load(), 1u) << what;
        }
        engine.gateway = &gateway;
    }
}

// The refusal of a gateway without a handshake comes when the wait is over, not before:
// a slow answer on a lossy path is still taken.
TEST_F(Controller, AGatewayIsRefusedOnlyAfterTheWholeHandshakeWait) {
    gateway::Gateway legacy(gateway_config(false, gateway::Encryption::kOff), engine);
    engine.gateway = &legacy;
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    engine.state = 1;
    run_until(19.9);
    EXPECT_EQ(tunnel_status(), kTunnelConnecting);
    EXPECT_EQ(written_types(), std::vector<uint16_t>{TUNNEL_HELLO});
    // The answer of an encrypting gateway, late but inside the wait, is taken.
    gateway::Gateway late(gateway_config(false), engine);
    std::vector<uint8_t> hello = engine.written[0];
    late.on_stream_message(tunnel.connection_id, hello.data(), static_cast<int>(hello.size()));
    engine.gateway = &late;
    run_until(20.5);
    EXPECT_EQ(tunnel_status(), kTunnelConnected);
    TunnelSecurityInfo security{};
    ASSERT_EQ(tunnel_security(&security), 0);
    EXPECT_EQ(security.encrypted, 1);
    engine.gateway = &gateway;
}

// Another key than the pinned one, or a gateway without encryption where encryption is
// expected, ends the attempt before the login is sent and waits like a refused login.
// The key the user chose for the serial replaces the old pin.
TEST_F(Controller, AChangedKeyOrADowngradeIsRefusedBeforeTheLogin) {
    enum Pin { kNone, kOther, kGateways };
    struct Case {
        const char* what;
        gateway::Encryption mode;
        Pin in_file;
        Pin chosen;
        int32_t require;
        int32_t status;
        int64_t next_attempt;  // 0: no refusal
    } cases[] = {
        {"another key pinned", gateway::Encryption::kPreferred, kOther, kNone, 0,
         kTunnelGatewayKeyChanged, 330},
        {"another key chosen", gateway::Encryption::kPreferred, kNone, kOther, 0,
         kTunnelGatewayKeyChanged, 330},
        {"encryption required, the gateway has none", gateway::Encryption::kOff, kNone, kNone, 1,
         kTunnelLegacyRefused, 350},
        {"a pinned serial's gateway without encryption", gateway::Encryption::kOff, kOther, kNone,
         0, kTunnelLegacyRefused, 350},
        {"the gateway's new key chosen over the old pin", gateway::Encryption::kPreferred, kOther,
         kGateways, 0, kTunnelConnected, 0},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        gateway::Gateway answering(gateway_config(false, c.mode), engine);
        engine.gateway = &answering;
        engine.connect_times.clear();
        engine.written.clear();
        std::string other = another_key();
        std::string gateways = key_to_text(answering.public_key());
        if (c.in_file != kNone) pin_in_file(c.in_file == kOther ? other : gateways);
        std::string chosen = c.chosen == kOther ? other : c.chosen == kGateways ? gateways : "";
        TunnelSecurityOptions options{nullptr, chosen.c_str(), c.require};
        ASSERT_EQ(tunnel_set_security(&options), 0);
        ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
        engine.state = 1;
        run_until(21);
        EXPECT_EQ(tunnel_status(), c.status) << c.what;
        if (c.chosen != kNone) {
            EXPECT_EQ(pinned_key(), chosen) << c.what;
        }
        if (c.next_attempt == 0) {
            engine.gateway = &gateway;
            continue;
        }
        EXPECT_EQ(tunnel.connection_id, 0) << c.what;
        EXPECT_EQ(answering.sessions(), 0u) << c.what;
        for (uint16_t type : written_types()) EXPECT_NE(type, TUNNEL_LOGIN) << c.what;
        EXPECT_EQ(written_types().size(), 1u) << c.what << ": the hello alone";
        TunnelSecurityInfo security{};
        EXPECT_EQ(tunnel_security(&security), -1);
        if (c.status == kTunnelGatewayKeyChanged) {
            EXPECT_EQ(std::string(security.key_text), gateways) << "the key offered";
            EXPECT_EQ(pinned_key(), other) << "the pin stays";
            // The status tells both fingerprints, for the user to compare with the
            // operator's.
            TunnelSnapshot snapshot;
            ASSERT_EQ(tunnel_snapshot(&snapshot), 0);
            uint8_t other_key[kKeySize], offered_key[kKeySize];
            ASSERT_TRUE(key_from_text(other, other_key) && key_from_text(gateways, offered_key));
            EXPECT_EQ(std::string(snapshot.pinned_fingerprint), key_fingerprint(other_key)) << c.what;
            EXPECT_EQ(std::string(snapshot.fingerprint), key_fingerprint(offered_key)) << c.what;
        }
        run_until(static_cast<double>(c.next_attempt) - 0.05);
        EXPECT_EQ(attempts(), std::vector<int64_t>{0}) << c.what;
        run_until(static_cast<double>(c.next_attempt) + 0.05);
        EXPECT_EQ(attempts(), (std::vector<int64_t>{0, c.next_attempt})) << c.what;
        engine.gateway = &gateway;
    }
}

// The user's acceptance of a key pins it for the serial at once; the next attempt
// connects. Something that is not a key pins nothing.
TEST_F(Controller, AKeyTheUserAcceptsIsPinnedAtOnce) {
    std::string gateways = key_to_text(gateway.public_key());
    pin_in_file(another_key());
    EXPECT_EQ(tunnel_pin_key("GW-0001", "not a key"), -1);
    EXPECT_EQ(tunnel_pin_key(nullptr, gateways.c_str()), -1);
    ASSERT_EQ(tunnel_pin_key("GW-0001", gateways.c_str()), 0);
    EXPECT_EQ(pinned_key(), gateways);
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    engine.state = 1;
    run_until(1);
    EXPECT_EQ(tunnel_status(), kTunnelConnected);
}

// PEER_CLOSE proves nothing about its sender. In an encrypted session each side counts it
// (the engine's guard) and asks the other inside the channel: a forged close changes
// nothing, a real one ends the session about 2 s later, and a goodbye sealed in the
// channel ends it at once.
class Liveness : public Controller {
protected:
    void SetUp() override {
        Controller::SetUp();
        ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
        engine.state = 1;
        run_until(0.5);
        ASSERT_EQ(tunnel_status(), kTunnelConnected);
        ASSERT_TRUE(engine.client_guarded);
        ASSERT_TRUE(engine.gateway_guarded);
        id = tunnel.connection_id;
    }
    // Control passes every 100 ms as run_until, the gateway's datagrams handed to the
    // client while `gateway_reachable`, and the gateway's own look at the channel.
    void run_with_gateway_until(double seconds) {
        int64_t end = kStart * 1000000 + static_cast<int64_t>(seconds * 1000000);
        while (fake_now_us + 100000 <= end) {
            fake_now_us += 100000;
            deliver_to_client();
            if (!gateway_ended && gateway.channel_ended(id)) gateway_ended = true;
            deliver_to_client();
            control_pass(tunnel);
        }
    }
    void deliver_to_client() {
        auto datagrams = std::move(engine.gateway_datagrams);
        engine.gateway_datagrams.clear();
        if (!gateway_reachable) return;
        for (auto& datagram : datagrams) {
            tunnel_receive(id, datagram.data(), static_cast<int32_t>(datagram.size()));
        }
    }
    int32_t id = 0;
    bool gateway_reachable = true;
    bool gateway_ended = false;
};

TEST_F(Liveness, AForgedCloseAtTheClientIsAskedAboutAndIgnored) {
    engine.client_close_claims = 1;
    run_with_gateway_until(5);
    EXPECT_EQ(tunnel_status(), kTunnelConnected);
    EXPECT_EQ(tunnel.connection_id, id);
    EXPECT_EQ(tunnel.probe_nonce, 0u) << "the answer came";
    EXPECT_FALSE(gateway_ended);
    // A later claim is asked about again.
    engine.client_close_claims = 2;
    run_with_gateway_until(8);
    EXPECT_EQ(tunnel_status(), kTunnelConnected);
    EXPECT_EQ(tunnel.probes_sent, 2u);
}

TEST_F(Liveness, ARealCloseAtTheClientEndsTheSessionAfterTheProbesWait) {
    gateway_reachable = false;  // the gateway is gone: nothing of it arrives any more
    engine.client_close_claims = 1;
    run_with_gateway_until(2.5);
    EXPECT_EQ(tunnel_status(), kTunnelConnected) << "the probe's wait is not over";
    run_with_gateway_until(3);
    EXPECT_EQ(tunnel_status(), kConnectionPeerClosed);
    EXPECT_EQ(tunnel.connection_id, 0);
    EXPECT_EQ(tunnel.host_config.host_configured, 0) << "the host is restored";
}

// After a wake-up the session checks its path inside the channel: an answer keeps it,
// silence reconnects at once instead of after the usual 30 s.
TEST_F(Liveness, AWakeUpKeepsASessionThatStillAnswers) {
    engine.connect_times.clear();
    uint64_t probes_before = tunnel.probes_sent;
    on_wake_up(tunnel);
    EXPECT_EQ(tunnel.probes_sent, probes_before + 1) << "a probe went out at once";
    run_with_gateway_until(4);
    EXPECT_EQ(tunnel_status(), kTunnelConnected);
    EXPECT_EQ(tunnel.connection_id, id);
    EXPECT_EQ(tunnel.probe_nonce, 0u) << "the answer came";
    EXPECT_TRUE(engine.connect_times.empty()) << "no new connection";
}

TEST_F(Liveness, AWakeUpReconnectsAtOnceWhenThePathIsGone) {
    engine.connect_times.clear();
    gateway_reachable = false;
    on_wake_up(tunnel);
    run_with_gateway_until(2.3);
    EXPECT_EQ(tunnel_status(), kTunnelConnected) << "the probe's wait is not over";
    gateway_reachable = true;  // the next attempt finds the gateway again
    run_with_gateway_until(3.5);
    ASSERT_EQ(attempts().size(), 1u) << "a new attempt right after the probe's wait";
    EXPECT_LE(attempts()[0], 3);
}

TEST_F(Controller, AWakeUpRetriesAFailureAtOnceButKeepsARefusalsWait) {
    engine.connect_times.clear();
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    engine.state = -3;
    run_until(5);
    EXPECT_EQ(attempts(), std::vector<int64_t>{0});
    on_wake_up(tunnel);
    run_until(40);
    EXPECT_EQ(attempts(), (std::vector<int64_t>{0, 5, 35}))
        << "tried again at the next pass, then at the usual pace";
    // A refused login waits its 330 s whatever wakes.
    TearDown();
    SetUp();
    gateway::Gateway refusing(gateway_config(false), engine);
    engine.gateway = &refusing;
    engine.connect_times.clear();
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "wrong"), 0);
    engine.state = 1;
    run_until(5);
    ASSERT_EQ(tunnel_status(), kTunnelLoginRefused);
    on_wake_up(tunnel);
    run_until(40);
    EXPECT_EQ(attempts(), std::vector<int64_t>{0});
    engine.gateway = &gateway;
}

// When a NAT moved, the engine finds the peer again through the server and the peer's
// punch arrives: each side answers a new count with one sealed probe, the authentic
// datagram that moves the other end's path. Nobody waits for its answer.
TEST_F(Liveness, EachSideShowsThePeerWhereItIsOnceItWasFoundAgain) {
    uint64_t probes_before = tunnel.probes_sent;
    engine.client_refound = 1;
    run_with_gateway_until(1);
    EXPECT_EQ(tunnel.probes_sent, probes_before + 1) << "one sealed probe";
    EXPECT_EQ(tunnel.probe_nonce, 0u) << "not waited for";
    engine.client_refound = 2;
    run_with_gateway_until(2);
    EXPECT_EQ(tunnel.probes_sent, probes_before + 2) << "one for each new count";
    EXPECT_EQ(tunnel_status(), kTunnelConnected);

    engine.gateway_datagrams.clear();
    gateway.show_client_where_we_are(id);
    EXPECT_TRUE(engine.gateway_datagrams.empty()) << "nothing new to answer";
    engine.gateway_refound = 1;
    gateway.show_client_where_we_are(id);
    gateway.show_client_where_we_are(id);
    ASSERT_EQ(engine.gateway_datagrams.size(), 1u) << "one sealed probe";
    size_t client_sent = engine.client_datagrams.size();
    deliver_to_client();
    EXPECT_EQ(engine.client_datagrams.size(), client_sent + 1) << "the client answered it";
    run_with_gateway_until(4);
    EXPECT_FALSE(gateway_ended);
    EXPECT_EQ(tunnel_status(), kTunnelConnected);
}

// A key rotation: the gateway announces its next key inside the channel, the connected
// client pins it ahead, and after the switch its next attempt is taken under the new key
// (which it then pins). A client that never heard the announcement is refused with both
// fingerprints, as for any changed key.
TEST_F(Liveness, ARotatedKeyIsPinnedAheadAndTakenAfterTheSwitch) {
    std::string first = key_to_text(gateway.public_key());
    ASSERT_EQ(pinned_key(), first);
    KeyPair next;
    ASSERT_TRUE(key_pair_generate(&next));
    std::string next_text = key_to_text(next.public_key);
    gateway.set_next_key(next, kStart + 60);
    run_with_gateway_until(1);
    KnownGateways known;
    ASSERT_TRUE(known_gateways_read(record_folder.known_gateways(), &known));
    EXPECT_EQ(known_gateways_lookup(known, "GW-0001").next_key_text, next_text);
    EXPECT_EQ(pinned_key(), first) << "the pin stays until the switch";
    EXPECT_FALSE(gateway.switch_key_if_due(kStart + 59));
    ASSERT_TRUE(gateway.switch_key_if_due(kStart + 60));
    EXPECT_EQ(key_to_text(gateway.public_key()), next_text);
    EXPECT_EQ(tunnel_status(), kTunnelConnected) << "the live session stays";

    // The client leaves (its goodbye ends the gateway's session) and comes back.
    auto leave = [&] {
        int32_t leaving = tunnel.connection_id;
        tunnel_disconnect();
        EXPECT_TRUE(gateway.channel_ended(leaving));
        gateway.on_connection_gone(leaving);
    };
    leave();
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    engine.state = 1;
    run_until(3);
    EXPECT_EQ(tunnel_status(), kTunnelConnected) << "taken under the announced key";
    EXPECT_EQ(pinned_key(), next_text);
    ASSERT_TRUE(known_gateways_read(record_folder.known_gateways(), &known));
    EXPECT_EQ(known_gateways_lookup(known, "GW-0001").next_key_text, "");

    // A client away during the whole grace period still has the first key pinned.
    leave();
    pin_in_file(first);
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    engine.state = 1;
    run_until(6);
    EXPECT_EQ(tunnel_status(), kTunnelGatewayKeyChanged);
    TunnelSnapshot snapshot;
    ASSERT_EQ(tunnel_snapshot(&snapshot), 0);
    uint8_t first_key[kKeySize];
    ASSERT_TRUE(key_from_text(first, first_key));
    EXPECT_EQ(std::string(snapshot.pinned_fingerprint), key_fingerprint(first_key));
    EXPECT_EQ(std::string(snapshot.fingerprint), key_fingerprint(next.public_key));
}

// A session that was up and went silent after the engine searched for the gateway is made
// anew at once; an attempt that fails the same way waits the usual 30 s (and so does a
// lost session without a search: ALostConnectionRestoresTheHostAndTriesAgain).
TEST_F(Liveness, ASessionThatWentSilentIsMadeAnewAtOnce) {
    engine.connect_times.clear();
    engine.client_searches = 2;
    engine.state = -3;
    run_until(1.5);
    ASSERT_EQ(attempts().size(), 1u) << "the next attempt at once";
    EXPECT_LE(attempts()[0], 1);
    run_until(20);
    EXPECT_EQ(attempts().size(), 1u) << "a failed attempt waits";
    run_until(32);
    EXPECT_EQ(attempts().size(), 2u);
}

TEST_F(Liveness, AGoodbyeFromTheGatewayEndsTheSessionAtOnce) {
    gateway.say_goodbye_to_all();
    run_with_gateway_until(0.7);
    EXPECT_EQ(tunnel_status(), kConnectionPeerClosed);
    EXPECT_EQ(tunnel.connection_id, 0);
}

TEST_F(Liveness, TheClientSaysGoodbyeBeforeItCloses) {
    tunnel_disconnect();
    ASSERT_FALSE(engine.closed.empty());
    EXPECT_EQ(engine.closed.back(), id);
    EXPECT_TRUE(gateway.channel_ended(id)) << "the goodbye reached the gateway";
}

TEST_F(Liveness, AForgedCloseAtTheGatewayIsAskedAboutAndARealOneEndsTheSession) {
    engine.gateway_close_claims = 1;
    run_with_gateway_until(5);
    EXPECT_FALSE(gateway_ended) << "the client answered inside the channel";
    EXPECT_EQ(tunnel_status(), kTunnelConnected);

    engine.gateway_close_claims = 2;
    gateway_reachable = false;  // the client is gone: the probes reach nobody
    run_with_gateway_until(6.9);
    EXPECT_FALSE(gateway_ended) << "the probe's wait is not over";
    run_with_gateway_until(8);
    EXPECT_TRUE(gateway_ended);
}

// Sessions renewed under traffic (every 10 s here): fresh keys each time, no frame lost
// either way, no new connection; the gateway's frames follow the new session too.
TEST_F(Liveness, SessionsAreRenewedUnderTrafficWithoutLosingAFrame) {
    ASSERT_TRUE(tunnel.renewals) << "both sides offered renewals";
    setenv("VARAVED_RENEW_SECONDS", "10", 1);
    tunnel.renew_due = seconds_now() + 10;
    const uint8_t lan_host[6] = {2, 0, 0, 0, 0, 0x77};
    const uint8_t client[6] = {2, 0, 0, 0, 0, 0x11};
    uint8_t to_lan[kTunnelHeaderSize + 60 + 8] = {};
    std::memcpy(to_lan + kTunnelHeaderSize, lan_host, 6);
    std::memcpy(to_lan + kTunnelHeaderSize + 6, client, 6);
    std::vector<uint8_t> to_client(60, 0x3C);
    std::memcpy(to_client.data(), client, 6);
    std::memcpy(to_client.data() + 6, lan_host, 6);
    size_t adapter_before = engine.adapter_frames.size();
    uint64_t received_before = tunnel.bytes_received;
    std::set<uint16_t> gateway_sessions;
    int sent = 0;
    for (int tenth = 1; tenth <= 350; ++tenth) {
        send_frame(tunnel, to_lan, 60);
        gateway.on_adapter_frame(to_client.data(), 60);
        for (const auto& datagram : engine.gateway_datagrams) {
            gateway_sessions.insert(static_cast<uint16_t>(read_be16(datagram.data() + 2) & kSessionBit));
        }
        ++sent;
        run_with_gateway_until(0.5 + tenth * 0.1);
    }
    unsetenv("VARAVED_RENEW_SECONDS");
    EXPECT_GE(tunnel.renewals_done, 3u);
    EXPECT_EQ(tunnel_status(), kTunnelConnected);
    EXPECT_EQ(tunnel.connection_id, id) << "no new connection";
    EXPECT_EQ(engine.adapter_frames.size() - adapter_before, static_cast<size_t>(sent))
        << "every frame reached the gateway";
    EXPECT_EQ(tunnel.bytes_received - received_before, 60u * static_cast<uint64_t>(sent))
        << "every frame reached the client";
    EXPECT_EQ(gateway_sessions.size(), 2u) << "the gateway's frames switched sessions too";
    EXPECT_EQ(gateway.security_totals().forged.load(), 0u);
}

// Frames between the client's data path and the gateway: sealed both ways, a plain
// frame in the encrypted session dropped, a replayed sealed one too.
TEST_F(Controller, FramesTravelSealedBothWaysAndPlainOnesAreDropped) {
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    engine.state = 1;
    run_until(0.5);
    ASSERT_EQ(tunnel_status(), kTunnelConnected);
    int32_t id = tunnel.connection_id;

    uint8_t to_lan[kTunnelHeaderSize + 60 + 8] = {};
    uint8_t* frame = to_lan + kTunnelHeaderSize;
    const uint8_t lan_host[6] = {2, 0, 0, 0, 0, 0x77};
    const uint8_t client[6] = {2, 0, 0, 0, 0, 0x11};
    std::memcpy(frame, lan_host, 6);
    std::memcpy(frame + 6, client, 6);
    std::memset(frame + 12, 0x5A, 48);
    std::vector<uint8_t> sent(frame, frame + 60);
    send_frame(tunnel, to_lan, 60);
    ASSERT_EQ(engine.client_datagrams.size(), 1u);
    const std::vector<uint8_t>& sealed = engine.client_datagrams[0];
    EXPECT_EQ(read_be16(sealed.data()), TUNNEL_SEALED_FRAME);
    EXPECT_EQ(sealed.size(), 64u + kSealedFrameOverhead) << "padded to whole blocks";
    EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find(std::string(20, 0x5A)),
              std::string::npos);
    ASSERT_EQ(engine.adapter_frames.size(), 1u) << "the gateway opened it";
    EXPECT_EQ(engine.adapter_frames[0], sent);

    uint8_t plain[kTunnelHeaderSize + 60 + 8] = {};
    std::memcpy(plain + kTunnelHeaderSize, sent.data(), 60);
    gateway.on_datagram(id, plain, tunnel_seal(plain, TUNNEL_FRAME, 60));
    gateway.on_datagram(id, sealed.data(), static_cast<int>(sealed.size()));
    EXPECT_EQ(engine.adapter_frames.size(), 1u) << "a plain frame and a replay are dropped";
    EXPECT_EQ(gateway.security_totals().frames_opened.load(), 1u);
    EXPECT_EQ(gateway.security_totals().replayed.load(), 1u);

    std::vector<uint8_t> back(60, 0x3C);
    std::memcpy(back.data(), client, 6);
    std::memcpy(back.data() + 6, lan_host, 6);
    gateway.on_adapter_frame(back.data(), 60);
    ASSERT_EQ(engine.gateway_datagrams.size(), 1u);
    const std::vector<uint8_t>& to_client = engine.gateway_datagrams[0];
    EXPECT_EQ(read_be16(to_client.data()), TUNNEL_SEALED_FRAME);
    tunnel_receive(id, to_client.data(), static_cast<int32_t>(to_client.size()));
    EXPECT_EQ(tunnel.frame_opener.counts().opened.load(), 1u) << "the client opened it";
    tunnel_receive(id, to_client.data(), static_cast<int32_t>(to_client.size()));
    EXPECT_EQ(tunnel.frame_opener.counts().replayed.load(), 1u);
}

// The service's status: the path, the round trip, the channel and the frame bytes each
// way; a dropped replay counts nothing.
TEST_F(Controller, TheSnapshotCountsFrameBytesAndNamesThePath) {
    TunnelSnapshot idle;
    ASSERT_EQ(tunnel_snapshot(&idle), 0);
    EXPECT_EQ(idle.status, kTunnelNoGateway);
    EXPECT_EQ(idle.path_kind, 0);
    ASSERT_EQ(tunnel_connect("GW-0001", "alice", "secret"), 0);
    engine.state = 1;
    run_until(0.5);
    ASSERT_EQ(tunnel_status(), kTunnelConnected);
    int32_t id = tunnel.connection_id;

    const uint8_t lan_host[6] = {2, 0, 0, 0, 0, 0x77};
    const uint8_t client[6] = {2, 0, 0, 0, 0, 0x11};
    uint8_t to_lan[kTunnelHeaderSize + 60 + 8] = {};
    std::memcpy(to_lan + kTunnelHeaderSize, lan_host, 6);
    std::memcpy(to_lan + kTunnelHeaderSize + 6, client, 6);
    send_frame(tunnel, to_lan, 60);
    std::vector<uint8_t> back(70, 0x3C);
    std::memcpy(back.data(), client, 6);
    std::memcpy(back.data() + 6, lan_host, 6);
    gateway.on_adapter_frame(back.data(), 70);
    ASSERT_EQ(engine.gateway_datagrams.size(), 1u);
    const std::vector<uint8_t>& to_client = engine.gateway_datagrams[0];
    tunnel_receive(id, to_client.data(), static_cast<int32_t>(to_client.size()));
    tunnel_receive(id, to_client.data(), static_cast<int32_t>(to_client.size()));

    TunnelSnapshot snapshot;
    ASSERT_EQ(tunnel_snapshot(&snapshot), 0);
    EXPECT_EQ(snapshot.status, kTunnelConnected);
    EXPECT_STREQ(snapshot.serial, "GW-0001");
    EXPECT_STREQ(snapshot.server, "198.51.100.1");
    EXPECT_EQ(snapshot.path_kind, 2);
    EXPECT_EQ(snapshot.rtt_us, 1500);
    EXPECT_EQ(snapshot.bytes_sent, 60u);
    EXPECT_EQ(snapshot.bytes_received, 70u);
    EXPECT_EQ(snapshot.encrypted, 1);
    EXPECT_STRNE(snapshot.frame_cipher, "");
    EXPECT_STRNE(snapshot.fingerprint, "");
    EXPECT_STREQ(snapshot.info.client_address, "10.8.0.10");
}

}  // namespace
}  // namespace varaved
