// The notifications a daemon sends to the service manager, received on a socket of the
// test's own named by NOTIFY_SOCKET, as systemd names its socket to a Type=notify unit.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "notify/notify.h"

namespace varaved {
namespace {

class ManagerSocket {
public:
    ManagerSocket() {
        char folder[] = "/tmp/varaved-notify-XXXXXX";
        folder_ = mkdtemp(folder) != nullptr ? folder : "";
        path_ = folder_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = !folder_.empty() && fd_ >= 0 &&
                 bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~ManagerSocket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // The next message, or "" when none is waiting (the senders are synchronous, so a
    // message sent is already queued here).
    std::string next() {
        char message[512];
        ssize_t length = recv(fd_, message, sizeof message, MSG_DONTWAIT);
        return length > 0 ? std::string(message, static_cast<size_t>(length)) : "";
    }

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

class Notify : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(Notify, TellsTheManagerNamedInTheEnvironment) {
    ManagerSocket manager;
    ASSERT_TRUE(manager.bound());
    setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);

    struct Case {
        bool (*send)();
        const char* expected;
    } cases[] = {
        {[] { return notify_status("serial GW-1, rendezvous state 1"); },
         "STATUS=serial GW-1, rendezvous state 1"},
        {notify_ready, "READY=1"},
        {notify_stopping, "STOPPING=1"},
        {[] { return notify_status(nullptr); }, "STATUS="},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.send()) << c.expected;
        EXPECT_EQ(manager.next(), c.expected);
    }
    // The variable stays for the notices that follow readiness.
    EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), manager.path().c_str());
}

TEST_F(Notify, LongStatusIsCutNotOverrun) {
    ManagerSocket manager;
    ASSERT_TRUE(manager.bound());
    setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
    std::string text(1000, 'x');
    EXPECT_TRUE(notify_status(text.c_str()));
    std::string message = manager.next();
    EXPECT_EQ(message.rfind("STATUS=xxx", 0), 0u);
    EXPECT_LT(message.size(), 300u);
}

TEST_F(Notify, NothingHappensWithoutAManager) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(notify_ready());
    EXPECT_FALSE(notify_status("idle"));
    EXPECT_FALSE(notify_stopping());
    // A manager that has gone away is not an error for the daemon either.
    setenv("NOTIFY_SOCKET", "/nonexistent/varaved-notify", 1);
    EXPECT_FALSE(notify_ready());
}

}  // namespace
}  // namespace varaved
