// The tunnel client's side of the gateway conversation: refusals and their waits, the
// route list, and messages that do not hold what their header says.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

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
        tunnel->connection_id = 7;  // names no engine connection: closing it is a no-op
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

TEST_F(Conversation, AnAcceptanceThatCannotBeUsedIsARefusal) {
    ConfigReply reply;
    reply.result = 1;
    reply.mtu = 1400;
    std::strcpy(reply.client_address, "not-an-address");
    std::strcpy(reply.next_hop, "10.8.0.1");
    uint8_t payload[kConfigPayload];
    config_payload_write(payload, reply);
    deliver(TUNNEL_CONFIG, payload, kConfigPayload);
    EXPECT_EQ(tunnel->status, kTunnelNoFreeConnection);
    EXPECT_EQ(tunnel->host_config.host_configured, 0);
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

TEST_F(Conversation, MessagesThatDoNotMatchTheirHeaderAreDropped) {
    std::string routes = "10.0.0.0|255.0.0.0";
    deliver(TUNNEL_ROUTE_LIST, reinterpret_cast<const uint8_t*>(routes.data()),
            static_cast<int>(routes.size()), 1);  // one byte more than announced
    EXPECT_EQ(tunnel->host_config.route_count, 0);
    deliver(TUNNEL_FRAME, reinterpret_cast<const uint8_t*>(routes.data()),
            static_cast<int>(routes.size()));  // not a stream message
    EXPECT_EQ(tunnel->host_config.route_count, 0);
    uint8_t refusal[4] = {0, 0, 0, 0};
    deliver(TUNNEL_CONFIG, refusal, 3);  // too short for even a result
    EXPECT_EQ(tunnel->status, 0);
}

}  // namespace
}  // namespace varaved
