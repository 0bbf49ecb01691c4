// DNS by rewriting resolv.conf (the way taken without systemd-resolved or resolvconf),
// on a resolv.conf in a folder of the test's own (VARAVED_RESOLV_CONF): pointed at the
// tunnel's server and put back exactly, as a file or as a symbolic link.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/dns.h"

namespace varaved {
namespace {

constexpr const char* kOriginal = "nameserver 192.0.2.53\nsearch lab.example\noptions edns0\n";

class HostDnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varaved-host-dns.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/resolv.conf";
        kept_ = path_ + ".varaved-kept";
        setenv("VARAVED_RESOLV_CONF", path_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VARAVED_RESOLV_CONF");
        unsetenv("VARAVED_RESOLV_KEPT");
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static std::string read(const std::string& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    static void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
    bool exists(const std::string& path) {
        struct stat status;
        return lstat(path.c_str(), &status) == 0;
    }

    std::string folder_;
    std::string path_;
    std::string kept_;
};

TEST_F(HostDnsTest, TheVariableChoosesTheFile) {
    EXPECT_EQ(dns_way_pick(), kDnsResolvFile);
    EXPECT_EQ(std::string(dns_resolv_path()), path_);
}

TEST_F(HostDnsTest, FilePointedAndPutBackExactly) {
    write(path_, kOriginal, 0640);
    ASSERT_TRUE(dns_point(kDnsResolvFile, "varaved0", "10.8.0.1"));
    std::string pointed = read(path_);
    EXPECT_EQ(pointed.substr(pointed.find('\n') + 1),
              "nameserver 10.8.0.1\nsearch lab.example\noptions edns0\n");
    EXPECT_EQ(pointed.rfind("# varaved:", 0), 0u);
    EXPECT_EQ(read(kept_), kOriginal);

    // Pointed again (a second apply): the kept file stays the host's own.
    ASSERT_TRUE(dns_point(kDnsResolvFile, "varaved0", "10.8.0.9"));
    EXPECT_EQ(read(kept_), kOriginal);

    dns_revert(kDnsResolvFile, "varaved0");
    EXPECT_EQ(read(path_), kOriginal);
    struct stat status;
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_FALSE(exists(kept_));
    dns_revert(kDnsResolvFile, "varaved0");  // nothing left: nothing changes
    EXPECT_EQ(read(path_), kOriginal);
}

TEST_F(HostDnsTest, SymbolicLinkPutBackAsALink) {
    std::string target = folder_ + "/stub-resolv.conf";
    write(target, kOriginal);
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    ASSERT_TRUE(dns_point(kDnsResolvFile, "varaved0", "10.8.0.1"));
    EXPECT_EQ(read(target), kOriginal);  // the link's target is not written through
    dns_revert(kDnsResolvFile, "varaved0");
    char back[256] = {};
    ASSERT_GT(readlink(path_.c_str(), back, sizeof back - 1), 0);
    EXPECT_EQ(back, target);
}

// The service keeps the host's file in its own folder: its sandbox opens only
// resolv.conf in /etc, which is then rewritten in place.
TEST_F(HostDnsTest, TheHostsFileKeptApartIsPutBack) {
    std::string apart = folder_ + "/state";
    ASSERT_EQ(mkdir(apart.c_str(), 0700), 0);
    std::string kept = apart + "/resolv.conf.kept";
    setenv("VARAVED_RESOLV_KEPT", kept.c_str(), 1);
    write(path_, kOriginal, 0640);
    ASSERT_TRUE(dns_point(kDnsResolvFile, "varaved0", "10.8.0.1"));
    EXPECT_NE(read(path_).find("nameserver 10.8.0.1\n"), std::string::npos);
    EXPECT_EQ(read(kept), kOriginal);
    EXPECT_FALSE(exists(kept_));
    // Put back by another process, which keeps its copies elsewhere (varaved-cli
    // cleanup after the service): the file names where the host's own is.
    unsetenv("VARAVED_RESOLV_KEPT");
    dns_revert(kDnsResolvFile, "varaved0");
    EXPECT_EQ(read(path_), kOriginal);
    EXPECT_FALSE(exists(kept));
    setenv("VARAVED_RESOLV_KEPT", kept.c_str(), 1);

    // A link is not rewritten through when its copy would live apart.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    std::string target = folder_ + "/stub-resolv.conf";
    write(target, kOriginal);
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    EXPECT_FALSE(dns_point(kDnsResolvFile, "varaved0", "10.8.0.1"));
    EXPECT_EQ(read(target), kOriginal);
    EXPECT_FALSE(exists(kept));
    unsetenv("VARAVED_RESOLV_KEPT");
}

TEST_F(HostDnsTest, NewerFileOfTheHostStands) {
    write(path_, kOriginal);
    ASSERT_TRUE(dns_point(kDnsResolvFile, "varaved0", "10.8.0.1"));
    write(path_, "nameserver 192.0.2.99\n");  // a DHCP client renewed its lease
    dns_revert(kDnsResolvFile, "varaved0");
    EXPECT_EQ(read(path_), "nameserver 192.0.2.99\n");
    EXPECT_FALSE(exists(kept_));
}

TEST_F(HostDnsTest, NoFileBeforeNoFileAfter) {
    ASSERT_TRUE(dns_point(kDnsResolvFile, "varaved0", "10.8.0.1"));
    EXPECT_TRUE(exists(path_));
    dns_revert(kDnsResolvFile, "varaved0");
    EXPECT_FALSE(exists(path_));
    EXPECT_FALSE(exists(kept_));
}

TEST_F(HostDnsTest, BadServerChangesNothing) {
    write(path_, kOriginal);
    for (const char* server : {"", "10.8.0", "10.8.0.1; rm", "fe80::1"}) {
        EXPECT_FALSE(dns_point(kDnsResolvFile, "varaved0", server)) << server;
    }
    EXPECT_EQ(read(path_), kOriginal);
    EXPECT_FALSE(exists(kept_));
}

}  // namespace
}  // namespace varaved
