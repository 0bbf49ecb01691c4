// The shared registry on a Redis Cluster of three masters on loopback: the registry
// learns the slots from one seed node, spreads the records over the masters, and its
// instances find each other's endpoints and messages across them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>

#include <chrono>
#include <map>
#include <set>

#include "daemons/rendezvous/redis/redis_records.h"
#include "daemons/rendezvous/redis/redis_registry.h"
#include "support/redis_server.h"

namespace varaved::rendezvous {
namespace {

using testing::RedisServer;

// Collects the registry's callbacks so a test can poll for them: outcomes are keyed by the token
// the request carried, and a later outcome for the same token overwrites the earlier one.
// on_instances replaces the whole list with the latest live set, and reconnected counts every
// on_reconnected call.
struct Recorder : RegistryEvents {
    std::map<uint64_t, ClaimOutcome> claims;
    std::map<uint64_t, LookupOutcome> lookups;
    std::map<uint64_t, bool> sent;
    std::vector<InstanceMessage> messages;
    std::vector<SharedInstance> instances;
    int reconnected = 0;

    void on_claim(uint64_t token, ClaimOutcome outcome) override { claims[token] = outcome; }
    void on_lookup(uint64_t token, LookupOutcome outcome, const SharedEndpoint&) override {
        lookups[token] = outcome;
    }
    void on_sent(uint64_t token, bool delivered) override { sent[token] = delivered; }
    void on_message(const InstanceMessage& message) override { messages.push_back(message); }
    void on_lost(const std::string&) override {}
    void on_instances(const std::vector<SharedInstance>& live) override { instances = live; }
    void on_reconnected() override { ++reconnected; }
};

// Pumps the registry until done() holds, or returns false after 60 s. Each turn waits up to 50 ms
// for the event descriptor, then drains whatever events there are into the recorder. done() runs
// once per turn, before the wait, so a predicate that issues a request (as the lookup loops below
// do) sends a fresh one on every turn.
template <typename Done>
bool pump_until(SharedRegistry& registry, Recorder& events, Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd ready{registry.event_descriptor(), POLLIN, 0};
        poll(&ready, 1, 50);
        registry.take_events(events);
    }
    return true;
}

class RedisClusterTest : public ::testing::Test {
  protected:
    // Starts three cluster-enabled servers and then runs the Redis CLI's cluster create over their
    // addresses with zero replicas, so every node is a master. It then waits up to 60 s until each
    // node reports cluster_state:ok. An ASSERT failing here ends the test before its body runs.
    void SetUp() override {
        std::vector<std::string> create = {VARAVED_REDIS_CLI, "--cluster", "create"};
        for (auto& node : nodes_) {
            node = std::make_unique<RedisServer>(
                std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file",
                                         "nodes.conf", "--cluster-node-timeout", "5000"});
            ASSERT_TRUE(node->running());
            create.push_back(node->address());
        }
        create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
        ASSERT_EQ(run(create), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cluster_ok()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cluster never turned ok";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Forks and execv's args[0] as a path, with no PATH search, and sends the child's stdout to
    // /dev/null. It returns the exit status, 127 if exec itself failed, or -1 if the child did not
    // exit normally.
    static int run(const std::vector<std::string>& args) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<char*> argv;
            for (auto arg : args) argv.push_back(strdup(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A single node not yet reporting ok makes the whole cluster not ok.
    bool cluster_ok() const {
        for (const auto& node : nodes_) {
            if (node->command({"CLUSTER", "INFO"}).text.find("cluster_state:ok") ==
                std::string::npos)
                return false;
        }
        return true;
    }

    // Seeds the registry with only the first master and short timings, so its events arrive well
    // inside the pump deadlines. It waits for the first on_reconnected. Because that check is an
    // EXPECT, the registry is returned even if the wait timed out.
    std::unique_ptr<SharedRegistry> start(const std::string& name, Recorder& events) {
        RedisSettings settings;
        settings.nodes = {nodes_[0]->address()};  // one seed; the rest is learned
        settings.cluster = true;
        settings.instance = name;
        settings.items = {"192.0.2.1"};
        settings.heartbeat_ms = 100;
        settings.flush_ms = 10;
        settings.claim_settle_ms = 0;
        auto registry = make_redis_registry(settings);
        EXPECT_TRUE(pump_until(*registry, events, [&] { return events.reconnected == 1; }));
        return registry;
    }

    std::unique_ptr<RedisServer> nodes_[3];
};

// Each master keeps its own settings: one that may evict records keeps the instance from
// sharing through the Cluster, as a single Redis would.
TEST_F(RedisClusterTest, AMasterThatMayEvictRecordsIsRefused) {
    // Only the third master is set to evict, yet the registry is seeded from the first; it must
    // still discover that master and refuse. It never reconnects and stays disconnected through
    // the 1.5 s wait. Once the policy goes back to noeviction, the same registry object connects
    // without being recreated.
    ASSERT_EQ(nodes_[2]->command({"CONFIG", "SET", "maxmemory-policy", "volatile-lru"}).text, "OK");
    RedisSettings settings;
    settings.nodes = {nodes_[0]->address()};
    settings.cluster = true;
    settings.instance = "rdv-a";
    settings.items = {"192.0.2.1"};
    settings.heartbeat_ms = 100;
    Recorder events;
    auto registry = make_redis_registry(settings);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    registry->take_events(events);
    EXPECT_EQ(events.reconnected, 0);
    EXPECT_FALSE(registry->connected());
    ASSERT_EQ(nodes_[2]->command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}).text, "OK");
    EXPECT_TRUE(pump_until(*registry, events, [&] { return events.reconnected == 1; }))
        << "used once the master keeps its records";
}

TEST_F(RedisClusterTest, InstancesShareEndpointsAndMessagesAcrossTheMasters) {
    Recorder a_events, b_events;
    auto a = start("rdv-a", a_events);
    auto b = start("rdv-b", b_events);
    // Waits until a's live list holds both instances, so b is known before records are shared.
    ASSERT_TRUE(pump_until(*a, a_events, [&] { return a_events.instances.size() == 2; }));

    std::vector<std::string> ids;
    // Thirty ids spread their keys over enough hash slots that each of the three masters ends up
    // holding at least one. The DBSIZE check after the loop relies on this.
    for (int i = 0; i < 30; ++i) ids.push_back("GW-" + std::to_string(i));
    for (const auto& id : ids) a->publish({id, "", "198.51.100.8", 4001, 5, true});
    uint64_t token = 1;
    // a's publishes may not have been flushed yet, so b keeps asking. Each attempt takes a fresh
    // token and waits for its own answer, and the loop repeats until the outcome is kFound.
    for (const auto& id : ids) {
        ASSERT_TRUE(pump_until(*b, b_events, [&] {
            uint64_t asked = token++;
            b->lookup(asked, id);
            pump_until(*b, b_events, [&] { return b_events.lookups.count(asked) != 0; });
            return b_events.lookups[asked] == LookupOutcome::kFound;
        })) << id;
    }
    // Every master holds some of them.
    for (const auto& node : nodes_) EXPECT_GT(node->command({"DBSIZE"}).integer, 0);

    // token is now one past the last token used, so it is fresh. GW-0 is already held by a's
    // record, so b's claim must come back kRefused.
    b->claim(token, {"GW-0", "", "203.0.113.9", 4000, 1, true});
    ASSERT_TRUE(pump_until(*b, b_events, [&] { return b_events.claims.count(token) != 0; }));
    EXPECT_EQ(b_events.claims[token], ClaimOutcome::kRefused);

    InstanceMessage nat_test{InstanceMessageKind::kNatTest, "198.51.100.9:4000", "192.0.2.2", ""};
    // Resends under a new token until on_sent reports the message delivered. Only then does b wait
    // for it to arrive.
    ASSERT_TRUE(pump_until(*a, a_events, [&] {
        uint64_t asked = ++token;
        a->send(asked, "rdv-b", nat_test);
        pump_until(*a, a_events, [&] { return a_events.sent.count(asked) != 0; });
        return a_events.sent[asked];
    }));
    ASSERT_TRUE(pump_until(*b, b_events, [&] { return !b_events.messages.empty(); }));
    EXPECT_EQ(b_events.messages.front().target, nat_test.target);

    // A slot moves to another master behind the registries' backs: they follow MOVED.
    const std::string moved_key = redis::record_key("varaved", "GW-moved");
    const std::string slot = std::to_string(redis::key_slot(moved_key));
    size_t owner = 0;
    while (owner < 3 && nodes_[owner]->command({"GET", moved_key}).is_error()) ++owner;
    ASSERT_LT(owner, 3u);
    // The slot is reassigned to the next master, on the target first, then on the old owner, then
    // on the third node. The registries are not told, so their next write and read of this key
    // meet the old layout and must follow the redirection.
    const size_t target = (owner + 1) % 3;
    const std::string target_id = nodes_[target]->command({"CLUSTER", "MYID"}).text;
    for (size_t i : {target, owner, (owner + 2) % 3}) {
        ASSERT_EQ(nodes_[i]->command({"CLUSTER", "SETSLOT", slot, "NODE", target_id}).text, "OK");
    }
    a->publish({"GW-moved", "", "198.51.100.8", 4001, 5, true});
    ASSERT_TRUE(pump_until(*b, b_events, [&] {
        uint64_t asked = ++token;
        b->lookup(asked, "GW-moved");
        pump_until(*b, b_events, [&] { return b_events.lookups.count(asked) != 0; });
        return b_events.lookups[asked] == LookupOutcome::kFound;
    }));
    // Confirms the record was written on the slot's new owner, not the old one.
    EXPECT_EQ(nodes_[target]->command({"EXISTS", moved_key}).integer, 1);
}

}  // namespace
}  // namespace varaved::rendezvous
