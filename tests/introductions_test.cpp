// The rendezvous server introducing two endpoints, and its relay port pairs.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "daemons/rendezvous/relay.h"
#include "daemons/rendezvous/rendezvous_server.h"
#include "engine/net/net.h"
#include "engine/wire/wire.h"
#include "support/rendezvous_capture.h"

namespace varaved::rendezvous {
namespace {

using Capture = testing::CapturingSink;
using testing::Sent;

// Every address in these tests is IPv4, which is why callers pass sizeof(sockaddr_in) as its
// length.
sockaddr_storage ipv4(const char* text, uint16_t port) { return testing::ipv4_address(text, port); }

// Splits on every bar and keeps empty fields, so a text with n bars gives n+1 fields. For example,
// "a||b" gives a, empty, b. When no bar is left, substr takes the rest of the text.
std::vector<std::string> fields_of(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        fields.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos) return fields;
        start = bar + 1;
    }
}

// The server listens on two local addresses, local indexes 0 and 1. Its limits allow four relay
// pairs per addressed endpoint and two per requesting host.
class Introductions : public ::testing::Test {
protected:
    Introductions() : server(config(), {{"127.0.0.1", AF_INET}, {"127.0.0.2", AF_INET}}) {}

    static ServerConfig config() {
        ServerConfig c;
        c.relay_limits.max_per_endpoint = 4;
        c.relay_limits.max_per_requester = 2;
        c.relay_limits.idle_seconds = 30;
        return c;
    }

    // The capture is cleared first, so the returned list holds only the datagrams sent in answer
    // to this one packet, all at the fixture's fixed time.
    std::vector<Sent> deliver(uint16_t type, const std::string& text, const sockaddr_storage& from,
                              int local_index = 0) {
        uint8_t packet[kSignalMaxDatagram];
        int length = signal_build(packet, type, text.c_str());
        capture.sent.clear();
        server.handle(local_index, packet, static_cast<size_t>(length), from, sizeof(sockaddr_in),
                      now, capture);
        return capture.sent;
    }

    // Registers an id from the given address by keepalive. Introductions to that id are later sent
    // to this registered address, not to the socket that sent the request.
    void online(const char* id, const sockaddr_storage& from) {
        deliver(SRV_KEEPALIVE, std::string(id) + "|23|4|2|0|1", from);
    }

    Capture capture;
    RendezvousServer server;
    int64_t now = 1800000000;
    sockaddr_storage a_engine = ipv4("127.0.0.11", 40000);
    sockaddr_storage a_connection = ipv4("127.0.0.11", 40100);
    sockaddr_storage b_engine = ipv4("127.0.0.12", 50000);
    sockaddr_storage b_connection = ipv4("127.0.0.12", 50100);
};

// Endpoint a asks from its connection socket, not the one it registered from. The acknowledgement
// goes back to that socket and echoes connection id 7. The forwarded request has eleven fields:
// the addressee, the connection id, the private address, the sender's connection socket as seen,
// and a relay port on the address of local index 0, which received the request.
TEST_F(Introductions, RequestIsAcknowledgedAndPassedOnWithTheSeenAddressAndARelay) {
    online("aaaa", a_engine);
    online("GW-1", b_engine);
    auto sent = deliver(SRV_CONNECT, "GW-1|0|aaaa|7|23|4|10.0.0.5|40100|||", a_connection);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, SRV_CONNECT_REPLY);
    EXPECT_EQ(sent[0].to, "127.0.0.11:40100");
    EXPECT_EQ(sent[0].text, "1|7");
    EXPECT_EQ(sent[1].type, SRV_CONNECT);
    EXPECT_EQ(sent[1].to, "127.0.0.12:50000") << "to the addressee's registered address";
    auto fields = fields_of(sent[1].text);
    ASSERT_EQ(fields.size(), 11u);
    EXPECT_EQ(fields[0], "GW-1");
    EXPECT_EQ(fields[3], "7");
    EXPECT_EQ(fields[6], "10.0.0.5");
    EXPECT_EQ(fields[8], "127.0.0.11:40100") << "the connection socket as the server saw it";
    EXPECT_EQ(fields[10].rfind("127.0.0.1:", 0), 0u) << fields[10];
    EXPECT_EQ(server.relay_pairs(), 1u);

    // The answering request goes back to the first endpoint with the other relay port.
    sent = deliver(SRV_CONNECT, "aaaa|7|GW-1|3|23|4|10.0.1.5|50100|||", b_connection);
    ASSERT_EQ(sent.size(), 2u);
    auto answer = fields_of(sent[1].text);
    EXPECT_EQ(sent[1].to, "127.0.0.11:40000");
    EXPECT_EQ(answer[8], "127.0.0.12:50100");
    EXPECT_NE(answer[10], fields[10]);
    EXPECT_EQ(server.relay_pairs(), 1u) << "the answer uses the pair of its request";
}

// An unknown addressee is answered with 0 and an unknown sender with 2, each followed by the
// echoed connection id. A wrong field count, a space in an id, or an over-long field gets no reply
// at all.
TEST_F(Introductions, RefusalsAndMalformedRequests) {
    online("aaaa", a_engine);
    struct Case {
        const char* what;
        std::string text;
        const char* reply;  // null: dropped without a reply
    } cases[] = {
        {"addressee not online", "nobody|0|aaaa|7|23|4||1|||", "0|7"},
        {"sender unknown", "aaaa|0|stranger|9|23|4||1|||", "2|9"},
        {"eight fields", "aaaa|0|aaaa|7|23|4||1", nullptr},
        {"ten fields", "aaaa|0|aaaa|7|23|4||1||", nullptr},
        {"id with a space", "a a|0|aaaa|7|23|4||1|||", nullptr},
        {"over-long field", "aaaa|0|aaaa|7|23|4|" + std::string(300, 'x') + "|1|||", nullptr},
    };
    for (const Case& c : cases) {
        auto sent = deliver(SRV_CONNECT, c.text, a_connection);
        if (c.reply == nullptr) {
            EXPECT_TRUE(sent.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].text, c.reply) << c.what;
    }
}

// Anyone who knows an id can ask for introductions to it: one requesting host keeps
// only its share of the addressee's pairs, its newer requests replacing its older
// unused pairs, and another host still gets a pair.
TEST_F(Introductions, OneRequesterHoldsOnlyItsShareOfAnEndpointsPairs) {
    // The pair count climbs to 2 and stays there while aaaa keeps asking, because each newer
    // request replaces one of its older unused pairs. Host cccc then takes a third pair, still
    // under the per-endpoint limit of four.
    online("aaaa", a_engine);
    online("GW-1", b_engine);
    sockaddr_storage c_engine = ipv4("127.0.0.13", 60000);
    online("cccc", c_engine);
    auto relay_of = [&](const char* sender, int connection, const sockaddr_storage& from) {
        auto sent = deliver(SRV_CONNECT,
                            std::string("GW-1|0|") + sender + "|" + std::to_string(connection) +
                                "|23|4||1|||",
                            from);
        return sent.size() == 2 ? fields_of(sent[1].text)[10] : "no introduction";
    };
    for (int connection = 1; connection <= 6; ++connection) {
        EXPECT_NE(relay_of("aaaa", connection, a_connection), "") << connection;
        EXPECT_EQ(server.relay_pairs(), static_cast<size_t>(std::min(connection, 2))) << connection;
    }
    EXPECT_NE(relay_of("cccc", 1, ipv4("127.0.0.13", 60100)), "");
    EXPECT_EQ(server.relay_pairs(), 3u);
}

// Two loopback sockets playing the two endpoints of a relay pair.
TEST(Relay, PassesDatagramsOnlyBetweenItsTwoEndpoints) {
    // The stranger socket is only opened and closed; the relay sockets bind ephemeral ports on
    // 127.0.0.1.
    RelayTable relays(RelayLimits{}, "127.0.0.1");
    int a = udp_open4(0, "127.0.0.1");
    int b = udp_open4(0, "127.0.0.1");
    int stranger = udp_open4(0, "127.0.0.1");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // The key is the requester, its connection id and the addressee. Both sides admit only
    // datagrams from 127.0.0.1.
    RelayPair* pair = relays.find_or_allocate(RelayKey{"aaaa", 7, "GW-1"}, "127.0.0.1",
                                              "127.0.0.1", 100);
    ASSERT_NE(pair, nullptr);

    auto send_to_side = [&](int from, int side, const char* text) {
        sockaddr_storage to = ipv4("127.0.0.1", pair->sides[side].port);
        udp_send_to(from, text, static_cast<int>(std::strlen(text)),
                    reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
    };
    // The relay's own loop: read every relay socket once.
    auto pump = [&] {
        std::vector<int> sockets;
        relays.sockets(sockets);
        for (int socket : sockets) {
            bool readable = false;
            if (sockets_wait_readable(&socket, &readable, 1, 200) != 1) continue;
            uint8_t data[1500];
            sockaddr_storage from{};
            socklen_t from_length = 0;
            int n = udp_receive_from(socket, data, sizeof data, &from, &from_length);
            if (n > 0) relays.on_datagram(socket, data, static_cast<size_t>(n), from, from_length, 101);
        }
    };
    // Returns an empty string when nothing arrives within 300 ms or the read fails.
    auto receive = [](int socket) {
        bool readable = false;
        if (sockets_wait_readable(&socket, &readable, 1, 300) != 1) return std::string();
        char data[1500];
        sockaddr_storage from{};
        socklen_t from_length = 0;
        int n = udp_receive_from(socket, data, sizeof data, &from, &from_length);
        return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
    };

    // Side 0 learns a's address from its first datagram. With side 1 not yet learned, the datagram
    // has nowhere to go. Once b has sent to side 1, traffic flows both ways through the learned
    // addresses.
    send_to_side(a, 0, "hello from a");  // learned, but b is not known yet: dropped
    pump();
    send_to_side(b, 1, "hello from b");  // learned, and passed to a
    pump();
    EXPECT_EQ(receive(a), "hello from b");
    send_to_side(a, 0, "second from a");
    pump();
    EXPECT_EQ(receive(b), "second from a");

    // PATH_RELEASE from one side ends the pair.
    uint8_t release[kSignalMaxDatagram];
    // The release is sent from a, the address side 0 learned, and the whole pair is removed, not
    // just one side.
    int length = signal_build(release, PATH_RELEASE, nullptr);
    sockaddr_storage to = ipv4("127.0.0.1", pair->sides[0].port);
    udp_send_to(a, release, length, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
    pump();
    EXPECT_EQ(relays.size(), 0u);
    socket_close(&a);
    socket_close(&b);
    socket_close(&stranger);
}

TEST(Relay, StrangersAreIgnoredAndSilentPairsReleased) {
    RelayTable relays(RelayLimits{.max_pairs = 4, .max_per_endpoint = 2, .idle_seconds = 30,
                                  .unused_seconds = 30},
                      "127.0.0.1");
    RelayPair* pair =
        relays.find_or_allocate(RelayKey{"aaaa", 1, "bbbb"}, "127.0.0.11", "127.0.0.12", 100);
    ASSERT_NE(pair, nullptr);
    int socket = pair->sides[0].socket;
    uint8_t data[4] = {1, 2, 3, 4};
    // The socket belongs to the table, so the datagram counts as handled, yet its source is not
    // side 0's allowed host and is not learned.
    EXPECT_TRUE(relays.on_datagram(socket, data, sizeof data, ipv4("127.0.0.99", 1), sizeof(sockaddr_in), 120));
    EXPECT_EQ(pair->sides[0].learned_length, 0u) << "a stranger is never learned";
    // The pair was made at 100 and never carried anything. At 129 it is 29 s old and kept; at 131
    // it has passed the 30 s unused limit and is released.
    EXPECT_EQ(relays.sweep(129), 0u);
    EXPECT_EQ(relays.sweep(131), 1u);
    EXPECT_EQ(relays.size(), 0u);
    // A socket the table does not own is not handled.
    EXPECT_FALSE(relays.on_datagram(12345, data, sizeof data, ipv4("127.0.0.11", 1), sizeof(sockaddr_in), 131));
}

// One datagram from each side's own host: the second is passed on, so the pair has
// carried traffic. The learned addresses are loopback ports nobody listens on.
void carry(RelayTable& relays, RelayPair& pair, int64_t now) {
    // Side 1 sends first, so there is nothing to pass on yet. Side 0's datagram then goes to the
    // address side 1 just learned, which marks the pair as having carried traffic.
    for (int side : {1, 0}) {
        uint8_t data[4] = {1, 2, 3, 4};
        ASSERT_TRUE(relays.on_datagram(pair.sides[side].socket, data, sizeof data,
                                       ipv4(pair.sides[side].allowed_host.c_str(), 9),
                                       sizeof(sockaddr_in), now));
    }
    ASSERT_TRUE(pair.carried);
}

TEST(Relay, APairThatCarriedNothingIsReleasedSoonACarriedOneWhenIdle) {
    RelayTable relays(RelayLimits{.idle_seconds = 60, .unused_seconds = 15}, "127.0.0.1");
    RelayPair* unused =
        relays.find_or_allocate(RelayKey{"aaaa", 1, "GW-1"}, "127.0.0.11", "127.0.0.12", 100);
    RelayPair* used =
        relays.find_or_allocate(RelayKey{"aaaa", 2, "GW-1"}, "127.0.0.11", "127.0.0.12", 100);
    ASSERT_NE(unused, nullptr);
    ASSERT_NE(used, nullptr);
    carry(relays, *used, 105);
    // A pair is released only once strictly more than its limit has passed. The unused pair, made
    // at 100, goes at 116. The used pair's last datagram was at 105, so it lasts until 166.
    EXPECT_EQ(relays.sweep(115), 0u);
    EXPECT_EQ(relays.sweep(116), 1u) << "15 s without carrying anything";
    EXPECT_EQ(relays.find(RelayKey{"aaaa", 1, "GW-1"}), nullptr);
    EXPECT_EQ(relays.sweep(165), 0u);
    EXPECT_EQ(relays.sweep(166), 1u) << "60 s silent after its last datagram";
}

TEST(Relay, AtALimitTheOldestUnusedPairGivesWayAndACarriedOneNever) {
    // Both pairs come from one requester, so its share of two is reached before the three-pair
    // table limit. At that limit the oldest pair that never carried gives way, and once both carry
    // traffic the next request is refused.
    RelayTable relays(RelayLimits{.max_pairs = 3, .max_per_endpoint = 2, .max_per_requester = 2},
                      "127.0.0.1");
    auto allocate = [&](int connection, int64_t now) {
        return relays.find_or_allocate(RelayKey{"aaaa", connection, "GW-1"}, "127.0.0.11",
                                       "127.0.0.12", now);
    };
    RelayPair* first = allocate(1, 100);
    ASSERT_NE(first, nullptr);
    carry(relays, *first, 100);
    ASSERT_NE(allocate(2, 101), nullptr);
    RelayPair* third = allocate(3, 102);
    ASSERT_NE(third, nullptr) << "the unused second pair gives way";
    EXPECT_EQ(relays.find(RelayKey{"aaaa", 2, "GW-1"}), nullptr);
    EXPECT_EQ(relays.find(RelayKey{"aaaa", 1, "GW-1"}), first);
    carry(relays, *third, 103);
    EXPECT_EQ(allocate(4, 104), nullptr) << "both pairs carry traffic";
    EXPECT_EQ(relays.size(), 2u);
}

}  // namespace
}  // namespace varaved::rendezvous
