// host_apply, host_tick, host_restore and host_recover against a stand-in host: the
// order of the steps, the 5-second gate, the wait for the adapter's metric, what bad
// input leaves alone, and that restore and recovery leave the route table as found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/runtime/runtime.h"
#include "host/dns.h"
#include "host/host.h"
#include "host/network_watch.h"
#include "host/host_owner.h"
#include "host/host_record.h"
#include "host/host_routes.h"
#include "host/host_system.h"

namespace varaved {
namespace {

// Interface index of the tunnel adapter; it shows up as "dev 7" in every logged route that goes
// through the tunnel.
constexpr uint32_t kAdapter = 7;
// Interface index of the host's own uplink, which carries the starting default route and the
// administrator's route to the server.
constexpr uint32_t kUplink = 2;

// Builds an IPv4 route row; snprintf cuts each text to its field's size and always ends it with a
// zero, and the preferred source stays empty unless given.
RouteRow row(const char* destination, int prefix, const char* next_hop, uint32_t if_index,
             int metric, RouteOrigin origin, const char* source = "") {
    RouteRow r;
    std::snprintf(r.destination, sizeof r.destination, "%s", destination);
    r.prefix_length = prefix;
    std::snprintf(r.next_hop, sizeof r.next_hop, "%s", next_hop);
    std::snprintf(r.preferred_source, sizeof r.preferred_source, "%s", source);
    r.if_index = if_index;
    r.metric = metric;
    r.origin = origin;
    return r;
}

// The single text form used by the log, by table() and by delete matching; origin and preferred
// source are not part of it, so two rows that differ only in those print the same.
std::string row_text(const RouteRow& r) {
    char text[128];
    std::snprintf(text, sizeof text, "%s/%d via %s dev %u metric %d", r.destination,
                  r.prefix_length, r.next_hop, r.if_index, r.metric);
    return text;
}

// Builds an IPv6 route row; unlike the IPv4 builder it takes the unreachable flag and has no
// preferred source.
Route6Row row6(const char* destination, int prefix, const char* next_hop, uint32_t if_index,
               int metric, bool unreachable, RouteOrigin origin) {
    Route6Row r;
    std::snprintf(r.destination, sizeof r.destination, "%s", destination);
    r.prefix_length = prefix;
    std::snprintf(r.next_hop, sizeof r.next_hop, "%s", next_hop);
    r.if_index = if_index;
    r.metric = metric;
    r.unreachable = unreachable;
    r.origin = origin;
    return r;
}

// Unreachable rows print neither next hop nor device, for example "unreachable 8000::/1 metric 1",
// so deleting one matches on destination, prefix and metric alone.
std::string row6_text(const Route6Row& r) {
    char text[160];
    if (r.unreachable) {
        std::snprintf(text, sizeof text, "unreachable %s/%d metric %d", r.destination,
                      r.prefix_length, r.metric);
    } else {
        std::snprintf(text, sizeof text, "%s/%d via %s dev %u metric %d", r.destination,
                      r.prefix_length, r.next_hop, r.if_index, r.metric);
    }
    return text;
}

uint32_t value_of(const char* text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    return a << 24 | b << 16 | c << 8 | d;
}

// A host that keeps its route table in memory and logs every change, in order. Like
// the kernel it refuses a second route of the same destination, prefix and metric,
// and adds the route of an address's network when the address is set.
class FakeHost final : public HostSystem {
public:
    // The IPv4 table in insertion order; read_routes hands out a sorted copy and never reorders
    // this vector.
    std::vector<RouteRow> rows;
    std::vector<Route6Row> rows6;
    std::vector<std::string> log;
    // When false, set_address adds no network route, so a test can hold the adapter's metric back
    // and add the route later with add_address_route.
    bool address_route_appears = true;
    int address_shows_after = 0;  // has_address says 1 from this many looks on
    // Counts every has_address call, matching or not; compared against address_shows_after.
    int looks = 0;
    // Counts wait_second calls, which is how tests see how many seconds apply would have slept.
    int waits = 0;
    // The last address set on the adapter; has_address compares against it and clear_addresses
    // empties it.
    std::string address;
    // Returned by dns_resolv_path; apply stores it in the host record next to the DNS change.
    std::string resolv_path = "/etc/resolv.conf";

    // Sorts by numeric destination, then prefix, then metric; being stable, rows that tie on all
    // three keep insertion order, so table() is deterministic.
    bool read_routes(std::vector<RouteRow>& out) override {
        out = rows;
        std::stable_sort(out.begin(), out.end(), [](const RouteRow& a, const RouteRow& b) {
            return std::make_tuple(value_of(a.destination), a.prefix_length, a.metric) <
                   std::make_tuple(value_of(b.destination), b.prefix_length, b.metric);
        });
        return true;
    }
    // The add is logged before the duplicate check, so a refused add still shows in the log; tests
    // that expect "added once" rely on the code under test not trying twice.
    bool add_route(const RouteRow& r) override {
        log.push_back("add " + row_text(r));
        for (const RouteRow& present : rows) {
            if (std::strcmp(present.destination, r.destination) == 0 &&
                present.prefix_length == r.prefix_length && present.metric == r.metric) {
                return false;
            }
        }
        // Whatever origin the caller passed, the stored row is marked kOurs, so a later delete
        // asking for kOurs finds it.
        RouteRow added = r;
        added.origin = RouteOrigin::kOurs;
        rows.push_back(added);
        return true;
    }
    // Logs even when nothing matches, and removes only the first matching row.
    bool delete_route(const RouteRow& r) override {
        log.push_back("delete " + row_text(r));
        // Same text is required; a request marked kOurs also needs a kOurs row, so an
        // administrator's route with identical text (kOther) survives, while any other requested
        // origin matches a row of any origin.
        auto match = std::find_if(rows.begin(), rows.end(), [&](const RouteRow& present) {
            return row_text(present) == row_text(r) &&
                   (r.origin != RouteOrigin::kOurs || present.origin == RouteOrigin::kOurs);
        });
        if (match == rows.end()) return false;
        rows.erase(match);
        return true;
    }
    // Returned unsorted, in insertion order; table6() sorts text instead.
    bool read_routes6(std::vector<Route6Row>& out) override {
        out = rows6;
        return true;
    }
    // Same rules as add_route: logged first, refused on equal destination, prefix and metric,
    // stored as kOurs.
    bool add_route6(const Route6Row& r) override {
        log.push_back("add6 " + row6_text(r));
        for (const Route6Row& present : rows6) {
            if (std::strcmp(present.destination, r.destination) == 0 &&
                present.prefix_length == r.prefix_length && present.metric == r.metric) {
                return false;
            }
        }
        Route6Row added = r;
        added.origin = RouteOrigin::kOurs;
        rows6.push_back(added);
        return true;
    }
    // Same matching as delete_route, on the IPv6 text form.
    bool delete_route6(const Route6Row& r) override {
        log.push_back("delete6 " + row6_text(r));
        auto match = std::find_if(rows6.begin(), rows6.end(), [&](const Route6Row& present) {
            return row6_text(present) == row6_text(r) &&
                   (r.origin != RouteOrigin::kOurs || present.origin == RouteOrigin::kOurs);
        });
        if (match == rows6.end()) return false;
        rows6.erase(match);
        return true;
    }
    // Sorted lexically as text, unlike table(), which is ordered numerically through read_routes.
    std::vector<std::string> table6() const {
        std::vector<std::string> texts;
        for (const Route6Row& r : rows6) texts.push_back(row6_text(r));
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    bool set_mtu(uint32_t if_index, int mtu) override {
        log.push_back("mtu " + std::to_string(if_index) + " " + std::to_string(mtu));
        return true;
    }
    bool set_address(uint32_t if_index, const char* text, int prefix) override {
        log.push_back("address " + std::to_string(if_index) + " " + text + "/" +
                      std::to_string(prefix));
        address = text;
        if (address_route_appears) add_address_route(if_index, prefix);
        return true;
    }
    // Drops only the kAddress rows of that interface, the way the host drops a connected route
    // with its address; rows marked kOurs or kOther stay.
    bool clear_addresses(uint32_t if_index) override {
        log.push_back("address clear " + std::to_string(if_index));
        address.clear();
        std::erase_if(rows, [if_index](const RouteRow& r) {
            return r.if_index == if_index && r.origin == RouteOrigin::kAddress;
        });
        return true;
    }
    void add_address_route(uint32_t if_index, int prefix) {
        // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
        uint32_t bits = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
        uint32_t network = value_of(address.c_str()) & bits;
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", network >> 24, network >> 16 & 255,
                      network >> 8 & 255, network & 255);
        rows.push_back(row(text, prefix, "0.0.0.0", if_index, 0, RouteOrigin::kAddress,
                           address.c_str()));
    }
    void set_media_status(TapAdapter&, int connected) override {
        log.push_back("media " + std::to_string(connected));
    }
    int has_address(TapAdapter&, const char* text) override {
        // looks grows on every call. With address_shows_after 3, calls 1 to 3 answer 0 and call 4
        // answers 1, provided the address matches.
        return ++looks > address_shows_after && address == text ? 1 : 0;
    }
    // Does not sleep; only counts, so apply's waiting loop runs at full speed.
    void wait_second() override { ++waits; }
    // Always picks the resolv-file way, which is why every DNS line in the tests carries the same
    // way number.
    int dns_way_pick() override { return kDnsResolvFile; }
    const char* dns_resolv_path() override { return resolv_path.c_str(); }
    // Only logs; no file is touched.
    bool dns_point(int way, const char* if_name, const char* server) override {
        log.push_back("dns point " + std::to_string(way) + " " + if_name + " " + server);
        return true;
    }
    void dns_revert(int way, const char* if_name) override {
        log.push_back("dns revert " + std::to_string(way) + " " + if_name);
    }

    // The IPv4 table as text in read_routes order, for comparing whole tables.
    std::vector<std::string> table() {
        std::vector<RouteRow> sorted;
        read_routes(sorted);
        std::vector<std::string> texts;
        for (const RouteRow& r : sorted) texts.push_back(row_text(r));
        return texts;
    }
    // The log entries from `mark` on.
    std::vector<std::string> since(size_t mark) const {
        // mark must not exceed log.size(); tests take it from log.size() before the step under
        // study.
        return std::vector<std::string>(log.begin() + static_cast<long>(mark), log.end());
    }
};

// The time the code under test reads once SetUp installs fake_clock; tests move it only through
// tick_after or by setting it.
int64_t fake_now_us = 0;
int64_t fake_clock() { return fake_now_us; }

// Copies into a fixed char array of any size, cutting the text to fit and always ending it with a
// zero.
template <size_t N>
void put(char (&out)[N], const char* text) {
    std::snprintf(out, N, "%s", text);
}

class HostConfigTest : public ::testing::Test {
protected:
    // Each test gets its own temporary folder, and VARAVED_HOST_RECORD points the host record into
    // it, so record_exists and host_record_load see only this test's record.
    void SetUp() override {
        char pattern[] = "/tmp/varaved-host-config.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        setenv("VARAVED_HOST_RECORD", (folder_ + "/host-record").c_str(), 1);
        // Starts the clock at a fixed number of seconds since the epoch, held in microseconds, so
        // every test begins at the same time.
        fake_now_us = int64_t{1700000000} * 1000000;
        clock_set_source(fake_clock);

        // The adapter is index 7, named varaved0; that name appears in the DNS lines.
        adapter_.if_index = kAdapter;
        put(adapter_.connection_name, "varaved0");
        put(config_.client_address, "10.8.0.2");
        put(config_.client_mask, "255.255.255.0");
        put(config_.gateway_address, "10.9.3.4");
        put(config_.gateway_mask, "255.255.0.0");
        put(config_.next_hop, "10.8.0.1");
        put(config_.pinned_server_text, "198.51.100.1");
        put(config_.pinned_peer_text, "198.51.100.2");
        config_.mtu = 1400;
        host_.rows = {
            row("0.0.0.0", 0, "10.1.0.1", kUplink, 100, RouteOrigin::kOther),
            row("10.1.0.0", 24, "0.0.0.0", kUplink, 0, RouteOrigin::kAddress, "10.1.0.2"),
            // The administrator's own route to the server stays whatever we do.
            row("198.51.100.1", 32, "10.1.0.254", kUplink, 0, RouteOrigin::kOther),
        };
        // Starting IPv6 table: the uplink default via fe80::1 becomes the next hop of IPv6 host
        // routes to pinned endpoints.
        host_.rows6 = {
            row6("::", 0, "fe80::1", kUplink, 1024, false, RouteOrigin::kOther),
            row6("2001:db8:1::", 64, "::", kUplink, 256, false, RouteOrigin::kAddress),
        };
        // Snapshots of the tables as found, compared after restore and recovery.
        original_ = host_.table();
        original6_ = host_.table6();
    }
    void TearDown() override {
        // Unhooks fake_clock so later tests in the same process read the real clock unless they
        // install it again.
        clock_set_source(nullptr);
        unsetenv("VARAVED_HOST_RECORD");
        // The folder name comes from mkdtemp and holds no quote, so the single quotes keep the
        // shell command to that one path.
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Writes the entries into config_.routes in order; a count given explicitly overrides the
    // entry count, which is how a test claims more routes than it wrote. The entries must fit
    // config_.routes.
    void set_routes(std::vector<std::pair<const char*, const char*>> entries, int count = -1) {
        for (size_t i = 0; i < entries.size(); ++i) {
            put(config_.routes[i].network, entries[i].first);
            put(config_.routes[i].mask, entries[i].second);
        }
        config_.route_count = count >= 0 ? count : static_cast<int32_t>(entries.size());
    }
    // Moves the clock on by whole seconds, then runs one tick; tick_after(0) ticks without moving
    // time.
    void tick_after(int seconds) {
        fake_now_us += int64_t{seconds} * 1000000;
        host_tick(host_context_);
    }
    bool record_exists() { return access((folder_ + "/host-record").c_str(), F_OK) == 0; }

    std::string folder_;
    FakeHost host_;
    TapAdapter adapter_;
    HostNetConfig config_;
    HostNetState state_;
    Lock lock_;
    // Binds the fixture's adapter, config, state, lock and host; tests that need a clean run build
    // their own HostContext over local copies instead.
    HostContext host_context_{adapter_, config_, state_, lock_, &host_};
    std::vector<std::string> original_;
    std::vector<std::string> original6_;
};

TEST(HostMaskTest, PrefixLengthOfContiguousMasksOnly) {
    const struct {
        const char* mask;
        int prefix;
    } cases[] = {
        {"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.240.0.0", 12},
        {"128.0.0.0", 1},        {"0.0.0.0", 0},        {"255.0.255.0", -1},
        {"0.255.255.255", -1},   {"255.255.255.1", -1}, {"255.255.255", -1},
        {"255.255.255.0x", -1},  {"", -1},              {"256.0.0.0", -1},
        {" 255.0.0.0", -1},      {"255.255.000.0", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_prefix_length(c.mask, 16), c.prefix) << c.mask;
    }
    // A field filled to the brim has no terminating zero and is read no further.
    char full[16];
    // Sixteen '1' characters with no terminating zero in a sixteen-byte field.
    std::memset(full, '1', sizeof full);
    EXPECT_EQ(mask_prefix_length(full, sizeof full), -1);
}

// apply adds no routes even with default_route set: redirection waits for a tick. The order
// checked is MTU, media on, removal of a stale route of ours on the adapter, address, DNS.
TEST_F(HostConfigTest, ApplyRunsItsStepsInOrder) {
    config_.default_route = 1;
    // Left from an earlier connection: goes in the clean-up before the address is set.
    host_.rows.push_back(row("10.99.0.0", 16, "10.8.0.1", kAdapter, 1, RouteOrigin::kOurs));
    EXPECT_EQ(host_apply(host_context_), 0);
    EXPECT_EQ(host_.log, (std::vector<std::string>{
                             "mtu 7 1400",
                             "media 1",
                             "delete 10.99.0.0/16 via 10.8.0.1 dev 7 metric 1",
                             "address 7 10.8.0.2/24",
                             "dns point 3 varaved0 10.8.0.1",
                         }));
    // The gateway is saved from the uplink's default route, for the host routes the first
    // redirecting tick adds.
    EXPECT_EQ(config_.host_configured, 1);
    EXPECT_STREQ(state_.saved_gateway, "10.1.0.1");
    EXPECT_EQ(state_.saved_gateway_if_index, kUplink);
    // address_shows_after is 0, so the first look already finds the address and apply never waits.
    EXPECT_EQ(host_.waits, 0);
    HostRecord record;
    // The record holds the DNS change with its interface and the resolv path that was in use, so
    // recovery can undo it after a crash.
    ASSERT_TRUE(host_record_load(record));
    ASSERT_EQ(record.dns_count, 1);
    EXPECT_STREQ(record.dns[0].if_name, "varaved0");
    EXPECT_STREQ(record.dns[0].path, "/etc/resolv.conf");
}

TEST_F(HostConfigTest, ApplyLeavesBadValuesAlone) {
    const struct {
        int mtu;
        const char* address;
        const char* mask;
        bool mtu_applied;
        bool address_applied;
    } cases[] = {
        {575, "10.8.0.2", "255.255.255.0", false, true},
        {576, "10.8.0.2", "255.255.255.0", true, true},
        {9000, "10.8.0.2", "255.255.255.0", true, true},
        {9001, "10.8.0.2", "255.255.255.0", false, true},
        {0, "10.8.0.2", "255.255.255.0", false, true},
        {1400, "10.8.0.300", "255.255.255.0", true, false},
        {1400, "", "255.255.255.0", true, false},
        {1400, "0.0.0.0", "255.255.255.0", true, false},
        {1400, "10.8.0.2", "255.0.255.0", true, false},
        {1400, "10.8.0.2", "0.0.0.0", true, false},
        {1400, "10.8.0.2", "mask", true, false},
    };
    for (const auto& c : cases) {
        FakeHost fresh;
        HostNetConfig config = config_;
        HostNetState state;
        config.mtu = c.mtu;
        put(config.client_address, c.address);
        put(config.client_mask, c.mask);
        HostContext host{adapter_, config, state, lock_, &fresh};
        host_apply(host);
        // rfind(prefix, 0) == 0 is a starts-with test: does any log line begin with the prefix?
        auto logged = [&](const std::string& prefix) {
            return std::any_of(fresh.log.begin(), fresh.log.end(),
                               [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
        };
        SCOPED_TRACE(std::to_string(c.mtu) + " " + c.address + " " + c.mask);
        EXPECT_EQ(logged("mtu "), c.mtu_applied);
        EXPECT_EQ(logged("address "), c.address_applied);
        // A refused address is not waited for; a set one is there at the first look.
        EXPECT_EQ(fresh.waits, 0);
        // A refused value is skipped, not fatal: apply still marks the host configured.
        EXPECT_EQ(config.host_configured, 1);
    }
}

TEST_F(HostConfigTest, ApplyWaitsForTheAddressAtMostSixtyTimes) {
    // Looks 1 to 3 fail and each is followed by one wait; look 4 succeeds, so 3 waits.
    host_.address_shows_after = 3;
    host_apply(host_context_);
    EXPECT_EQ(host_.waits, 3);

    // An address that never shows: apply gives up after 60 looks and still marks the host
    // configured.
    FakeHost never;
    never.address_shows_after = 1000;
    HostNetState state;
    HostContext host{adapter_, config_, state, lock_, &never};
    host_apply(host);
    EXPECT_EQ(never.looks, 60);
    EXPECT_EQ(config_.host_configured, 1);
}

// Without its connected route the adapter's metric cannot be known, so ticks do nothing until that
// route appears.
TEST_F(HostConfigTest, TickWaitsForTheMetricThenRoutesEveryFiveSeconds) {
    host_.address_route_appears = false;
    set_routes({{"172.16.0.0", "255.240.0.0"}});
    host_apply(host_context_);
    size_t mark = host_.log.size();

    // This tick comes at once after apply and does no work, yet the tick 4 seconds later is still
    // held back, so the 5-second gate counts from here.
    host_tick(host_context_);  // the address's route is not there yet: nothing to do
    EXPECT_EQ(state_.adapter_metric, -1);
    EXPECT_TRUE(host_.since(mark).empty());

    host_.add_address_route(kAdapter, 24);
    tick_after(4);  // within the gate
    EXPECT_EQ(state_.adapter_metric, -1);
    tick_after(1);
    // The adapter's route has the host's metric 0; ours take that plus one, so metric 1. The
    // gateway's network route goes in before the list.
    EXPECT_EQ(state_.adapter_metric, 1);  // the kernel's 0, and ours come right after it
    EXPECT_EQ(host_.since(mark), (std::vector<std::string>{
                                     "add 10.9.0.0/16 via 10.8.0.1 dev 7 metric 1",
                                     "add 172.16.0.0/12 via 10.8.0.1 dev 7 metric 1",
                                 }));
    // Set once the list is in; later passes re-add the gateway network route if missing, but never
    // the list again.
    EXPECT_EQ(config_.routes_added, 1);

    // A network route deleted by hand is back at the next working pass, not before;
    // the list is installed only once.
    mark = host_.log.size();
    // Asked with kOurs, the delete matches the row add_route stored as kOurs, as the test expects;
    // the delete itself is logged, which is why it leads the expected lines.
    host_.delete_route(row("10.9.0.0", 16, "10.8.0.1", kAdapter, 1, RouteOrigin::kOurs));
    tick_after(4);
    tick_after(1);
    EXPECT_EQ(host_.since(mark), (std::vector<std::string>{
                                     "delete 10.9.0.0/16 via 10.8.0.1 dev 7 metric 1",
                                     "add 10.9.0.0/16 via 10.8.0.1 dev 7 metric 1",
                                 }));
    // The route is present, and add_route would log even a refused add, so an unchanged log shows
    // the tick checked the table before adding.
    tick_after(5);
    EXPECT_EQ(host_.log.size(), mark + 2);  // present: nothing added
}

TEST_F(HostConfigTest, TickDoesNothingUnconfigured) {
    // Not configured: no log line, and last_tick keeps its zero, so the gate has not started.
    host_tick(host_context_);
    EXPECT_TRUE(host_.log.empty());
    EXPECT_EQ(state_.last_tick, 0);
}

TEST_F(HostConfigTest, RouteListArrivingLateIsInstalledOnce) {
    host_apply(host_context_);
    // The first working pass finds no list and leaves routes_added at 0.
    tick_after(5);
    EXPECT_EQ(config_.routes_added, 0);
    size_t mark = host_.log.size();
    set_routes({{"192.168.50.0", "255.255.255.0"}});
    // The next due pass installs the late list; the one after adds nothing, and the gateway route
    // from before the mark is already there.
    tick_after(5);
    tick_after(5);
    EXPECT_EQ(host_.since(mark),
              (std::vector<std::string>{"add 192.168.50.0/24 via 10.8.0.1 dev 7 metric 1"}));
}

// A route list that arrives between two passes goes in at once when asked, not up to
// 5 s later: the tunnel is said to carry the routes only once they exist.
TEST_F(HostConfigTest, ARouteListIsInstalledAtOnceWhenTheTickIsMadeDue) {
    host_apply(host_context_);
    // Starts the gate, so the tick a second later is held back.
    tick_after(5);
    size_t mark = host_.log.size();
    set_routes({{"192.168.50.0", "255.255.255.0"}});
    tick_after(1);
    EXPECT_TRUE(host_.since(mark).empty()) << "within the gate";
    // Makes the next tick due whatever the clock says; tick_after(0) then runs it at once.
    host_tick_now(host_context_);
    tick_after(0);
    EXPECT_EQ(host_.since(mark),
              (std::vector<std::string>{"add 192.168.50.0/24 via 10.8.0.1 dev 7 metric 1"}));
}

// `up` says connected only once what the connection routes is in place.
TEST_F(HostConfigTest, RoutesAreReadyOnceTheListArrivedAndIsInstalled) {
    // Ready needs a configured host, a received list that is installed and, with default_route, a
    // redirection; each is checked here on its own.
    EXPECT_FALSE(host_routes_ready(host_context_)) << "not configured";
    host_apply(host_context_);
    host_.add_address_route(kAdapter, 24);
    tick_after(5);
    EXPECT_FALSE(host_routes_ready(host_context_)) << "no route list yet";
    set_routes({{"192.168.50.0", "255.255.255.0"}});
    // Set by hand: receiving the list is outside host_tick, and only the flag matters to
    // host_routes_ready.
    config_.route_list_received = 1;
    EXPECT_FALSE(host_routes_ready(host_context_)) << "arrived, not installed";
    host_tick_now(host_context_);
    tick_after(0);
    EXPECT_TRUE(host_routes_ready(host_context_));

    config_.default_route = 1;  // all traffic asked for: ready once it is redirected
    // Toggled by hand to show host_routes_ready reads this flag and nothing else for redirection.
    state_.default_route_redirected = 0;
    EXPECT_FALSE(host_routes_ready(host_context_));
    state_.default_route_redirected = 1;
    EXPECT_TRUE(host_routes_ready(host_context_));
}

TEST_F(HostConfigTest, AnEmptyRouteListIsReadyAtOnce) {
    // With route_count 0 there is nothing to install, so no tick is needed before the list counts
    // as installed.
    host_apply(host_context_);
    config_.route_list_received = 1;
    EXPECT_TRUE(host_routes_ready(host_context_));
}

TEST_F(HostConfigTest, BadRouteEntriesAreSkipped) {
    set_routes({{"172.16.0.0", "255.240.0.0"},
                {"10.20.0.0", "255.0.255.0"},     // mask with a hole
                {"300.1.1.0", "255.255.255.0"},   // no address
                {"10.30.0.0", "bogus"},
                {"10.40.0.1", "255.255.0.0"},     // bits outside the mask
                {"10.50.0.0", "255.255.0.0 "},
                {"", ""},
                {"192.168.50.0", "255.255.255.0"}},
               kMaxRoutes + 1000);  // a count beyond the list is cut to it
    host_apply(host_context_);
    size_t mark = host_.log.size();
    tick_after(5);
    EXPECT_EQ(host_.since(mark), (std::vector<std::string>{
                                     "add 10.9.0.0/16 via 10.8.0.1 dev 7 metric 1",
                                     "add 172.16.0.0/12 via 10.8.0.1 dev 7 metric 1",
                                     "add 192.168.50.0/24 via 10.8.0.1 dev 7 metric 1",
                                 }));
}

TEST_F(HostConfigTest, NetworkRouteOfTheGatewaysNetwork) {
    const struct {
        const char* address;
        const char* mask;
        const char* expected;  // null: no network route
    } cases[] = {
        {"10.1.2.3", "255.255.0.0", "add 10.1.0.0/16 via 10.8.0.1 dev 7 metric 1"},
        {"10.8.0.1", "255.255.255.0", "add 10.8.0.0/24 via 10.8.0.1 dev 7 metric 1"},
        {"10.1.2.3", "0.0.0.0", nullptr},
        {"255.255.255.255", "255.255.255.255", nullptr},
        {"10.1.2.3", "255.0.255.0", nullptr},
        {"10.1.2", "255.255.0.0", nullptr},
    };
    for (const auto& c : cases) {
        FakeHost fresh;
        // Copying the fixture's table gives each case the same uplink default and connected route
        // to start from.
        fresh.rows = host_.rows;
        HostNetConfig config = config_;
        HostNetState state;
        put(config.gateway_address, c.address);
        put(config.gateway_mask, c.mask);
        HostContext host{adapter_, config, state, lock_, &fresh};
        host_apply(host);
        size_t mark = fresh.log.size();
        // A tick straight after apply works at once; the 5-second gate only holds back later
        // passes.
        host_tick(host);
        std::vector<std::string> expected;
        if (c.expected != nullptr) expected.push_back(c.expected);
        EXPECT_EQ(fresh.since(mark), expected) << c.address << " " << c.mask;
    }
}

// Redirection keeps the uplink default and instead adds two /1 halves through the tunnel, which as
// longer prefixes win over /0. Server and peer first get /32 routes through the saved gateway so
// the tunnel's own traffic stays on the uplink.
TEST_F(HostConfigTest, RedirectionKeepsTheDefaultRouteAndPinsServerAndPeer) {
    config_.default_route = 1;
    host_apply(host_context_);
    size_t mark = host_.log.size();
    tick_after(5);
    // The server's /32 is accepted although the administrator has one: theirs has metric 0 and
    // ours metric 1, and only an equal metric is refused.
    EXPECT_EQ(host_.since(mark), (std::vector<std::string>{
                                     "add 10.9.0.0/16 via 10.8.0.1 dev 7 metric 1",
                                     "add 198.51.100.1/32 via 10.1.0.1 dev 2 metric 1",
                                     "add 198.51.100.2/32 via 10.1.0.1 dev 2 metric 1",
                                     "add 0.0.0.0/1 via 10.8.0.1 dev 7 metric 1",
                                     "add 128.0.0.0/1 via 10.8.0.1 dev 7 metric 1",
                                     "add6 unreachable ::/1 metric 1",
                                     "add6 unreachable 8000::/1 metric 1",
                                 }));
    EXPECT_EQ(state_.default_route_redirected, 1);
    HostRecord record;
    ASSERT_TRUE(host_record_load(record));
    // Only the two pinned host routes are recorded, not the /1 halves through the adapter.
    ASSERT_EQ(record.route_count, 2);
    EXPECT_STREQ(record.routes[1].destination, "198.51.100.2");
    EXPECT_STREQ(record.routes[1].next_hop, "10.1.0.1");
    EXPECT_EQ(record.routes[1].if_index, kUplink);
    EXPECT_EQ(record.routes[1].metric, 1);

    mark = host_.log.size();
    tick_after(5);
    // default_route_redirected stays 1, so the next pass adds nothing.
    EXPECT_EQ(host_.log.size(), mark);  // redirected once
}

// An IPv6 endpoint keeps an IPv6 host route through the host's IPv6 gateway (IPv6 is
// blocked while redirected); a name gets no host route of either family.
// A relayed path's peer is the rendezvous server itself: its host route is there already
// and is not added a second time (the kernel would refuse it, logged as a failure).
TEST_F(HostConfigTest, ARouteThatIsThereAlreadyIsNotAddedAgain) {
    config_.default_route = 1;
    // The peer has the server's address, so only one /32 may be added for both.
    put(config_.pinned_peer_text, "198.51.100.1");  // the server's address
    host_apply(host_context_);
    size_t mark = host_.log.size();
    tick_after(5);
    std::vector<std::string> changes = host_.since(mark);
    EXPECT_EQ(std::count(changes.begin(), changes.end(),
                         "add 198.51.100.1/32 via 10.1.0.1 dev 2 metric 1"),
              1);
    EXPECT_EQ(state_.default_route_redirected, 1);
}

TEST_F(HostConfigTest, PinnedTextsGetHostRoutesOfTheirFamily) {
    config_.default_route = 1;
    // The IPv6 text is written in capitals with a zero group; the added route shows it in
    // canonical form, 2001:db8::1, via fe80::1. The name in the peer field gets no host route.
    put(config_.pinned_server_text, "2001:DB8:0::1");
    put(config_.pinned_peer_text, "gateway.example");
    host_apply(host_context_);
    size_t mark = host_.log.size();
    tick_after(5);
    EXPECT_EQ(host_.since(mark), (std::vector<std::string>{
                                     "add 10.9.0.0/16 via 10.8.0.1 dev 7 metric 1",
                                     "add 0.0.0.0/1 via 10.8.0.1 dev 7 metric 1",
                                     "add 128.0.0.0/1 via 10.8.0.1 dev 7 metric 1",
                                     "add6 2001:db8::1/128 via fe80::1 dev 2 metric 1",
                                     "add6 unreachable ::/1 metric 1",
                                     "add6 unreachable 8000::/1 metric 1",
                                 }));
}

// While all traffic goes into the tunnel IPv6 is blocked, recorded before each change
// (the unreachable routes outlive the process), and put back exactly: a route of the
// administrator's to the same places stays.
TEST_F(HostConfigTest, Ipv6IsBlockedWhileRedirectedAndPutBackExactly) {
    // The administrator's route to the peer, metric 5, coexists with ours at metric 1; restore
    // must remove only ours, which the kOurs matching in delete_route6 allows.
    host_.rows6.push_back(row6("2001:db8:100::2", 128, "fe80::9", kUplink, 5, false,
                               RouteOrigin::kOther));
    original6_ = host_.table6();
    const int default_routes[] = {0, 1};
    // Both passes share the fixture's host and context; the restore at the end of the first brings
    // the table back before the second apply.
    for (int default_route : default_routes) {
        SCOPED_TRACE(default_route);
        config_.default_route = default_route;
        put(config_.pinned_peer_text, "2001:db8:100::2");
        host_apply(host_context_);
        tick_after(5);
        std::vector<std::string> expected = original6_;
        if (default_route == 1) {
            expected.push_back("2001:db8:100::2/128 via fe80::1 dev 2 metric 1");
            expected.push_back("unreachable ::/1 metric 1");
            expected.push_back("unreachable 8000::/1 metric 1");
            std::sort(expected.begin(), expected.end());
            HostRecord record;
            ASSERT_TRUE(host_record_load(record));
            // Recorded in the order added: the peer's host route first, then the halves, so index
            // 2 is 8000::/1.
            ASSERT_EQ(record.route6_count, 3);
            EXPECT_STREQ(record.routes6[0].destination, "2001:db8:100::2");
            EXPECT_STREQ(record.routes6[0].next_hop, "fe80::1");
            EXPECT_TRUE(record.routes6[2].unreachable);
            EXPECT_STREQ(record.routes6[2].destination, "8000::");
        }
        EXPECT_EQ(host_.table6(), expected);
        host_restore(host_context_);
        EXPECT_EQ(host_.table6(), original6_);
    }
}

TEST_F(HostConfigTest, RestoreAfterRedirectionLeavesTheTableAsFound) {
    config_.default_route = 1;
    set_routes({{"172.16.0.0", "255.240.0.0"}});
    host_apply(host_context_);
    tick_after(5);
    ASSERT_TRUE(record_exists());
    size_t mark = host_.log.size();
    // Restore returns 0 here with a redirection and an installed list to undo.
    EXPECT_EQ(host_restore(host_context_), 0);
    // Everything of ours goes, the adapter's address (and the route the host kept for
    // it) too: the table is as found.
    std::vector<std::string> expected = original_;
    std::vector<std::string> after = host_.table();
    // Both are sorted as text before comparing, so the comparison does not depend on the order
    // rows were re-added or removed.
    std::sort(expected.begin(), expected.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, expected);
    EXPECT_EQ(host_.table6(), original6_);
    std::vector<std::string> tail = host_.since(mark);
    ASSERT_GE(tail.size(), 3u);
    // The last three steps come in this order: address cleared, media off, DNS reverted.
    EXPECT_EQ(tail[tail.size() - 3], "address clear 7");
    EXPECT_EQ(tail[tail.size() - 2], "media 0");
    EXPECT_EQ(tail.back(), "dns revert 3 varaved0");
    EXPECT_EQ(config_.host_configured, 0);
    // The metric goes to 0 rather than back to -1.
    EXPECT_EQ(state_.adapter_metric, 0);
    EXPECT_EQ(state_.default_route_redirected, 0);
    EXPECT_EQ(state_.dns_way, kDnsUnchanged);
    EXPECT_FALSE(record_exists());
}

TEST_F(HostConfigTest, RestoreTakesDnsBackOnlyWhenApplyChangedIt) {
    const struct {
        int default_route;
        bool reverted;
    } cases[] = {{0, false}, {1, true}};  // 1: restored before any tick redirected
    for (const auto& c : cases) {
        FakeHost fresh;
        HostNetConfig config = config_;
        HostNetState state;
        config.default_route = c.default_route;
        HostContext host{adapter_, config, state, lock_, &fresh};
        host_apply(host);
        host_restore(host);
        bool reverted = std::find(fresh.log.begin(), fresh.log.end(),
                                  "dns revert 3 varaved0") != fresh.log.end();
        EXPECT_EQ(reverted, c.reverted) << c.default_route;
    }
}

TEST_F(HostConfigTest, DefaultRoutesDeleteSparesTheAdapter) {
    // A /1 through the adapter and a second /0 default on interface 3, added to the starting
    // table.
    host_.rows.push_back(row("0.0.0.0", 1, "10.8.0.1", kAdapter, 1, RouteOrigin::kOurs));
    host_.rows.push_back(row("0.0.0.0", 0, "10.2.0.1", 3, 200, RouteOrigin::kOther));
    default_routes_delete(host_context_);
    // Both /0 defaults go, in read_routes order (metric 100 before 200); the adapter's /1 stays.
    EXPECT_EQ(host_.log, (std::vector<std::string>{
                             "delete 0.0.0.0/0 via 10.1.0.1 dev 2 metric 100",
                             "delete 0.0.0.0/0 via 10.2.0.1 dev 3 metric 200",
                         }));
}

// The record is built by hand: two IPv4 host routes, three DNS entries, one unreachable IPv6 half.
TEST_F(HostConfigTest, RecoverUndoesTheRecordedChanges) {
    HostRecord record;
    record.route_count = 2;
    put(record.routes[0].destination, "198.51.100.1");
    put(record.routes[0].next_hop, "10.1.0.1");
    record.routes[0].if_index = kUplink;
    record.routes[0].metric = 1;
    record.routes[1] = record.routes[0];
    put(record.routes[1].destination, "198.51.100.2");
    record.dns_count = 3;
    record.dns[0].way = kDnsResolvFile;
    put(record.dns[0].if_name, "varaved0");
    put(record.dns[0].path, "/etc/resolv.conf");
    record.dns[1] = record.dns[0];
    // Its path is not what dns_resolv_path returns, so recovery skips this entry and reverts only
    // the other two.
    put(record.dns[1].path, "/etc/passwd");  // not the file this host would rewrite
    record.dns[2].way = kDnsResolvectl;
    put(record.dns[2].if_name, "varaved1");
    record.route6_count = 1;
    put(record.routes6[0].destination, "8000::");
    record.routes6[0].prefix_length = 1;
    record.routes6[0].metric = 1;
    record.routes6[0].unreachable = true;
    ASSERT_TRUE(host_record_store(record));
    // What a killed process left: its two host routes and an unreachable IPv6 half
    // (the rest went with the adapter).
    host_.rows.push_back(row("198.51.100.1", 32, "10.1.0.1", kUplink, 1, RouteOrigin::kOurs));
    host_.rows.push_back(row("198.51.100.2", 32, "10.1.0.1", kUplink, 1, RouteOrigin::kOurs));
    host_.rows6.push_back(row6("8000::", 1, "::", 0, 1, true, RouteOrigin::kOurs));

    // Recovery works from the record file alone: it takes the host directly, with no context or
    // config.
    host_recover_with(host_);
    // Undone in record order: IPv4 routes, then IPv6, then DNS.
    EXPECT_EQ(host_.log, (std::vector<std::string>{
                             "delete 198.51.100.1/32 via 10.1.0.1 dev 2 metric 1",
                             "delete 198.51.100.2/32 via 10.1.0.1 dev 2 metric 1",
                             "delete6 unreachable 8000::/1 metric 1",
                             "dns revert 3 varaved0",
                             "dns revert 1 varaved1",
                         }));
    EXPECT_EQ(host_.table(), original_);
    EXPECT_EQ(host_.table6(), original6_);
    EXPECT_FALSE(record_exists());

    // Nothing recorded, or a file that is no record: nothing to do, and the file goes.
    host_.log.clear();
    // No record remains after the first recovery, so this run changes nothing.
    host_recover_with(host_);
    FILE* junk = std::fopen((folder_ + "/host-record").c_str(), "w");
    ASSERT_NE(junk, nullptr);
    // A route line without the header line is not a record: nothing is undone, yet the file is
    // removed.
    std::fputs("route 198.51.100.1 via 10.1.0.1 dev 2 metric 1\n", junk);
    std::fclose(junk);
    host_recover_with(host_);
    EXPECT_TRUE(host_.log.empty());
    EXPECT_FALSE(record_exists());
}

// A second tunnel client must not take back what a live one did: the recovery undoes a
// record only when its owner is gone, and refuses while the owner lock is held.
TEST_F(HostConfigTest, RecoverLeavesALiveOwnersChangesAlone) {
    // A local enum that hides varaved::Lock inside this test.
    enum class Lock { kFree, kHeldElsewhere, kUnopenable };
    constexpr int32_t kNoOwner = 0;
    constexpr int32_t kGone = 2147483000;  // above any pid_max: no such process
    // The parent process outlives the test, so its pid names an owner that is alive.
    const int32_t live = static_cast<int32_t>(getppid());
    const struct {
        Lock lock;
        int32_t owner;
        bool refused;
    } cases[] = {
        {Lock::kFree, kNoOwner, false},        {Lock::kFree, live, false},
        {Lock::kFree, kGone, false},           {Lock::kHeldElsewhere, kNoOwner, true},
        {Lock::kHeldElsewhere, kGone, true},   {Lock::kUnopenable, kNoOwner, false},
        {Lock::kUnopenable, live, true},       {Lock::kUnopenable, kGone, false},
    };
    int number = 0;
    for (const auto& c : cases) {
        // A new folder per case keeps the records of earlier cases out of the way.
        std::string folder = folder_ + "/" + std::to_string(number++);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::string record_path = folder + "/host-record";
        setenv("VARAVED_HOST_RECORD", record_path.c_str(), 1);
        // Record layout: a header line, an optional owner line, then one line per change.
        std::string text = "varaved host record 1\n";
        if (c.owner != kNoOwner) text += "owner " + std::to_string(c.owner) + "\n";
        text += "route 198.51.100.1 via 10.1.0.1 dev 2 metric 1\n";
        FILE* file = std::fopen(record_path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(text.c_str(), file);
        std::fclose(file);
        // Another process's lock: a descriptor of its own holds the flock.
        int other = -1;
        if (c.lock == Lock::kHeldElsewhere) {
            // The lock is an flock on a separately opened descriptor; flock locks belong to the
            // open file, so the recovery's own open conflicts with it even in this process.
            other = open(host_owner_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(other, 0);
            // LOCK_NB makes the test fail rather than hang if the lock is already taken.
            ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
            // The pid written into the lock file is what the refused recovery reports as owner.
            ASSERT_EQ(write(other, "4242\n", 5), 5);
        } else if (c.lock == Lock::kUnopenable) {
            // A directory at the lock path makes opening the lock file fail.
            ASSERT_EQ(mkdir(host_owner_lock_path().c_str(), 0700), 0);
        }
        FakeHost fresh;
        int32_t owner = -1;
        // On refusal, result is -1 and owner holds the pid that blocked it.
        int result = host_recover_with(fresh, &owner);

        SCOPED_TRACE(std::to_string(static_cast<int>(c.lock)) + " owner " +
                     std::to_string(c.owner));
        EXPECT_EQ(result, c.refused ? -1 : 0);
        // A recovery that goes ahead logs a delete for the recorded route, even though this host
        // has no such row, and removes the record; a refused one does neither.
        EXPECT_EQ(fresh.log.empty(), c.refused);
        EXPECT_EQ(access(record_path.c_str(), F_OK) == 0, c.refused);
        if (c.refused) {
            EXPECT_EQ(owner, c.lock == Lock::kHeldElsewhere ? 4242 : live);
        }
        // Closing the descriptor releases the flock before the next case.
        if (other >= 0) close(other);
    }
}

}  // namespace
}  // namespace varaved

namespace varaved {
namespace {

// What the network watch counts as a change that may have moved the tunnel's path.
TEST(NetworkWatch, OnlyChangesOutsideTheTunnelMatter) {
    using Kind = NetworkEvent::Kind;
    // The tunnel adapter's index for these events.
    constexpr uint32_t kOwn = 7;
    const struct {
        const char* what;
        NetworkEvent event;
        bool matters;
    } cases[] = {
        {"another link came or went", {Kind::kLink, 2, 0}, true},
        {"an address on another link", {Kind::kAddress, 2, 0}, true},
        {"a default route of the system's", {Kind::kRoute, 2, 4 /* RTPROT_STATIC */}, true},
        {"a route without a link", {Kind::kRoute, 0, 3 /* RTPROT_BOOT */}, true},
        {"the tunnel's adapter", {Kind::kLink, kOwn, 0}, false},
        {"an address on the tunnel's adapter", {Kind::kAddress, kOwn, 0}, false},
        {"a route through the tunnel's adapter", {Kind::kRoute, kOwn, 2}, false},
        {"a route the tunnel added elsewhere", {Kind::kRoute, 2, kOurRouteProtocol}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(network_event_matters(c.event, kOwn), c.matters) << c.what;
    }
}

TEST(NetworkWatch, StartsAndStopsItsThread) {
    int changes = 0;
    {
        // The callback counts changes; leaving the block destroys the watch while changes is still
        // alive.
        NetworkWatch watch(0, [&] { ++changes; });
        EXPECT_TRUE(watch.valid()) << "route notifications need no privilege";
    }
    // Real route notifications may arrive while the watch runs, so any count is allowed; the test
    // only needs the watch to start and stop.
    EXPECT_GE(changes, 0);
}

}  // namespace
}  // namespace varaved
