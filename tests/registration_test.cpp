// The engine's side of the registration: server messages and the steps that react to
// them, on a context that is not running (no threads; pauses return at once).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/net/net.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

// Test clock in microseconds, installed through clock_set_source in SetUp. It is atomic because
// ARefusedKeyProverStartsOverWithoutThePause runs step_keepalive on a second thread while the test
// thread also uses the context.
std::atomic<int64_t> fake_now_us{0};
int64_t fake_clock() { return fake_now_us.load(); }
// Start time in seconds. SetUp multiplies it by 1000000 to set the fake clock, so register_time
// and keepalive_sent_at can be compared with kNow directly.
constexpr int64_t kNow = 1800000000;
// Only replies whose source port is this one count as the server's. A probe reply from port 9999,
// for example, only resets the retries.
constexpr uint16_t kServerPort = 8888;

// Builds a zeroed sockaddr_storage holding an IPv4 source, with the port in network order, as
// server_dispatch receives it.
sockaddr_storage ipv4_source(const char* text, uint16_t port) {
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    inet_pton(AF_INET, text, &address->sin_addr);
    return storage;
}

sockaddr_storage ipv6_source(const char* text, uint16_t port) {
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &address->sin6_addr);
    return storage;
}

// Fixture with a fresh EngineContext per test on the fake clock. ctx->running is never set here,
// so steps that pause return at once.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now_us = kNow * 1000000;
        clock_set_source(fake_clock);
        ctx = std::make_unique<EngineContext>();
        ctx->server_port = kServerPort;
        ctx->keepalive_interval = 30;
    }
    void TearDown() override {
        clock_set_source(nullptr);
        // exchange(0) leaves the context holding no descriptor.
        // Ipv6ProbeRepliesTakeOverTheServerInUse calls TearDown itself before gtest does, and the
        // second call then finds nothing to close.
        int socket4 = ctx->socket4.exchange(0);
        int socket6 = ctx->socket6.exchange(0);
        socket_close(&socket4);
        socket_close(&socket6);
        // servers_free_locked is called with servers_lock held, as its name requires.
        LockGuard guard(ctx->servers_lock);
        servers_free_locked(*ctx);
    }

    // A server message as it arrives, `age_us` after the server stamped it.
    void deliver(uint16_t type, const char* text, const sockaddr_storage& source,
                 uint32_t age_us = 1500, int arrival_socket = 0) {
        // signal_build stamps the datagram with the current clock, and the clock is advanced
        // afterwards. The server's stamp is therefore age_us old on arrival: age 2500 shows up as
        // response_us 2500 in FirstIpv4ProbeReplyChoosesTheServerAndMakesTheId.
        uint8_t packet[kSignalMaxDatagram];
        int length = signal_build(packet, type, text);
        fake_now_us += age_us;
        // Passes the true address length for the family, e.g. sizeof(sockaddr_in6) for an IPv6
        // source, so the dispatcher can compare sources by family.
        socklen_t source_length =
            source.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        server_dispatch(*ctx, arrival_socket, packet, length, source, source_length);
    }

    // Walks the server list, which is linked through next, by its IPv4 text and returns nullptr
    // when absent. Callers that dereference the result directly rely on the item having been
    // listed.
    ServerEntry* entry(const char* ipv4_text) {
        for (ServerEntry* e = ctx->servers; e != nullptr; e = e->next) {
            if (std::strcmp(e->ipv4_text, ipv4_text) == 0) return e;
        }
        return nullptr;
    }

    void list(const char* items) { deliver(SRV_LIST, items, ipv4_source("192.0.2.1", kServerPort)); }

    // The server the endpoint talks to, as a probe reply would have chosen it.
    void use_server(const char* ipv4_text) {
        // Registration and keep-alive replies are matched against this address and port, so tests
        // of those replies call this first.
        LockGuard guard(ctx->servers_lock);
        ctx->server_address = ipv4_source(ipv4_text, kServerPort);
        ctx->server_address_len = sizeof(sockaddr_in);
    }

    std::unique_ptr<EngineContext> ctx;
};

TEST_F(Registration, ServerListKeepsOnlyNewDottedItems) {
    // A nonzero retry count shows that an accepted list counts as an answer and resets it.
    ctx->retry_count = 7;
    list("192.0.2.1|server.example|0.1.2.3|192.0.2.2,2001:db8::5|192.0.2.1|"
         "192.0.2.3,a,b,c,d,e,f,g,h,i,j,k,l");
    EXPECT_EQ(ctx->retry_count, 0);
    EXPECT_EQ(servers_count(*ctx), 3);
    // New entries go to the head.
    ASSERT_NE(ctx->servers, nullptr);
    EXPECT_STREQ(ctx->servers->ipv4_text, "192.0.2.3");
    ServerEntry* with_ipv6 = entry("192.0.2.2");
    ASSERT_NE(with_ipv6, nullptr);
    EXPECT_STREQ(with_ipv6->ipv6_given, "2001:db8::5");
    // Without an IPv6 socket the given address is kept but not used for sending.
    EXPECT_STREQ(with_ipv6->ipv6_text, "");
}

TEST_F(Registration, ServerListResolvesGivenIpv6WhenThereIsAnIpv6Socket) {
    // Needs a real IPv6 socket, because ipv6_text is only filled when ctx->socket6 exists. The
    // long form given in the list is stored in its short form.
    int socket6 = udp_open6(0);
    if (socket6 <= 0) GTEST_SKIP() << "no IPv6 on this host";
    ctx->socket6 = socket6;
    list("192.0.2.2,2001:db8:0:0:0:0:0:5|192.0.2.4");
    EXPECT_STREQ(entry("192.0.2.2")->ipv6_text, "2001:db8::5");
    // A list that came over IPv4 gives no NAT64 form to an item without IPv6.
    EXPECT_STREQ(entry("192.0.2.4")->ipv6_text, "");
}

TEST_F(Registration, ServerListWithMoreThanAHundredItemsUsesTheFirstHundred) {
    std::string items;
    for (int i = 1; i <= 130; ++i) {
        items += (items.empty() ? "" : "|") + std::string("10.0.") + std::to_string(i / 250) +
                 "." + std::to_string(i % 250);
    }
    list(items.c_str());
    EXPECT_EQ(servers_count(*ctx), 100);
    EXPECT_NE(entry("10.0.0.100"), nullptr);
    EXPECT_EQ(entry("10.0.0.101"), nullptr);
}

// The right address but the wrong port (9999) resets the retry count, but nothing is counted and
// no id is made.
TEST_F(Registration, ProbeReplyFromAnotherPortOnlyResetsTheRetries) {
    list("192.0.2.1|192.0.2.2");
    ctx->retry_count = 4;
    deliver(SRV_PROBE_REPLY, "203.0.113.7:40000", ipv4_source("192.0.2.1", 9999));
    EXPECT_EQ(ctx->retry_count, 0);
    EXPECT_EQ(ctx->servers_answered, 0);
    EXPECT_STREQ(ctx->local_id, "") << "no id from a reply that is not the server's";
}

TEST_F(Registration, FirstIpv4ProbeReplyChoosesTheServerAndMakesTheId) {
    list("192.0.2.1|192.0.2.2");
    // An age of 2500 µs becomes the entry's response_us. The public address and port are read from
    // the "host:port" payload.
    deliver(SRV_PROBE_REPLY, "203.0.113.7:40000", ipv4_source("192.0.2.2", kServerPort), 2500);
    EXPECT_EQ(ctx->servers_answered, 1);
    EXPECT_EQ(entry("192.0.2.2")->response_us, 2500u);
    EXPECT_STREQ(entry("192.0.2.2")->public_text, "203.0.113.7");
    EXPECT_EQ(entry("192.0.2.2")->public_port, 40000);
    EXPECT_STREQ(ctx->server_text, "192.0.2.2");
    EXPECT_EQ(ctx->server_address_len, static_cast<int32_t>(sizeof(sockaddr_in)));
    EXPECT_EQ(ctx->nat_type, kNatUnknown);
    // The id made on the first answer is 32 lowercase hex characters.
    ASSERT_EQ(std::strlen(ctx->local_id), 32u);
    EXPECT_EQ(std::strspn(ctx->local_id, "0123456789abcdef"), 32u);

    // A second answer counts but does not take over, and the id stays.
    std::string id = ctx->local_id;
    // A reply from another listed server raises servers_answered to 2 but keeps the chosen server
    // and the id.
    deliver(SRV_PROBE_REPLY, "203.0.113.7:40000", ipv4_source("192.0.2.1", kServerPort));
    EXPECT_EQ(ctx->servers_answered, 2);
    EXPECT_STREQ(ctx->server_text, "192.0.2.2");
    EXPECT_EQ(ctx->local_id, id);
    EXPECT_EQ(ctx->nat_type, kNatUnknown) << "equal public ports: the NAT test decides";
}

TEST_F(Registration, DifferentPublicPortsMeanASymmetricNat) {
    // The same public host seen on port 40000 by one server and 40001 by another is enough to set
    // kNatSymmetric.
    list("192.0.2.1|192.0.2.2|192.0.2.3");
    deliver(SRV_PROBE_REPLY, "203.0.113.7:40000", ipv4_source("192.0.2.1", kServerPort));
    deliver(SRV_PROBE_REPLY, "203.0.113.7:40001", ipv4_source("192.0.2.3", kServerPort));
    EXPECT_EQ(ctx->nat_type, kNatSymmetric);
}

TEST_F(Registration, UnreadableOrUnknownProbeRepliesChangeNothingButTheRetries) {
    list("192.0.2.1|192.0.2.2");
    // Neither an unparsable payload nor a source missing from the list counts as an answer or
    // chooses a server.
    deliver(SRV_PROBE_REPLY, "not an address", ipv4_source("192.0.2.1", kServerPort));
    deliver(SRV_PROBE_REPLY, "203.0.113.7:40000", ipv4_source("198.51.100.99", kServerPort));
    EXPECT_EQ(ctx->servers_answered, 0);
    EXPECT_STREQ(ctx->server_text, "");
}

TEST_F(Registration, ReplyAgeZeroIsCountedAgainAndNeverPickedAsSecond) {
    list("192.0.2.1|192.0.2.2");
    deliver(SRV_PROBE_REPLY, "203.0.113.7:40000", ipv4_source("192.0.2.1", kServerPort));
    // Stamped the very microsecond it arrives: an age of 0.
    deliver(SRV_PROBE_REPLY, "203.0.113.7:40000", ipv4_source("192.0.2.2", kServerPort), 0);
    // The server's clock runs ahead: its stamp is later than our clock, also age 0.
    uint8_t packet[kSignalMaxDatagram];
    // The stamp is taken 2 s ahead of the clock and the clock is then set back, so the reply
    // arrives before it was stamped. Its age reads as 0, the same as a same-microsecond arrival.
    fake_now_us += 2000000;
    int length = signal_build(packet, SRV_PROBE_REPLY, "203.0.113.7:40000");
    fake_now_us -= 2000000;
    sockaddr_storage second = ipv4_source("192.0.2.2", kServerPort);
    server_dispatch(*ctx, 0, packet, length, second, sizeof(sockaddr_in));
    // A response time of 0 is also what an unanswered entry has
    // (SecondServerIsTheFastestOtherAnsweredOne), so this entry is skipped when picking a second
    // server.
    EXPECT_EQ(entry("192.0.2.2")->response_us, 0u);
    // Because the entry still looks unanswered, a further reply from it may count again. The check
    // is therefore a lower bound.
    EXPECT_GE(ctx->servers_answered, 2);
    LockGuard guard(ctx->servers_lock);
    EXPECT_EQ(server_pick_second_locked(*ctx), nullptr);
}

TEST_F(Registration, Ipv6ProbeRepliesTakeOverTheServerInUse) {
    int socket6 = udp_open6(0);
    if (socket6 <= 0) GTEST_SKIP() << "no IPv6 on this host";
    ctx->socket6 = socket6;
    struct Case {
        const char* payload;
        int32_t nat_type;
    } cases[] = {
        {"2001:db8:1:0:0:0:0:7-40000", kNatIPv6},
        {"203.0.113.7:40000", kNatNat64},
        {"???", kNatUnknown},  // still counts and takes over; the code stays
    };
    // TearDown and SetUp give each case a fresh context. The socket6 from 809 belongs to the first
    // context and is closed by the first TearDown.
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        ctx->socket6 = udp_open6(0);
        list("192.0.2.1,2001:db8:0:0:0:0:0:1|192.0.2.2");
        deliver(SRV_PROBE_REPLY, "203.0.113.7:40000", ipv4_source("192.0.2.2", kServerPort));
        ASSERT_STREQ(ctx->server_text, "192.0.2.2");
        // An IPv6 address with "-port" gives kNatIPv6, and an IPv4 "host:port" seen over IPv6
        // gives kNatNat64. An unreadable payload leaves the code unknown, but it still takes over
        // the server.
        deliver(SRV_PROBE_REPLY, c.payload, ipv6_source("2001:db8::1", kServerPort));
        EXPECT_EQ(ctx->nat_type, c.nat_type) << c.payload;
        EXPECT_EQ(ctx->server_over_ipv6, 1) << c.payload;
        EXPECT_STREQ(ctx->server_text, "2001:db8::1") << c.payload;
        EXPECT_EQ(ctx->servers_answered, 2) << c.payload;
    }
    socket_close(&socket6);
}

TEST_F(Registration, OwnAddressAndPortMeanNoNat) {
    char own[1024];
    // Only the first of the comma-separated local addresses is used. The test is skipped if that
    // address is IPv6.
    if (local_addresses(own, sizeof own) == 0) GTEST_SKIP() << "host has no usable address";
    char* first = own;
    if (char* comma = std::strchr(own, ',')) *comma = '\0';
    if (std::strchr(first, ':') != nullptr) GTEST_SKIP() << "no IPv4 address of our own";
    ctx->local_port = 40000;
    list("192.0.2.1|192.0.2.2");
    std::string seen = std::string(first) + ":40000";
    // The server reports our own address with our local_port, which means no translation happened.
    deliver(SRV_PROBE_REPLY, seen.c_str(), ipv4_source("192.0.2.1", kServerPort));
    EXPECT_EQ(ctx->nat_type, kNatNone);
}

TEST_F(Registration, RegisterReplies) {
    struct Case {
        const char* payload;
        int32_t state, limit_a, interval, limit_b;
    } cases[] = {
        {"1|3|600", kRegisterAccepted, 3, 600, 77},           // limit_b keeps its value
        {"1|4|300|1,-2|5|6|9", kRegisterAccepted, 4, 300, 9},  // all seven fields
        {"0|1|60", kRegisterRefused, 1, 60, 77},
        {"x|1|60", kRegisterRefused, 10, 20, 77},  // nothing read: the old values stay
        {"", kRegisterRefused, 10, 20, 77},
    };
    // Register replies count only from the server in use.
    use_server("192.0.2.1");
    for (const Case& c : cases) {
        ctx->incoming_limit_a = 10;
        ctx->register_interval = 20;
        ctx->incoming_limit_b = 77;
        ctx->retry_count = 3;
        deliver(SRV_REGISTER_REPLY, c.payload, ipv4_source("192.0.2.1", kServerPort));
        EXPECT_EQ(ctx->register_state, c.state) << c.payload;
        EXPECT_EQ(ctx->incoming_limit_a, c.limit_a) << c.payload;
        EXPECT_EQ(ctx->register_interval, c.interval) << c.payload;
        EXPECT_EQ(ctx->incoming_limit_b, c.limit_b) << c.payload;
        // Every reply, refused or not, stamps register_time with the current time and zeroes the
        // retries.
        EXPECT_EQ(ctx->register_time, kNow) << c.payload;
        EXPECT_EQ(ctx->retry_count, 0) << c.payload;
    }
}

// A registration refusal, whoever sent it, may hold the endpoint back for about a minute
// at most; it never ends a registration whose keep-alives the server still answers,
// and an endpoint with a generated id, which never registers, takes no notice of it.
TEST_F(Registration, RefusalsAreBoundedAndNeverUndoALiveRegistration) {
    // A refusal asking for the largest int32 interval; the test shows the wait it causes is
    // bounded anyway.
    constexpr const char* kForever = "0|0|2147483647|0|0|0|0";
    struct Case {
        const char* what;
        int32_t state_before;
        bool keepalive_answered;
        int32_t state_after;
        RegistrationStep step_a_minute_later;
    } cases[] = {
        {"registering", kRegisterNone, false, kRegisterRefused, RegistrationStep::kRegister},
        {"registered, server silent", kRegisterAccepted, false, kRegisterRefused,
         RegistrationStep::kRegister},
        {"registered and answered", kRegisterAccepted, true, kRegisterAccepted,
         RegistrationStep::kKeepalive},
        {"generated id", kRegisterGeneratedId, true, kRegisterGeneratedId,
         RegistrationStep::kKeepalive},
    };
    list("192.0.2.1");
    use_server("192.0.2.1");
    // One answered server and a known NAT type, so the step chosen depends on the registration
    // state.
    ctx->servers_answered = 1;
    ctx->nat_type = kNatPortRestricted;
    for (const Case& c : cases) {
        ctx->register_state = c.state_before;
        ctx->register_interval = 600;
        ctx->register_time = kNow;
        ctx->incoming_limit_a = 16;
        ctx->keepalive_interval = 30;
        // An unset Timestamp means no keep-alive was answered. Setting it to now marks the server
        // as still answering.
        ctx->keepalive_reply_time = Timestamp{};
        if (c.keepalive_answered) {
            Timestamp now;
            clock_now(&now, nullptr);
            ctx->keepalive_reply_time = now;
        }
        deliver(SRV_REGISTER_REPLY, kForever, ipv4_source("192.0.2.1", kServerPort));
        EXPECT_EQ(ctx->register_state, c.state_after) << c.what;
        // One minute later the refused states are due to register again, despite the huge interval
        // from the refusal.
        EXPECT_EQ(select_registration_step(*ctx, kNow + 60), c.step_a_minute_later) << c.what;
        // When the refusal is ignored, the interval and limit_a it carried are not stored either.
        if (c.state_after == c.state_before) {
            EXPECT_EQ(ctx->register_interval, 600) << c.what;
            EXPECT_EQ(ctx->incoming_limit_a, 16) << c.what;
        }
    }
}

TEST_F(Registration, KeepaliveReplies) {
    struct Case {
        const char* payload;
        bool accepted;
        int32_t interval, rtt_limit;
    } cases[] = {
        {"1|90", true, 30, 0},       // outside 6..60: the default
        {"1|45|250", true, 45, 250},
        {"1|5|1", true, 30, 1},
        {"0", false, 17, 9},          // fewer than two fields: ignored
        {"garbage", false, 17, 9},
        {"0|30", false, 0, 9},        // refused
    };
    use_server("192.0.2.1");
    for (const Case& c : cases) {
        ctx->keepalive_interval = 17;
        ctx->relay_rtt_limit = 9;
        ctx->keepalive_reply_time = Timestamp{};
        // A refusal ("0|30") sets keepalive_interval to 0. That is the value step_keepalive treats
        // as a refused keep-alive in RefusedKeepaliveBacksOffThenResets.
        deliver(SRV_KEEPALIVE_REPLY, c.payload, ipv4_source("192.0.2.1", kServerPort));
        // The reply time is set only for an accepted reply.
        EXPECT_EQ(timestamp_is_set(ctx->keepalive_reply_time.load()), c.accepted) << c.payload;
        EXPECT_EQ(ctx->keepalive_interval, c.interval) << c.payload;
        EXPECT_EQ(ctx->relay_rtt_limit, c.rtt_limit) << c.payload;
    }
}

// Registration and keep-alive replies count only from the server in use, address and
// port: a refusal or an acceptance from anywhere else changes nothing.
TEST_F(Registration, RepliesCountOnlyFromTheServerInUse) {
    use_server("192.0.2.1");
    const struct {
        const char* what;
        sockaddr_storage source;
    } strangers[] = {
        {"another address", ipv4_source("198.51.100.53", kServerPort)},
        {"another port", ipv4_source("192.0.2.1", kServerPort + 1)},
        {"another family", ipv6_source("2001:db8::1", kServerPort)},
    };
    // Each stranger differs from the server in use in exactly one respect: address, port or
    // family.
    for (const auto& s : strangers) {
        ctx->register_state = kRegisterAccepted;
        ctx->register_interval = 600;
        deliver(SRV_REGISTER_REPLY, "0|0|60", s.source);
        EXPECT_EQ(ctx->register_state, kRegisterAccepted) << s.what;
        EXPECT_EQ(ctx->register_interval, 600) << s.what;
        ctx->keepalive_reply_time = Timestamp{};
        deliver(SRV_KEEPALIVE_REPLY, "1|45", s.source);
        EXPECT_FALSE(timestamp_is_set(ctx->keepalive_reply_time.load())) << s.what;
    }
    // The same refusal from the server in use does change the state, so the source was what
    // blocked the earlier replies.
    deliver(SRV_REGISTER_REPLY, "0|0|60", ipv4_source("192.0.2.1", kServerPort));
    EXPECT_EQ(ctx->register_state, kRegisterRefused) << "the server in use refuses";
}

TEST_F(Registration, NatTestRepliesSmallestSocketWins) {
    uint8_t reply[kSignalMaxDatagram];
    int length = signal_build(reply, SRV_NAT_TEST_REPLY, "1");
    uint8_t other[kSignalMaxDatagram];
    int other_length = signal_build(other, SRV_PROBE_REPLY, "1");
    uint8_t empty[kSignalMaxDatagram];
    int empty_length = signal_build(empty, SRV_NAT_TEST_REPLY, nullptr);

    // A wrong type, an empty payload, a length larger than what arrived and a length shorter than
    // a header all leave the NAT type unknown.
    on_nat_test_reply(*ctx, other, other_length, 0);
    on_nat_test_reply(*ctx, empty, empty_length, 0);
    on_nat_test_reply(*ctx, reply, length - 1, 0);  // promises more than arrived
    on_nat_test_reply(*ctx, reply, 12, 0);          // not even a header
    EXPECT_EQ(ctx->nat_type, kNatUnknown);

    // The last argument is a code: 2 gives port-restricted, 1 restricted, 0 full cone. A smaller
    // code replaces a larger one, never the reverse.
    on_nat_test_reply(*ctx, reply, length, 2);
    EXPECT_EQ(ctx->nat_type, kNatPortRestricted);
    on_nat_test_reply(*ctx, reply, length, 1);
    EXPECT_EQ(ctx->nat_type, kNatRestricted);
    on_nat_test_reply(*ctx, reply, length, 2);
    EXPECT_EQ(ctx->nat_type, kNatRestricted) << "a larger code never replaces a smaller one";
    on_nat_test_reply(*ctx, reply, length, 0);
    EXPECT_EQ(ctx->nat_type, kNatFullCone);
}

TEST_F(Registration, SecondServerIsTheFastestOtherAnsweredOne) {
    list("192.0.2.1|192.0.2.2|192.0.2.3|192.0.2.4");
    // The lock is held throughout because server_pick_second_locked needs it and entries are
    // changed under it.
    LockGuard guard(ctx->servers_lock);
    std::snprintf(ctx->server_text, sizeof ctx->server_text, "192.0.2.1");
    entry("192.0.2.1")->response_us = 10;   // in use: never second
    entry("192.0.2.2")->response_us = 500;
    // The list prepends, so the order from the head is .4, .3, .2, .1. Between the two 500 µs
    // entries, .3 is nearer the head; once .2 drops to 499 it wins.
    entry("192.0.2.3")->response_us = 500;  // equal: the one nearer the head wins
    entry("192.0.2.4")->response_us = 0;    // not answered
    EXPECT_STREQ(server_pick_second_locked(*ctx)->ipv4_text, "192.0.2.3");
    entry("192.0.2.2")->response_us = 499;
    EXPECT_STREQ(server_pick_second_locked(*ctx)->ipv4_text, "192.0.2.2");
}

TEST(SendGate, OpensAfterFiveSecondsOrWhenTheClockWentBack) {
    struct Case {
        int64_t sent_at, now;
        bool due;
    } cases[] = {
        {0, kNow, true}, {kNow - 5, kNow, true}, {kNow - 4, kNow, false},
        {kNow, kNow, false}, {kNow + 100, kNow, true},
    };
    for (const Case& c : cases) {
        // Due when never sent (0), when at least 5 s have passed (kNow-5, not kNow-4), or when
        // sent_at lies in the future.
        EXPECT_EQ(send_due(c.sent_at, c.now), c.due) << c.sent_at << " " << c.now;
    }
}

// A loopback socket standing in for the server in use.
struct FakeServer {
    FakeServer() {
        // Binds an ephemeral loopback port; getsockname reads back the port the system chose so
        // Steps can aim the context at it.
        socket = udp_open4(0, "127.0.0.1");
        socklen_t length = sizeof address;
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~FakeServer() { socket_close(&socket); }
    // The type and text of the next datagram, or type 0xFFFF when none came.
    std::pair<uint16_t, std::string> receive() {
        bool readable = false;
        // 0xFFFE marks a datagram that arrived but did not open as a signal.
        if (sockets_wait_readable(&socket, &readable, 1, 1000) != 1) return {0xFFFF, ""};
        uint8_t datagram[kSignalMaxDatagram];
        sockaddr_storage source{};
        socklen_t source_length = 0;
        int length = udp_receive_from(socket, datagram, sizeof datagram, &source, &source_length);
        SignalHeader header;
        if (length <= 0 || !signal_open(datagram, static_cast<size_t>(length), &header)) {
            return {0xFFFE, ""};
        }
        // Room for a full payload plus a terminator.
        char text[kSignalMaxPayload + 1];
        signal_payload_text(datagram, header, text, sizeof text);
        return {header.type, text};
    }
    int socket = 0;
    sockaddr_in address{};
};

// Steps opens the engine's real sockets and points server_address at a FakeServer, so what the
// step functions send can be read back.
class Steps : public Registration {
protected:
    void SetUp() override {
        Registration::SetUp();
        engine_bind_sockets(*ctx);
        ASSERT_GT(ctx->socket4, 0);
        std::memcpy(&ctx->server_address, &server.address, sizeof server.address);
        ctx->server_address_len = sizeof server.address;
    }
    FakeServer server;
};

TEST_F(Steps, KeepaliveCarriesIdVersionNatAndMode) {
    std::snprintf(ctx->local_id, sizeof ctx->local_id, "abc123");
    ctx->nat_type = kNatPortRestricted;
    ctx->register_state = kRegisterGeneratedId;
    step_keepalive(*ctx);
    // The last field is 1 in generated-id mode. Sending raises retry_count to 1 and records
    // keepalive_sent_at.
    EXPECT_EQ(server.receive(), (std::pair<uint16_t, std::string>{SRV_KEEPALIVE, "abc123|23|4|2|0|1"}));
    EXPECT_EQ(ctx->retry_count, 1);
    EXPECT_EQ(ctx->keepalive_sent_at, kNow);

    // Sends nothing because the 5 s gate is closed.
    step_keepalive(*ctx);  // the gate is closed for 5 s
    fake_now_us += 5 * 1000000LL;
    // A fresh accepted reply makes another keep-alive unnecessary.
    Timestamp now;
    clock_now(&now, nullptr);
    ctx->keepalive_reply_time = now;
    fake_now_us += 1000000;
    // The gate is open again, but a reply received 1 s ago makes this keep-alive unnecessary.
    step_keepalive(*ctx);
    ctx->register_state = kRegisterAccepted;
    ctx->keepalive_reply_time = Timestamp{};
    step_keepalive(*ctx);
    // Reading this datagram next shows that the calls at 1072 and 1079 sent nothing.
    EXPECT_EQ(server.receive(), (std::pair<uint16_t, std::string>{SRV_KEEPALIVE, "abc123|23|4|2|0|0"}))
        << "exactly one more keep-alive, in fixed-id mode";
}

TEST_F(Steps, TenUnansweredSendsResetInsteadOfAnEleventh) {
    list("192.0.2.1|192.0.2.2");
    ctx->servers_answered = 2;
    ctx->nat_type = kNatPortRestricted;
    ctx->register_state = kRegisterAccepted;
    ctx->register_time = kNow;
    // Ten unanswered sends are the limit. The step resets instead: the list is cleared, the NAT
    // type and state are forgotten, and a new socket is bound on a new local port.
    ctx->retry_count = 10;
    uint16_t old_port = ctx->local_port;
    step_keepalive(*ctx);
    EXPECT_EQ(server.receive().first, 0xFFFF) << "nothing sent";
    EXPECT_EQ(servers_count(*ctx), 0);
    EXPECT_EQ(ctx->nat_type, kNatUnknown);
    EXPECT_EQ(ctx->servers_answered, 0);
    EXPECT_EQ(ctx->retry_count, 0);
    EXPECT_EQ(ctx->register_state, kRegisterNone);
    EXPECT_GT(ctx->socket4, 0);
    EXPECT_NE(ctx->local_port, old_port);
}

TEST_F(Steps, RefusedKeepaliveBacksOffThenResets) {
    ctx->register_state = kRegisterGeneratedId;
    std::snprintf(ctx->local_id, sizeof ctx->local_id, "kept-id");
    list("192.0.2.1");
    // Interval 0 is how a refused keep-alive is left by KeepaliveReplies. The step restores 30 and
    // resets the servers.
    ctx->keepalive_interval = 0;
    step_keepalive(*ctx);  // not running: the back-off pause returns at once
    EXPECT_EQ(ctx->keepalive_interval, 30);
    EXPECT_EQ(servers_count(*ctx), 0);
    EXPECT_EQ(ctx->register_state, kRegisterGeneratedId) << "generated-id mode survives a reset";
    EXPECT_STREQ(ctx->local_id, "kept-id");
}

// Key prover callback that always succeeds with a fixed answer.
bool record_prover_stub(const char*, const char*, const char*, char* out, int size) {
    std::snprintf(out, static_cast<size_t>(size), "KEY|SIGNATURE");
    return true;
}

// A refused keep-alive pauses 5 to 60 s before the reset, so that a crowd does not come
// back at once; a gateway that proves its key to the server resets at once instead (its
// NAT moved it, and until it registers again nobody reaches it).
TEST_F(Steps, ARefusedKeyProverStartsOverWithoutThePause) {
    const struct {
        bool proves_key;
        bool paused;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        ctx->register_state = kRegisterAccepted;
        std::snprintf(ctx->local_id, sizeof ctx->local_id, "GW-0001");
        list("192.0.2.1");
        ctx->callbacks.prove_key = c.proves_key ? record_prover_stub : nullptr;
        ctx->server_knows_keys = c.proves_key ? 1 : 0;
        ctx->keepalive_interval = 0;
        // With running set, the back-off pause really waits, so a still-blocked thread after 2 s
        // means it paused; the pause is at least 5 s.
        ctx->running = 1;
        std::atomic<bool> done{false};
        std::thread step([&] {
            step_keepalive(*ctx);
            done = true;
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(!done, c.paused) << "proves its key: " << c.proves_key;
        {
            // running is cleared under pause_mutex before notifying, so the paused thread cannot
            // miss the wake between its check and its wait.
            std::lock_guard<std::mutex> guard(ctx->pause_mutex);
            ctx->running = 0;
        }
        ctx->pause_ended.notify_all();
        step.join();
        // Both cases end in a reset of the server list; only the pause before it differs.
        EXPECT_EQ(servers_count(*ctx), 0) << "reset, proves its key: " << c.proves_key;
    }
}

TEST_F(Steps, RegisterSendsTheFixedId) {
    std::snprintf(ctx->local_id, sizeof ctx->local_id, "GW-0001");
    // Without a key prover the fixed id is registered plainly.
    step_register(*ctx);
    EXPECT_EQ(server.receive(), (std::pair<uint16_t, std::string>{SRV_REGISTER, "GW-0001"}));
}

// What the engine asked the key prover, and what the prover answers.
struct ProverCall {
    std::string id, challenge, seen;
};
// A global because the callback is a plain function pointer with no context. Each test that uses
// it clears it first.
std::vector<ProverCall> prover_calls;
bool record_prover(const char* id, const char* challenge, const char* seen, char* out, int size) {
    prover_calls.push_back({id, challenge, seen});
    std::snprintf(out, static_cast<size_t>(size), "KEY|SIGNATURE");
    return true;
}

TEST_F(Steps, AKeyIsProvedWhereTheServerAsksAndNowhereElse) {
    prover_calls.clear();
    ctx->callbacks.prove_key = record_prover;
    std::snprintf(ctx->local_id, sizeof ctx->local_id, "GW-0001");
    list("127.0.0.1");
    {
        LockGuard guard(ctx->servers_lock);
        std::snprintf(ctx->server_text, sizeof ctx->server_text, "127.0.0.1");
        std::snprintf(entry("127.0.0.1")->public_text, sizeof entry("127.0.0.1")->public_text,
                      "198.51.100.10");
        entry("127.0.0.1")->public_port = 4000;
    }
    step_register(*ctx);
    auto hello = server.receive();
    EXPECT_EQ(hello.first, SRV_KEY_HELLO);
    EXPECT_EQ(hello.second.rfind("GW-0001|", 0), 0u) << hello.second;
    // The hello is at least kKeyHelloMinPayload long.
    EXPECT_GE(hello.second.size(), kKeyHelloMinPayload) << "padded as long as the challenge";
    EXPECT_EQ(server.receive().first, 0xFFFF) << "no plain registration beside the first hello";

    sockaddr_storage from_server{};
    std::memcpy(&from_server, &server.address, sizeof server.address);
    // A challenge for an address the server did not tell us is not answered: someone
    // there could register with our signature.
    deliver(SRV_KEY_CHALLENGE, "CHALLENGE|203.0.113.9:4000", from_server);
    // Nor one from anyone but the server in use.
    deliver(SRV_KEY_CHALLENGE, "CHALLENGE|198.51.100.10:4000", ipv4_source("127.0.0.9", 9));
    EXPECT_TRUE(prover_calls.empty());
    // The prover receives the id, the challenge and the seen address. Its output is appended to
    // "id|challenge|" in SRV_KEY_REGISTER.
    deliver(SRV_KEY_CHALLENGE, "CHALLENGE|198.51.100.10:4000", from_server);
    ASSERT_EQ(prover_calls.size(), 1u);
    EXPECT_EQ(prover_calls[0].id, "GW-0001");
    EXPECT_EQ(prover_calls[0].challenge, "CHALLENGE");
    EXPECT_EQ(prover_calls[0].seen, "198.51.100.10:4000");
    EXPECT_EQ(server.receive(), (std::pair<uint16_t, std::string>{
                                    SRV_KEY_REGISTER, "GW-0001|CHALLENGE|KEY|SIGNATURE"}));
    // A server that challenged once never gets the plain registration.
    for (int i = 0; i < 4; ++i) {
        // Advancing 5 s opens the send gate for each further step; after the challenge each one
        // sends only a hello.
        fake_now_us += 5 * 1000000LL;
        step_register(*ctx);
        EXPECT_EQ(server.receive().first, SRV_KEY_HELLO);
    }
    EXPECT_EQ(server.receive().first, 0xFFFF);
}

TEST_F(Steps, AServerThatNeverChallengesGetsThePlainRegistration) {
    ctx->callbacks.prove_key = record_prover;
    std::snprintf(ctx->local_id, sizeof ctx->local_id, "GW-0001");
    std::vector<uint16_t> sent;
    for (int i = 0; i < 4; ++i) {
        // The first two steps send only a hello. From the third on, each step sends a hello
        // followed by the plain registration, giving six datagrams from four steps.
        step_register(*ctx);
        fake_now_us += 5 * 1000000LL;
    }
    for (auto next = server.receive(); next.first != 0xFFFF; next = server.receive()) {
        sent.push_back(next.first);
    }
    EXPECT_EQ(sent, (std::vector<uint16_t>{SRV_KEY_HELLO, SRV_KEY_HELLO, SRV_KEY_HELLO,
                                           SRV_REGISTER, SRV_KEY_HELLO, SRV_REGISTER}));
}

TEST_F(Steps, NatTestNeedsTwoAnsweredServers) {
    // With no servers the result is kNatTooFewServers, and with one of two answered it is
    // kNatTooFewAnswers. With the count at 2 but every response_us 0, no second server can be
    // picked.
    step_nat_test(*ctx);
    EXPECT_EQ(ctx->nat_type, kNatTooFewServers);
    ctx->nat_type = kNatUnknown;
    list("192.0.2.1|192.0.2.2");
    ctx->servers_answered = 1;
    step_nat_test(*ctx);
    EXPECT_EQ(ctx->nat_type, kNatTooFewAnswers);
    ctx->nat_type = kNatUnknown;
    ctx->servers_answered = 2;  // counted, but no entry has a response time
    step_nat_test(*ctx);
    EXPECT_EQ(ctx->nat_type, kNatNoSecondServer);
}

}  // namespace
}  // namespace varaved
