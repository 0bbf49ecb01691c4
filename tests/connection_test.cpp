// Whole engines meeting through a rendezvous server on loopback: introduction, hole
// punching, the reliable stream, datagrams, and the ways a connection ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/peer/connection.h"
#include "engine/peer/punch.h"
#include "engine/peer/stream.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/net/net.h"
#include "engine/wire/wire.h"
#include "secure/server_proof.h"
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
std::atomic<int> batch_ends{0};

int gateway_on_datagram(int32_t, const uint8_t* data, int32_t length) {
    // The tests' stand-in for a datagram that opened under its session's keys.
    if (length > 0 && data[0] == 'A') p2p_confirm_source();
    std::lock_guard<std::mutex> guard(inbox_of_gateway->mutex);
    inbox_of_gateway->datagrams.emplace_back(data, data + length);
    return 0;
}

void gateway_on_datagrams_end(int32_t) { ++batch_ends; }

// The same as a batch (on_datagram_batch): authentic are those whose payload starts 'A'.
void gateway_on_datagram_batch(int32_t, P2pReceived* datagrams, int count) {
    std::lock_guard<std::mutex> guard(inbox_of_gateway->mutex);
    for (int i = 0; i < count; ++i) {
        datagrams[i].authentic = datagrams[i].length > 0 && datagrams[i].data[0] == 'A';
        inbox_of_gateway->datagrams.emplace_back(datagrams[i].data,
                                                 datagrams[i].data + datagrams[i].length);
    }
}

class Engines : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ready());
        inbox_of_gateway = &inbox;
        EngineCallbacks callbacks;
        if (takes_batches) {
            callbacks.on_datagram_batch = gateway_on_datagram_batch;
        } else {
            callbacks.on_datagram = gateway_on_datagram;
        }
        callbacks.on_datagrams_end = gateway_on_datagrams_end;
        batch_ends = 0;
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

    void only_an_authentic_datagram_from_a_new_address_moves_the_path();

    bool takes_batches = false;  // the gateway's engine hands its datagrams over in batches
    LoopbackRendezvous server;
    std::unique_ptr<EngineContext> gateway = std::make_unique<EngineContext>();
    std::unique_ptr<EngineContext> client = std::make_unique<EngineContext>();
    Inbox inbox;
};

// The same engines, the gateway's taking its datagrams a batch at a time.
class EnginesTakingBatches : public Engines {
protected:
    void SetUp() override {
        takes_batches = true;
        Engines::SetUp();
    }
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

// Every connection has a path slot of its own: an id whose slot a live connection holds
// is skipped, and the connection made instead carries frames the lock-free way.
TEST_F(Engines, ANewConnectionSkipsTheIdsOfTakenSlots) {
    int32_t first = engine_connect(*client, "GW-1");
    ASSERT_GT(first, 0);
    {
        LockGuard guard(client->connections_lock);
        client->next_connection_id = first + kPathSlots - 1;  // the next id shares its slot
    }
    int32_t second = connect_client();
    EXPECT_EQ(second, first + kPathSlots + 1);
    const uint8_t payload[] = {'A', 1, 2, 3};
    P2pDatagram datagram{payload, sizeof payload};
    EXPECT_EQ(engine_send_datagrams(*client, second, &datagram, 1), 1);
    EXPECT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> guard(inbox.mutex);
            return !inbox.datagrams.empty();
        },
        5));
    EXPECT_TRUE(wait_until([&] { return state_of(*client, first) == kConnected; }, 5));
    EXPECT_EQ(engine_send_datagrams(*client, second + 1, &datagram, 1), -4) << "no such id";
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

// Datagram i of a batch: its index in the first two bytes, then a filler.
std::vector<uint8_t> numbered(int index, int size) {
    std::vector<uint8_t> data(static_cast<size_t>(size), static_cast<uint8_t>(index * 7));
    data[0] = static_cast<uint8_t>(index >> 8);
    data[1] = static_cast<uint8_t>(index);
    return data;
}

// Sends 3 batches of 64 with runs of equal sizes, short ones between them (how the
// kernel's segmented sends and merged receives cut them), and checks that every
// datagram arrives whole and in order.
void expect_batches_arrive(EngineContext& client, int32_t id, Inbox& inbox) {
    std::vector<std::vector<uint8_t>> sent;
    for (int batch = 0; batch < 3; ++batch) {
        std::vector<P2pDatagram> items;
        size_t first = sent.size();
        for (int i = 0; i < kMaxSendBatch; ++i) {
            int index = static_cast<int>(sent.size());
            int size = i < 40 ? 1400 : (i == 40 ? 200 : (i < 63 ? 1492 : 3));
            sent.push_back(numbered(index, size));
        }
        for (size_t i = first; i < sent.size(); ++i) {
            items.push_back(P2pDatagram{sent[i].data(), static_cast<int32_t>(sent[i].size())});
        }
        ASSERT_EQ(engine_send_datagrams(client, id, items.data(), kMaxSendBatch), kMaxSendBatch);
    }
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> guard(inbox.mutex);
            return inbox.datagrams.size() >= sent.size();
        },
        5));
    std::lock_guard<std::mutex> guard(inbox.mutex);
    ASSERT_EQ(inbox.datagrams.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(inbox.datagrams[i], sent[i]) << i;
}

TEST_F(Engines, BatchesArriveWholeAndInOrder) {
    int32_t id = connect_client();
    expect_batches_arrive(*client, id, inbox);
    EXPECT_GT(batch_ends.load(), 0);
    EXPECT_LT(batch_ends.load(), 3 * kMaxSendBatch) << "the receiver read them in batches";
}

TEST_F(EnginesTakingBatches, BatchesArriveWholeAndInOrder) {
    int32_t id = connect_client();
    expect_batches_arrive(*client, id, inbox);
    EXPECT_GT(batch_ends.load(), 0);
}

// What a gateway with several receive threads was handed: per connection, the datagrams
// in order and the threads that handed them over.
struct LaneInbox {
    std::mutex mutex;
    std::map<int32_t, std::vector<std::vector<uint8_t>>> datagrams;
    std::map<int32_t, std::set<std::thread::id>> threads;
};
LaneInbox* lane_inbox = nullptr;

int lane_on_datagram(int32_t connection, const uint8_t* data, int32_t length) {
    std::lock_guard<std::mutex> guard(lane_inbox->mutex);
    lane_inbox->datagrams[connection].emplace_back(data, data + length);
    lane_inbox->threads[connection].insert(std::this_thread::get_id());
    return 0;
}

// A gateway that receives on three threads, with three clients sending at once: each
// connection's datagrams come whole and in order from one thread, and the connections
// are spread over more than one.
TEST(ReceiveThreads, EachConnectionKeepsItsOrderOnAThreadOfItsOwn) {
    LoopbackRendezvous server;
    ASSERT_TRUE(server.ready());
    LaneInbox inbox;
    lane_inbox = &inbox;
    auto gateway = std::make_unique<EngineContext>();
    gateway->receive_thread_count = 3;
    EngineCallbacks callbacks;
    callbacks.on_datagram = lane_on_datagram;
    ASSERT_EQ(engine_start(*gateway, "127.0.0.1", server.port(), "GW-1", &callbacks), 0);
    constexpr int kClients = 3;
    std::unique_ptr<EngineContext> clients[kClients];
    int32_t ids[kClients] = {};
    for (auto& client : clients) {
        client = std::make_unique<EngineContext>();
        ASSERT_EQ(engine_start(*client, "127.0.0.1", server.port(), nullptr, nullptr), 0);
    }
    auto registered = [](EngineContext& ctx) { return engine_server_state(ctx) == 1; };
    ASSERT_TRUE(wait_until([&] {
        bool all = registered(*gateway);
        for (auto& client : clients) all = all && registered(*client);
        return all;
    }, 10));
    for (int c = 0; c < kClients; ++c) {
        ids[c] = engine_connect(*clients[c], "GW-1");
        ASSERT_GT(ids[c], 0);
        ASSERT_TRUE(wait_until([&] {
            ConnectionStatus status;
            return engine_query(*clients[c], ids[c], &status) == 0 && status.state == kConnected;
        }, 5));
    }
    // Every client sends its numbered datagrams at once.
    constexpr int kDatagrams = 300;
    std::vector<std::thread> senders;
    for (int c = 0; c < kClients; ++c) {
        senders.emplace_back([&, c] {
            for (int n = 0; n < kDatagrams; ++n) {
                std::vector<uint8_t> datagram = numbered(c * kDatagrams + n, 600);
                engine_send_datagram(*clients[c], ids[c], datagram.data(),
                                     static_cast<int32_t>(datagram.size()));
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    auto received = [&] {
        std::lock_guard<std::mutex> guard(inbox.mutex);
        size_t total = 0;
        for (const auto& [connection, datagrams] : inbox.datagrams) total += datagrams.size();
        return total;
    };
    EXPECT_TRUE(wait_until([&] { return received() >= kClients * kDatagrams; }, 5));
    for (auto& client : clients) engine_stop(*client);
    engine_stop(*gateway);
    lane_inbox = nullptr;
    std::set<std::thread::id> all_threads;
    ASSERT_EQ(inbox.datagrams.size(), size_t{kClients});
    for (const auto& [connection, datagrams] : inbox.datagrams) {
        ASSERT_EQ(datagrams.size(), size_t{kDatagrams}) << connection;
        int first = (datagrams[0][0] << 8) | datagrams[0][1];
        for (int n = 0; n < kDatagrams; ++n) {
            EXPECT_EQ(datagrams[n], numbered(first + n, 600)) << connection << " #" << n;
        }
        EXPECT_EQ(inbox.threads[connection].size(), 1u) << "one thread per connection";
        all_threads.insert(inbox.threads[connection].begin(), inbox.threads[connection].end());
    }
    EXPECT_GT(all_threads.size(), 1u) << "the connections are spread over the threads";
}

// The slot the next id would get is held: the connection takes the id after it, and its
// batches arrive the lock-free way.
TEST_F(Engines, AConnectionSkipsAHeldSlotAndStillCarriesDatagrams) {
    // Takes the slot the engine's next connection would get.
    auto hold_next_slot = [](EngineContext& ctx, int32_t holder) {
        LockGuard guard(ctx.connections_lock);
        PathSlot& slot = ctx.paths[static_cast<uint32_t>(ctx.next_connection_id + 1) % kPathSlots];
        std::unique_lock<std::shared_mutex> hold(slot.lock);
        slot.id = holder;
        return ctx.next_connection_id + 1;
    };
    int32_t held = hold_next_slot(*client, 999999);
    hold_next_slot(*gateway, 999999);
    int32_t id = connect_client();
    EXPECT_EQ(id, held + 1);
    expect_batches_arrive(*client, id, inbox);
    uint8_t byte = 1;
    EXPECT_EQ(engine_send_datagram(*client, id, &byte, 1), 1);
    EXPECT_EQ(engine_send_datagram(*client, id + 100, &byte, 1), -4);
    {
        LockGuard guard(client->connections_lock);
        PathSlot& slot = client->paths[static_cast<uint32_t>(held) % kPathSlots];
        std::unique_lock<std::shared_mutex> hold(slot.lock);
        EXPECT_EQ(slot.id, 999999) << "the held slot stayed its holder's";
        slot.id = 0;  // the engine frees only slots it gave out
    }
    engine_close(*client, id);
}

TEST_F(Engines, BatchResultsFollowTheSingleDatagramsResults) {
    uint8_t data[1500] = {};
    P2pDatagram one{data, 10};
    P2pDatagram too_long[2] = {{data, 10}, {data, 1493}};
    int32_t connecting = engine_connect(*client, "GW-1");
    EXPECT_EQ(engine_send_datagrams(*client, connecting, &one, 1), -1) << "still connecting";
    int32_t id = connect_client();
    struct Case {
        const char* what;
        int32_t id;
        const P2pDatagram* items;
        int count;
        int result;
    } cases[] = {
        {"a whole batch", id, &one, 1, 1},
        {"no datagrams", id, &one, 0, -3},
        {"more than a batch", id, &one, kMaxSendBatch + 1, -3},
        {"null", id, nullptr, 1, -3},
        {"one too long", id, too_long, 2, -3},
        {"no such connection", id + 50, &one, 1, -4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine_send_datagrams(*client, c.id, c.items, c.count), c.result) << c.what;
    }
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> guard(inbox.mutex);
        return !inbox.datagrams.empty();
    }, 3));
    std::lock_guard<std::mutex> guard(inbox.mutex);
    EXPECT_EQ(inbox.datagrams.size(), 1u) << "a refused batch sends nothing";
}

// A datagram on the gateway's connection socket from an address other than the path:
// the callback vouches for it (an opened frame) or not; only a vouched one moves the path,
// and the gateway's datagrams then go to the new address.
TEST_F(Engines, OnlyAnAuthenticDatagramFromANewAddressMovesThePath) {
    only_an_authentic_datagram_from_a_new_address_moves_the_path();
}

TEST_F(EnginesTakingBatches, OnlyAnAuthenticDatagramFromANewAddressMovesThePath) {
    only_an_authentic_datagram_from_a_new_address_moves_the_path();
}

void Engines::only_an_authentic_datagram_from_a_new_address_moves_the_path() {
    int32_t id = connect_client();
    int32_t far_id = gateway_side();
    int gateway_socket = 0;
    {
        LockGuard guard(gateway->connections_lock);
        gateway_socket = gateway->connections->socket4;
    }
    sockaddr_in gateway_address{};
    socklen_t length = sizeof gateway_address;
    ASSERT_EQ(getsockname(gateway_socket, reinterpret_cast<sockaddr*>(&gateway_address), &length), 0);
    int moved = udp_open4(0, "127.0.0.1");
    ASSERT_GT(moved, 0);
    sockaddr_in moved_address{};
    length = sizeof moved_address;
    getsockname(moved, reinterpret_cast<sockaddr*>(&moved_address), &length);
    uint16_t moved_port = ntohs(moved_address.sin_port);
    auto send_from_moved = [&](char first) {
        uint8_t packet[8 + 16] = {'P', 1};
        write_be16(packet + 2, PEER_DATAGRAM);
        write_be16(packet + 4, 16);
        std::memset(packet + 8, first, 16);
        write_be16(packet + 6, crc16(packet + 8, 16));
        size_t before;
        {
            std::lock_guard<std::mutex> guard(inbox.mutex);
            before = inbox.datagrams.size();
        }
        udp_send_to(moved, packet, sizeof packet, reinterpret_cast<sockaddr*>(&gateway_address),
                    sizeof gateway_address);
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> guard(inbox.mutex);
            return inbox.datagrams.size() > before;
        }, 3)) << first;
    };
    auto path_port = [&] {
        ConnectionStatus status;
        engine_query(*gateway, far_id, &status);
        return status.path_port;
    };
    int32_t original = path_port();
    ASSERT_NE(original, moved_port);
    send_from_moved('F');
    sleep_us(50000);
    EXPECT_EQ(path_port(), original) << "a datagram nobody vouched for moves nothing";
    send_from_moved('A');
    EXPECT_TRUE(wait_until([&] { return path_port() == moved_port; }, 3));
    uint8_t reply[4] = {'R', 'R', 'R', 'R'};
    ASSERT_EQ(engine_send_datagram(*gateway, far_id, reply, sizeof reply), 4);
    bool readable = false;
    EXPECT_EQ(sockets_wait_readable(&moved, &readable, 1, 3000), 1) << "the gateway sends there now";
    EXPECT_EQ(state_of(*client, id), kConnected);
    socket_close(&moved);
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
    // Packets the client sent just before it stopped may still be on their way; the clock
    // moves only once the gateway has heard nothing for a while.
    ASSERT_TRUE(wait_until([&] { return engine_silence_ms(*gateway, far_id) >= 300; }, 3));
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


TEST_F(Engines, ADirectPathGivesTheRelayPairBackAtOnce) {
    auto relay_pairs = [&] {
        size_t pairs = 0;
        server.with_server([&](rendezvous::RendezvousServer& s) { pairs = s.relay_pairs(); });
        return pairs;
    };
    // The introduction takes a pair; on loopback both ends settle on a direct path.
    int32_t id = connect_client();
    ConnectionStatus status;
    ASSERT_EQ(engine_query(*client, id, &status), 0);
    ASSERT_NE(status.path_kind, kKindRelay);
    EXPECT_TRUE(wait_until([&] { return relay_pairs() == 0; }, 3))
        << "the pair is held until its idle time runs out";
    EXPECT_EQ(state_of(*client, id), kConnected);
}

// One connection record on an engine that is not running, its timers on a clock the
// test moves, its server a loopback socket.
std::atomic<int64_t> fake_now_us{0};
int64_t fake_clock() { return fake_now_us.load(); }

class OneConnection : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now_us = int64_t{1800000000} * 1000000;
        clock_set_source(fake_clock);
        server_socket = udp_open4(0, "127.0.0.1");
        ASSERT_GT(server_socket, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(server_socket, reinterpret_cast<sockaddr*>(&address), &length);
        std::memcpy(&ctx.server_address, &address, sizeof address);
        ctx.server_address_len = sizeof address;
        std::snprintf(ctx.local_id, sizeof ctx.local_id, "CLIENT");
        connection.id = 1;
        std::snprintf(connection.peer_id, sizeof connection.peer_id, "GW-1");
        ASSERT_TRUE(bind_connection_sockets(connection.socket4, connection.socket6,
                                            connection.local_port));
        connection.sender = stream_sender_create(0);
        connection.receiver = stream_receiver_create(0);
        ctx.connections = &connection;
        ctx.connection_count = 1;
    }
    void TearDown() override {
        ctx.connections = nullptr;
        socket_close(&connection.socket4);
        socket_close(&connection.socket6);
        stream_sender_destroy(connection.sender);
        stream_receiver_destroy(connection.receiver);
        socket_close(&server_socket);
        clock_set_source(nullptr);
    }

    void advance_us(int64_t us) { fake_now_us += us; }

    void reopen_if_closed() {
        if (connection.socket4 > 0) return;
        ASSERT_TRUE(bind_connection_sockets(connection.socket4, connection.socket6,
                                            connection.local_port));
    }

    // The SRV_CONNECT texts that reached the server since the last call.
    std::vector<std::string> requests_at_server() {
        std::vector<std::string> texts;
        bool readable = false;
        while (sockets_wait_readable(&server_socket, &readable, 1, 0) == 1) {
            uint8_t datagram[kSignalMaxDatagram];
            sockaddr_storage source{};
            socklen_t source_length = 0;
            int length = udp_receive_from(server_socket, datagram, sizeof datagram, &source,
                                          &source_length);
            SignalHeader header;
            if (length <= 0 || !signal_open(datagram, static_cast<size_t>(length), &header)) {
                continue;
            }
            char text[kSignalMaxPayload + 1];
            signal_payload_text(datagram, header, text, sizeof text);
            if (header.type == SRV_CONNECT) texts.emplace_back(text);
        }
        return texts;
    }

    // Runs the worker's tick every 50 ms of clock for `seconds`, stopping when the
    // connection fails; returns the seconds that passed.
    double tick_for(double seconds) {
        int passes = 0;
        while (passes * 0.05 < seconds && connection.state >= 0) {
            connection_tick(ctx);
            advance_us(50000);
            ++passes;
        }
        return passes * 0.05;
    }

    void deliver_signal(uint16_t type, const char* text, const char* from, uint16_t port) {
        uint8_t packet[kSignalMaxDatagram];
        int length = signal_build(packet, type, text);
        sockaddr_storage source{};
        auto* address = reinterpret_cast<sockaddr_in*>(&source);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        inet_pton(AF_INET, from, &address->sin_addr);
        LockGuard guard(ctx.connections_lock);
        dispatch_signal(ctx, connection.socket4, connection, packet, length, source,
                        sizeof(sockaddr_in));
    }

    void connect_on_path(const char* text, uint16_t port) {
        connection.request_acked = 1;
        connection.state = kConnected;
        connection.path_kind = kKindPublic;
        std::snprintf(connection.path_text, sizeof connection.path_text, "%s", text);
        std::snprintf(connection.reply_source_text, sizeof connection.reply_source_text, "%s",
                      text);
        connection.path_port = connection.reply_source_port = port;
        auto* address = reinterpret_cast<sockaddr_in*>(&connection.path_addr);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        inet_pton(AF_INET, text, &address->sin_addr);
        connection.path_addr_len = sizeof(sockaddr_in);
    }

    EngineContext ctx;
    PeerConnection connection;
    int server_socket = 0;
};

// A connect reply is the server's word on a request still waiting for one; after the
// acknowledgement, and above all on a connected connection, a refusal can only be forged.
TEST_F(OneConnection, ConnectRepliesConcernOnlyARequestStillWaiting) {
    struct Case {
        const char* reply;
        bool acked, connected;
        int32_t state_after;
        uint32_t acked_after;
    } cases[] = {
        {"0|1", false, false, kPeerNotOnline, 0},
        {"2|1", false, false, kServerRefused, 0},
        {"1|1", false, false, kConnecting, 1},
        {"1|2", false, false, kConnecting, 0},  // another connection's reply
        {"0|1", true, false, kConnecting, 1},
        {"3|1", true, false, kConnecting, 1},
        {"0|1", true, true, kConnected, 1},
        {"2|1", true, true, kConnected, 1},
        {"1|1", true, true, kConnected, 1},
    };
    for (const Case& c : cases) {
        connection.state = kConnecting;
        connection.request_acked = c.acked ? 1 : 0;
        if (c.connected) connect_on_path("127.0.0.1", 9);
        on_connect_reply(ctx, c.reply);
        EXPECT_EQ(connection.state, c.state_after) << c.reply << " acked " << c.acked;
        EXPECT_EQ(connection.request_acked, c.acked_after) << c.reply << " acked " << c.acked;
        EXPECT_EQ(connection.socket4 > 0, c.state_after >= 0) << c.reply << " acked " << c.acked;
        reopen_if_closed();
    }
}

// PEER_CLOSE carries nothing that proves who sent it, so it is taken only from where
// the peer's packets come from: the chosen path or a candidate, address and port.
TEST_F(OneConnection, ACloseIsTakenOnlyFromThePeersOwnAddress) {
    struct Case {
        const char* what;
        bool connected;
        const char* from;
        uint16_t port;
        bool closes;
    } cases[] = {
        {"path", true, "127.0.0.5", 4000, true},
        {"reply source", true, "127.0.0.6", 4100, true},
        {"path address, other port", true, "127.0.0.5", 4001, false},
        {"a stranger", true, "127.0.0.9", 4000, false},
        {"a candidate other than the path", true, "127.0.0.7", 5000, true},
        {"a public candidate while punching", false, "127.0.0.7", 5000, true},
        {"a local candidate while punching", false, "10.1.0.2", 6000, true},
        {"a candidate's address, other port", false, "127.0.0.7", 5001, false},
        {"a local address, other port", false, "10.1.0.2", 6001, false},
        {"a stranger while punching", false, "127.0.0.9", 4000, false},
    };
    for (const Case& c : cases) {
        connection.state = kConnecting;
        connection.path_kind = kKindNone;
        connection.path_addr_len = 0;
        connection.request_acked = 1;
        std::snprintf(connection.peer_public_addrs, sizeof connection.peer_public_addrs,
                      "127.0.0.7:5000");
        std::snprintf(connection.peer_local_addrs, sizeof connection.peer_local_addrs, "10.1.0.2");
        connection.peer_local_port = 6000;
        if (c.connected) {
            connect_on_path("127.0.0.5", 4000);
            std::snprintf(connection.reply_source_text, sizeof connection.reply_source_text,
                          "127.0.0.6");
            connection.reply_source_port = 4100;
        }
        int32_t before = connection.state;
        deliver_signal(PEER_CLOSE, nullptr, c.from, c.port);
        EXPECT_EQ(connection.state, c.closes ? kPeerClosed : before) << c.what;
        reopen_if_closed();
    }
}

// A guarded connection (an authenticated channel runs over it) counts a close from the
// peer's address instead of ending, and wakes whoever waits for news; a stranger's close
// is not even counted.
TEST_F(OneConnection, AGuardedConnectionCountsClosesInsteadOfEnding) {
    connection.request_acked = 1;
    connect_on_path("127.0.0.5", 4000);
    connection.close_guarded = true;
    uint64_t seen = 0;
    engine_wait_activity(ctx, &seen, 0);  // what happened before
    deliver_signal(PEER_CLOSE, nullptr, "127.0.0.5", 4000);
    deliver_signal(PEER_CLOSE, nullptr, "127.0.0.5", 4000);
    deliver_signal(PEER_CLOSE, nullptr, "127.0.0.9", 4000);
    EXPECT_EQ(connection.state, kConnected);
    EXPECT_EQ(connection.close_claims, 2u);
    EXPECT_TRUE(engine_wait_activity(ctx, &seen, 0)) << "the caller is woken";
    connection.close_guarded = false;
    deliver_signal(PEER_CLOSE, nullptr, "127.0.0.5", 4000);
    EXPECT_EQ(connection.state, kPeerClosed);
    reopen_if_closed();
}

// However a connection ends, whoever waits for news is woken: a steady tunnel sleeps up
// to seconds between passes, and would otherwise start its next attempt that much later.
TEST_F(OneConnection, AConnectionThatEndsWakesItsOwner) {
    const struct {
        const char* what;
        int32_t ended_as;
        bool peer_closes;  // else its keep-alives go unanswered
    } cases[] = {
        {"keep-alives unanswered", kKeepalivesUnanswered, false},
        {"the peer closed", kPeerClosed, true},
    };
    for (const auto& c : cases) {
        connect_on_path("127.0.0.5", 4000);
        connection.close_guarded = false;
        connection.keepalive_unanswered = 0;
        connection.keepalive_answer_time = Timestamp{};
        uint64_t seen = 0;
        engine_wait_activity(ctx, &seen, 0);  // what happened before
        if (c.peer_closes) {
            deliver_signal(PEER_CLOSE, nullptr, "127.0.0.5", 4000);
        } else {
            tick_for(30);
        }
        EXPECT_EQ(connection.state, c.ended_as) << c.what;
        EXPECT_TRUE(engine_wait_activity(ctx, &seen, 0)) << c.what << ": the owner is woken";
        reopen_if_closed();
    }
}

// The introduction under loss: the request goes out every 500 ms until the server
// acknowledges it and the peer's answer has arrived, inside the same limits as ever
// (about 5 s without acknowledgement, 3 s from acknowledgement to the peer's details).
TEST_F(OneConnection, TheRequestIsRepeatedUntilThePeersDetailsArrive) {
    double passed = tick_for(6);
    EXPECT_EQ(connection.state, kRequestUnacknowledged);
    EXPECT_GT(passed, 5.0);
    EXPECT_LE(passed, 5.2);
    EXPECT_GE(requests_at_server().size(), 10u) << "requests without an acknowledgement";

    reopen_if_closed();
    connection.state = kConnecting;
    connection.request_count = 0;
    connection.request_time = Timestamp{};
    connection_tick(ctx);
    on_connect_reply(ctx, "1|1");
    requests_at_server();
    passed = tick_for(4);
    EXPECT_EQ(connection.state, kDetailsMissing);
    EXPECT_GE(passed, 3.0);
    EXPECT_LE(passed, 3.2);
    EXPECT_GE(requests_at_server().size(), 5u) << "requests after the acknowledgement";
}

// The answering side sends its answer again for every repeat of the request that
// reaches it, so a lost answer does not leave the requester waiting in vain.
TEST_F(OneConnection, ARepeatedRequestIsAnsweredAgain) {
    // The record answers GW-1's connection 7, and its own answer was acknowledged.
    connection.peer_conn_id = 7;
    connection.request_acked = 1;
    connection.request_count = 1;
    clock_now(&connection.request_time, nullptr);
    connection.peer_local_port = 6000;
    std::string request = "CLIENT|0|GW-1|7|23|4|10.1.0.2|6000|127.0.0.7:5000||";
    on_connect_request(ctx, request.data(), true);
    std::vector<std::string> answers = requests_at_server();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].rfind("GW-1|7|CLIENT|1|", 0), 0u) << answers[0];
    EXPECT_EQ(ctx.connection_count, 1) << "a repeat makes no new record";
}

// At the connection limit a new request is refused with connection id -1 in a whole
// connect request: our addresses and port in fields 6 and 7, as a server that checks
// them wants; a requester's repeated copies bring one refusal each 200 ms, not one each.
TEST_F(OneConnection, ARefusalAtTheLimitIsAWholeRequestSentOncePerRepeat) {
    int own_socket = 0;
    int own_socket6 = 0;
    uint16_t own_port = 0;
    ASSERT_TRUE(bind_connection_sockets(own_socket, own_socket6, own_port));
    ctx.socket4 = own_socket;
    ctx.local_port = own_port;
    ctx.connection_count = 100;  // far above the limit
    auto request = [&](const char* from, int peer_connection) {
        std::string text = std::string("CLIENT|0|") + from + "|" + std::to_string(peer_connection) +
                           "|23|4|10.1.0.2|6000|127.0.0.7:5000||";
        on_connect_request(ctx, text.data(), true);
    };
    request("GW-2", 9);
    std::vector<std::string> refusals = requests_at_server();
    ASSERT_EQ(refusals.size(), 1u);
    std::vector<std::string> fields;
    std::string rest = refusals[0];
    for (size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1)) {
        fields.push_back(rest.substr(0, bar));
    }
    fields.push_back(rest);
    ASSERT_EQ(fields.size(), 11u) << refusals[0];
    EXPECT_EQ(fields[0], "GW-2");
    EXPECT_EQ(fields[1], "9");
    EXPECT_EQ(fields[2], "CLIENT");
    EXPECT_EQ(fields[3], "-1");
    EXPECT_FALSE(fields[6].empty()) << "our addresses";
    EXPECT_EQ(fields[7], std::to_string(own_port));

    for (int copy = 0; copy < 5; ++copy) request("GW-2", 9);
    EXPECT_TRUE(requests_at_server().empty()) << "copies within 200 ms";
    request("GW-3", 9);
    EXPECT_EQ(requests_at_server().size(), 1u) << "another requester";
    advance_us(250000);
    request("GW-2", 9);
    EXPECT_EQ(requests_at_server().size(), 1u) << "a copy 250 ms later";
    ctx.socket4 = 0;
    socket_close(&own_socket);
    socket_close(&own_socket6);
}

// The relay pair the server offered goes back only once the peer's own traffic comes
// along our direct path: a peer that still sends through the relay keeps it.
TEST_F(OneConnection, TheRelayPairIsReleasedOnceThePeerHasMoved) {
    int relay = udp_open4(0, "127.0.0.1");
    ASSERT_GT(relay, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(relay, reinterpret_cast<sockaddr*>(&bound), &length);
    uint16_t relay_port = ntohs(bound.sin_port);
    std::snprintf(connection.peer_fourth_addrs, sizeof connection.peer_fourth_addrs,
                  "127.0.0.1:%u", unsigned{relay_port});
    connection.request_acked = 1;
    connect_on_path("127.0.0.5", 4000);
    auto releases = [&] {
        int count = 0;
        bool readable = false;
        while (sockets_wait_readable(&relay, &readable, 1, 0) == 1) {
            uint8_t datagram[kSignalMaxDatagram];
            sockaddr_storage source{};
            socklen_t source_length = 0;
            int got = udp_receive_from(relay, datagram, sizeof datagram, &source, &source_length);
            SignalHeader header;
            if (got > 0 && signal_open(datagram, static_cast<size_t>(got), &header) &&
                header.type == PATH_RELEASE) {
                ++count;
            }
        }
        return count;
    };
    deliver_signal(PEER_KEEPALIVE, "10|0|0", "127.0.0.1", relay_port);
    EXPECT_EQ(releases(), 0) << "the peer still sends through the relay";
    deliver_signal(PEER_KEEPALIVE, "10|0|0", "127.0.0.5", 4000);
    EXPECT_EQ(releases(), 1) << "the peer's keep-alive came along our path";
    deliver_signal(PEER_KEEPALIVE, "10|0|0", "127.0.0.5", 4000);
    EXPECT_EQ(releases(), 0) << "once";
    socket_close(&relay);
}

// The answering end holds its first punches back (a time-to-live that ends past its own
// router) until the requester is heard from; behind a symmetric NAT of its own it does
// not, since the requester cannot reach it before its punches show the way.
TEST_F(OneConnection, PunchesAreHeldBackOnlyBehindANonSymmetricNat) {
    int peer = udp_open4(0, "127.0.0.1");
    ASSERT_GT(peer, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(peer, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(peer, reinterpret_cast<sockaddr*>(&bound), &length);
    std::snprintf(connection.peer_public_addrs, sizeof connection.peer_public_addrs,
                  "127.0.0.1:%u", unsigned{ntohs(bound.sin_port)});
    connection.outgoing_flags[0] = 0;  // the answering end
    connection.peer_heard = false;
    connection.punch_round = 2;  // the round that punches the candidate's own port
    ctx.open_mappings_early = true;
    auto ttl_of_punch = [&](int wait_ms) {
        bool readable = false;
        if (sockets_wait_readable(&peer, &readable, 1, wait_ms) != 1) return -1;
        uint8_t datagram[kSignalMaxDatagram];
        alignas(cmsghdr) char control[64];
        iovec io{datagram, sizeof datagram};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(peer, &message, 0) <= 0) return -1;
        int ttl = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        }
        return ttl;
    };
    const struct {
        int32_t nat_type;
        bool held_back;
    } cases[] = {{kNatPortRestricted, true}, {kNatFullCone, true}, {kNatSymmetric, false}};
    for (const auto& c : cases) {
        ctx.nat_type = c.nat_type;
        punch_round(ctx, connection);
        int ttl = ttl_of_punch(1000);
        ASSERT_GT(ttl, 0) << c.nat_type;
        EXPECT_EQ(ttl <= 2, c.held_back) << "nat type " << c.nat_type << ", ttl " << ttl;
        while (ttl_of_punch(50) > 0) {
        }
    }
    socket_close(&peer);
}

// A NAT on either side that rebinds or moves leaves a connected path silent. When the
// peer's traffic stops all at once and we send nothing, our own NAT may have moved: we
// hold back (sends only open our own NAT) and ask the server where the peer is at once.
// While we keep sending, keep-alives check the path first and two unanswered ones start
// the search. A quiet connection between keep-alive rounds asks nobody, also when both
// ends' rounds fall close together; anything heard ends the search and the hold.
TEST_F(OneConnection, APathThatFallsSilentIsSearchedForThroughTheServer) {
    const struct {
        const char* what;
        bool traffic_flowed, we_send, searched, held_back;
        double search_from, search_by;  // seconds after the last hearing
        bool keepalives_only = false;   // what was heard: keep-alives, not traffic
    } cases[] = {
        {"traffic flowed, then silence", true, false, true, true, 1.0, 1.1},
        {"we keep sending into silence", false, true, true, false, 1.3, 1.6},
        {"a quiet connection between keep-alive rounds", false, false, false, false, 0, 0},
        {"keep-alives of both ends close together, then quiet", true, false, false, false, 0, 0,
         true},
    };
    int64_t heard_at_us = 0;
    bool keepalives_only = false;
    auto hear = [&] {
        if (keepalives_only) {
            // As the receive thread hands it over: stamped as heard, then dispatched.
            uint8_t packet[kSignalMaxDatagram];
            int length = signal_build(packet, PEER_KEEPALIVE, "10|0|0");
            sockaddr_storage peer{};
            auto* address = reinterpret_cast<sockaddr_in*>(&peer);
            address->sin_family = AF_INET;
            address->sin_port = htons(4000);
            inet_pton(AF_INET, "127.0.0.5", &address->sin_addr);
            LockGuard guard(ctx.connections_lock);
            receive_arrival_locked(ctx, connection.socket4, connection, packet, length, peer,
                                   sizeof(sockaddr_in));
        } else {
            clock_now(&connection.heard_time, nullptr);
        }
        heard_at_us = fake_now_us;
    };
    for (const auto& c : cases) {
        keepalives_only = c.keepalives_only;
        connect_on_path("127.0.0.5", 4000);
        connection.heard_seen = Timestamp{};
        connection.path_doubted = false;
        connection.keepalive_unanswered = 0;
        clock_now(&connection.keepalive_answer_time, nullptr);
        connection.keepalive_sent_time = connection.keepalive_answer_time;
        for (int hearing = 0; hearing < (c.traffic_flowed ? 5 : 1); ++hearing) {
            hear();
            tick_for(0.1);
        }
        requests_at_server();
        double searched_after = -1;
        bool held_back = false;
        while (fake_now_us - heard_at_us < 2000000) {
            if (c.we_send) sender_count_datagram(connection.sender, 100);
            tick_for(0.05);
            held_back = held_back || connection.held_back;
            if (searched_after < 0 && !requests_at_server().empty()) {
                searched_after = static_cast<double>(fake_now_us - heard_at_us) / 1e6;
            }
        }
        EXPECT_EQ(held_back, c.held_back) << c.what;
        keepalives_only = false;
        if (!c.searched) {
            EXPECT_LT(searched_after, 0) << c.what;
            continue;
        }
        EXPECT_GE(searched_after, c.search_from) << c.what;
        EXPECT_LE(searched_after, c.search_by) << c.what;
        EXPECT_EQ(connection.state, kConnected) << c.what;
        // The server's reply to the search comes to the connection's socket: not the peer.
        uint8_t reply[kSignalMaxDatagram];
        int reply_length = signal_build(reply, SRV_CONNECT_REPLY, "1|1");
        sockaddr_storage server{};
        std::memcpy(&server, &ctx.server_address, sizeof(sockaddr_in));
        {
            LockGuard guard(ctx.connections_lock);
            receive_arrival_locked(ctx, connection.socket4, connection, reply, reply_length,
                                   server, sizeof(sockaddr_in));
        }
        tick_for(0.1);
        EXPECT_TRUE(connection.path_doubted) << c.what << ": the server's reply ends nothing";
        EXPECT_EQ(connection.held_back, c.held_back) << c.what;
        hear();
        deliver_signal(PEER_KEEPALIVE_ANSWER, nullptr, "127.0.0.5", 4000);
        tick_for(1.5);
        EXPECT_TRUE(requests_at_server().empty()) << c.what << ": the peer answered again";
        EXPECT_FALSE(connection.held_back) << c.what;
    }
}

// The server passes a connected peer's search on (a request again, or an answer to
// ours): we punch where the server saw the peer, which opens our NAT to it; what any
// other source says is not taken. The path stays until an authentic datagram moves it.
TEST_F(OneConnection, ASearchingPeerIsPunchedWhereTheServerSawIt) {
    int peer = udp_open4(0, "127.0.0.7");
    ASSERT_GT(peer, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(peer, reinterpret_cast<sockaddr*>(&bound), &length);
    std::string seen_at = "127.0.0.7:" + std::to_string(ntohs(bound.sin_port));
    auto punches = [&] {
        int count = 0;
        bool readable = false;
        while (sockets_wait_readable(&peer, &readable, 1, 0) == 1) {
            uint8_t datagram[kSignalMaxDatagram];
            sockaddr_storage source{};
            socklen_t source_length = 0;
            int got = udp_receive_from(peer, datagram, sizeof datagram, &source, &source_length);
            SignalHeader header;
            if (got > 0 && signal_open(datagram, static_cast<size_t>(got), &header) &&
                header.type == PEER_PUNCH) {
                ++count;
            }
        }
        return count;
    };
    const struct {
        const char* what;
        const char* answered;  // field 1: 0 for the peer's request, 1 for its answer to ours
        bool from_server;
    } cases[] = {
        {"the peer's request, from the server", "0", true},
        {"the peer's answer, from the server", "1", true},
        {"the peer's request, from elsewhere", "0", false},
    };
    for (const auto& c : cases) {
        connect_on_path("127.0.0.5", 4000);
        connection.peer_conn_id = 7;
        connection.peer_local_port = 6000;
        connection.peer_public_addrs[0] = '\0';
        advance_us(600000);
        std::string text = std::string("CLIENT|") + c.answered + "|GW-1|7|23|4|10.1.0.2|6000|" +
                           seen_at + "||";
        on_connect_request(ctx, text.data(), c.from_server);
        EXPECT_EQ(punches() > 0, c.from_server) << c.what;
        EXPECT_EQ(std::string(connection.peer_public_addrs).find(seen_at) != std::string::npos,
                  c.from_server)
            << c.what;
        EXPECT_STREQ(connection.path_text, "127.0.0.5") << c.what;
        EXPECT_EQ(connection.path_port, 4000) << c.what;
    }
    socket_close(&peer);
}

// The peer's punch on a connected connection whose path is in doubt means it found us
// through the server: the owner is woken to send something authentic (at most twice a
// second); on a path nobody doubts a punch counts for nothing.
TEST_F(OneConnection, APunchOnADoubtedPathWakesTheOwner) {
    connect_on_path("127.0.0.5", 4000);
    uint64_t seen = 0;
    engine_wait_activity(ctx, &seen, 0);
    auto punch = [&] {
        deliver_signal(PEER_PUNCH, "CLIENT|1|GW-1|7|1|2|127.0.0.5|4000", "127.0.0.5", 4000);
    };
    connection.path_doubted = false;
    punch();
    EXPECT_EQ(engine_refound_count(ctx, 1), 0);
    connection.path_doubted = true;
    punch();
    EXPECT_EQ(engine_refound_count(ctx, 1), 1);
    EXPECT_TRUE(engine_wait_activity(ctx, &seen, 0)) << "the owner is woken";
    punch();
    EXPECT_EQ(engine_refound_count(ctx, 1), 1) << "within 500 ms";
    advance_us(600000);
    punch();
    EXPECT_EQ(engine_refound_count(ctx, 1), 2);
    EXPECT_EQ(engine_refound_count(ctx, 99), -1) << "no such connection";
}

// Two gateway keys, each proved through the engine's callback as the gateway does it.
struct GatewayKey {
    GatewayKey() {
        secure_init();
        key_pair_generate(&pair);
        proof = std::make_unique<ServerProofKey>(pair);
    }
    bool answer(const char* id, const char* challenge, const char* seen, char* out,
                int size) const {
        std::string text = proof->answer(id, challenge, seen);
        if (text.empty() || text.size() >= static_cast<size_t>(size)) return false;
        std::memcpy(out, text.c_str(), text.size() + 1);
        return true;
    }
    KeyPair pair;
    std::unique_ptr<ServerProofKey> proof;
};
const GatewayKey& real_key() {
    static const GatewayKey key;
    return key;
}
const GatewayKey& other_key() {
    static const GatewayKey key;
    return key;
}
bool prove_real(const char* id, const char* challenge, const char* seen, char* out, int size) {
    return real_key().answer(id, challenge, seen, out, size);
}
bool prove_other(const char* id, const char* challenge, const char* seen, char* out, int size) {
    return other_key().answer(id, challenge, seen, out, size);
}

TEST(KeyBinding, AGatewaysKeyKeepsItsSerialFromImpostorsOnItsOwnHost) {
    LoopbackRendezvous server;
    ASSERT_TRUE(server.ready());
    auto start = [&](EngineContext& ctx, P2pKeyProver prover) {
        EngineCallbacks callbacks;
        callbacks.prove_key = prover;
        return engine_start(ctx, "127.0.0.1", server.port(), "GW-9", &callbacks);
    };
    auto gateway = std::make_unique<EngineContext>();
    ASSERT_EQ(start(*gateway, prove_real), 0);
    ASSERT_TRUE(wait_until([&] { return engine_server_state(*gateway) == 1; }, 10));
    std::string bound;
    server.with_server([&](rendezvous::RendezvousServer& s) {
        if (const ProofPublicKey* key = s.bindings().find("GW-9")) bound = proof_key_to_text(*key);
    });
    EXPECT_EQ(bound, proof_key_to_text(real_key().proof->public_key()));

    // Same host, same serial: another key, or none, is refused while the gateway stays.
    for (P2pKeyProver prover : {P2pKeyProver{prove_other}, P2pKeyProver{nullptr}}) {
        auto impostor = std::make_unique<EngineContext>();
        ASSERT_EQ(start(*impostor, prover), 0);
        EXPECT_TRUE(wait_until([&] { return engine_server_state(*impostor) == -2; }, 10))
            << (prover != nullptr ? "another key" : "no key");
        engine_stop(*impostor);
    }
    EXPECT_EQ(engine_server_state(*gateway), 1);
    engine_stop(*gateway);
}

}  // namespace
}  // namespace varaved
