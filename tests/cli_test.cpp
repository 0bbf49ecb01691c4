// varaved-cli's own decisions: the password from the environment and a server name
// that gives no address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli/netcheck.h"
#include "cli/tunnel_client.h"
#include "engine/net/net.h"

namespace varaved::cli {
namespace {

// Covers the three states of the variable: unset fails and leaves the password as it was, set to
// empty succeeds with an empty password, and set to a value returns it; the final unsetenv keeps
// it out of later tests.
TEST(PasswordFromEnvironment, AnUnsetVariableIsAnErrorNotAnEmptyPassword) {
    const char* variable = "VARAVED_CLI_TEST_PASSWORD";
    std::string password = "untouched";
    unsetenv(variable);
    EXPECT_FALSE(password_from_environment(variable, password));
    EXPECT_EQ(password, "untouched");
    setenv(variable, "", 1);
    EXPECT_TRUE(password_from_environment(variable, password));
    EXPECT_EQ(password, "");
    setenv(variable, "s3cret", 1);
    EXPECT_TRUE(password_from_environment(variable, password));
    EXPECT_EQ(password, "s3cret");
    unsetenv(variable);
}

// Names are never looked up here: the resolver takes numeric texts only.
class Netcheck : public ::testing::Test {
protected:
    // With numeric-only resolution on, a name such as rdv.invalid fails without a DNS lookup;
    // TearDown turns it off so other tests resolve normally.
    void SetUp() override { resolve_numeric_only(true); }
    void TearDown() override { resolve_numeric_only(false); }
};

TEST_F(Netcheck, SaysWhenTheServerNameDoesNotResolve) {
    EXPECT_TRUE(server_name_resolves("127.0.0.1", 8888));
    EXPECT_FALSE(server_name_resolves("rdv.invalid", 8888));
    struct Case {
        std::vector<std::string> servers;
        int status;
        const char* said;
    } cases[] = {
        {{"rdv.invalid:8888"}, 1, "the server name \"rdv.invalid\" does not resolve"},
        {{"rdv.invalid", "rdv2.invalid"}, 1, "none of the server names \"rdv.invalid,rdv2.invalid\""},
        {{"rdv.invalid:8888", "rdv2.invalid:8889"}, 3, "--server:"},
    };
    // stderr is captured around each run so the test can check both the exit status and the
    // expected phrase: one or two unresolved names give 1, two servers with ports give 3 and a
    // "--server:" message.
    for (const auto& c : cases) {
        NetcheckOptions options;
        options.servers = c.servers;
        // A one-second timeout bounds each run of the check.
        options.timeout_seconds = 1;
        ::testing::internal::CaptureStderr();
        int status = run_netcheck(options);
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace varaved::cli
