// The recovery record: its text form, what a damaged file yields, and the file itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/dns.h"
#include "host/host_record.h"

namespace varaved {
namespace {

// Tests how a HostRecord turns into text with host_record_format and back with host_record_parse,
// which damaged lines parsing drops, and the on-disk record. Parsing fails only when the text does
// not open with this exact header line, newline included. After the header, each line that does
// not parse is skipped alone and later lines are still read. The file tests point
// VARAVED_HOST_RECORD at a fresh temporary folder, add entries, load them, then remove the record.
constexpr const char* kHeader = "varaved host record 1\n";

// snprintf with the array's own size N truncates text to N-1 characters and always ends it with a
// terminator, so an over-long value cannot overrun the fixed field.
template <size_t N>
void put(char (&out)[N], const char* text) {
    std::snprintf(out, N, "%s", text);
}

HostRecord sample() {
    HostRecord record;
    record.route_count = 2;
    put(record.routes[0].destination, "198.51.100.1");
    put(record.routes[0].next_hop, "10.1.0.1");
    record.routes[0].if_index = 2;
    record.routes[0].metric = 1;
    put(record.routes[1].destination, "203.0.113.200");
    put(record.routes[1].next_hop, "0.0.0.0");
    record.routes[1].if_index = 2147483647;
    record.routes[1].metric = 0;
    record.dns_count = 3;
    record.dns[0].way = kDnsResolvectl;
    put(record.dns[0].if_name, "varaved0");
    record.dns[1].way = kDnsResolvconf;
    put(record.dns[1].if_name, "varaved0");
    record.dns[2].way = kDnsResolvFile;
    put(record.dns[2].if_name, "varaved0");
    put(record.dns[2].path, "/tmp/a folder/resolv.conf");
    return record;
}

// Formatting writes the header, then routes, then DNS entries in index order, one per line. The
// file way's path is the last field, which is why its space survives the round trip.
TEST(HostRecordTest, TextRoundTrip) {
    std::string text = host_record_format(sample());
    EXPECT_EQ(text, std::string(kHeader) +
                        "route 198.51.100.1 via 10.1.0.1 dev 2 metric 1\n"
                        "route 203.0.113.200 via 0.0.0.0 dev 2147483647 metric 0\n"
                        "dns resolvectl varaved0\n"
                        "dns resolvconf varaved0\n"
                        "dns file varaved0 /tmp/a folder/resolv.conf\n");
    HostRecord parsed;
    ASSERT_TRUE(host_record_parse(text.data(), text.size(), parsed));
    EXPECT_EQ(host_record_format(parsed), text);
    // One more, 2147483648, is refused by the parser, as the skipped-line cases show.
    EXPECT_EQ(parsed.routes[1].if_index, 2147483647u);
    EXPECT_STREQ(parsed.dns[2].path, "/tmp/a folder/resolv.conf");
}

// Each case is a single line after the header. Parsing still succeeds, and the counts show whether
// that line was taken. Lines are refused for: dev 0 or above 2147483647, a negative metric, a
// three-part or zero-padded address, an extra field, a doubled space, a trailing carriage return,
// a wrong keyword, an interface name over 15 characters or holding a slash, a relative path or a
// tab in a path, an empty line, or a repeated header.
TEST(HostRecordTest, LinesThatDoNotParseAreSkipped) {
    const struct {
        const char* line;
        int routes;
        int dns;
    } cases[] = {
        {"route 198.51.100.1 via 10.1.0.1 dev 2 metric 1", 1, 0},
        {"route 198.51.100.1 via 10.1.0.1 dev 0 metric 1", 0, 0},
        {"route 198.51.100.1 via 10.1.0.1 dev 2147483648 metric 1", 0, 0},
        {"route 198.51.100.1 via 10.1.0.1 dev 2 metric -1", 0, 0},
        {"route 198.51.100.1 via 10.1.0 dev 2 metric 1", 0, 0},
        {"route 198.051.100.1 via 10.1.0.1 dev 2 metric 1", 0, 0},
        {"route 198.51.100.1 via 10.1.0.1 dev 2 metric 1 extra", 0, 0},
        {"route 198.51.100.1  via 10.1.0.1 dev 2 metric 1", 0, 0},
        {"route 198.51.100.1 via 10.1.0.1 dev 2 metric 1\r", 0, 0},
        {"route 198.51.100.1 by 10.1.0.1 dev 2 metric 1", 0, 0},
        {"dns resolvectl varaved0", 0, 1},
        {"dns resolvectl", 0, 0},
        {"dns resolvectl varaved0 extra", 0, 0},
        {"dns resolvectl a-name-longer-than15", 0, 0},
        {"dns resolvectl var/aved0", 0, 0},
        {"dns other varaved0", 0, 0},
        {"dns file varaved0 /etc/resolv.conf", 0, 1},
        {"dns file varaved0 etc/resolv.conf", 0, 0},
        {"dns file varaved0", 0, 0},
        {"dns file varaved0 /etc/resolv\tconf", 0, 0},
        {"", 0, 0},
        {"varaved host record 1", 0, 0},
    };
    for (const auto& c : cases) {
        std::string text = std::string(kHeader) + c.line + "\n";
        HostRecord record;
        ASSERT_TRUE(host_record_parse(text.data(), text.size(), record)) << c.line;
        EXPECT_EQ(record.route_count, c.routes) << c.line;
        EXPECT_EQ(record.dns_count, c.dns) << c.line;
    }
}

// An owner_pid of 0 means no owner line was read. A negative value, one above 2147483647, two
// numbers, or a missing or non-numeric value all leave it at 0.
TEST(HostRecordTest, OwnerLineNamesTheWritingProcess) {
    const struct {
        const char* line;
        int32_t owner;  // 0: no owner read
    } cases[] = {
        {"owner 4711", 4711},     {"owner 2147483647", 2147483647}, {"owner 0", 0},
        {"owner -5", 0},          {"owner 2147483648", 0},          {"owner 47 11", 0},
        {"owner", 0},             {"owner x", 0},
    };
    for (const auto& c : cases) {
        std::string text = std::string(kHeader) + c.line + "\n";
        HostRecord record;
        ASSERT_TRUE(host_record_parse(text.data(), text.size(), record)) << c.line;
        EXPECT_EQ(record.owner_pid, c.owner) << c.line;
    }
    HostRecord owned = sample();
    owned.owner_pid = 4711;
    std::string text = host_record_format(owned);
    // Everything before the first route line must be exactly the header plus the owner line, so
    // the owner is written before any route.
    EXPECT_EQ(text.substr(0, text.find("route")), std::string(kHeader) + "owner 4711\n");
    HostRecord parsed;
    ASSERT_TRUE(host_record_parse(text.data(), text.size(), parsed));
    EXPECT_EQ(parsed.owner_pid, 4711);
    EXPECT_EQ(parsed.route_count, 2);
}

// A route6 line needs a prefix length of at most 128, a via address with no zone suffix, a nonzero
// dev and a metric. An unreachable6 line takes only a prefix and a metric. IPv6 routes are counted
// in route6_count, never in route_count, and each accepted line formats back to the same text.
TEST(HostRecordTest, Ipv6RouteLines) {
    const struct {
        const char* line;
        int routes6;
    } cases[] = {
        {"route6 2001:db8:100::2/128 via fe80::1 dev 2 metric 1", 1},
        {"route6 2001:db8:100::2/128 via :: dev 2 metric 0", 1},
        {"unreachable6 ::/1 metric 1", 1},
        {"unreachable6 8000::/1 metric 2147483647", 1},
        {"route6 2001:db8:100::2/129 via fe80::1 dev 2 metric 1", 0},
        {"route6 2001:db8:100::2 via fe80::1 dev 2 metric 1", 0},
        {"route6 2001:db8:100::2/128 via fe80::1%eth0 dev 2 metric 1", 0},
        {"route6 2001:db8:100::2/128 via fe80::1 dev 0 metric 1", 0},
        {"route6 198.51.100.1/32 via 10.1.0.1 dev 2 metric 1", 0},
        {"route6 2001:db8:100::2/128 via fe80::1 dev 2 metric", 0},
        {"unreachable6 ::/1", 0},
        {"unreachable6 ::/x metric 1", 0},
        {"unreachable6 ::/1 metric 1 extra", 0},
        {"unreachable6 zz::/1 metric 1", 0},
    };
    for (const auto& c : cases) {
        std::string text = std::string(kHeader) + c.line + "\n";
        HostRecord record;
        ASSERT_TRUE(host_record_parse(text.data(), text.size(), record)) << c.line;
        EXPECT_EQ(record.route6_count, c.routes6) << c.line;
        EXPECT_EQ(record.route_count, 0) << c.line;
        if (c.routes6 == 1) {
            EXPECT_EQ(host_record_format(record), text);
        }
    }
}

// A trailing line with no newline is not counted, but the record still parses. A NUL byte inside a
// line only spoils that line, because parsing goes by the given length, so the route after it is
// still read.
TEST(HostRecordTest, OnlyWholeLinesOfARecordCount) {
    const std::string route = "route 198.51.100.1 via 10.1.0.1 dev 12 metric 1";
    const struct {
        std::string text;
        bool is_record;
        int routes;
    } cases[] = {
        {"", false, 0},
        {"varaved host record 2\n" + route + "\n", false, 0},
        {route + "\n" + kHeader, false, 0},
        {"varaved host record 1", false, 0},          // the header needs its line end
        {kHeader + route.substr(0, route.size() - 7), true, 0},  // "dev 12" cut to "dev 1"
        {kHeader + route + "\n" + route, true, 1},
        {kHeader + std::string("route\0x", 7) + "\n" + route + "\n", true, 1},
    };
    for (const auto& c : cases) {
        HostRecord record;
        EXPECT_EQ(host_record_parse(c.text.data(), c.text.size(), record), c.is_record) << c.text;
        EXPECT_EQ(record.route_count, c.routes) << c.text;
    }
    // Twenty of each kind overflow both tables: the counts stop at kRecordRoutesMax and
    // kRecordDnsMax, the extra lines are dropped, and parsing still succeeds.
    std::string many = kHeader;
    for (int i = 0; i < 20; ++i) many += route + "\n" + "dns resolvectl varaved0\n";
    HostRecord record;
    ASSERT_TRUE(host_record_parse(many.data(), many.size(), record));
    EXPECT_EQ(record.route_count, kRecordRoutesMax);
    EXPECT_EQ(record.dns_count, kRecordDnsMax);
}

// The record's folder does not exist yet, so the first add must create it. Loading fails while no
// file exists. The same route added twice is stored once, and a DNS entry with a relative path is
// refused. The saved file has mode 0600 and names the writing process as owner.
TEST(HostRecordTest, FileIsWrittenPrivatelyAndEntriesOnce) {
    char pattern[] = "/tmp/varaved-host-record.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    // The record's own folder is made when missing, as below XDG_RUNTIME_DIR.
    std::string path = folder + "/varaved/host-record";
    setenv("VARAVED_HOST_RECORD", path.c_str(), 1);
    EXPECT_EQ(host_record_path(), path);

    HostRecord loaded;
    EXPECT_FALSE(host_record_load(loaded));
    HostRecord record = sample();
    EXPECT_TRUE(host_record_add_route(record.routes[0]));
    EXPECT_TRUE(host_record_add_route(record.routes[0]));
    EXPECT_TRUE(host_record_add_dns(record.dns[2]));
    RecordedDns bad = record.dns[2];
    put(bad.path, "relative");
    EXPECT_FALSE(host_record_add_dns(bad));

    ASSERT_TRUE(host_record_load(loaded));
    EXPECT_EQ(loaded.route_count, 1);
    EXPECT_EQ(loaded.dns_count, 1);
    EXPECT_EQ(loaded.owner_pid, static_cast<int32_t>(getpid()));  // the writer is named
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    host_record_remove();
    EXPECT_FALSE(host_record_load(loaded));
    unsetenv("VARAVED_HOST_RECORD");
    std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// With no override, the path is XDG_RUNTIME_DIR plus /varaved/host-record, or
// /run/varaved/host-record when that variable is unset. The old value is copied before setenv can
// change the string getenv returned, then put back for later tests.
TEST(HostRecordTest, DefaultPathFollowsTheRuntimeFolder) {
    unsetenv("VARAVED_HOST_RECORD");
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string kept = saved != nullptr ? saved : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(host_record_path(), "/run/user/1000/varaved/host-record");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(host_record_path(), "/run/varaved/host-record");
    if (saved != nullptr) setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
}

}  // namespace
}  // namespace varaved
