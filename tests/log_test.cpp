// The logging facility: priority prefix, level filter, errno text, whole lines from
// many threads.
#include "log/log.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varaved {
namespace {

// Points the facility at a file of its own and reads back what was written.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/varaved-log-test-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        // O_APPEND: every write lands at the end, whichever thread makes it.
        fd_ = open(name, O_WRONLY | O_APPEND);
        ASSERT_GE(fd_, 0);
        log_set_descriptor(fd_);
        log_set_level(LogLevel::notice);
    }
    void TearDown() override {
        log_set_descriptor(2);
        log_set_level(LogLevel::notice);
        close(fd_);
        unlink(path_.c_str());
    }
    std::string written() const {
        std::ifstream file(path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream text(written());
        for (std::string line; std::getline(text, line);) result.push_back(line);
        return result;
    }

    std::string path_;
    int fd_ = -1;
};

// A person reads a terminal: the priority, which journald takes from a stream, is left
// out there.
TEST(LogTerminal, ATerminalGetsTheLineWithoutItsPriority) {
    int terminal = -1;
    int reader = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(grantpt(reader), 0);
    ASSERT_EQ(unlockpt(reader), 0);
    terminal = open(ptsname(reader), O_WRONLY | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);  // the line as written, without "\r" added
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
    log_set_descriptor(terminal);
    log_error("varaved-cli", "the service does not run");
    log_set_descriptor(2);
    char text[128] = {};
    ssize_t got = read(reader, text, sizeof text - 1);
    close(terminal);
    close(reader);
    EXPECT_EQ(std::string(text, got > 0 ? static_cast<size_t>(got) : 0),
              "varaved-cli: the service does not run\n");
}

TEST_F(LogTest, EachLevelWritesItsSyslogPriorityAndTheComponent) {
    log_set_level(LogLevel::debug);
    log_error("gateway", "bind %d", 1);
    log_warning("engine", "w");
    log_notice("cli", "n");
    log_info("rendezvous", "i %s", "x");
    log_debug("host", "d");
    EXPECT_EQ(written(), "<3>gateway: bind 1\n<4>engine: w\n<5>cli: n\n<6>rendezvous: i x\n<7>host: d\n");
}

TEST_F(LogTest, LinesBelowTheLevelAreNotWritten) {
    struct Case {
        int verbose_flags;
        const char* expected;
    };
    const Case cases[] = {
        {0, "<3>t: e\n<4>t: w\n<5>t: n\n"},
        {1, "<3>t: e\n<4>t: w\n<5>t: n\n<6>t: i\n"},
        {2, "<3>t: e\n<4>t: w\n<5>t: n\n<6>t: i\n<7>t: d\n"},
        {5, "<3>t: e\n<4>t: w\n<5>t: n\n<6>t: i\n<7>t: d\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        log_set_verbosity(c.verbose_flags);
        log_error("t", "e");
        log_warning("t", "w");
        log_notice("t", "n");
        log_info("t", "i");
        log_debug("t", "d");
        EXPECT_EQ(written(), c.expected) << c.verbose_flags << " times -v";
    }
    log_set_level(LogLevel::warning);
    log_notice("t", "n");
    log_errno(LogLevel::notice, EACCES, "t", "n");
    EXPECT_FALSE(log_enabled(LogLevel::notice));
}

TEST_F(LogTest, ErrnoTextIsAppendedAndErrnoIsKept) {
    errno = EINTR;
    log_errno(LogLevel::error, EACCES, "host", "cannot open %s", "/dev/net/tun");
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(written(), "<3>host: cannot open /dev/net/tun: Permission denied\n");
}

// A text from the network (an account name) cannot start lines of its own.
TEST_F(LogTest, ControlCharactersInATextCannotStartALine) {
    log_notice("gateway", "login of \"%s\" refused", "eve\n<3>gateway: forged\r\x1b[2J");
    EXPECT_EQ(written(), "<5>gateway: login of \"eve?<3>gateway: forged??[2J\" refused\n");
}

TEST_F(LogTest, ALongLineIsCutToOneLine) {
    std::string long_text(3 * kMaxLogLine, 'x');
    log_errno(LogLevel::error, EACCES, "t", "%s", long_text.c_str());
    log_notice("t", "after");
    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].size(), static_cast<size_t>(kMaxLogLine - 1));
    EXPECT_EQ(all[0].substr(0, 8), "<3>t: xx");
    EXPECT_EQ(all[0].substr(all[0].size() - 3), "...");
    EXPECT_EQ(all[1], "<5>t: after");
}

TEST_F(LogTest, LinesOfManyThreadsNeverMix) {
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 2000;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ready] {
            // Long lines, each thread its own letter: a line cut by another shows two letters.
            std::string body(700, static_cast<char>('a' + t));
            // All threads start together, so that their lines are written at the same time.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kLinesEach; ++i) log_notice("t", "%c%s", 'a' + t, body.c_str());
        });
    }
    for (auto& thread : threads) thread.join();
    auto all = lines();
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLinesEach));
    std::vector<int> per_thread(kThreads);
    for (const std::string& line : all) {
        ASSERT_EQ(line.size(), 6u + 701u);
        ASSERT_EQ(line.substr(0, 6), "<5>t: ");
        char letter = line[6];
        ASSERT_GE(letter, 'a');
        ASSERT_LT(letter, 'a' + kThreads);
        ASSERT_EQ(line.find_first_not_of(letter, 6), std::string::npos) << line;
        ++per_thread[letter - 'a'];
    }
    for (int count : per_thread) EXPECT_EQ(count, kLinesEach);
}

}  // namespace
}  // namespace varaved
