// The shared registry against a real redis-server on loopback: records published by one
// instance are found by another, fixed ids are claimed and taken over by the rules of
// shared_registry.h, messages reach their instance, silent instances vanish, and an
// outage of Redis is answered at once and survived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "daemons/rendezvous/redis/redis_records.h"
#include "daemons/rendezvous/redis/redis_registry.h"
#include "log/log.h"
#include "support/redis_server.h"

namespace varaved::rendezvous {
namespace {

using testing::RedisServer;
using Type = redis::RedisReply::Type;

// Two keys that endpoints prove, as base64 text.
const std::string key1 = "K1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=";
const std::string key2 = "K2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb=";

struct Recorder : RegistryEvents {
    std::map<uint64_t, ClaimOutcome> claims;
    std::map<uint64_t, std::pair<LookupOutcome, SharedEndpoint>> lookups;
    std::map<uint64_t, bool> sent;
    std::vector<InstanceMessage> messages;
    std::vector<std::string> lost;
    std::vector<SharedInstance> instances;
    int reconnected = 0;

    void on_claim(uint64_t token, ClaimOutcome outcome) override { claims[token] = outcome; }
    void on_lookup(uint64_t token, LookupOutcome outcome, const SharedEndpoint& endpoint) override {
        lookups[token] = {outcome, endpoint};
    }
    void on_sent(uint64_t token, bool delivered) override { sent[token] = delivered; }
    void on_message(const InstanceMessage& message) override { messages.push_back(message); }
    void on_lost(const std::string& id) override { lost.push_back(id); }
    void on_instances(const std::vector<SharedInstance>& live) override { instances = live; }
    void on_reconnected() override { ++reconnected; }

    bool knows_instance(const std::string& name) const {
        return std::any_of(instances.begin(), instances.end(),
                           [&](const auto& i) { return i.name == name; });
    }
};

// One registry and what it reported, with helpers that wait for conditions (30 s at
// most: the machine may be loaded; nothing here measures speed).
struct Instance {
    std::unique_ptr<SharedRegistry> registry;
    Recorder events;
    uint64_t next_token = 1;

    template <typename Done>
    bool pump_until(Done done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd ready{registry->event_descriptor(), POLLIN, 0};
            poll(&ready, 1, 50);
            registry->take_events(events);
        }
        return true;
    }

    std::pair<LookupOutcome, SharedEndpoint> lookup(const std::string& id) {
        uint64_t token = next_token++;
        registry->lookup(token, id);
        EXPECT_TRUE(pump_until([&] { return events.lookups.count(token) != 0; }));
        return events.lookups[token];
    }

    // Repeats the lookup until it answers `wanted` (writes leave in batches).
    bool lookup_until(const std::string& id, LookupOutcome wanted) {
        return pump_until([&] { return lookup(id).first == wanted; });
    }

    ClaimOutcome claim(const SharedEndpoint& endpoint) {
        uint64_t token = next_token++;
        registry->claim(token, endpoint);
        EXPECT_TRUE(pump_until([&] { return events.claims.count(token) != 0; }));
        return events.claims[token];
    }

    bool send(const std::string& to, const InstanceMessage& message) {
        uint64_t token = next_token++;
        registry->send(token, to, message);
        EXPECT_TRUE(pump_until([&] { return events.sent.count(token) != 0; }));
        return events.sent[token];
    }
};

TEST(RedisAddress, ReadsHostAndPort) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:6379", "127.0.0.1", 6379},
        {"[::1]:7000", "::1", 7000},
        {"redis.example:65535", "redis.example", 65535},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {":6379", nullptr, 0},
        {"host:0", nullptr, 0},
        {"host:65536", nullptr, 0},
        {"host:63x", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto address = redis::parse_redis_address(c.text);
        ASSERT_EQ(address.has_value(), c.host != nullptr) << c.text;
        if (!address) continue;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->text(), c.text);
    }
}

class RedisRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.running()) << "redis-server did not start"; }

    RedisSettings settings_for(const std::string& name) const {
        RedisSettings settings;
        settings.nodes = {server_.address()};
        settings.instance = name;
        settings.items = {"192.0.2." + std::to_string(name.size())};
        settings.heartbeat_ms = 100;
        settings.instance_ttl_ms = 1500;
        settings.flush_ms = 10;
        settings.claim_settle_ms = 0;  // the test that needs it sets it
        return settings;
    }

    std::unique_ptr<Instance> start(RedisSettings settings) {
        auto instance = std::make_unique<Instance>();
        instance->registry = make_redis_registry(std::move(settings));
        EXPECT_TRUE(instance->pump_until([&] { return instance->events.reconnected == 1; }));
        return instance;
    }
    std::unique_ptr<Instance> start(const std::string& name) { return start(settings_for(name)); }

    void write_record(const SharedEndpoint& endpoint) {
        auto value = redis::encode_record(endpoint);
        ASSERT_TRUE(value);
        ASSERT_EQ(server_.command({"SET", redis::record_key("varaved", endpoint.id), *value}).text,
                  "OK");
    }

    std::string owner_of(const std::string& id) {
        auto reply = server_.command({"GET", redis::record_key("varaved", id)});
        auto record = redis::decode_record(id, reply.text);
        return record ? record->owner : "";
    }

    RedisServer server_;
};

TEST_F(RedisRegistryTest, PublishedEndpointsAreFoundFromAnotherInstance) {
    auto a = start("rdv-a");
    auto b = start("rdv-b");
    SharedEndpoint generated{"1234567", "rdv-a", "198.51.100.7", 4000, 3, false};
    SharedEndpoint fixed{"GW-1", "rdv-a", "198.51.100.8", 4001, 5, true};
    a->registry->publish(generated);
    a->registry->publish(fixed);
    for (const auto& wanted : {generated, fixed}) {
        ASSERT_TRUE(b->lookup_until(wanted.id, LookupOutcome::kFound));
        auto [outcome, found] = b->lookup(wanted.id);
        EXPECT_EQ(found.id, wanted.id);
        EXPECT_EQ(found.owner, "rdv-a");
        EXPECT_EQ(found.host, wanted.host);
        EXPECT_EQ(found.port, wanted.port);
        EXPECT_EQ(found.nat_type, wanted.nat_type);
        EXPECT_EQ(found.fixed, wanted.fixed);
    }
    EXPECT_EQ(b->lookup("7654321").first, LookupOutcome::kNotFound);

    // Queued work leaves in order, so a lookup after a withdrawal sees its effect. Only
    // the owner's withdrawal deletes.
    b->registry->withdraw(generated.id);
    EXPECT_EQ(b->lookup(generated.id).first, LookupOutcome::kFound);
    a->registry->withdraw(generated.id);
    EXPECT_EQ(a->lookup(generated.id).first, LookupOutcome::kNotFound);
}

// Writes of one id queued together collapse to the last one, withdrawals included.
TEST_F(RedisRegistryTest, TheLastQueuedWriteOfAnIdWins) {
    auto a = start("rdv-a");
    a->registry->publish({"1111111", "", "198.51.100.7", 4001, 3, false});
    a->registry->publish({"1111111", "", "198.51.100.7", 4002, 3, false});
    a->registry->withdraw("1111111");
    a->registry->publish({"1111111", "", "198.51.100.7", 4003, 3, false});
    a->registry->publish({"2222222", "", "198.51.100.7", 4004, 3, false});
    a->registry->withdraw("2222222");
    auto [outcome, found] = a->lookup("1111111");
    EXPECT_EQ(outcome, LookupOutcome::kFound);
    EXPECT_EQ(found.port, 4003);
    EXPECT_EQ(a->lookup("2222222").first, LookupOutcome::kNotFound);
}

TEST_F(RedisRegistryTest, ClaimsFollowTheRulesOfTheHolder) {
    auto a = start("rdv-a");
    auto b = start("rdv-b");
    ASSERT_TRUE(a->pump_until([&] { return a->events.knows_instance("rdv-b"); }));
    const std::string claimant_host = "203.0.113.5";
    struct Case {
        const char* what;
        const char* holder;  // nullptr: no record
        const char* holder_host;
        ClaimOutcome outcome;
    } cases[] = {
        {"free", nullptr, "", ClaimOutcome::kGranted},
        {"ours", "rdv-a", "198.51.100.1", ClaimOutcome::kGranted},
        {"same public address", "rdv-b", "203.0.113.5", ClaimOutcome::kGranted},
        {"live holder elsewhere", "rdv-b", "198.51.100.2", ClaimOutcome::kRefused},
        {"dead holder", "rdv-gone", "198.51.100.3", ClaimOutcome::kGranted},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "GW-" + std::to_string(++n);
        if (c.holder != nullptr) write_record({id, c.holder, c.holder_host, 4000, 1, true});
        EXPECT_EQ(a->claim({id, "", claimant_host, 5000, 2, true}), c.outcome) << c.what;
        EXPECT_EQ(owner_of(id), c.outcome == ClaimOutcome::kGranted ? "rdv-a" : c.holder) << c.what;
    }
}

// The same rules when the claims and publishes of one wake-up leave together: a call of
// each script carries all of them, and every one gets its own answer.
TEST_F(RedisRegistryTest, ClaimsGatheredIntoOneCallEachGetTheirOwnAnswer) {
    auto a = start("rdv-a");
    auto b = start("rdv-b");
    ASSERT_TRUE(a->pump_until([&] { return a->events.knows_instance("rdv-b"); }));
    struct Case {
        const char* id;
        const char* holder;  // nullptr: no record
        const char* holder_host;
        const char* bound;   // nullptr: unbound
        ClaimOutcome outcome;
    } cases[] = {
        {"GW-1", nullptr, "", nullptr, ClaimOutcome::kGranted},
        {"GW-2", "rdv-b", "198.51.100.2", nullptr, ClaimOutcome::kRefused},
        {"GW-3", "rdv-b", "203.0.113.5", nullptr, ClaimOutcome::kGranted},
        {"GW-4", "rdv-gone", "198.51.100.3", nullptr, ClaimOutcome::kGranted},
        {"GW-5", nullptr, "", key2.c_str(), ClaimOutcome::kRefused},
        {"GW-6", "rdv-b", "198.51.100.6", key1.c_str(), ClaimOutcome::kGranted},
    };
    for (const auto& c : cases) {
        if (c.holder != nullptr) write_record({c.id, c.holder, c.holder_host, 4000, 1, true});
        if (c.bound != nullptr) {
            ASSERT_EQ(server_.command({"SET", redis::binding_key("varaved", c.id), c.bound}).text, "OK");
        }
    }
    a->registry->gather();
    std::map<uint64_t, const Case*> tokens;
    for (const auto& c : cases) {
        uint64_t token = a->next_token++;
        tokens[token] = &c;
        a->registry->claim(token, {c.id, "", "203.0.113.5", 5000, 2, true, key1});
    }
    a->registry->publish({"c-1", "", "203.0.113.7", 5000, 2, false});
    a->registry->publish({"GW-5", "", "203.0.113.7", 5000, 2, false});  // bound: lost
    a->registry->submit();
    ASSERT_TRUE(a->pump_until([&] { return a->events.claims.size() == tokens.size(); }));
    for (const auto& [token, c] : tokens) {
        EXPECT_EQ(a->events.claims[token], c->outcome) << c->id;
        EXPECT_EQ(owner_of(c->id), c->outcome == ClaimOutcome::kGranted ? "rdv-a" : (c->holder ? c->holder : ""))
            << c->id;
    }
    EXPECT_EQ(server_.command({"GET", redis::binding_key("varaved", "GW-1")}).text, key1);
    EXPECT_TRUE(b->lookup_until("c-1", LookupOutcome::kFound));
    EXPECT_TRUE(a->pump_until([&] { return a->events.lost == std::vector<std::string>{"GW-5"}; }));
}

// An instance that started after this one's last heartbeat still counts as alive.
TEST_F(RedisRegistryTest, AnInstanceNewerThanTheLastHeartbeatIsAlive) {
    auto settings = settings_for("rdv-a");
    settings.heartbeat_ms = 3600 * 1000;
    auto a = start(settings);
    auto time = server_.command({"TIME"});
    ASSERT_EQ(time.elements.size(), 2u);
    int64_t now_ms =
        std::stoll(time.elements[0].text) * 1000 + std::stoll(time.elements[1].text) / 1000;
    server_.command({"ZADD", "varaved:instances", std::to_string(now_ms + 60000), "rdv-new"});
    write_record({"GW-1", "rdv-new", "198.51.100.2", 4000, 1, true});
    EXPECT_EQ(a->claim({"GW-1", "", "203.0.113.5", 5000, 2, true}), ClaimOutcome::kRefused);
    EXPECT_EQ(owner_of("GW-1"), "rdv-new");
    EXPECT_EQ(a->lookup("GW-1").first, LookupOutcome::kFound);
    EXPECT_FALSE(a->events.knows_instance("rdv-new"));
}

TEST_F(RedisRegistryTest, MessagesReachTheirInstance) {
    auto a = start("rdv-a");
    auto b = start("rdv-b");
    InstanceMessage introduction{InstanceMessageKind::kIntroduction, "GW-1", "",
                                 "ENDPOINT,198.51.100.9:4000,1"};
    InstanceMessage nat_test{InstanceMessageKind::kNatTest, "198.51.100.9:4000", "192.0.2.2", ""};
    // b subscribes on its own thread; until then a message reaches nobody.
    ASSERT_TRUE(a->pump_until([&] { return a->send("rdv-b", introduction); }));
    EXPECT_TRUE(a->send("rdv-b", nat_test));
    EXPECT_FALSE(a->send("rdv-nobody", nat_test));
    ASSERT_TRUE(b->pump_until([&] { return b->events.messages.size() >= 2; }));
    const auto& first = b->events.messages.front();
    EXPECT_EQ(first.kind, InstanceMessageKind::kIntroduction);
    EXPECT_EQ(first.target, "GW-1");
    EXPECT_EQ(first.text, introduction.text);
    const auto& second = b->events.messages.back();
    EXPECT_EQ(second.kind, InstanceMessageKind::kNatTest);
    EXPECT_EQ(second.target, nat_test.target);
    EXPECT_EQ(second.via, "192.0.2.2");
    EXPECT_TRUE(a->events.messages.empty());

    // A message nobody could have written is dropped, not handed on.
    ASSERT_EQ(
        server_.command({"PUBLISH", redis::channel_name("varaved", "rdv-b"), "{\"k\":9}"}).integer,
        1);
    EXPECT_TRUE(a->send("rdv-b", nat_test));
    ASSERT_TRUE(b->pump_until([&] { return b->events.messages.size() >= 3; }));
    EXPECT_EQ(b->events.messages.size(), 3u);
}

TEST_F(RedisRegistryTest, AFixedIdTakenByAnotherInstanceIsLost) {
    auto a = start("rdv-a");
    auto b = start("rdv-b");
    SharedEndpoint gateway{"GW-7", "", "203.0.113.5", 4000, 1, true};
    ASSERT_EQ(a->claim(gateway), ClaimOutcome::kGranted);
    // The gateway came back through b from the same public address.
    ASSERT_EQ(b->claim(gateway), ClaimOutcome::kGranted);
    a->registry->publish(gateway);
    ASSERT_TRUE(a->pump_until([&] { return !a->events.lost.empty(); }));
    EXPECT_EQ(a->events.lost, std::vector<std::string>{"GW-7"});
    EXPECT_EQ(owner_of("GW-7"), "rdv-b");
}

TEST_F(RedisRegistryTest, KeyBindingsDecideClaimsAcrossInstances) {
    auto a = start("rdv-a");
    auto b = start("rdv-b");
    ASSERT_TRUE(a->pump_until([&] { return a->events.knows_instance("rdv-b"); }));
    auto binding_of = [&](const std::string& id) {
        return server_.command({"GET", redis::binding_key("varaved", id)}).text;
    };
    auto bind = [&](const std::string& id, const std::string& key) {
        ASSERT_EQ(server_.command({"SET", redis::binding_key("varaved", id), key}).text, "OK");
    };
    struct Case {
        const char* what;
        const char* bound;   // nullptr: unbound
        const char* holder;  // nullptr: no record
        const char* holder_host;
        std::string key;     // what the claimant proved
        ClaimOutcome outcome;
        const char* bound_after;
    } cases[] = {
        {"free, with a key: binds", nullptr, nullptr, "", key1, ClaimOutcome::kGranted, "K1"},
        {"bound, without the key, same host", "K1", "rdv-b", "203.0.113.5", "",
         ClaimOutcome::kRefused, "K1"},
        {"bound, another key", "K1", nullptr, "", key2, ClaimOutcome::kRefused, "K1"},
        {"bound, its key, live holder elsewhere", "K1", "rdv-b", "198.51.100.2", key1,
         ClaimOutcome::kGranted, "K1"},
        {"unbound, a key, live holder elsewhere", nullptr, "rdv-b", "198.51.100.2", key1,
         ClaimOutcome::kRefused, ""},
        {"unbound, a key, dead holder", nullptr, "rdv-gone", "198.51.100.3", key1,
         ClaimOutcome::kGranted, "K1"},
        {"bound, another key, dead holder", "K1", "rdv-gone", "198.51.100.3", key2,
         ClaimOutcome::kRefused, "K1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "GW-" + std::to_string(++n);
        if (c.bound != nullptr) bind(id, key1);
        if (c.holder != nullptr) write_record({id, c.holder, c.holder_host, 4000, 1, true});
        SharedEndpoint claimant{id, "", "203.0.113.5", 5000, 2, true};
        claimant.key = c.key;
        EXPECT_EQ(a->claim(claimant), c.outcome) << c.what;
        EXPECT_EQ(binding_of(id).substr(0, 2), c.bound_after) << c.what;
        if (c.outcome == ClaimOutcome::kRefused && c.holder != nullptr) {
            EXPECT_EQ(owner_of(id), c.holder) << c.what;
        }
    }

    // A generated id's record never lands on a bound id: the writer hears it lost it.
    b->registry->publish({"GW-1", "", "198.51.100.9", 4100, 2, false});
    ASSERT_TRUE(b->pump_until([&] { return !b->events.lost.empty(); }));
    EXPECT_EQ(b->events.lost, std::vector<std::string>{"GW-1"});
    EXPECT_EQ(owner_of("GW-1"), "rdv-a");

    // The operator frees an id; then another key may bind it.
    RedisSettings settings = settings_for("operator");
    std::string error;
    ASSERT_TRUE(redis_forget_binding(settings, "GW-3", error)) << error;
    EXPECT_EQ(binding_of("GW-3"), "");
    SharedEndpoint next{"GW-3", "", "203.0.113.5", 5000, 2, true};
    next.key = key2;
    EXPECT_EQ(b->claim(next), ClaimOutcome::kGranted);
    EXPECT_EQ(binding_of("GW-3"), key2);
}

TEST_F(RedisRegistryTest, AnInstanceThatFallsSilentVanishes) {
    auto a = start("rdv-a");
    // A stand-in for an instance that dies: alive for 2 s of Redis time, never again.
    auto time = server_.command({"TIME"});
    ASSERT_EQ(time.elements.size(), 2u);
    int64_t now_ms =
        std::stoll(time.elements[0].text) * 1000 + std::stoll(time.elements[1].text) / 1000;
    server_.command({"ZADD", "varaved:instances", std::to_string(now_ms + 2000), "rdv-ghost"});
    server_.command({"SET", "varaved:items:{rdv-ghost}", "[\"192.0.2.99\"]"});
    write_record({"GW-9", "rdv-ghost", "198.51.100.4", 4000, 1, true});

    auto ghost_items = [&] {
        for (const auto& i : a->events.instances) {
            if (i.name == "rdv-ghost") return i.items;
        }
        return std::vector<std::string>{};
    };
    ASSERT_TRUE(a->pump_until([&] { return a->events.knows_instance("rdv-ghost"); }));
    EXPECT_EQ(ghost_items(), std::vector<std::string>{"192.0.2.99"});
    EXPECT_TRUE(a->events.knows_instance("rdv-a"));
    EXPECT_EQ(a->lookup("GW-9").first, LookupOutcome::kFound);

    ASSERT_TRUE(a->pump_until([&] { return !a->events.knows_instance("rdv-ghost"); }));
    EXPECT_TRUE(a->events.knows_instance("rdv-a"));
    EXPECT_EQ(a->lookup("GW-9").first, LookupOutcome::kNotFound);
    EXPECT_EQ(server_.command({"ZSCORE", "varaved:instances", "rdv-ghost"}).type, Type::kNil);
}

TEST_F(RedisRegistryTest, AnOutageIsAnsweredAtOnceAndSurvived) {
    char log_path[] = "/tmp/varaved-redis-log-XXXXXX";
    int log_fd = mkstemp(log_path);
    ASSERT_GE(log_fd, 0);
    log_set_descriptor(log_fd);
    auto a = start("rdv-a");
    a->registry->publish({"GW-1", "", "198.51.100.8", 4001, 5, true});
    ASSERT_TRUE(a->lookup_until("GW-1", LookupOutcome::kFound));

    server_.stop();
    ASSERT_TRUE(a->pump_until([&] { return !a->registry->connected(); }));
    EXPECT_EQ(a->claim({"GW-2", "", "198.51.100.8", 4001, 5, true}), ClaimOutcome::kUnavailable);
    EXPECT_EQ(a->lookup("GW-1").first, LookupOutcome::kUnavailable);
    EXPECT_FALSE(
        a->send("rdv-b", {InstanceMessageKind::kNatTest, "198.51.100.9:4000", "192.0.2.2", ""}));

    // Back, empty: the instance is told to publish everything again, and work resumes.
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(a->pump_until([&] { return a->events.reconnected == 2; }));
    EXPECT_EQ(a->lookup("GW-1").first, LookupOutcome::kNotFound);
    a->registry->publish({"GW-1", "", "198.51.100.8", 4001, 5, true});
    EXPECT_TRUE(a->lookup_until("GW-1", LookupOutcome::kFound));
    a.reset();
    log_set_descriptor(2);

    std::ifstream file(log_path);
    std::stringstream text;
    text << file.rdbuf();
    close(log_fd);
    unlink(log_path);
    std::string log = text.str();
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("unreachable"), 1u) << log;
    EXPECT_EQ(count("serving local endpoints only"), 1u) << log;
    EXPECT_EQ(count("reachable again"), 1u) << log;
}

// A fixed id's record deleted on its own (by hand, or evicted) leaves its hold: another
// instance's claim from another address is still refused while the holder lives,
// lookups still find the holder, and its next refresh writes the record again.
TEST_F(RedisRegistryTest, AFixedIdWhoseRecordWasDeletedStaysWithItsHolder) {
    auto a = start("rdv-a");
    auto b = start("rdv-b");
    const SharedEndpoint gateway{"GW-1", "", "198.51.100.8", 4001, 5, true};
    ASSERT_EQ(a->claim(gateway), ClaimOutcome::kGranted);
    ASSERT_EQ(server_.command({"DEL", redis::record_key("varaved", "GW-1")}).integer, 1);
    for (int attempt = 0; attempt < 7; ++attempt) {
        EXPECT_EQ(b->claim({"GW-1", "", "203.0.113.66", 4001, 5, true}), ClaimOutcome::kRefused)
            << "attempt " << attempt;
    }
    EXPECT_EQ(owner_of("GW-1"), "");
    // Introductions go on meanwhile: a lookup reads the hold.
    auto [outcome, found] = b->lookup("GW-1");
    EXPECT_EQ(outcome, LookupOutcome::kFound);
    EXPECT_EQ(found.owner, "rdv-a");
    EXPECT_EQ(found.host, "198.51.100.8");
    a->registry->publish(gateway);
    EXPECT_TRUE(a->pump_until([&] { return owner_of("GW-1") == "rdv-a"; })) << "the record written again";
    // Withdrawn by its holder, the id is free for anyone.
    a->registry->withdraw("GW-1");
    EXPECT_TRUE(b->lookup_until("GW-1", LookupOutcome::kNotFound));
    EXPECT_EQ(b->claim({"GW-1", "", "203.0.113.66", 4001, 5, true}), ClaimOutcome::kGranted);
}

// A fixed id withdrawn while Redis cannot be reached (frozen, so it keeps the record and
// the hold) is withdrawn once Redis is back: else the hold would keep the id with this
// instance for a day, and its holder, registering at another instance from another
// address, would be refused.
TEST_F(RedisRegistryTest, AWithdrawalDuringAnOutageIsMadeWhenRedisReturns) {
    auto a = start("rdv-a");
    ASSERT_EQ(a->claim({"GW-1", "", "198.51.100.8", 4001, 5, true}), ClaimOutcome::kGranted);
    ASSERT_EQ(a->claim({"GW-2", "", "198.51.100.9", 4001, 5, true}), ClaimOutcome::kGranted);
    server_.freeze();
    EXPECT_TRUE(a->pump_until([&] { return !a->registry->connected(); }));
    a->registry->withdraw("GW-1");
    server_.thaw();
    ASSERT_TRUE(a->pump_until([&] { return a->events.reconnected == 2; }));
    auto b = start("rdv-b");
    EXPECT_TRUE(b->lookup_until("GW-1", LookupOutcome::kNotFound));
    EXPECT_EQ(server_.command({"EXISTS", redis::hold_key("varaved", "GW-1")}).integer, 0);
    EXPECT_EQ(b->claim({"GW-1", "", "203.0.113.66", 4001, 5, true}), ClaimOutcome::kGranted);
    EXPECT_EQ(b->claim({"GW-2", "", "203.0.113.66", 4001, 5, true}), ClaimOutcome::kRefused)
        << "only what was withdrawn is free";
}

// Redis emptied under a live connection (FLUSHALL): the instance notices at its next
// heartbeat, is told to write everything again, and claims wait meanwhile.
TEST_F(RedisRegistryTest, AnEmptiedRedisIsNoticedAndWrittenAgain) {
    auto settings = settings_for("rdv-a");
    settings.claim_settle_ms = 1000;
    auto a = start(settings);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const SharedEndpoint gateway{"GW-1", "", "198.51.100.8", 4001, 5, true};
    ASSERT_EQ(a->claim(gateway), ClaimOutcome::kGranted);
    ASSERT_EQ(server_.command({"FLUSHALL"}).text, "OK");
    ASSERT_TRUE(a->pump_until([&] { return a->events.reconnected == 2; }));
    EXPECT_EQ(a->claim({"GW-1", "", "203.0.113.66", 4001, 5, true}), ClaimOutcome::kUnavailable);
}

// After an outage, claims wait until every live instance can have beaten and written its
// records again: a claim meanwhile is answered as unavailable, never granted for a
// holder that only looks absent or dead. An instance that starts meanwhile waits too;
// one that starts in calm times does not.
TEST_F(RedisRegistryTest, ClaimsWaitForTheInstancesAfterAnOutage) {
    auto settings = settings_for("rdv-a");
    settings.claim_settle_ms = 1000;
    auto a = start(settings);
    const SharedEndpoint gateway{"GW-1", "", "198.51.100.8", 4001, 5, true};
    EXPECT_EQ(a->claim(gateway), ClaimOutcome::kGranted) << "a first connection in calm times";

    server_.stop();
    ASSERT_TRUE(a->pump_until([&] { return !a->registry->connected(); }));
    ASSERT_TRUE(server_.start());  // empty: GW-1's record is gone
    ASSERT_TRUE(a->pump_until([&] { return a->events.reconnected == 2; }));
    EXPECT_EQ(a->claim({"GW-1", "", "203.0.113.66", 4001, 5, true}), ClaimOutcome::kUnavailable)
        << "another host right after the outage";
    EXPECT_EQ(owner_of("GW-1"), "");
    auto b_settings = settings_for("rdv-b");
    b_settings.claim_settle_ms = 1000;
    auto b = start(b_settings);
    EXPECT_EQ(b->claim({"GW-1", "", "203.0.113.66", 4001, 5, true}), ClaimOutcome::kUnavailable)
        << "an instance that started while A settles";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(a->claim(gateway), ClaimOutcome::kGranted);
}

// Redis closes the connection while a large batch is being written: the writes fail
// (no SIGPIPE ends the process, which keeps the default disposition here) and the
// registry reconnects.
TEST_F(RedisRegistryTest, AConnectionClosedByRedisIsAnOutageNotACrash) {
    auto a = start("rdv-a");
    InstanceMessage large{InstanceMessageKind::kIntroduction, "GW-2", "", std::string(8000, 'x')};
    constexpr uint64_t kSends = 2000;  // 16 MB: more than one write of the socket
    uint64_t token = 0;
    // Whether a batch is large enough to need a second write depends on the thread's
    // timing, so the closure comes several times.
    for (int round = 2; round <= 5; ++round) {
        ASSERT_GE(server_.command({"CLIENT", "KILL", "TYPE", "normal"}).integer, 1);
        for (uint64_t i = 0; i < kSends; ++i) a->registry->send(++token, "rdv-b", large);
        ASSERT_TRUE(a->pump_until(
            [&] { return a->events.sent.size() == token && a->events.reconnected == round; }));
    }
    a->registry->publish({"GW-1", "", "198.51.100.8", 4001, 5, true});
    EXPECT_TRUE(a->lookup_until("GW-1", LookupOutcome::kFound));
}

TEST_F(RedisRegistryTest, WorkBeyondTheQueueFailsAtOnce) {
    auto settings = settings_for("rdv-a");
    settings.max_queued = 4;
    auto a = start(settings);
    // Redis holds every other client's commands for a second: the registry's thread
    // waits on its first batch while the queue fills.
    ASSERT_EQ(server_.command({"CLIENT", "PAUSE", "1000", "ALL"}).text, "OK");
    constexpr uint64_t kLookups = 20;
    for (uint64_t token = 1; token <= kLookups; ++token) a->registry->lookup(token, "GW-1");
    a->registry->take_events(a->events);
    size_t refused = a->events.lookups.size();
    // At most one batch (no more than the queue held) plus a full queue were accepted.
    EXPECT_GE(refused, kLookups - 2 * settings.max_queued);
    for (const auto& [token, answer] : a->events.lookups)
        EXPECT_EQ(answer.first, LookupOutcome::kUnavailable);
    // The accepted ones are answered once Redis goes on.
    ASSERT_TRUE(a->pump_until([&] { return a->events.lookups.size() == kLookups; }));
    size_t answered =
        std::count_if(a->events.lookups.begin(), a->events.lookups.end(),
                      [](const auto& l) { return l.second.first == LookupOutcome::kNotFound; });
    EXPECT_EQ(answered, kLookups - refused);
    EXPECT_GT(answered, 0u);
}

}  // namespace
}  // namespace varaved::rendezvous
