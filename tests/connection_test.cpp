// Whole engines meeting through a rendezvous server on loopback: introduction, hole
// punching, the reliable stream, datagrams, and the ways a connection ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/peer/connection.h"
#include "engine/peer/stream.h"
#include "engine/rendezvous/engine_context.h"
#include "support/loopback_rendezvous.h"

namespace varaved {
namespace {

using testing::LoopbackRendezvous;
using testing::wait_until;

// Datagrams one engine received, by connection.
struct Inbox {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> datagrams;
};

Inbox* inbox_of_gateway = nullptr;

int gateway_on_datagram(int32_t, const uint8_t* data, int32_t length) {
    std::lock_guard<std::mutex> guard(inbox_of_gateway->mutex);
    inbox_of_gateway->datagrams.emplace_back(data, data + length);
    return 0;
}

class Engines : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ready());
        inbox_of_gateway = &inbox;
        EngineCallbacks callbacks;
        callbacks.on_datagram = gateway_on_datagram;
        ASSERT_EQ(engine_start(*gateway, "127.0.0.1", server.port(), "GW-1", &callbacks), 0);
        ASSERT_EQ(engine_start(*client, "127.0.0.1", server.port(), nullptr, nullptr), 0);
        ASSERT_TRUE(wait_until([&] { return registered(*gateway) && registered(*client); }, 10));
    }
    void TearDown() override {
        engine_stop(*client);
        engine_stop(*gateway);
        inbox_of_gateway = nullptr;
    }

    static bool registered(EngineContext& ctx) { return engine_server_state(ctx) == 1; }

    static int32_t state_of(EngineContext& ctx, int32_t id) {
        ConnectionStatus status;
        if (engine_query(ctx, id, &status) != 0) return -100;
        return status.state;
    }

    // The gateway's side of the client's connection (the newest incoming record).
    int32_t gateway_side() {
        LockGuard guard(gateway->connections_lock);
        return gateway->connections ? gateway->connections->id : 0;
    }

    int32_t connect_client(double seconds = 5) {
        int32_t id = engine_connect(*client, "GW-1");
        EXPECT_GT(id, 0);
        EXPECT_TRUE(wait_until([&] { return state_of(*client, id) == kConnected; }, seconds));
        EXPECT_TRUE(
            wait_until([&] { return gateway_side() > 0 && state_of(*gateway, gateway_side()) == 1; }, seconds));
        return id;
    }

    LoopbackRendezvous server;
    std::unique_ptr<EngineContext> gateway = std::make_unique<EngineContext>();
    std::unique_ptr<EngineContext> client = std::make_unique<EngineContext>();
    Inbox inbox;
};

TEST_F(Engines, ConnectBeforeRegistrationMakesNothing) {
    EngineContext idle;
    EXPECT_EQ(engine_connect(idle, "GW-1"), 0);
    EXPECT_EQ(engine_connect(*client, nullptr), -1);
    EXPECT_EQ(engine_query(*client, 12345, nullptr), -1);
}

TEST_F(Engines, ClientConnectsToTheGatewayAndBothSidesChooseAPath) {
    int32_t id = connect_client();
    ConnectionStatus status;
    ASSERT_EQ(engine_query(*client, id, &status), 0);
    EXPECT_EQ(status.state, kConnected);
    EXPECT_TRUE(status.path_kind == kKindLocal || status.path_kind == kKindPublic)
        << status.path_kind;
    EXPECT_GT(status.path_port, 0);
    EXPECT_STRNE(status.path_text, "");
    // Ids count up per engine.
    EXPECT_EQ(engine_connect(*client, "GW-1"), id + 1);
}

TEST_F(Engines, MessagesArriveWholeAndInOrderBothWays) {
    int32_t id = connect_client();
    int32_t far_id = gateway_side();
    std::mt19937 random(42);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 150; ++i) {
        std::vector<uint8_t> message(1 + random() % 10240);
        for (uint8_t& byte : message) byte = static_cast<uint8_t>(random());
        sent.push_back(std::move(message));
    }
    size_t written = 0;
    size_t offset = 0;
    size_t read = 0;
    std::vector<uint8_t> buffer(16384);
    ASSERT_TRUE(wait_until(
        [&] {
            // Write whole messages while the stream accepts them; a message that fits
            // only in part would break the one-message-per-read rule, so a prefix is
            // finished before the next message starts.
            while (written < sent.size()) {
                const auto& message = sent[written];
                int accepted = engine_write(*client, id, message.data() + offset,
                                            static_cast<int>(message.size() - offset));
                if (accepted <= 0) break;
                offset += static_cast<size_t>(accepted);
                if (offset < message.size()) break;
                offset = 0;
                ++written;
            }
            int got = engine_read(*gateway, far_id, buffer.data(), static_cast<int>(buffer.size()));
            if (got > 0) {
                EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + got), sent[read])
                    << "message " << read;
                ++read;
            }
            return read == sent.size();
        },
        60));
    // And back.
    const char reply[] = "config accepted";
    ASSERT_EQ(engine_write(*gateway, far_id, reinterpret_cast<const uint8_t*>(reply), sizeof reply),
              static_cast<int>(sizeof reply));
    int got = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            got = engine_read(*client, id, buffer.data(), static_cast<int>(buffer.size()));
            return got != 0;
        },
        5));
    EXPECT_EQ(got, static_cast<int>(sizeof reply));
    EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), reply);
    // The counts reach the status at the end of a statistics period (2 s or more).
    ConnectionStatus status;
    EXPECT_TRUE(wait_until(
        [&] {
            engine_query(*client, id, &status);
            return status.send_packets > 150 && status.send_avg_rate > 0;
        },
        5));
}

TEST_F(Engines, DatagramsOfEveryAllowedSizeArriveIntact) {
    int32_t id = connect_client();
    std::vector<uint8_t> data(1600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(engine_send_datagram(*client, id, data.data(), 1493), -3);
    EXPECT_EQ(engine_send_datagram(*client, id, data.data(), 0), -3);
    EXPECT_EQ(engine_send_datagram(*client, id, nullptr, 10), -3);
    EXPECT_EQ(engine_send_datagram(*client, 9999, data.data(), 10), -4);
    const std::vector<int> sizes = {1, 100, 1024, 1400, 1491, 1492};
    for (int size : sizes) {
        // Loopback loses nothing, but a datagram is allowed to: send until it comes.
        ASSERT_TRUE(wait_until(
            [&] {
                EXPECT_EQ(engine_send_datagram(*client, id, data.data(), size), size);
                std::lock_guard<std::mutex> guard(inbox.mutex);
                for (const auto& got : inbox.datagrams) {
                    if (got.size() == static_cast<size_t>(size)) {
                        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
                        return true;
                    }
                }
                return false;
            },
            3))
            << size;
    }
}

TEST_F(Engines, ClosingTellsThePeer) {
    int32_t id = connect_client();
    int32_t far_id = gateway_side();
    engine_close(*client, id);
    EXPECT_EQ(engine_query(*client, id, nullptr), -1);
    EXPECT_TRUE(wait_until([&] { return state_of(*gateway, far_id) == kPeerClosed; }, 3));
    uint8_t buffer[16];
    EXPECT_EQ(engine_read(*gateway, far_id, buffer, sizeof buffer), -2);
    EXPECT_EQ(engine_write(*gateway, far_id, buffer, sizeof buffer), -2);
}

// The calendar clock, moved ahead by `clock_ahead_us`.
std::atomic<int64_t> clock_ahead_us{0};
int64_t clock_moved_ahead() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count() + clock_ahead_us;
}

TEST_F(Engines, SilenceCountsFromThePeersLastPacket) {
    connect_client();
    int32_t far_id = gateway_side();
    EXPECT_EQ(engine_silence_ms(*gateway, 424242), -1) << "no such connection";
    EXPECT_LT(engine_silence_ms(*gateway, far_id), 6000) << "the client was just heard";
    engine_stop(*client);
    clock_ahead_us = 8000000;  // eight seconds on, and not a word from the client
    clock_set_source(clock_moved_ahead);
    EXPECT_GE(engine_silence_ms(*gateway, far_id), 8000);
    clock_set_source(nullptr);
    clock_ahead_us = 0;
}

TEST_F(Engines, AnAddresseeThatIsNotOnlineFailsWithMinusOne) {
    int32_t id = engine_connect(*client, "NOBODY");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(wait_until([&] { return state_of(*client, id) == kPeerNotOnline; }, 3));
}

TEST_F(Engines, AServerThatNeverAnswersFailsWithMinusSix) {
    server.set_silent(true);
    int32_t id = engine_connect(*client, "GW-1");
    ASSERT_GT(id, 0);
    // Two requests 2.5 s apart, then the failure.
    EXPECT_TRUE(wait_until([&] { return state_of(*client, id) == kRequestUnacknowledged; }, 8));
}

TEST_F(Engines, APeerAtItsLimitRefusesWithMinusNine) {
    // A generated-id endpoint holds at most 5 records; the client fills its own list
    // with outgoing records, then the gateway asks to connect to it.
    for (int i = 0; i < 5; ++i) ASSERT_GT(engine_connect(*client, "NOBODY"), 0);
    char client_id[100];
    {
        LockGuard guard(client->servers_lock);
        std::memcpy(client_id, client->local_id, sizeof client_id);
    }
    int32_t id = engine_connect(*gateway, client_id);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(wait_until([&] { return state_of(*gateway, id) == kPeerAtLimit; }, 4));
}

}  // namespace
}  // namespace varaved
