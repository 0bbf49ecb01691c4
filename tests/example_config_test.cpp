// The example configurations the packages install in /etc/varaved are read by the
// daemons' own parsers, and the defaults they document are the programs' defaults.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include "daemons/gateway/gateway_config.h"
#include "daemons/rendezvous/options.h"
#include "service/service_config.h"

namespace varaved {
namespace {

// The example folder under the source tree that the build names in VARAVED_SOURCE_DIR.
std::string example_path(const std::string& name) {
    return std::string(VARAVED_SOURCE_DIR) + "/packaging/config/" + name;
}

// A file that cannot be opened gives an empty string, which the tests that read it first refuse
// with ASSERT_FALSE(text.empty()).
std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The example with every "#key = value" line taken in: what an operator gets by
// removing the comment signs.
std::string with_settings_uncommented(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string out;
    while (std::getline(lines, line)) {
        // Only a "#" followed directly by a key and " = " counts. "#port = 8888" becomes "port =
        // 8888", while "# port = 8888" and "#[section]" stay comments.
        bool setting = line.size() > 1 && line[0] == '#' && line[1] != ' ' &&
                       line.find(" = ") != std::string::npos;
        out += (setting ? line.substr(1) : line) + "\n";
    }
    return out;
}

// A uniquely named file under /tmp that holds `text` and is unlinked when the object goes. mkstemp
// makes the name, its descriptor is closed, and the text is written through a stream.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& text) {
        char name[] = "/tmp/varaved-example-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) close(fd);
        std::ofstream(path_) << text;
    }
    ~TemporaryFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

int parse_rendezvous(std::vector<std::string> args, rendezvous::DaemonOptions& options,
                     std::string& message) {
    // args is taken by value so the program name can be put in front as argv[0].
    args.insert(args.begin(), "varaved-rendezvous");
    std::vector<const char*> argv;
    // The pointers stay valid because args lives until parse_daemon_options returns.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    // Here -1 comes back when the options are complete. Without an address the result is 0 or
    // more, and message says why.
    return rendezvous::parse_daemon_options(static_cast<int>(argv.size()), argv.data(), options,
                                            message);
}

// As shipped the file is refused (its account still has the example's password); once
// the password is the operator's own it is a whole gateway configuration.
TEST(ExampleConfig, GatewayFileIsRefusedUntilItsPasswordIsChanged) {
    std::string text = read_text(example_path("gateway.toml"));
    ASSERT_FALSE(text.empty());
    std::string error;
    // The shipped password is refused, and the error names both the example's password and the
    // line it is on.
    EXPECT_FALSE(gateway::parse_gateway_config(text, error).has_value());
    EXPECT_NE(error.find("example file's password"), std::string::npos) << error;
    EXPECT_NE(error.find("line "), std::string::npos) << error;
    size_t at = text.find("change-this-password");
    ASSERT_NE(at, std::string::npos);
    // Swapping in any other password is the only change needed; the result is a full configuration
    // with the documented defaults.
    text.replace(at, std::strlen("change-this-password"), "a-password-of-ours");
    auto config = gateway::parse_gateway_config(text, error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_EQ(config->rendezvous_port, 8888);
    EXPECT_EQ(config->key_file, gateway::kDefaultKeyFile);
    EXPECT_EQ(config->encryption, gateway::Encryption::kPreferred);
    EXPECT_EQ(config->accounts.size(), 1u);
    EXPECT_EQ(config->routes.size(), 1u);
}

TEST(ExampleConfig, ServiceFileIsAServiceConfiguration) {
    std::string text = read_text(example_path("varavedd.toml"));
    ASSERT_FALSE(text.empty());
    std::string error;
    service::ServiceConfig config;
    // The service example parses as it ships, with the default port and no connection at start.
    ASSERT_TRUE(service::parse_service_config(text, config, error)) << error;
    EXPECT_EQ(config.server_port, 8888);
    EXPECT_FALSE(config.connect_at_start);
}

TEST(ExampleConfig, RendezvousFileAsShippedWaitsForAddresses) {
    TemporaryFile file(read_text(example_path("rendezvous.conf")));
    rendezvous::DaemonOptions options;
    std::string message;
    // Every setting is a comment: the server refuses to start until an address is given.
    EXPECT_GE(parse_rendezvous({"--config", file.path()}, options, message), 0);
    EXPECT_NE(message.find("address"), std::string::npos) << message;
    rendezvous::DaemonOptions with_address;
    // Adding an address on the command line is all the shipped file lacks.
    EXPECT_EQ(parse_rendezvous({"--config", file.path(), "-a", "127.0.0.1"}, with_address, message),
              -1)
        << message;
}

TEST(ExampleConfig, RendezvousFileDocumentsTheDefaults) {
    // With every setting taken in, the file must yield the same values a default-constructed
    // ServerConfig holds, so a default changed in the code but not in the example shows up here.
    std::string text = with_settings_uncommented(read_text(example_path("rendezvous.conf")));
    TemporaryFile file(text);
    rendezvous::DaemonOptions options;
    std::string message;
    ASSERT_EQ(parse_rendezvous({"--config", file.path()}, options, message), -1) << message;
    // The example's own addresses, in the order the file gives them.
    EXPECT_EQ(options.addresses, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
    EXPECT_EQ(options.config.server_list.size(), 2u);

    const rendezvous::ServerConfig defaults;
    const rendezvous::ServerConfig& read = options.config;
    EXPECT_EQ(read.port, defaults.port);
    EXPECT_EQ(read.keepalive_interval, defaults.keepalive_interval);
    EXPECT_EQ(read.register_interval, defaults.register_interval);
    EXPECT_EQ(read.limits.expire_seconds, defaults.limits.expire_seconds);
    EXPECT_EQ(read.limits.max_endpoints, defaults.limits.max_endpoints);
    EXPECT_EQ(read.limits.max_per_address, defaults.limits.max_per_address);
    EXPECT_EQ(read.relay_limits.max_pairs, defaults.relay_limits.max_pairs);
    EXPECT_EQ(read.relay_limits.idle_seconds, defaults.relay_limits.idle_seconds);
    EXPECT_TRUE(read.relay);
    EXPECT_EQ(options.redis, (std::vector<std::string>{"127.0.0.1:6379"}));
    EXPECT_FALSE(options.redis_cluster);
}

}  // namespace
}  // namespace varaved
