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
    void SetUp() override { resolve_numeric_only(true); }
    void TearDown() override { resolve_numeric_only(false); }
};

TEST_F(Netcheck, SaysWhenTheServerNameDoesNotResolve) {
    EXPECT_TRUE(server_name_resolves("127.0.0.1", 8888));
    EXPECT_FALSE(server_name_resolves("rdv.invalid", 8888));
    NetcheckOptions options;
    options.server = "rdv.invalid:8888";
    options.timeout_seconds = 1;
    ::testing::internal::CaptureStderr();
    int status = run_netcheck(options);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("\"rdv.invalid\" does not resolve"), std::string::npos) << said;
}

}  // namespace
}  // namespace varaved::cli
