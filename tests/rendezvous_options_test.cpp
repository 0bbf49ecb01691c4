// The rendezvous daemon's command line and --config file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemons/rendezvous/options.h"

namespace varaved::rendezvous {
namespace {

// Collects everything one call to parse_daemon_options hands back, so that each test can check the
// status, the error text and the parsed options together.
struct Parsed {
    int status;
    std::string message;
    DaemonOptions options;
};

// Puts the program name in front as argv[0] and builds argv from pointers into args. args is not
// changed after that, so the pointers stay valid for the whole call.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "varaved-rendezvous");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    Parsed parsed;
    parsed.status = parse_daemon_options(static_cast<int>(argv.size()), argv.data(),
                                         parsed.options, parsed.message);
    return parsed;
}

// Each case is parsed on its own. It must give status -1 exactly when runs is true. A refused case
// must also give a status other than 0.
TEST(RendezvousOptions, RefusesValuesNoServerCanRunWith) {
    struct Case {
        std::vector<std::string> args;
        bool runs;
    } cases[] = {
        {{}, true},
        {{"-p", "9000"}, true},
        {{"-p", "0"}, false},
        {{"-p", "65536"}, false},
        {{"--incoming-limit", "0"}, true},
        {{"--incoming-limit", "-1"}, false},
        {{"--rtt-limit", "-5"}, false},
        {{"--rtt-limit", "big"}, false},
        {{"-l", "198.51.100.1"}, true},
        {{"-l", "198.51.100.1,2001:db8:100::1"}, true},
        {{"-l", "198.51.100.1,rdv.example"}, true},
        {{"-l", "198.51.100.1", "-l", "198.51.100.2,2001:db8::2"}, true},
        {{"-l", ""}, false},
        {{"-l", "1.2.3"}, false},
        {{"-l", "rdv.example"}, false},
        {{"-l", "198.51.100.1|198.51.100.2"}, false},
        {{"-l", "198.51.100.1,"}, false},
        {{"-l", "198.51.100.1,rdv.example:80"}, false},
        {{"-l", "198.51.100.1,[2001:db8::1]"}, false},
        {{"--redis", "127.0.0.1:6379"}, true},
        {{"--redis", "redis.example"}, true},
        {{"--redis", "[::1]:7000", "--redis", "10.0.0.2:7001", "--redis-cluster"}, true},
        {{"--redis", "127.0.0.1:0"}, false},
        {{"--redis", "127.0.0.1:65536"}, false},
        {{"--redis", "redis example:6379"}, false},
        {{"--redis", ""}, false},
        {{"--instance", "east-1"}, true},
        {{"--instance", "east 1"}, false},
        {{"--instance", "east|1"}, false},
        {{"--instance", ""}, false},
        {{"--redis", "r:1", "--redis-prefix", "ops:east-1.a_b"}, true},
        {{"--redis", "r:1", "--redis-prefix", "ops{1}"}, false},  // would break hash tags
        {{"--redis", "r:1", "--redis-prefix", "ops *"}, false},
        {{"--redis", "r:1", "--redis-prefix", ""}, false},
        {{"--redis", "r:1", "--redis-db", "3"}, true},
        {{"--redis", "r:1", "--redis-db", "-1"}, false},
        {{"--redis", "r:1", "--redis-cluster", "--redis-db", "3"}, false},
        {{"--redis", "r:1", "--redis-user", "vv"}, false},  // no password anywhere
        {{"--redis", "r:1", "--redis-password-file", "/nonexistent/pw"}, false},
        {{"--redis", "r:1", "--redis-password-file", "/dev/null"}, true},
        {{"--redis", "r:1", "--redis-user", "vv", "--redis-password-file", "/dev/null"}, true},
        {{"--redis", "r:1", "--redis-allow-eviction"}, true},
        {{"--redis-db", "3"}, false},  // the --redis-* options need --redis
        {{"--redis-allow-eviction"}, false},
        {{"--redis-password", "secret"}, false},  // never on the command line
    };
    // The password could also come from this variable. Clearing it makes sure the "--redis-user
    // without password" case is refused for lack of a password, not passed because of the
    // environment.
    unsetenv("VARAVED_REDIS_PASSWORD");
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-a", "127.0.0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Parsed parsed = parse(args);
        // The last argument labels a failing case. An empty case would have no label, so "(none)"
        // stands in for it.
        std::string shown = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(parsed.status == -1, c.runs) << shown << ": " << parsed.message;
        if (!c.runs) {
            // Refusal is checked both ways: -1 means the daemon runs, and 0 is also not taken as a
            // refusal here.
            EXPECT_NE(parsed.status, 0) << shown;
        }
    }
}

TEST(RendezvousOptions, ReadsTheSharedRegistry) {
    Parsed alone = parse({"-a", "198.51.100.1", "-a", "198.51.100.2"});
    ASSERT_EQ(alone.status, -1) << alone.message;
    EXPECT_TRUE(alone.options.redis.empty());
    EXPECT_FALSE(alone.options.redis_cluster);
    EXPECT_EQ(alone.options.instance, "198.51.100.1");

    // Every node in one "host:port" form, whatever form it was given in.
    Parsed shared = parse({"-a", "198.51.100.1", "--redis", "[::1]:7000", "--redis", "10.0.0.2",
                           "--redis", "redis.example:7001", "--redis-cluster", "--instance",
                           "east"});
    ASSERT_EQ(shared.status, -1) << shared.message;
    EXPECT_EQ(shared.options.redis,
              (std::vector<std::string>{"[::1]:7000", "10.0.0.2:6379", "redis.example:7001"}));
    EXPECT_TRUE(shared.options.redis_cluster);
    EXPECT_EQ(shared.options.instance, "east");
    // These are the defaults when --redis-prefix and --redis-db are not given.
    EXPECT_EQ(shared.options.redis_prefix, "varaved");
    EXPECT_EQ(shared.options.redis_db, 0);

    // /dev/null is an existing, readable, empty file, so it passes as a password file. The test
    // never needs a real secret on disk.
    Parsed login = parse({"-a", "198.51.100.1", "--redis", "10.0.0.2", "--redis-user", "vv",
                          "--redis-password-file", "/dev/null", "--redis-db", "7", "--redis-prefix",
                          "ops", "--redis-allow-eviction"});
    ASSERT_EQ(login.status, -1) << login.message;
    EXPECT_EQ(login.options.redis_user, "vv");
    EXPECT_EQ(login.options.redis_password_file, "/dev/null");
    EXPECT_EQ(login.options.redis_db, 7);
    EXPECT_EQ(login.options.redis_prefix, "ops");
    EXPECT_TRUE(login.options.redis_allow_eviction);
}

class ConfigFile : public ::testing::Test {
protected:
    // Deletes the config file after each test, so the next test writes a fresh one.
    void TearDown() override { std::remove(path_.c_str()); }
    Parsed parse_file(const std::string& text) {
        // The temporary stream is flushed and closed at the end of this statement. That happens
        // before parse opens the same path.
        std::ofstream(path_) << text;
        return parse({"-a", "127.0.0.1", "--config", path_});
    }
    // One file per process: ctest runs the tests of this fixture side by side.
    std::string path_ = ::testing::TempDir() + "rendezvous_options_test." +
                        std::to_string(getpid()) + ".conf";
};

TEST_F(ConfigFile, ReadsKeysOfTheCommandLine) {
    // Config keys are the command line's long option names. "no-relay = true" clears relay. A
    // quoted list element keeps its comma and stays one entry, as on the command line, where -l
    // takes a comma-separated group.
    Parsed parsed = parse_file(
        "# a comment\n\nport = 9000\nlist = [198.51.100.1, \"198.51.100.2,rdv.example\"]\n"
        "no-relay = true\nexpire = 120\n");
    ASSERT_EQ(parsed.status, -1) << parsed.message;
    EXPECT_EQ(parsed.options.config.port, 9000);
    EXPECT_EQ(parsed.options.config.server_list,
              (std::vector<std::string>{"198.51.100.1", "198.51.100.2,rdv.example"}));
    EXPECT_FALSE(parsed.options.config.relay);
    EXPECT_EQ(parsed.options.config.limits.expire_seconds, 120);
}

TEST_F(ConfigFile, ReadsTheSharedRegistry) {
    // redis takes either a single string or an array. instance accepts a bare word (west) as well
    // as a quoted one.
    const struct {
        const char* text;
        std::vector<std::string> redis;
        bool cluster;
    } cases[] = {
        {"redis = \"10.0.0.2:7000\"\ninstance = \"west\"\n", {"10.0.0.2:7000"}, false},
        {"redis = [\"10.0.0.2:7000\", \"10.0.0.3\"]\nredis_cluster = true\ninstance = west\n",
         {"10.0.0.2:7000", "10.0.0.3:6379"}, true},
    };
    for (const auto& c : cases) {
        Parsed parsed = parse_file(c.text);
        ASSERT_EQ(parsed.status, -1) << c.text << parsed.message;
        EXPECT_EQ(parsed.options.redis, c.redis) << c.text;
        EXPECT_EQ(parsed.options.redis_cluster, c.cluster) << c.text;
        EXPECT_EQ(parsed.options.instance, "west") << c.text;
    }
    Parsed login = parse_file(
        "redis = \"10.0.0.2\"\nredis_user = \"vv\"\nredis_password_file = \"/dev/null\"\n"
        "redis_db = 2\nredis_prefix = \"ops\"\nredis_allow_eviction = true\n");
    ASSERT_EQ(login.status, -1) << login.message;
    EXPECT_EQ(login.options.redis_user, "vv");
    EXPECT_EQ(login.options.redis_password_file, "/dev/null");
    EXPECT_EQ(login.options.redis_db, 2);
    EXPECT_EQ(login.options.redis_prefix, "ops");
    EXPECT_TRUE(login.options.redis_allow_eviction);
    Parsed bad_prefix = parse_file("redis = \"10.0.0.2\"\nredis_prefix = \"a{b}\"\n");
    EXPECT_NE(bad_prefix.status, -1);
    EXPECT_NE(bad_prefix.message.find("line 2"), std::string::npos) << bad_prefix.message;
}

TEST_F(ConfigFile, RefusesFaultsNamingTheirLine) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"port = big\n", "line 1: "},
        {"# comment\nport = 0\n", "line 2: "},
        {"port = 9000\nportt = 9001\n", "line 2: "},
        {"expire = -5\n", "line 1: "},
        {"incoming-limit = -1\n", "line 1: "},
        {"\n\nlist = [198.51.100.1, nonsense]\n", "line 3: "},
        {"port 9000\n", "line 1: "},
        {"port = 9000\nredis = \"10.0.0.2:0\"\n", "line 2: "},
        {"redis = [\"10.0.0.2:7000\", \"not a host\"]\n", "line 1: "},
        {"\nredis_cluster = maybe\n", "line 2: "},
        {"instance = \"a b\"\n", "line 1: "},
        {"redis-clusters = true\n", "line 1: "},
    };
    for (const Case& c : cases) {
        Parsed parsed = parse_file(c.text);
        // As on the command line, a file fault must give a status that is neither -1 (run) nor 0.
        EXPECT_NE(parsed.status, -1) << c.text;
        EXPECT_NE(parsed.status, 0) << c.text;
        // The check looks for "line N: " anywhere in the message, so text may come before or after
        // it.
        EXPECT_NE(parsed.message.find(c.line), std::string::npos) << c.text << parsed.message;
    }
}

}  // namespace
}  // namespace varaved::rendezvous
