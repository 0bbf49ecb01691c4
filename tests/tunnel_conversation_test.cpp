// The tunnel client's side of the gateway conversation: refusals and their waits, the
// route list, and messages that do not hold what their header says.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "engine/wire/wire.h"
#include "secure/secure.h"
#include "support/tunnel_stand_ins.h"
#include "tunnel/status_text.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_wire.h"

namespace varaved {
namespace {

std::atomic<int64_t> fake_now_us{0};
int64_t fake_clock() { return fake_now_us.load(); }
constexpr int64_t kNow = 1800000000;

class Conversation : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now_us = kNow * 1000000;
        clock_set_source(fake_clock);
        tunnel = std::make_unique<TunnelState>();
        tunnel->engine = engine.table();
        tunnel->host_system = &host;
        tunnel->connection_id = 7;
    }
    void TearDown() override { clock_set_source(nullptr); }

    // A gateway message as it comes off the stream.
    void deliver(uint16_t type, const uint8_t* payload, int plain_length, int extra_bytes = 0) {
        std::vector<uint8_t> message(kTunnelHeaderSize + plain_length + 8 + extra_bytes, 0);
        std::memcpy(message.data() + kTunnelHeaderSize, payload, static_cast<size_t>(plain_length));
        int length = tunnel_seal(message.data(), type, plain_length) + extra_bytes;
        handle_gateway_message(*tunnel, message.data(), length);
    }

    void config_reply(int32_t result) {
        ConfigReply reply;
        reply.result = result;
        uint8_t payload[kConfigPayload];
        config_payload_write(payload, reply);
        deliver(TUNNEL_CONFIG, payload, kConfigPayload);
    }

    void config_reply(const ConfigReply& reply, int plain_length = kConfigPayload) {
        uint8_t payload[kConfigPayload];
        config_payload_write(payload, reply);
        deliver(TUNNEL_CONFIG, payload, plain_length);
    }

    static ConfigReply usable() {
        ConfigReply reply;
        reply.result = 1;
        reply.mtu = 1400;
        std::strcpy(reply.client_address, "10.8.0.10");
        std::strcpy(reply.client_mask, "255.255.255.0");
        std::strcpy(reply.gateway_address, "10.8.0.1");
        std::strcpy(reply.gateway_mask, "255.255.255.0");
        std::strcpy(reply.next_hop, "10.8.0.1");
        return reply;
    }

    testing::HostRecordFolder record_folder;
    testing::QuietHost host;
    testing::StandInEngine engine;
    std::unique_ptr<TunnelState> tunnel;
};

TEST_F(Conversation, RefusalsSetTheirStatusAndTheNextAttemptsWait) {
    struct Case {
        int32_t result;
        int32_t status;
        int64_t event_time;  // the next attempt comes 30 s after this
    } cases[] = {
        {0, kTunnelLoginRefused, kNow + 300},
        {-1, kTunnelAlreadyLoggedIn, kNow + 30},
        {-2, kTunnelNoFreeConnection, kNow + 300},
        {-77, kTunnelNoFreeConnection, kNow + 300},
    };
    for (const Case& c : cases) {
        tunnel->connection_id = 7;
        tunnel->status = 0;
        config_reply(c.result);
        EXPECT_EQ(tunnel->status, c.status) << c.result;
        EXPECT_EQ(tunnel->event_time, c.event_time) << c.result;
        EXPECT_EQ(tunnel->connection_id, 0) << c.result;
        EXPECT_EQ(tunnel->host_config.host_configured, 0) << "the host is not touched";
    }
}

// An answer the host cannot take ends the attempt as a failure: the host is restored
// (here configured by an earlier answer on the same connection), the next attempt
// follows 30 s later, and the user is not told that the gateway's pool is full.
TEST_F(Conversation, AnAnswerThatCannotBeUsedEndsTheAttemptAsAFailure) {
    struct Case {
        const char* what;
        void (*spoil)(ConfigReply&);
        int plain_length;
    } cases[] = {
        {"an acceptance one byte short", [](ConfigReply&) {}, kConfigPayload - 1},
        {"an acceptance of its result alone", [](ConfigReply&) {}, 4},
        {"too short for a result", [](ConfigReply&) {}, 3},
        {"adapter address", [](ConfigReply& r) { std::strcpy(r.client_address, "not-an-address"); },
         kConfigPayload},
        {"adapter mask with a hole",
         [](ConfigReply& r) { std::strcpy(r.client_mask, "255.0.255.0"); }, kConfigPayload},
        {"gateway address empty", [](ConfigReply& r) { r.gateway_address[0] = '\0'; },
         kConfigPayload},
        {"gateway mask", [](ConfigReply& r) { std::strcpy(r.gateway_mask, "255.255.0"); },
         kConfigPayload},
        {"next hop", [](ConfigReply& r) { std::strcpy(r.next_hop, "10.8.0"); }, kConfigPayload},
    };
    for (const Case& c : cases) {
        tunnel->connection_id = 7;
        config_reply(usable());
        ASSERT_EQ(tunnel->status, kTunnelConnected) << c.what;
        ASSERT_EQ(tunnel->host_config.host_configured, 1) << c.what;
        fake_now_us += 5 * 1000000;
        ConfigReply bad = usable();
        c.spoil(bad);
        config_reply(bad, c.plain_length);
        EXPECT_EQ(tunnel->status, kTunnelUnusableAnswer) << c.what;
        EXPECT_EQ(tunnel->connection_id, 0) << c.what;
        EXPECT_EQ(tunnel->event_time, fake_now_us / 1000000) << c.what << ": next attempt in 30 s";
        EXPECT_EQ(tunnel->host_config.host_configured, 0) << c.what << ": host restored";
        EXPECT_EQ(host.log.back(), "media 0") << c.what;
        EXPECT_STRNE(tunnel_failure_text(tunnel->status),
                     tunnel_failure_text(kTunnelNoFreeConnection))
            << c.what;
    }
}

TEST_F(Conversation, AMessageUnderKeyIndexEighteenIsDroppedAndOneAboveItTaken) {
    std::string routes = "10.0.0.0|255.0.0.0\n";  // 19 bytes
    struct Case {
        uint16_t key_index;
        int32_t route_count;
    } cases[] = {{18, 0}, {19, 1}, {0xFFFF, 1}};
    for (const Case& c : cases) {
        tunnel->host_config.route_count = 0;
        std::vector<uint8_t> message(8 + 24, 0);
        write_be16(&message[0], TUNNEL_ROUTE_LIST);
        write_be16(&message[2], c.key_index);
        write_be16(&message[4], static_cast<uint16_t>(routes.size()));
        write_be16(&message[6], 24);
        std::memcpy(message.data() + 8, routes.data(), routes.size());
        handle_gateway_message(*tunnel, message.data(), static_cast<int>(message.size()));
        EXPECT_EQ(tunnel->host_config.route_count, c.route_count) << c.key_index;
    }
}

TEST_F(Conversation, RouteListsReplaceTheTable) {
    std::string first = "10.0.0.0|255.0.0.0\n192.168.1.0|255.255.255.0\n";
    deliver(TUNNEL_ROUTE_LIST, reinterpret_cast<const uint8_t*>(first.data()),
            static_cast<int>(first.size()));
    ASSERT_EQ(tunnel->host_config.route_count, 2);
    std::string second = "172.16.0.0|255.240.0.0";
    deliver(TUNNEL_ROUTE_LIST, reinterpret_cast<const uint8_t*>(second.data()),
            static_cast<int>(second.size()));
    EXPECT_EQ(tunnel->host_config.route_count, 1);
    EXPECT_STREQ(tunnel->host_config.routes[0].network, "172.16.0.0");
}

TEST_F(Conversation, AnEmptyRouteListCountsAsArrived) {
    EXPECT_EQ(tunnel->host_config.route_list_received, 0);
    const uint8_t none = 0;
    deliver(TUNNEL_ROUTE_LIST, &none, 0);
    EXPECT_EQ(tunnel->host_config.route_list_received, 1);
    EXPECT_EQ(tunnel->host_config.route_count, 0);
}

TEST_F(Conversation, MessagesThatDoNotMatchTheirHeaderAreDropped) {
    std::string routes = "10.0.0.0|255.0.0.0";
    deliver(TUNNEL_ROUTE_LIST, reinterpret_cast<const uint8_t*>(routes.data()),
            static_cast<int>(routes.size()), 1);  // one byte more than announced
    EXPECT_EQ(tunnel->host_config.route_count, 0);
    deliver(TUNNEL_FRAME, reinterpret_cast<const uint8_t*>(routes.data()),
            static_cast<int>(routes.size()));  // not a stream message
    EXPECT_EQ(tunnel->host_config.route_count, 0);
}

// In an encrypted session the client takes the configuration and the route list only
// from inside TUNNEL_SECURE: the same messages sent plain are dropped, and so is a sealed
// one that does not authenticate.
TEST_F(Conversation, AnEncryptedSessionTakesItsMessagesOnlyFromTheChannel) {
    KeyPair gateway_key;
    ASSERT_TRUE(key_pair_generate(&gateway_key));
    HandshakeResponder gateway(gateway_key);
    tunnel->handshake = std::make_unique<HandshakeInitiator>();
    uint8_t hello[kHelloSize];
    uint8_t reply[kHelloReplySize];
    ASSERT_TRUE(gateway.read_hello(hello, static_cast<size_t>(
                                              tunnel->handshake->write_hello(hello, sizeof hello))));
    ASSERT_EQ(gateway.write_reply(reply, sizeof reply), int{kHelloReplySize});
    ASSERT_TRUE(tunnel->handshake->read_reply(reply, sizeof reply));
    SessionKeys client_keys;
    SessionKeys gateway_keys;
    ASSERT_TRUE(tunnel->handshake->split(&client_keys));
    ASSERT_TRUE(gateway.split(&gateway_keys));
    tunnel->stream_out.init(client_keys);
    tunnel->stream_in.init(client_keys);
    tunnel->secure_stage = kSecureChannel;
    StreamSealer gateway_out;
    gateway_out.init(gateway_keys);

    std::string routes = "10.0.0.0|255.0.0.0";
    deliver(TUNNEL_ROUTE_LIST, reinterpret_cast<const uint8_t*>(routes.data()),
            static_cast<int>(routes.size()));
    config_reply(usable());
    EXPECT_EQ(tunnel->host_config.route_count, 0) << "a plain route list";
    EXPECT_EQ(tunnel->status, 0) << "a plain configuration";

    // What the gateway sends: the whole inner message (key index 0) sealed and wrapped.
    auto sealed = [&](uint16_t type, const uint8_t* body, int length, bool spoil) {
        std::vector<uint8_t> inner(8 + static_cast<size_t>(length) + 8);
        int inner_length = tunnel_wrap(inner.data(), static_cast<int>(inner.size()), type, body,
                                       length);
        std::vector<uint8_t> box(static_cast<size_t>(inner_length) + kTagSize);
        int box_length = gateway_out.seal(inner.data(), static_cast<size_t>(inner_length),
                                          box.data(), box.size());
        if (spoil) box[3] ^= 1;
        std::vector<uint8_t> outer(8 + box.size() + 8);
        outer.resize(static_cast<size_t>(tunnel_wrap(outer.data(), static_cast<int>(outer.size()),
                                                     TUNNEL_SECURE, box.data(), box_length)));
        return outer;
    };
    uint8_t config[kConfigPayload];
    config_payload_write(config, usable());
    std::vector<uint8_t> message = sealed(TUNNEL_CONFIG, config, kConfigPayload, false);
    handle_gateway_message(*tunnel, message.data(), static_cast<int>(message.size()));
    EXPECT_EQ(tunnel->status, kTunnelConnected);
    EXPECT_EQ(tunnel->host_config.mtu, 1400);

    message = sealed(TUNNEL_ROUTE_LIST, reinterpret_cast<const uint8_t*>(routes.data()),
                     static_cast<int>(routes.size()), true);
    handle_gateway_message(*tunnel, message.data(), static_cast<int>(message.size()));
    EXPECT_EQ(tunnel->host_config.route_count, 0) << "a forged sealed route list";
}

}  // namespace
}  // namespace varaved
