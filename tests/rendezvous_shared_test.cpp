// Several rendezvous instances on one shared registry (the in-memory one), each with
// its own sink: registrations, introductions, NAT tests and server lists across them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemons/rendezvous/rendezvous_server.h"
#include "engine/wire/wire.h"
#include "support/memory_registry.h"
#include "support/proving_gateway.h"
#include "support/rendezvous_capture.h"

namespace varaved::rendezvous {
namespace {

using testing::MemoryRegistry;
using testing::MemoryStore;

using testing::CapturingSink;
using testing::Sent;

sockaddr_storage socket_address(const char* text, uint16_t port) {
    return testing::ipv4_address(text, port);
}

constexpr const char* kRegistered = "1|16|300|0|0|0|0";
constexpr const char* kNotRegistered = "0|0|300|0|0|0|0";
constexpr const char* kKeptAlive = "1|20|250";

// One instance: its registry on the shared store, its server and what it sent.
struct Instance {
    Instance(MemoryStore& store, const std::string& name, const std::string& prefix,
             ServerConfig config)
        : registry(store, name),
          items{prefix + ".1", prefix + ".2"},
          server(with_list(config, items),
                 {{prefix + ".1", AF_INET}, {prefix + ".2", AF_INET}}, &registry) {}

    static ServerConfig with_list(ServerConfig config, const std::vector<std::string>& items) {
        config.server_list = items;
        return config;
    }

    // What the server sent since the last look.
    std::vector<Sent> take() {
        std::vector<Sent> sent;
        sent.swap(sink.sent);
        return sent;
    }

    MemoryRegistry registry;
    std::vector<std::string> items;
    RendezvousServer server;
    CapturingSink sink;
};

class SharedRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Joined out of name order: the lists must not depend on it.
        for (const char* name : {"C", "A", "B"}) add(name);
    }

    Instance& add(const std::string& name, ServerConfig config = ServerConfig{}) {
        std::string prefix = "127.0." + std::to_string(name[0] - 'A' + 1);
        auto made = std::make_unique<Instance>(store, name, prefix, config);
        Instance& instance = *made;
        instances[name] = std::move(made);
        store.join(instance.registry, instance.items);
        return instance;
    }

    Instance& at(const std::string& name) { return *instances.at(name); }

    // Hands the registries' events to their servers until nothing waits.
    void pump() {
        for (int round = 0; round < 16; ++round) {
            bool any = false;
            for (auto& [name, instance] : instances) {
                if (instance->registry.waiting() == 0) continue;
                any = true;
                instance->server.take_registry_events(now, instance->sink);
            }
            if (!any) return;
        }
        ADD_FAILURE() << "the registries never went quiet";
    }

    // One datagram from `from` to address `local_index` of `name`; returns what that
    // instance sent at once.
    std::vector<Sent> deliver(const std::string& name, uint16_t type, const std::string& text,
                              const sockaddr_storage& from, int local_index = 0) {
        std::vector<uint8_t> bytes(kSignalMaxDatagram);
        bytes.resize(static_cast<size_t>(signal_build(bytes.data(), type, text.c_str())));
        Instance& instance = at(name);
        instance.take();
        instance.server.handle(local_index, bytes.data(), bytes.size(), from,
                               sizeof(sockaddr_in), now, instance.sink);
        return instance.take();
    }

    // What `name` sent after the registries were pumped.
    std::vector<Sent> after_pump(const std::string& name) {
        pump();
        return at(name).take();
    }

    void register_at(const std::string& name, const char* id, const sockaddr_storage& from,
                     const char* expected) {
        EXPECT_TRUE(deliver(name, SRV_REGISTER, id, from).empty()) << "answered before the claim";
        EXPECT_EQ(after_pump(name),
                  (std::vector<Sent>{{0, public_address_text(from), SRV_REGISTER_REPLY, expected}}))
            << id << " at " << name;
    }

    void keep_alive(const std::string& name, const std::string& text, const sockaddr_storage& from,
                    int local_index = 0) {
        std::vector<Sent> sent = deliver(name, SRV_KEEPALIVE, text, from, local_index);
        ASSERT_EQ(sent.size(), 1u) << text;
        EXPECT_EQ(sent[0].text, kKeptAlive) << text;
    }

    MemoryStore store;
    std::map<std::string, std::unique_ptr<Instance>> instances;
    int64_t now = 1000;
    const sockaddr_storage gateway = socket_address("198.51.100.10", 4000);
    const sockaddr_storage client = socket_address("203.0.113.5", 5000);
};

std::set<uint16_t> relay_ports(const RendezvousServer& server) {
    std::vector<int> sockets;
    server.relay_sockets(sockets);
    std::set<uint16_t> ports;
    for (int socket : sockets) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
        ports.insert(ntohs(bound.sin_port));
    }
    return ports;
}

// The port of a relay field "address:port" whose address must be `address`.
uint16_t relay_port_in(const std::string& forwarded, const std::string& address) {
    std::string relay = forwarded.substr(forwarded.rfind('|') + 1);
    EXPECT_EQ(relay.substr(0, relay.find(':')), address) << forwarded;
    return static_cast<uint16_t>(std::stoi(relay.substr(relay.find(':') + 1)));
}

TEST_F(SharedRegistryTest, IntroductionAcrossInstancesKeepsTheRelayPairWithTheFirstRequester) {
    register_at("A", "gw", gateway, kRegistered);
    keep_alive("A", "gw|23|2|2|0|0", gateway);
    keep_alive("B", "c1|23|4|2|0|1", client, 1);
    pump();

    // The first request, at B: B makes the pair and fills the gateway's relay field; the
    // sender hears of success only once A has the message.
    EXPECT_TRUE(deliver("B", SRV_CONNECT, "gw|0|c1|7|23|4|192.168.1.2|5000|||", client, 1).empty());
    pump();
    EXPECT_EQ(at("B").take(),
              (std::vector<Sent>{{1, "203.0.113.5:5000", SRV_CONNECT_REPLY, "1|7"}}));
    std::vector<Sent> to_gateway = at("A").take();
    ASSERT_EQ(to_gateway.size(), 1u);
    EXPECT_EQ(to_gateway[0].local_index, 0);
    EXPECT_EQ(to_gateway[0].to, "198.51.100.10:4000");
    EXPECT_EQ(to_gateway[0].type, SRV_CONNECT);
    std::string expected_prefix = "gw|0|c1|7|23|4|192.168.1.2|5000|203.0.113.5:5000||";
    EXPECT_EQ(to_gateway[0].text.substr(0, expected_prefix.size()), expected_prefix);
    uint16_t gateway_side = relay_port_in(to_gateway[0].text, "127.0.2.1");
    EXPECT_EQ(at("B").server.relay_pairs(), 1u);
    EXPECT_EQ(at("A").server.relay_pairs(), 0u);

    // The answer, at A: A leaves the relay field empty, B fills it from its own pair.
    EXPECT_TRUE(deliver("A", SRV_CONNECT, "c1|7|gw|3|23|2|10.1.0.2|4000|||", gateway).empty());
    pump();
    EXPECT_EQ(at("A").take(),
              (std::vector<Sent>{{0, "198.51.100.10:4000", SRV_CONNECT_REPLY, "1|3"}}));
    std::vector<Sent> to_client = at("B").take();
    ASSERT_EQ(to_client.size(), 1u);
    EXPECT_EQ(to_client[0].local_index, 1);
    EXPECT_EQ(to_client[0].to, "203.0.113.5:5000");
    expected_prefix = "c1|7|gw|3|23|2|10.1.0.2|4000|198.51.100.10:4000||";
    EXPECT_EQ(to_client[0].text.substr(0, expected_prefix.size()), expected_prefix);
    uint16_t client_side = relay_port_in(to_client[0].text, "127.0.2.1");
    EXPECT_NE(client_side, gateway_side);
    EXPECT_EQ(relay_ports(at("B").server), (std::set<uint16_t>{client_side, gateway_side}));
    EXPECT_EQ(at("B").server.relay_pairs(), 1u);
    EXPECT_EQ(at("A").server.relay_pairs(), 0u);
    EXPECT_EQ(at("A").server.pending_operations() + at("B").server.pending_operations(), 0u);
}

TEST_F(SharedRegistryTest, IntroductionThatCannotBeDeliveredIsNotOnline) {
    keep_alive("B", "c1|23|4|2|0|1", client);
    pump();
    EXPECT_TRUE(deliver("B", SRV_CONNECT, "nobody|0|c1|7|23|4|192.168.1.2|5000|||", client).empty());
    EXPECT_EQ(after_pump("B"),
              (std::vector<Sent>{{0, "203.0.113.5:5000", SRV_CONNECT_REPLY, "0|7"}}));
    EXPECT_EQ(at("B").registry.messages_sent(), 0u);
    // Known, but the message never reaches its instance.
    register_at("A", "gw", gateway, kRegistered);
    store.lose_messages(true);
    EXPECT_TRUE(deliver("B", SRV_CONNECT, "gw|0|c1|8|23|4|192.168.1.2|5000|||", client).empty());
    EXPECT_EQ(after_pump("B"),
              (std::vector<Sent>{{0, "203.0.113.5:5000", SRV_CONNECT_REPLY, "0|8"}}));
    EXPECT_EQ(at("B").registry.messages_sent(), 1u);
    EXPECT_TRUE(at("A").take().empty());
    // A sender this instance does not serve is refused at once, as without a registry.
    EXPECT_EQ(deliver("A", SRV_CONNECT, "c1|0|stranger|2|23|4|192.168.1.2|5000|||", gateway),
              (std::vector<Sent>{{0, "198.51.100.10:4000", SRV_CONNECT_REPLY, "2|2"}}));
}

TEST_F(SharedRegistryTest, FixedIdIsUniqueAcrossInstancesAndFollowsItsHost) {
    register_at("A", "gw", gateway, kRegistered);
    // Another host cannot take it through another instance.
    register_at("C", "gw", socket_address("198.51.100.99", 4000), kNotRegistered);
    EXPECT_EQ(at("C").server.table().find("gw"), nullptr);
    ASSERT_NE(at("A").server.table().find("gw"), nullptr);

    // The same host, come back through another instance, takes it over; A lets go.
    register_at("C", "gw", socket_address("198.51.100.10", 4100), kRegistered);
    EXPECT_EQ(at("A").server.table().find("gw"), nullptr);
    EXPECT_NE(at("C").server.table().find("gw"), nullptr);
    ASSERT_NE(store.holder("gw"), nullptr);
    EXPECT_EQ(store.holder("gw")->owner, "C");

    // A dead holder holds nothing.
    store.kill("C");
    register_at("B", "gw", socket_address("198.51.100.77", 4000), kRegistered);
    EXPECT_EQ(store.holder("gw")->owner, "B");
}

TEST_F(SharedRegistryTest, AKeyBindingHoldsAcrossInstances) {
    varaved::testing::ProvingGateway real("gw");
    varaved::testing::ProvingGateway impostor("gw");
    auto prove = [&](const std::string& name, const varaved::testing::ProvingGateway& who,
                     const sockaddr_storage& from) {
        std::vector<Sent> challenge = deliver(name, SRV_KEY_HELLO, who.hello(), from);
        EXPECT_EQ(challenge.size(), 1u);
        if (challenge.size() != 1) return std::string();
        EXPECT_TRUE(deliver(name, SRV_KEY_REGISTER, who.registration(challenge[0].text), from)
                        .empty())
            << "answered before the claim";
        std::vector<Sent> answer = after_pump(name);
        return answer.size() == 1 ? answer[0].text : std::string();
    };
    const sockaddr_storage neighbour = socket_address("198.51.100.10", 4001);
    ASSERT_EQ(prove("A", real, gateway), kRegistered);
    EXPECT_EQ(store.binding("gw"), real.key_text());

    // Through any other instance, from the gateway's own public address too.
    register_at("C", "gw", neighbour, kNotRegistered);
    EXPECT_EQ(prove("B", impostor, neighbour), kNotRegistered);
    EXPECT_EQ(store.holder("gw")->owner, "A");
    // Calling it generated at another instance gets it nowhere: its record is refused
    // and the instance forgets it.
    keep_alive("B", "gw|23|2|2|0|1", neighbour);
    pump();
    EXPECT_EQ(at("B").server.table().find("gw"), nullptr);
    EXPECT_EQ(store.record("gw")->owner, "A");

    // The bound key moves it from another host through another instance.
    ASSERT_EQ(prove("C", real, socket_address("192.0.2.44", 6000)), kRegistered);
    EXPECT_EQ(store.holder("gw")->owner, "C");
    EXPECT_EQ(at("A").server.table().find("gw"), nullptr);

    // Once the operator frees it, another key may bind it.
    store.forget_binding("gw");
    store.kill("C");
    ASSERT_EQ(prove("B", impostor, neighbour), kRegistered);
    EXPECT_EQ(store.binding("gw"), impostor.key_text());
}

TEST_F(SharedRegistryTest, NatTestNamingAnotherInstanceIsAnsweredThere) {
    pump();  // the instances learn of each other
    const sockaddr_storage tested = socket_address("203.0.113.5", 6000);
    EXPECT_TRUE(deliver("A", SRV_NAT_TEST, "127.0.2.2|8888|1", tested).empty());
    EXPECT_EQ(after_pump("B"),
              (std::vector<Sent>{{1, "203.0.113.5:6000", SRV_NAT_TEST_REPLY, "1"}}));
    // Its own second address stays local; an address nobody serves is dropped.
    EXPECT_EQ(deliver("A", SRV_NAT_TEST, "127.0.1.2|8888|1", tested),
              (std::vector<Sent>{{1, "203.0.113.5:6000", SRV_NAT_TEST_REPLY, "1"}}));
    uint64_t dropped = at("A").server.counters().dropped;
    EXPECT_TRUE(deliver("A", SRV_NAT_TEST, "127.0.9.2|8888|1", tested).empty());
    EXPECT_EQ(at("A").server.counters().dropped, dropped + 1);
    // A dead instance's address is no longer anyone's.
    store.kill("B");
    pump();
    EXPECT_TRUE(deliver("A", SRV_NAT_TEST, "127.0.2.2|8888|1", tested).empty());
    EXPECT_TRUE(after_pump("B").empty());
    EXPECT_EQ(at("A").registry.messages_sent(), 1u);
}

TEST_F(SharedRegistryTest, ServerListNamesTheLiveInstancesThisOneFirst) {
    auto list_at = [&](const std::string& name) {
        std::vector<Sent> sent = deliver(name, SRV_LIST_REQUEST, "1", client);
        return sent.size() == 1 ? sent[0].text : "(" + std::to_string(sent.size()) + " replies)";
    };
    EXPECT_EQ(list_at("A"), "127.0.1.1|127.0.1.2");  // until the registry says who lives
    pump();
    EXPECT_EQ(list_at("A"), "127.0.1.1|127.0.1.2|127.0.2.1|127.0.2.2|127.0.3.1|127.0.3.2");
    EXPECT_EQ(list_at("B"), "127.0.2.1|127.0.2.2|127.0.1.1|127.0.1.2|127.0.3.1|127.0.3.2");
    store.kill("B");
    pump();
    EXPECT_EQ(list_at("A"), "127.0.1.1|127.0.1.2|127.0.3.1|127.0.3.2");
    EXPECT_EQ(list_at("C"), "127.0.3.1|127.0.3.2|127.0.1.1|127.0.1.2");
}

TEST_F(SharedRegistryTest, StoreDownKeepsLocalServiceAndRepublishesWhenBack) {
    pump();
    register_at("A", "gw", gateway, kRegistered);
    store.set_available(false);
    // The holder A served the id to renews it (its NAT may have moved the port); nobody
    // else gets a fixed id while the registry cannot be asked: not an impostor at
    // another instance, nor a new id.
    const sockaddr_storage gateway_moved_port = socket_address("198.51.100.10", 4100);
    register_at("A", "gw", gateway_moved_port, kRegistered);
    register_at("A", "gw", gateway, kRegistered);
    const sockaddr_storage impostor = socket_address("192.0.2.66", 4000);
    for (int attempt = 0; attempt < 7; ++attempt) {
        EXPECT_TRUE(deliver("B", SRV_REGISTER, "gw", impostor).empty());
        EXPECT_TRUE(after_pump("B").empty()) << "attempt " << attempt;
        EXPECT_TRUE(deliver("A", SRV_REGISTER, "gw2", impostor).empty());
        EXPECT_TRUE(after_pump("A").empty()) << "attempt " << attempt;
    }
    keep_alive("A", "gw|23|2|2|0|0", gateway);
    const sockaddr_storage local_client = socket_address("203.0.113.6", 5000);
    keep_alive("A", "c2|23|4|2|0|1", local_client);
    keep_alive("B", "c1|23|4|2|0|1", client);

    // A local introduction goes on as without a registry.
    std::vector<Sent> sent =
        deliver("A", SRV_CONNECT, "gw|0|c2|4|23|4|192.168.1.3|5000|||", local_client);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Sent{0, "203.0.113.6:5000", SRV_CONNECT_REPLY, "1|4"}));
    EXPECT_EQ(sent[1].to, "198.51.100.10:4000");
    EXPECT_EQ(sent[1].type, SRV_CONNECT);
    // One across instances cannot be made.
    EXPECT_TRUE(deliver("B", SRV_CONNECT, "gw|0|c1|7|23|4|192.168.1.2|5000|||", client).empty());
    EXPECT_EQ(after_pump("B"),
              (std::vector<Sent>{{0, "203.0.113.5:5000", SRV_CONNECT_REPLY, "0|7"}}));

    // Back (and empty): everything is claimed and written again.
    store.set_available(true);
    pump();
    ASSERT_NE(store.holder("gw"), nullptr);
    EXPECT_EQ(store.holder("gw")->owner, "A");
    for (const char* id : {"gw", "c2", "c1"}) {
        ASSERT_NE(store.record(id), nullptr) << id;
    }
    EXPECT_EQ(store.record("gw")->owner, "A");
    EXPECT_EQ(store.record("gw")->host, "198.51.100.10");
    EXPECT_EQ(store.record("gw")->port, 4000);
    EXPECT_EQ(store.record("gw")->nat_type, 2);
    EXPECT_TRUE(store.record("gw")->fixed);
    EXPECT_EQ(store.record("c1")->owner, "B");
    EXPECT_FALSE(store.record("c1")->fixed);
    EXPECT_TRUE(deliver("B", SRV_CONNECT, "gw|0|c1|8|23|4|192.168.1.2|5000|||", client).empty());
    EXPECT_EQ(after_pump("B"),
              (std::vector<Sent>{{0, "203.0.113.5:5000", SRV_CONNECT_REPLY, "1|8"}}));
}

TEST_F(SharedRegistryTest, WaitingOperationsAreBounded) {
    ServerConfig small;
    small.max_pending = 2;
    Instance& d = add("D", small);
    pump();
    register_at("A", "gw", gateway, kRegistered);
    keep_alive("D", "c1|23|4|2|0|1", client);

    // Beyond the bound an introduction is answered as not online at once.
    for (const char* connection : {"1", "2"}) {
        std::string text = std::string("gw|0|c1|") + connection + "|23|4|192.168.1.2|5000|||";
        EXPECT_TRUE(deliver("D", SRV_CONNECT, text, client).empty()) << connection;
    }
    EXPECT_EQ(deliver("D", SRV_CONNECT, "gw|0|c1|3|23|4|192.168.1.2|5000|||", client),
              (std::vector<Sent>{{0, "203.0.113.5:5000", SRV_CONNECT_REPLY, "0|3"}}));
    EXPECT_EQ(d.server.pending_operations(), 2u);
    EXPECT_EQ(after_pump("D"),
              (std::vector<Sent>{{0, "203.0.113.5:5000", SRV_CONNECT_REPLY, "1|1"},
                                 {0, "203.0.113.5:5000", SRV_CONNECT_REPLY, "1|2"}}));

    // Beyond the bound a new registration goes unanswered and is not kept (deciding it
    // alone would hand out an id that another instance may serve); it is asked again.
    for (const char* id : {"g1", "g2"}) {
        EXPECT_TRUE(deliver("D", SRV_REGISTER, id, socket_address("198.51.100.20", 4000)).empty());
    }
    EXPECT_TRUE(deliver("D", SRV_REGISTER, "gw", socket_address("198.51.100.20", 4000)).empty());
    EXPECT_EQ(d.server.table().find("gw"), nullptr);
    EXPECT_EQ(d.server.pending_operations(), 2u);
    EXPECT_EQ(after_pump("D").size(), 2u);
    EXPECT_EQ(d.server.pending_operations(), 0u);
    // A renewal from the address that registered the id here is answered at once.
    for (const char* id : {"g3", "g4"}) {
        EXPECT_TRUE(deliver("D", SRV_REGISTER, id, socket_address("198.51.100.20", 4000)).empty());
    }
    EXPECT_EQ(deliver("D", SRV_REGISTER, "g1", socket_address("198.51.100.20", 4000)),
              (std::vector<Sent>{{0, "198.51.100.20:4000", SRV_REGISTER_REPLY, kRegistered}}));
    EXPECT_EQ(after_pump("D").size(), 2u);
    // Asked again once the claims have drained, the refused one is refused as it should be.
    EXPECT_TRUE(deliver("D", SRV_REGISTER, "gw", socket_address("198.51.100.20", 4000)).empty());
    EXPECT_EQ(after_pump("D"),
              (std::vector<Sent>{{0, "198.51.100.20:4000", SRV_REGISTER_REPLY,
                                  kNotRegistered}}));
}

// A fixed id costs the registry one claim, which writes its record; renewals from its
// holder are answered at once and refresh the record only when due.
TEST_F(SharedRegistryTest, AFixedIdIsClaimedOnceAndRenewedLocally) {
    pump();
    const size_t publishes = store.publishes(), claims = store.claims();
    register_at("A", "gw", gateway, kRegistered);
    EXPECT_EQ(store.claims() - claims, 1u);
    EXPECT_EQ(store.publishes() - publishes, 0u) << "the claim wrote the record";
    ASSERT_NE(store.record("gw"), nullptr);
    EXPECT_EQ(store.record("gw")->owner, "A");
    for (int renewal = 1; renewal <= 3; ++renewal) {
        now += 20;
        EXPECT_EQ(deliver("A", SRV_REGISTER, "gw", gateway),
                  (std::vector<Sent>{{0, "198.51.100.10:4000", SRV_REGISTER_REPLY, kRegistered}}))
            << "renewal " << renewal;
    }
    pump();
    EXPECT_EQ(store.claims() - claims, 1u);
    EXPECT_EQ(store.publishes() - publishes, 1u) << "one refresh in 60 s";
    // From another port of the same host it is claimed again (the registry decides).
    EXPECT_TRUE(deliver("A", SRV_REGISTER, "gw", socket_address("198.51.100.10", 4001)).empty());
    pump();
    EXPECT_EQ(store.claims() - claims, 2u);
}

TEST_F(SharedRegistryTest, RecordsAreRefreshedNotWrittenPerKeepAlive) {
    pump();
    size_t before = store.publishes();
    // Five minutes of keep-alives every five seconds: written when new, then once per
    // refresh interval (30 s).
    for (int second = 0; second <= 300; second += 5) {
        now = 1000 + second;
        keep_alive("A", "c1|23|4|2|0|1", client);
    }
    EXPECT_EQ(store.publishes() - before, 11u);
    // A change is written at once: NAT class, then public address.
    keep_alive("A", "c1|23|3|2|0|1", client);
    EXPECT_EQ(store.publishes() - before, 12u);
    EXPECT_EQ(store.record("c1")->nat_type, 3);
    keep_alive("A", "c1|23|3|2|0|1", socket_address("203.0.113.5", 5001));
    EXPECT_EQ(store.publishes() - before, 13u);
    EXPECT_EQ(store.record("c1")->port, 5001);

    // An endpoint the table forgets is withdrawn.
    now += 91;
    at("A").server.sweep(now);
    EXPECT_EQ(store.record("c1"), nullptr);
}

TEST_F(SharedRegistryTest, EndpointsAFullTableGivesUpAreWithdrawn) {
    ServerConfig small;
    small.limits.max_endpoints = 2;
    add("D", small);
    pump();
    keep_alive("D", "e1|23|4|2|0|1", socket_address("203.0.113.1", 5000));
    keep_alive("D", "e2|23|4|2|0|1", socket_address("203.0.113.2", 5000));
    ASSERT_NE(store.record("e1"), nullptr);
    keep_alive("D", "e3|23|4|2|0|1", socket_address("203.0.113.3", 5000));
    EXPECT_EQ(store.record("e1"), nullptr);
    EXPECT_NE(store.record("e2"), nullptr);
    EXPECT_NE(store.record("e3"), nullptr);
}

TEST_F(SharedRegistryTest, MessagesFromOtherInstancesAreChecked) {
    keep_alive("A", "gw|23|2|2|0|1", gateway);
    using Kind = InstanceMessageKind;
    const std::string good = "gw|0|c1|7|23|4|192.168.1.2|5000|203.0.113.5:5000||";
    const struct {
        const char* what;
        InstanceMessage message;
        bool delivered;
    } cases[] = {
        {"introduction", {Kind::kIntroduction, "gw", "", good}, true},
        {"unknown target", {Kind::kIntroduction, "nobody", "", "nobody" + good.substr(2)}, false},
        {"bad target", {Kind::kIntroduction, "g w", "", good}, false},
        {"target not the addressee", {Kind::kIntroduction, "gw", "", "c1" + good.substr(2)}, false},
        {"fields short", {Kind::kIntroduction, "gw", "", "gw|0|c1|7|23|4|192.168.1.2"}, false},
        {"field too long", {Kind::kIntroduction, "gw", "", good + std::string(201, 'x')}, false},
        {"text too long", {Kind::kIntroduction, "gw", "", good + std::string(1500, '|')}, false},
        {"bad sender", {Kind::kIntroduction, "gw", "", "gw|0|c 1|7|23|4|a|5|b||"}, false},
        {"NAT test", {Kind::kNatTest, "203.0.113.5:6000", "127.0.1.2", ""}, true},
        {"NAT test via another's", {Kind::kNatTest, "203.0.113.5:6000", "127.0.2.2", ""}, false},
        {"NAT test via nothing", {Kind::kNatTest, "203.0.113.5:6000", "", ""}, false},
        {"NAT test to IPv6", {Kind::kNatTest, "2001:db8::1-6000", "127.0.1.2", ""}, false},
        {"NAT test without port", {Kind::kNatTest, "203.0.113.5", "127.0.1.2", ""}, false},
        {"NAT test port 0", {Kind::kNatTest, "203.0.113.5:0", "127.0.1.2", ""}, false},
        {"NAT test to a name", {Kind::kNatTest, "example.net:6000", "127.0.1.2", ""}, false},
        {"unknown kind", {static_cast<Kind>(9), "gw", "127.0.1.2", good}, false},
    };
    for (const auto& c : cases) {
        uint64_t dropped = at("A").server.counters().dropped;
        InstanceMessage message = c.message;
        at("A").registry.queue([message](RegistryEvents& events) { events.on_message(message); });
        std::vector<Sent> sent = after_pump("A");
        EXPECT_EQ(sent.size(), c.delivered ? 1u : 0u) << c.what;
        EXPECT_EQ(at("A").server.counters().dropped, dropped + (c.delivered ? 0 : 1)) << c.what;
        if (!sent.empty() && c.message.kind == Kind::kIntroduction) {
            EXPECT_EQ(sent[0], (Sent{0, "198.51.100.10:4000", SRV_CONNECT, good})) << c.what;
        }
        if (!sent.empty() && c.message.kind == Kind::kNatTest) {
            EXPECT_EQ(sent[0], (Sent{1, "203.0.113.5:6000", SRV_NAT_TEST_REPLY, "1"})) << c.what;
        }
    }
}

}  // namespace
}  // namespace varaved::rendezvous
