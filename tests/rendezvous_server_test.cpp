/*
 * Drives a RendezvousServer one datagram at a time through handle(), with a clock value the tests
 * advance by hand, and records every answer in a sink rather than on a socket. The fixture's
 * deliver, ask and run helpers layer on one another: run waits and calls ask, ask builds a packet
 * and calls deliver, and deliver clears the sink before each call. KeyBindingTest adds the hello,
 * challenge and signed-registration exchange and checks which bindings survive a restart.
 * EndpointTableTest exercises admission, eviction and expiry on the table alone.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemons/rendezvous/endpoint_table.h"
#include "daemons/rendezvous/rendezvous_server.h"
#include "engine/wire/wire.h"
#include "support/proving_gateway.h"

namespace varaved::rendezvous {
namespace {

sockaddr_storage socket_address(const char* text, uint16_t port) {
    sockaddr_storage address{};
    // Both views alias the same zeroed storage, and only one of them is written in a call.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    } else {
        // A non-fatal failure: the test goes on with an all-zero address.
        ADD_FAILURE() << "not an address: " << text;
    }
    return address;
}

// Any family other than AF_INET6 gets the IPv4 length, including a zeroed address from a failed
// parse.
socklen_t length_of(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// One answer as the sink saw it, with the destination already rendered to text so that tests
// compare strings.
struct Reply {
    int local_index;
    std::string to;  // as a probe reply would write it
    uint16_t type;
    std::string text;
};

// Collects sends instead of transmitting them. The address length is ignored because `to` is
// rendered from the storage alone.
class CapturingSink : public ReplySink {
public:
    void send(int local_index, const sockaddr_storage& to, socklen_t, uint16_t type,
              const char* text) override {
        // The text is copied into a std::string, so the record does not depend on the server's
        // buffer after send returns.
        replies.push_back(Reply{local_index, public_address_text(to), type, text});
    }
    std::vector<Reply> replies;
};

// The port 8888 is what NAT-test payloads must name. The 90-second expiry sets the timing in the
// registration and table tests.
ServerConfig test_config() {
    ServerConfig config;
    config.port = 8888;
    // The list reply joins these entries with '|' and keeps the comma inside the first entry.
    config.server_list = {"127.0.0.1,::1", "127.0.0.2"};
    config.keepalive_interval = 20;
    config.register_interval = 300;
    config.relay_rtt_limit = 250;
    config.incoming_limit = 16;
    config.limits.expire_seconds = 90;
    return config;
}

class RendezvousServerTest : public ::testing::Test {
protected:
    // Hands one datagram to the server and returns what it answered.
    std::vector<Reply> deliver(std::vector<uint8_t> datagram, const sockaddr_storage& from,
                               int local_index = 0) {
        // Cleared first, so the returned replies belong to this datagram alone.
        sink.replies.clear();
        // The server gets its time only from `now`, so tests step the clock by changing that
        // field.
        server.handle(local_index, datagram.data(), datagram.size(), from, length_of(from), now,
                      sink);
        return sink.replies;
    }

    // Builds into a maximum-size buffer, then shrinks it to the length signal_build reports. A
    // nullptr text is used for payload-less probes.
    static std::vector<uint8_t> packet(uint16_t type, const char* text) {
        std::vector<uint8_t> bytes(kSignalMaxDatagram);
        bytes.resize(static_cast<size_t>(signal_build(bytes.data(), type, text)));
        return bytes;
    }

    // One message and its single answer, which must go back to the sender from the
    // address that was asked.
    Reply ask(uint16_t type, const char* text, const sockaddr_storage& from, int local_index = 0) {
        std::vector<Reply> replies = deliver(packet(type, text), from, local_index);
        // A placeholder with local index -1 keeps later checks failing cleanly instead of indexing
        // an empty vector.
        if (replies.size() != 1) {
            ADD_FAILURE() << "expected one reply to \"" << text << "\", got " << replies.size();
            return Reply{-1, "", 0, ""};
        }
        EXPECT_EQ(replies[0].local_index, local_index);
        EXPECT_EQ(replies[0].to, public_address_text(from));
        return replies[0];
    }

    // seconds_later is added to `now` before the step is sent, so delays add up over a
    // conversation.
    struct Step {
        int64_t seconds_later;
        uint16_t type;
        const char* text;
        const char* from;
        uint16_t port;
        const char* reply;
    };

    // A conversation: each step waits, sends, and checks the answer's text.
    void run(const std::vector<Step>& steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            // Cumulative: delays 0, 10, 0, 0, 89, 1, 1 put the registration test's steps at 1000,
            // 1010, 1010, 1010, 1099, 1100 and 1101.
            now += step.seconds_later;
            Reply reply = ask(step.type, step.text, socket_address(step.from, step.port));
            EXPECT_EQ(reply.text, step.reply) << "step " << i << ": \"" << step.text << "\" from "
                                              << step.from << ":" << step.port;
        }
    }

    RendezvousServer server{test_config(), {{"127.0.0.1", AF_INET},
                                            {"127.0.0.2", AF_INET},
                                            {"::1", AF_INET6}}};
    CapturingSink sink;
    // Starts above zero, so a time of 0 never occurs in these tests.
    int64_t now = 1000;
};

// Compared as whole strings. The reconfiguration test shows that the keep-alive answer's second
// field follows keepalive_interval, which changes from 20 to 45.
constexpr const char* kRegistered = "1|16|300|0|0|0|0";
constexpr const char* kNotRegistered = "0|0|300|0|0|0|0";
constexpr const char* kKeptAlive = "1|20|250";
constexpr const char* kNotKeptAlive = "0|20|0";

TEST_F(RendezvousServerTest, ListRequestIsAnsweredWithTheList) {
    // Sent on local index 1; ask checks that the reply leaves from the same index.
    Reply reply = ask(SRV_LIST_REQUEST, "1", socket_address("127.0.0.1", 40000), 1);
    EXPECT_EQ(reply.type, SRV_LIST);
    EXPECT_EQ(reply.text, "127.0.0.1,::1|127.0.0.2");
    EXPECT_EQ(server.counters().handled, 1u);
}

TEST_F(RendezvousServerTest, ProbeReportsTheSourceAsSeen) {
    const struct {
        const char* address;
        uint16_t port;
        int local_index;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 40000, 0, "127.0.0.1:40000"},
        {"127.9.8.7", 1, 1, "127.9.8.7:1"},
        {"::1", 5000, 2, "::1-5000"},
        // The engine's own IPv6 form: lower-case groups, the last 32 bits never dotted.
        {"::ffff:127.0.0.1", 65535, 2, "::ffff:7f00:1-65535"},
    };
    for (const auto& c : cases) {
        // Probe replies render IPv4 as "addr:port" and IPv6 as "addr-port". The mapped address
        // comes back in hex groups, as in the last case.
        Reply reply = ask(SRV_PROBE, nullptr, socket_address(c.address, c.port), c.local_index);
        EXPECT_EQ(reply.type, SRV_PROBE_REPLY);
        EXPECT_EQ(reply.text, c.text);
    }
}

TEST_F(RendezvousServerTest, NatTestIsAnsweredByTheSecondServer) {
    const struct {
        const char* payload;
        const char* source;
        int second;  // local index the reply leaves from; -1 for none
    } cases[] = {
        {"127.0.0.2|8888|1", "127.0.0.9", 1},
        {"127.0.0.1|8888|3", "127.0.0.9", 0},
        {"127.0.0.2|8888|2|extra", "127.0.0.9", 1},
        {"127.0.0.3|8888|1", "127.0.0.9", -1},  // not one of ours
        {"::1|8888|1", "127.0.0.9", -1},        // ours, but the test runs over IPv4
        {"127.0.0.2|8889|1", "127.0.0.9", -1},
        {"127.0.0.2|8888|0", "127.0.0.9", -1},
        {"127.0.0.2|8888|4", "127.0.0.9", -1},
        {"127.0.0.2|8888|-1", "127.0.0.9", -1},
        {"127.0.0.2|8888", "127.0.0.9", -1},
        {"127.0.0.2", "127.0.0.9", -1},
        {"", "127.0.0.9", -1},
        {"||", "127.0.0.9", -1},
        {"127.0.0.2|8888|1", "::1", -1},
    };
    for (const auto& c : cases) {
        // Counters accumulate across the loop, so each case compares against its own snapshot.
        uint64_t dropped = server.counters().dropped;
        sockaddr_storage source = socket_address(c.source, 41000);
        std::vector<Reply> replies = deliver(packet(SRV_NAT_TEST, c.payload), source);
        if (c.second < 0) {
            EXPECT_TRUE(replies.empty()) << c.payload;
            EXPECT_EQ(server.counters().dropped, dropped + 1) << c.payload;
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << c.payload;
        EXPECT_EQ(replies[0].local_index, c.second);
        EXPECT_EQ(replies[0].to, public_address_text(source));
        EXPECT_EQ(replies[0].type, SRV_NAT_TEST_REPLY);
        // Only non-empty is required; the exact reply text is not pinned here.
        EXPECT_FALSE(replies[0].text.empty());
    }
}

// Ids of 1 to 99 characters made of letters, digits and ".-_:" are accepted. Empty ids, 100
// characters, '|', whitespace and '/' are refused, answered with kNotRegistered and counted in
// refused, not dropped.
TEST_F(RendezvousServerTest, RegisterChecksTheId) {
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"gw-01.serial_9:a", true},
        {std::string(99, 'x'), true},
        {"", false},
        {std::string(100, 'x'), false},
        {"a|b", false},
        {"a b", false},
        {" a", false},
        {"a\tb", false},
        {"a/b", false},
    };
    uint16_t port = 40000;
    for (const auto& c : cases) {
        uint64_t refused = server.counters().refused;
        Reply reply = ask(SRV_REGISTER, c.id.c_str(), socket_address("127.0.0.5", port++));
        EXPECT_EQ(reply.type, SRV_REGISTER_REPLY);
        EXPECT_EQ(reply.text, c.valid ? kRegistered : kNotRegistered) << c.id;
        // A refused id must leave no table entry.
        EXPECT_EQ(server.table().find(c.id) != nullptr, c.valid) << c.id;
        EXPECT_EQ(server.counters().refused, refused + (c.valid ? 0 : 1)) << c.id;
    }
}

// Trace: "alice" is registered from .5 at 1000 and renewed from .5:4001 at 1010. At 1099 (89 s
// silent) and at 1100 (exactly 90 s) another host is still refused. At 1101 the 91 s of silence
// exceed the 90 s expiry, and .6 takes the id with no sweep having run.
TEST_F(RendezvousServerTest, RegisteredIdStaysWithItsHostWhileAlive) {
    run({
        {0, SRV_REGISTER, "alice", "127.0.0.5", 4000, kRegistered},
        {10, SRV_REGISTER, "alice", "127.0.0.6", 4000, kNotRegistered},
        // Calling the id generated does not move it either.
        {0, SRV_KEEPALIVE, "alice|23|4|2|0|1", "127.0.0.6", 4000, kNotKeptAlive},
        // The same host behind a new NAT mapping keeps it.
        {0, SRV_REGISTER, "alice", "127.0.0.5", 4001, kRegistered},
        {89, SRV_REGISTER, "alice", "127.0.0.6", 4000, kNotRegistered},
        {1, SRV_REGISTER, "alice", "127.0.0.6", 4000, kNotRegistered},
        // Silent for longer than the expiry, even before a sweep: free to take.
        {1, SRV_REGISTER, "alice", "127.0.0.6", 4000, kRegistered},
    });
    // Checks that the final step really moved the entry and did not just answer it.
    const Endpoint* endpoint = server.table().find("alice");
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(public_address_text(endpoint->address), "127.0.0.6:4000");
}

// A generated id, the last keep-alive field being 1, moves with each keep-alive. It takes the new
// address and the third field as its nat_type, 4 then 3, and stays unregistered.
TEST_F(RendezvousServerTest, GeneratedIdFollowsItsKeepAlives) {
    run({
        {0, SRV_KEEPALIVE, "f00d|23|4|2|0|1", "127.0.0.5", 4000, kKeptAlive},
        {5, SRV_KEEPALIVE, "f00d|23|3|2|0|1", "127.0.0.7", 4100, kKeptAlive},
        // While it is alive, registering it elsewhere is refused.
        {5, SRV_REGISTER, "f00d", "127.0.0.5", 4000, kNotRegistered},
    });
    const Endpoint* endpoint = server.table().find("f00d");
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(public_address_text(endpoint->address), "127.0.0.7:4100");
    EXPECT_EQ(endpoint->nat_type, 3);
    EXPECT_FALSE(endpoint->registered);
}

// A fixed-id keep-alive, with last field 0, is kept alive only from the exact address and port
// that registered. It is refused before any registration, from another port and from another host.
// After a generated keep-alive from that same socket, fixed-id keep-alives are refused again.
TEST_F(RendezvousServerTest, FixedIdKeepAliveNeedsTheRegisteringSocket) {
    run({
        {0, SRV_KEEPALIVE, "bob|23|2|2|0|0", "127.0.0.5", 4000, kNotKeptAlive},
        {0, SRV_REGISTER, "bob", "127.0.0.5", 4000, kRegistered},
        {5, SRV_KEEPALIVE, "bob|23|2|2|0|0", "127.0.0.5", 4000, kKeptAlive},
        {0, SRV_KEEPALIVE, "bob|23|2|2|0|0", "127.0.0.5", 4001, kNotKeptAlive},
        {0, SRV_KEEPALIVE, "bob|23|2|2|0|0", "127.0.0.6", 4000, kNotKeptAlive},
        // A generated keep-alive from its own host turns it into a generated id, which
        // no longer keeps a fixed-id keep-alive going.
        {0, SRV_KEEPALIVE, "bob|23|2|2|0|1", "127.0.0.5", 4000, kKeptAlive},
        {0, SRV_KEEPALIVE, "bob|23|2|2|0|0", "127.0.0.5", 4000, kNotKeptAlive},
    });
}

// Reconfiguration takes effect on the next datagram: the list reply changes at once, and the
// keep-alive answer carries 45.
TEST_F(RendezvousServerTest, AReconfigurationAppliesToWhatComesNext) {
    run({{0, SRV_KEEPALIVE, "f00d|23|4|2|0|1", "127.0.0.5", 4000, kKeptAlive}});
    ServerConfig next = test_config();
    next.keepalive_interval = 45;
    next.server_list = {"127.0.0.9"};
    next.limits.max_per_address = 1;
    server.reconfigure(next);
    // The list reply now has the single new entry.
    EXPECT_EQ(ask(SRV_LIST_REQUEST, "1", socket_address("127.0.0.5", 4000)).text, "127.0.0.9");
    // The endpoint already there stays; the next from its address meets the new limit.
    run({
        {1, SRV_KEEPALIVE, "f00d|23|4|2|0|1", "127.0.0.5", 4000, "1|45|250"},
        {0, SRV_KEEPALIVE, "beef|23|4|2|0|1", "127.0.0.5", 4001, "0|45|0"},
    });
    // The new per-address limit of 1 evicts nothing: f00d stays, and only the new id "beef" from
    // the same IP is refused with "0|45|0".
    EXPECT_NE(server.table().find("f00d"), nullptr);
}

// Every case is dropped with no reply and counted once in dropped. Afterwards handled is still 0
// and the table is empty, so a rejected keep-alive leaves no entry.
TEST_F(RendezvousServerTest, MalformedDatagramsAreDroppedSilently) {
    // Starts from a well-formed packet and mutates its bytes, so each case differs from a valid
    // datagram by one change.
    auto with = [](uint16_t type, const char* text, auto change) {
        std::vector<uint8_t> bytes = packet(type, text);
        change(bytes);
        return bytes;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> datagram;
        int local_index;
    } cases[] = {
        {"wrong marker", with(SRV_PROBE, nullptr, [](auto& b) { b[0] = 'P'; }), 0},
        {"one byte short", with(SRV_LIST_REQUEST, "1", [](auto& b) { b.pop_back(); }), 0},
        {"one byte over", with(SRV_LIST_REQUEST, "1", [](auto& b) { b.push_back(0); }), 0},
        {"header cut", with(SRV_PROBE, nullptr, [](auto& b) { b.resize(12); }), 0},
        {"empty", {}, 0},
        {"part block",
         with(SRV_LIST_REQUEST, "1",
              [](auto& b) {
                  b.resize(kSignalHeaderSize + 5);
                  write_be16(b.data() + 16, 5);
              }),
         0},
        {"unknown type", packet(PEER_PUNCH, "x"), 0},
        {"server's own reply type", packet(SRV_LIST, "127.0.0.1"), 0},
        {"keep-alive fields short", packet(SRV_KEEPALIVE, "carol|23|4"), 0},
        {"keep-alive bad id", packet(SRV_KEEPALIVE, "ca rol|23|4|2|0|1"), 0},
        {"keep-alive empty", packet(SRV_KEEPALIVE, ""), 0},
        {"local index below", packet(SRV_PROBE, nullptr), -1},
        {"local index beyond", packet(SRV_PROBE, nullptr), 3},
    };
    for (const auto& c : cases) {
        uint64_t dropped = server.counters().dropped;
        std::vector<Reply> replies =
            deliver(c.datagram, socket_address("127.0.0.5", 4000), c.local_index);
        EXPECT_TRUE(replies.empty()) << c.what;
        EXPECT_EQ(server.counters().dropped, dropped + 1) << c.what;
    }
    // Drops are counted only as dropped, never as handled.
    EXPECT_EQ(server.counters().handled, 0u);
    EXPECT_EQ(server.table().size(), 0u);
}

// --- the table on its own -------------------------------------------------------------

// --- fixed ids bound to a gateway's key ---------------------------------------------

class KeyBindingTest : public RendezvousServerTest {
protected:
    // The whole proof: hello, challenge, signed registration; the registration's answer
    // text, or "" when the server said nothing.
    std::string prove(const varaved::testing::ProvingGateway& who, const sockaddr_storage& from,
                      RendezvousServer* on = nullptr) {
        // Defaults to the fixture's server; the restart test passes other instances.
        RendezvousServer& target = on != nullptr ? *on : server;
        std::string challenge = answer_of(target, SRV_KEY_HELLO, who.hello(), from);
        // No challenge means the exchange stops, and "" stands for silence.
        if (challenge.empty()) return "";
        return answer_of(target, SRV_KEY_REGISTER, who.registration(challenge), from);
    }

    std::string answer_of(RendezvousServer& target, uint16_t type, const std::string& text,
                          const sockaddr_storage& from) {
        sink.replies.clear();
        std::vector<uint8_t> bytes = packet(type, text.c_str());
        target.handle(0, bytes.data(), bytes.size(), from, length_of(from), now, sink);
        // Zero replies and several replies both become "", so callers cannot tell them apart.
        if (sink.replies.size() != 1) return "";
        EXPECT_EQ(sink.replies[0].to, public_address_text(from));
        return sink.replies[0].text;
    }

    std::string address_of(const char* id) {
        const Endpoint* endpoint = server.table().find(id);
        return endpoint == nullptr ? "" : public_address_text(endpoint->address);
    }

    // Both claim "GW-7" but prove different keys: their key_text values are compared, and the
    // impostor's key binds only after the operator frees the id.
    varaved::testing::ProvingGateway gateway{"GW-7"};
    varaved::testing::ProvingGateway impostor{"GW-7"};
    const sockaddr_storage home = socket_address("198.51.100.10", 4000);
    // Behind the gateway's own NAT: the same public address, another port.
    const sockaddr_storage neighbour = socket_address("198.51.100.10", 4001);
    const sockaddr_storage elsewhere = socket_address("203.0.113.9", 5000);
};

TEST_F(KeyBindingTest, OnlyTheBoundKeyRegistersTheIdFromAnywhere) {
    ASSERT_EQ(prove(gateway, home), kRegistered);
    // The first successful proof records the gateway's key as the binding for the id.
    ASSERT_NE(server.bindings().find("GW-7"), nullptr);
    EXPECT_EQ(proof_key_to_text(*server.bindings().find("GW-7")), gateway.key_text());

    // Neither a plain registration nor another key takes it, not even from the gateway's
    // own public address, nor a keep-alive that calls it generated.
    const struct {
        const char* what;
        uint16_t type;
        std::string text;
        const sockaddr_storage& from;
        const char* reply;
    } strangers[] = {
        {"plain, same address", SRV_REGISTER, "GW-7", neighbour, kNotRegistered},
        {"plain, elsewhere", SRV_REGISTER, "GW-7", elsewhere, kNotRegistered},
        {"generated keep-alive", SRV_KEEPALIVE, "GW-7|23|2|2|0|1", neighbour, kNotKeptAlive},
    };
    for (const auto& s : strangers) {
        EXPECT_EQ(answer_of(server, s.type, s.text, s.from), s.reply) << s.what;
        // After each stranger, the id must still point at the home socket.
        EXPECT_EQ(address_of("GW-7"), "198.51.100.10:4000") << s.what;
    }
    EXPECT_EQ(prove(impostor, neighbour), kNotRegistered);
    EXPECT_EQ(address_of("GW-7"), "198.51.100.10:4000");
    EXPECT_EQ(answer_of(server, SRV_KEEPALIVE, "GW-7|23|2|2|0|0", home), kKeptAlive)
        << "the gateway keeps its registration alive as before";

    // The bound key moves it at once, also away from a live registration (a gateway
    // that changed networks).
    now += 10;
    // The bound key moves the id at once, even though the registration at home is still live.
    EXPECT_EQ(prove(gateway, elsewhere), kRegistered);
    EXPECT_EQ(address_of("GW-7"), "203.0.113.9:5000");

    // Silence does not free it.
    now += 1000;
    // After 1000 s and a sweep, the binding still refuses plain registrations and other keys,
    // while the real key registers again from home.
    server.sweep(now);
    EXPECT_EQ(answer_of(server, SRV_REGISTER, "GW-7", neighbour), kNotRegistered);
    EXPECT_EQ(prove(impostor, neighbour), kNotRegistered);
    EXPECT_EQ(prove(gateway, home), kRegistered);
}

TEST_F(KeyBindingTest, AFirstProofFollowsTheRulesOfUnboundIds) {
    // An id registered without a key stays with its host; a key does not take it from
    // a live holder elsewhere, and binds it once it may register.
    ASSERT_EQ(answer_of(server, SRV_REGISTER, "GW-7", elsewhere), kRegistered);
    EXPECT_EQ(prove(gateway, home), kNotRegistered);
    EXPECT_EQ(server.bindings().find("GW-7"), nullptr);
    ASSERT_EQ(prove(gateway, socket_address("203.0.113.9", 5001)), kRegistered);
    EXPECT_NE(server.bindings().find("GW-7"), nullptr);
    // Ids nobody proved a key for work as they always did.
    EXPECT_EQ(answer_of(server, SRV_REGISTER, "GW-8", home), kRegistered);
    EXPECT_EQ(server.bindings().size(), 1u);
}

TEST_F(KeyBindingTest, ProofsThatDoNotHoldGetNoAnswer) {
    // The challenge text ends, after its first '|', with the requester's address as the server saw
    // it.
    std::string challenge = answer_of(server, SRV_KEY_HELLO, gateway.hello(), home);
    ASSERT_FALSE(challenge.empty());
    EXPECT_EQ(challenge.substr(challenge.find('|') + 1), "198.51.100.10:4000")
        << "the challenge names the address it is for";
    std::string good = gateway.registration(challenge);
    std::string forged = good;
    // Swaps the fifth-from-last character between 'A' and 'B', so the forged text always differs
    // from the good one in exactly one place.
    forged[forged.size() - 5] = forged[forged.size() - 5] == 'A' ? 'B' : 'A';
    const struct {
        const char* what;
        uint16_t type;
        std::string text;
        const sockaddr_storage& from;
        // Added to `now` before sending. Only the last case advances the clock, 61 s past the
        // challenge.
        int64_t later;
    } silent[] = {
        {"a hello shorter than its answer", SRV_KEY_HELLO, "GW-7|", home, 0},
        {"a hello with a bad id", SRV_KEY_HELLO, "GW 7|" + std::string(100, '.'), home, 0},
        {"a proof replayed from another address", SRV_KEY_REGISTER, good, neighbour, 0},
        {"a forged signature", SRV_KEY_REGISTER, forged, home, 0},
        {"a proof for another id", SRV_KEY_REGISTER, "GW-8" + good.substr(4), home, 0},
        {"missing fields", SRV_KEY_REGISTER, "GW-7|" + challenge, home, 0},
        {"a stale challenge", SRV_KEY_REGISTER, good, home, 61},
    };
    // Each case must be silent and count as one drop. Afterwards neither the table nor the
    // bindings hold anything.
    for (const auto& s : silent) {
        now += s.later;
        uint64_t dropped = server.counters().dropped;
        sink.replies.clear();
        std::vector<uint8_t> bytes = packet(s.type, s.text.c_str());
        server.handle(0, bytes.data(), bytes.size(), s.from, length_of(s.from), now, sink);
        EXPECT_TRUE(sink.replies.empty()) << s.what;
        EXPECT_EQ(server.counters().dropped, dropped + 1) << s.what;
    }
    EXPECT_EQ(server.table().find("GW-7"), nullptr);
    EXPECT_EQ(server.bindings().size(), 0u);
}

// The bindings file outlives a server: a restarted instance that reloads it refuses the id just as
// the first did. Editing the file with forget_binding_in_file and then reloading lets a new key
// bind the id.
TEST_F(KeyBindingTest, BindingsSurviveARestartAndTheOperatorFreesThem) {
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("varaved-bindings-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::string path = (folder / "bindings").string();
    ServerConfig config = test_config();
    config.bindings_path = path;
    std::vector<LocalAddress> locals = {{"127.0.0.1", AF_INET}, {"127.0.0.2", AF_INET}};
    std::string error;
    {
        RendezvousServer first(config, locals);
        // A missing file reloads successfully as an empty set.
        ASSERT_TRUE(first.reload_bindings(error)) << error;  // no file yet: nothing bound
        ASSERT_EQ(prove(gateway, home, &first), kRegistered);
    }
    // The first server was destroyed at the end of its scope, so only the file carries the binding
    // over.
    RendezvousServer restarted(config, locals);
    ASSERT_TRUE(restarted.reload_bindings(error)) << error;
    EXPECT_EQ(answer_of(restarted, SRV_REGISTER, "GW-7", neighbour), kNotRegistered);
    EXPECT_EQ(prove(impostor, neighbour, &restarted), kNotRegistered);

    // The operator frees the id (the gateway got a new key): the next key takes it.
    ASSERT_TRUE(forget_binding_in_file(path, "GW-7", error)) << error;
    ASSERT_TRUE(restarted.reload_bindings(error)) << error;
    // After the id is freed, the next proof binds, here the impostor's key.
    EXPECT_EQ(prove(impostor, neighbour, &restarted), kRegistered);
    EXPECT_EQ(proof_key_to_text(*restarted.bindings().find("GW-7")), impostor.key_text());

    // A broken file is refused whole: the bindings held stay.
    { std::ofstream(path, std::ios::app) << "GW-9 not-a-key\n"; }
    // The appended line makes the whole reload fail, and the error names a line. The binding
    // loaded earlier is kept, not cleared.
    EXPECT_FALSE(restarted.reload_bindings(error));
    EXPECT_NE(error.find("line"), std::string::npos) << error;
    EXPECT_NE(restarted.bindings().find("GW-7"), nullptr);
    std::filesystem::remove_all(folder);
}

class EndpointTableTest : public ::testing::Test {
protected:
    // Every admission comes from port 4000 with the same fixed arguments, so only the id, the IP
    // and the time vary between calls.
    Admission admit(const char* id, const char* ip, int64_t at) {
        sockaddr_storage address = socket_address(ip, 4000);
        return table.admit_keepalive(id, true, 2, address, length_of(address), 0, at);
    }

    // Three entries in all, two per address and a 90 s expiry: small enough to reach each limit in
    // a few calls.
    TableLimits limits{.max_endpoints = 3, .max_per_address = 2, .expire_seconds = 90};
    EndpointTable table{limits};
};

// Trace: a, b and c arrive at 1, 2 and 3, and a is heard again at 4. d at 5 finds the table full
// and evicts b, last heard at 2. e at 6 then evicts c, last heard at 3.
TEST_F(EndpointTableTest, FullTableGivesUpTheLongestSilent) {
    ASSERT_EQ(admit("a", "127.0.0.1", 1), Admission::kAccepted);
    ASSERT_EQ(admit("b", "127.0.0.2", 2), Admission::kAccepted);
    ASSERT_EQ(admit("c", "127.0.0.3", 3), Admission::kAccepted);
    ASSERT_EQ(admit("a", "127.0.0.1", 4), Admission::kAccepted);  // heard again
    // Admission into a full table still succeeds, at the cost of the longest-silent entry.
    ASSERT_EQ(admit("d", "127.0.0.4", 5), Admission::kAccepted);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.find("b"), nullptr);
    for (const char* kept : {"a", "c", "d"}) EXPECT_NE(table.find(kept), nullptr) << kept;
    ASSERT_EQ(admit("e", "127.0.0.5", 6), Admission::kAccepted);
    EXPECT_EQ(table.find("c"), nullptr);
}

// The per-address share is checked against the IP alone, without the port.
TEST_F(EndpointTableTest, OneAddressHoldsOnlyItsShare) {
    ASSERT_EQ(admit("a", "127.0.0.1", 1), Admission::kAccepted);
    ASSERT_EQ(admit("b", "127.0.0.1", 1), Admission::kAccepted);
    // A third id on an address that already holds two is refused.
    EXPECT_EQ(admit("c", "127.0.0.1", 1), Admission::kAddressFull);
    EXPECT_EQ(admit("a", "127.0.0.1", 2), Admission::kAccepted);  // known ids go on
    EXPECT_EQ(admit("c", "127.0.0.2", 2), Admission::kAccepted);
    // Nor can an id move onto the full address.
    EXPECT_EQ(admit("c", "127.0.0.1", 3), Admission::kAddressFull);
    // The refused move leaves c at its old address; address_key gives the IP without a port.
    EXPECT_EQ(address_key(table.find("c")->address), "127.0.0.2");
    EXPECT_EQ(table.size(), 3u);
}

// Expiry removes an entry only when its silence strictly exceeds 90 s, and it returns the number
// removed.
TEST_F(EndpointTableTest, ExpireForgetsOnlyTheSilent) {
    ASSERT_EQ(admit("a", "127.0.0.1", 0), Admission::kAccepted);
    ASSERT_EQ(admit("b", "127.0.0.1", 50), Admission::kAccepted);
    // a was last heard at 0, so at 90 it is exactly at the limit and kept. At 91 it is removed.
    EXPECT_EQ(table.expire(90), 0u);  // a is silent exactly as long as allowed
    EXPECT_EQ(table.expire(91), 1u);
    EXPECT_EQ(table.find("a"), nullptr);
    EXPECT_NE(table.find("b"), nullptr);
    EXPECT_EQ(admit("c", "127.0.0.1", 91), Admission::kAccepted);  // a's share is free
    // b was last heard at 50, so at 141 it has been silent 91 s and is removed.
    EXPECT_EQ(table.expire(141), 1u);
    EXPECT_EQ(table.size(), 1u);
    // c was last heard at 91, so at 182 it has been silent 91 s and is removed, leaving the table
    // empty.
    EXPECT_EQ(table.expire(182), 1u);
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace varaved::rendezvous
