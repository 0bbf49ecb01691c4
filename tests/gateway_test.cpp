// The gateway's configuration file, logins and address pool, and its frame switch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include "daemons/gateway/gateway.h"
#include "daemons/gateway/gateway_config.h"
#include "daemons/gateway/key_rotation.h"
#include "engine/wire/wire.h"
#include "secure/secure.h"
#include "tunnel/tunnel_wire.h"

// Every allocation of this program is counted, so that a test can show that the frame
// path allocates nothing. The replacements come in matching pairs (malloc and free), as
// the sanitizers check that memory goes back the way it came.
namespace {
// Relaxed order is enough: only the totals before and after a run are compared, on the thread that
// ran it.
std::atomic<uint64_t> allocations{0};
void* counted_allocation(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return a null pointer, so a zero-size request asks for one byte, and a null
    // result then means memory has really run out.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    // A failing plain new must throw std::bad_alloc rather than return null.
    throw std::bad_alloc();
}
}  // namespace

// Every plain and array new in the whole test program, library code included, goes through the
// counter.
void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
// The nothrow form still counts the allocation, but turns the failure into a null result.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_allocation(size);
    } catch (...) {
        return nullptr;
    }
}
// Forwards to the single-object nothrow form, which does the counting.
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
// Every delete form frees with free, matching the malloc above. The sized forms ignore the size.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace varaved::gateway {
namespace {

const char* kConfig = R"(
rendezvous = "198.51.100.1:9000"
serial = "GW-0001"
mtu = 1400
address = "10.8.0.1"
netmask = "255.255.255.0"
pool_first = "10.8.0.10"
pool_last = "10.8.0.11"
routes = ["192.168.50.0|255.255.255.0", "10.20.0.0|255.255.0.0"]
[[account]]
name = "alice"
password = "secret"
[[account]]
name = "bob"
password = "hunter2"
)";

// Values the file leaves out take defaults: next_hop is the gateway's own address, interface is a
// name pattern of its own, and assign_address is true.
TEST(GatewayConfig, ReadsAWholeFile) {
    std::string error;
    auto config = parse_gateway_config(kConfig, error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->rendezvous_host, "198.51.100.1");
    EXPECT_EQ(config->rendezvous_port, 9000);
    EXPECT_EQ(config->next_hop, "10.8.0.1") << "defaults to the gateway's address";
    EXPECT_EQ(config->routes.size(), 2u);
    EXPECT_EQ(config->accounts.size(), 2u);
    EXPECT_EQ(config->interface, "varavedgw%d") << "apart from the clients' names";
    EXPECT_TRUE(config->assign_address);
}

// key_file has a fixed default path. A relative one is resolved against the folder of the
// configuration file, and a configuration named without a folder leads to "./".
TEST(GatewayConfig, ReadsTheEncryptionModeAndWhereTheKeyFileIs) {
    struct Case {
        const char* lines;
        Encryption mode;
        const char* key_file;  // for a file at /etc/varaved/gateway.toml
    } cases[] = {
        {"", Encryption::kPreferred, "/var/lib/varaved/gateway.key"},
        {"encryption = \"preferred\"", Encryption::kPreferred, "/var/lib/varaved/gateway.key"},
        {"encryption = \"required\"", Encryption::kRequired, "/var/lib/varaved/gateway.key"},
        {"encryption = \"off\"\nkey_file = \"/srv/gw.key\"", Encryption::kOff, "/srv/gw.key"},
        {"key_file = \"keys/gw.key\"", Encryption::kPreferred, "/etc/varaved/keys/gw.key"},
    };
    for (const Case& c : cases) {
        std::string error;
        // The lines go in front of kConfig, so they sit among the top-level keys, before the first
        // [[account]] table.
        auto config = parse_gateway_config(std::string(c.lines) + "\n" + kConfig, error);
        ASSERT_TRUE(config) << c.lines << ": " << error;
        EXPECT_EQ(config->encryption, c.mode) << c.lines;
        EXPECT_EQ(key_file_path(*config, "/etc/varaved/gateway.toml"), c.key_file) << c.lines;
    }
    GatewayConfig relative;
    relative.key_file = "gw.key";
    // A configuration file named without a folder makes the relative key file start with "./".
    EXPECT_EQ(key_file_path(relative, "gateway.toml"), "./gw.key");
}

// Bob's entry with his password stored as a hash (made once: a hash costs 64 MiB).
std::string hashed_config() {
    // The static keeps one hash for every test that calls this function.
    static const std::string hash = password_hash_make("hunter2");
    std::string text = kConfig;
    // Only Bob's line changes, so Alice keeps her readable password.
    size_t at = text.find("password = \"hunter2\"");
    text.replace(at, std::string("password = \"hunter2\"").size(),
                 "password_hash = \"" + hash + "\"");
    return text;
}

TEST(GatewayConfig, ReadsHashedAccountsAndNamesTheReadableOnes) {
    std::string error;
    auto config = parse_gateway_config(hashed_config(), error);
    ASSERT_TRUE(config) << error;
    // accounts[1] is Bob. A hashed account has an empty password and a hash in the argon2id form.
    EXPECT_EQ(config->accounts[1].password, "");
    EXPECT_EQ(config->accounts[1].password_hash.rfind("$argon2id$", 0), 0u);
    // Only accounts that still hold a readable password are named.
    EXPECT_EQ(accounts_with_readable_passwords(*config), std::vector<std::string>{"alice"});
}

TEST(GatewayConfig, RefusesAHashItCannotCheck) {
    std::string valid = hashed_config();
    // Where the hash starts, so the cases can rewrite its first 40 characters.
    size_t hash_at = valid.find("$argon2id$");
    struct Case {
        const char* what;
        std::string from, to;
    } cases[] = {
        {"hash beside a password", "password_hash", "password = \"hunter2\"\npassword_hash"},
        {"another algorithm", "$argon2id$", "$argon2i$"},
        {"cut short", valid.substr(hash_at, 40), "$argon2id$v=19$m=65536"},
        {"bcrypt", valid.substr(hash_at, 40), "$2b$12$abcdefghijklmnopqrstuv"},
        {"empty", "password_hash = \"$", "password_hash = \"\" #"},
    };
    for (const Case& c : cases) {
        std::string text = valid;
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.what;
        // Only the first place of `from` is rewritten. In "empty", the rest of the hash becomes a
        // comment, leaving password_hash = "".
        text.replace(at, c.from.size(), c.to);
        std::string error;
        EXPECT_FALSE(parse_gateway_config(text, error)) << c.what;
        // The error must begin with the line that holds the hash, and must never show Bob's
        // password.
        EXPECT_EQ(error.rfind("line ", 0), 0u) << c.what << ": " << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << c.what;
    }
}

TEST(GatewayConfig, RefusesFaultyFilesWithoutShowingPasswords) {
    struct Case {
        const char* what;
        std::string from, to;
    } cases[] = {
        {"not TOML", "mtu = 1400", "mtu = = 1400"},
        {"mtu too small", "mtu = 1400", "mtu = 500"},
        {"mtu too large", "mtu = 1400", "mtu = 9001"},
        {"mask with a hole", "netmask = \"255.255.255.0\"", "netmask = \"255.0.255.0\""},
        {"pool reversed", "pool_first = \"10.8.0.10\"", "pool_first = \"10.8.0.99\""},
        {"bad route", "\"10.20.0.0|255.255.0.0\"", "\"10.20.0.0 255.255.0.0\""},
        {"serial with a bar", "GW-0001", "GW|0001"},
        {"account twice", "name = \"bob\"", "name = \"alice\""},
        {"bad port", "198.51.100.1:9000", "198.51.100.1:99999"},
        {"interface with a slash", "mtu = 1400", "mtu = 1400\ninterface = \"gw/0\""},
        {"interface too long", "mtu = 1400", "mtu = 1400\ninterface = \"gateway-interface\""},
        {"interface with two %d", "mtu = 1400", "mtu = 1400\ninterface = \"gw%d%d\""},
        {"interface with %s", "mtu = 1400", "mtu = 1400\ninterface = \"gw%s\""},
        {"assign_address as text", "mtu = 1400", "mtu = 1400\nassign_address = \"no\""},
    };
    // Each case breaks one value of kConfig.
    for (const Case& c : cases) {
        std::string text = kConfig;
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.what;
        text.replace(at, c.from.size(), c.to);
        std::string error;
        // The refusal must say something and must show neither account's password, even when the
        // broken value sits next to one, as in the duplicated account name.
        EXPECT_FALSE(parse_gateway_config(text, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(error.find("secret"), std::string::npos) << c.what;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << c.what;
    }
}

// One text per form of the rendezvous key, read as every other program reads it.
TEST(GatewayConfig, ReadsEveryFormOfTheRendezvousServer) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"rdv.example", "rdv.example", 8888},
        {"198.51.100.1", "198.51.100.1", 8888},
        {"2001:db8::1", "2001:db8::1", 8888},
        {"[::1]", "::1", 8888},
        {"[::1]:8890", "::1", 8890},
    };
    for (const Case& c : cases) {
        std::string text = kConfig;
        std::string from = "198.51.100.1:9000";
        // The replaced text is the inside of the quoted value, so each case stays one string.
        // Without a port, 8888 is taken.
        text.replace(text.find(from), from.size(), c.text);
        std::string error;
        auto config = parse_gateway_config(text, error);
        ASSERT_TRUE(config) << c.text << ": " << error;
        EXPECT_EQ(config->rendezvous_host, c.host) << c.text;
        EXPECT_EQ(config->rendezvous_port, c.port) << c.text;
    }
}

// Several rendezvous hosts: a list on one port, joined for the engine; lists it cannot
// take are refused with the line.
TEST(GatewayConfig, ReadsSeveralRendezvousServers) {
    struct Case {
        const char* value;
        const char* hosts;  // nullptr: refused
        uint16_t port;
    } cases[] = {
        {R"(["198.51.100.1", "198.51.100.2"])", "198.51.100.1,198.51.100.2", 8888},
        {R"(["a.example:9000", "[2001:db8::1]:9000"])", "a.example,2001:db8::1", 9000},
        {R"(["rdv.example"])", "rdv.example", 8888},
        {R"(["a.example:9000", "b.example"])", nullptr, 0},  // two ports
        {R"([])", nullptr, 0},
        {R"(["a.example", 7])", nullptr, 0},
        {R"(["a example"])", nullptr, 0},
    };
    for (const Case& c : cases) {
        std::string text = kConfig;
        std::string from = "\"198.51.100.1:9000\"";
        // Here the quotes are replaced too, so the value becomes an array.
        text.replace(text.find(from), from.size(), c.value);
        std::string error;
        auto config = parse_gateway_config(text, error);
        if (c.hosts == nullptr) {
            EXPECT_FALSE(config) << c.value;
            EXPECT_NE(error.find("line 2"), std::string::npos) << c.value << ": " << error;
            continue;
        }
        ASSERT_TRUE(config) << c.value << ": " << error;
        // Accepted lists share one port, and their hosts are joined with commas, brackets removed.
        EXPECT_EQ(config->rendezvous_host, c.hosts) << c.value;
        EXPECT_EQ(config->rendezvous_port, c.port) << c.value;
    }
}

// A wrong type or an unknown key would otherwise leave a setting at its default
// without a word; the refusal names the line (kConfig starts with an empty line, so
// "rendezvous" is on line 2).
TEST(GatewayConfig, RefusesWrongTypesAndUnknownKeysNamingTheLine) {
    struct Case {
        std::string from, to;
        const char* line;
    } cases[] = {
        {"mtu = 1400", "mtu = \"big\"", "line 4: "},
        {"mtu = 1400", "mtu = 1400.0", "line 4: "},
        {"mtu = 1400", "mtu = true", "line 4: "},
        {"serial = \"GW-0001\"", "serial = 1", "line 3: "},
        {"netmask = \"255.255.255.0\"", "netmask = 24", "line 6: "},
        {"pool_last = \"10.8.0.11\"", "pool_last = [\"10.8.0.11\"]", "line 8: "},
        {"routes = [\"192.168.50.0|255.255.255.0\", \"10.20.0.0|255.255.0.0\"]",
         "routes = \"192.168.50.0|255.255.255.0\"", "line 9: "},
        {"routes = [\"192.168.50.0|255.255.255.0\", ", "routes = [1, ", "line 9: "},
        {"mtu = 1400", "mtu = 1400\nmtus = 1500", "line 5: "},
        {"mtu = 1400", "mtu = 1400\n[extra]", "line 5: "},
        {"name = \"bob\"", "name = \"bob\"\npasword = \"x\"", "line 15: "},
        {"password = \"hunter2\"", "password = 7", "line 15: "},
        {"mtu = 1400", "mtu = 1400\nencryption = true", "line 5: "},
        {"mtu = 1400", "mtu = 1400\nencryption = \"always\"", "line 5: "},
        {"mtu = 1400", "mtu = 1400\nkey_file = 3", "line 5: "},
        {"mtu = 1400", "mtu = 1400\nkey_file = \"\"", "line 5: "},
        {"mtu = 1400", "mtu = 1400\nencrypt = \"off\"", "line 5: "},
        {"mtu = 1400", "mtu = 1400\n= 3", "line 5: "},
        {"serial = \"GW-0001\"", "serial = \"GW|0001\"", "line 3: "},
        {"netmask = \"255.255.255.0\"", "netmask = \"255.0.255.0\"", "line 6: "},
        {"pool_first = \"10.8.0.10\"", "pool_first = \"10.8.0.99\"", "line 8: "},
    };
    for (const Case& c : cases) {
        std::string text = kConfig;
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.to;
        text.replace(at, c.from.size(), c.to);
        std::string error;
        EXPECT_FALSE(parse_gateway_config(text, error)) << c.to;
        EXPECT_EQ(error.rfind(c.line, 0), 0u) << c.to << " gave: " << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << c.to;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << c.to;
    }
}

// One message the gateway wrote, already opened, kept with its type.
struct Recorded {
    int32_t connection;
    std::vector<uint8_t> bytes;  // opened: payload only
    uint16_t type;
};

// GatewayPorts that record everything the gateway sends, so each test can read the replies back.
// Silence and close claims are answered from maps the tests fill.
class Ports : public GatewayPorts {
public:
    void write_stream(int32_t connection, const uint8_t* message, int length) override {
        stream.push_back(open(connection, message, length));
    }
    void send_datagram(int32_t connection, const uint8_t* message, int length) override {
        datagrams.push_back(open(connection, message, length));
    }
    void write_adapter(const uint8_t* frame, int length) override {
        adapter.emplace_back(frame, frame + length);
    }
    int64_t silence_ms(int32_t connection) override {
        auto known = silence.find(connection);
        return known == silence.end() ? 0 : known->second;
    }
    void close_connection(int32_t connection) override { closed.push_back(connection); }
    void guard_close(int32_t connection) override { guarded.push_back(connection); }
    // operator[] inserts 0 for a connection not set, and 0 is then the answer.
    int64_t close_claims(int32_t connection) override { return claims[connection]; }
    // Opens a copy, since tunnel_open is handed writable bytes and the message is const. A message
    // that does not open fails the test; otherwise the plain_length payload bytes after the 8-byte
    // header are kept.
    static Recorded open(int32_t connection, const uint8_t* message, int length) {
        std::vector<uint8_t> copy(message, message + length);
        TunnelHeader header;
        EXPECT_TRUE(tunnel_open(copy.data(), length, &header));
        return {connection,
                std::vector<uint8_t>(copy.begin() + 8, copy.begin() + 8 + header.plain_length),
                header.type};
    }
    std::vector<Recorded> stream, datagrams;
    std::vector<std::vector<uint8_t>> adapter;
    std::map<int32_t, int64_t> silence;  // what silence_ms says; 0 when not set
    std::vector<int32_t> closed;
    std::vector<int32_t> guarded;
    std::map<int32_t, int64_t> claims;  // PEER_CLOSE counted per connection
};

class GatewayTest : public ::testing::Test {
protected:
    // Each test gets a gateway built from kConfig over a fresh Ports.
    GatewayTest() : gateway(config(), ports) {}
    // kConfig is known to parse, so the optional is read without a check.
    static GatewayConfig config() {
        std::string error;
        return *parse_gateway_config(kConfig, error);
    }
    // `adapter` is the last byte of the client adapter's hardware address; 0 sends the
    // six zero bytes of a client that could not read it.
    int32_t login(int32_t connection, const char* account, const char* password,
                  uint8_t adapter = 0) {
        // The message is the 8-byte header followed by the login payload.
        uint8_t message[8 + kLoginPayload] = {};
        uint8_t mac[6] = {2, 0, 0, 0, 0, adapter};
        // With adapter 0 the first byte is cleared too, leaving six zero bytes.
        if (adapter == 0) mac[0] = 0;
        login_payload_write(message + 8, account, password, mac);
        int length = tunnel_seal(message, TUNNEL_LOGIN, kLoginPayload);
        // Cleared so that exactly one reply, the one to this login, is expected.
        ports.stream.clear();
        gateway.on_stream_message(connection, message, length);
        EXPECT_EQ(ports.stream.size(), 1u);
        ConfigReply reply;
        EXPECT_TRUE(config_payload_read(ports.stream[0].bytes.data(),
                                        static_cast<int>(ports.stream[0].bytes.size()), &reply));
        // The results the tests rely on: 1 accepted, 0 wrong account or password, -1 account
        // already in use, -2 no address left.
        return reply.result;
    }
    // An Ethernet frame from `source` to `destination` (last byte of each MAC given).
    static std::vector<uint8_t> frame(uint8_t destination, uint8_t source) {
        // 60 bytes: the two MACs in front and 0x42 after them.
        std::vector<uint8_t> bytes(60, 0x42);
        uint8_t dst[6] = {2, 0, 0, 0, 0, destination};
        // 0xFF as the destination gives the broadcast address.
        if (destination == 0xFF) std::memset(dst, 0xFF, 6);
        std::memcpy(bytes.data(), dst, 6);
        uint8_t src[6] = {2, 0, 0, 0, 0, source};
        std::memcpy(bytes.data() + 6, src, 6);
        return bytes;
    }
    void from_client(int32_t connection, std::vector<uint8_t> bytes) {
        // Header in front, then the frame; tunnel_seal returns the message's length.
        std::vector<uint8_t> message(8 + bytes.size() + 8);
        std::memcpy(message.data() + 8, bytes.data(), bytes.size());
        int length = tunnel_seal(message.data(), TUNNEL_FRAME, static_cast<int>(bytes.size()));
        gateway.on_datagram(connection, message.data(), length);
    }
    // ports must stay declared before gateway. Members are built in declaration order, and the
    // gateway is given ports when it is built.
    Ports ports;
    Gateway gateway;
};

TEST_F(GatewayTest, LoginsGetAddressesUntilThePoolIsEmpty) {
    EXPECT_EQ(login(1, "alice", "wrong"), 0);
    EXPECT_EQ(login(1, "nobody", "secret"), 0);
    EXPECT_EQ(login(1, "alice", "secret"), 1);
    EXPECT_EQ(gateway.address_of(1), "10.8.0.10");
    EXPECT_EQ(login(2, "alice", "secret"), -1) << "alice is logged in on connection 1";
    EXPECT_EQ(login(2, "bob", "hunter2"), 1);
    EXPECT_EQ(gateway.address_of(2), "10.8.0.11");
    gateway.on_connection_gone(1);
    EXPECT_EQ(login(3, "alice", "secret"), 1) << "the address came back";
    EXPECT_EQ(gateway.address_of(3), "10.8.0.10");
}

// A second login by Alice on a new connection takes over her session in three cases: it comes from
// the same adapter, the first connection has been silent for 7000 ms or more, or it is gone
// (silence -1). 6999 ms is not enough, and all-zero hardware addresses never match each other. A
// takeover closes the first connection and moves its address; a refusal leaves both as they were.
TEST_F(GatewayTest, ALoginTakesOverTheSessionOfTheSameAdapterOrOfASilentConnection) {
    struct Case {
        const char* what;
        uint8_t first_adapter, second_adapter;
        int64_t first_silence_ms;
        int32_t result;
    } cases[] = {
        {"same adapter, old connection alive", 0x0A, 0x0A, 0, 1},
        {"other adapter, old connection alive", 0x0A, 0x0B, 0, -1},
        {"other adapter, silent for a moment", 0x0A, 0x0B, 6999, -1},
        {"other adapter, silent for seven seconds", 0x0A, 0x0B, 7000, 1},
        {"other adapter, old connection gone", 0x0A, 0x0B, -1, 1},
        {"no hardware address either time", 0, 0, 0, -1},
    };
    // Each case uses two connection numbers of its own.
    int32_t connection = 1;
    for (const Case& c : cases) {
        // A fresh gateway per case over the shared ports, whose lists are cleared by hand.
        Gateway fresh(config(), ports);
        ports.stream.clear();
        ports.closed.clear();
        int32_t first = connection++, second = connection++;
        uint8_t message[8 + kLoginPayload] = {};
        auto log_in = [&](int32_t on, uint8_t adapter) {
            uint8_t mac[6] = {2, 0, 0, 0, 0, adapter};
            if (adapter == 0) mac[0] = 0;
            login_payload_write(message + 8, "alice", "secret", mac);
            fresh.on_stream_message(on, message,
                                    tunnel_seal(message, TUNNEL_LOGIN, kLoginPayload));
            ConfigReply reply;
            // 94 is the length given for the reply's payload.
            EXPECT_TRUE(config_payload_read(ports.stream.back().bytes.data(), 94, &reply));
            return reply;
        };
        ASSERT_EQ(log_in(first, c.first_adapter).result, 1) << c.what;
        std::string address = fresh.address_of(first);
        // Set after the first login, so only the takeover check reads it.
        ports.silence[first] = c.first_silence_ms;
        ConfigReply reply = log_in(second, c.second_adapter);
        EXPECT_EQ(reply.result, c.result) << c.what;
        // Either way exactly one session remains: the taken-over one, or the first.
        EXPECT_EQ(fresh.sessions(), 1u) << c.what;
        if (c.result == 1) {
            EXPECT_EQ(ports.closed, std::vector<int32_t>{first}) << c.what;
            EXPECT_EQ(fresh.address_of(second), address) << "the address goes with the session";
            EXPECT_EQ(std::string(reply.client_address), address) << c.what;
            EXPECT_EQ(fresh.address_of(first), "") << c.what;
        } else {
            EXPECT_TRUE(ports.closed.empty()) << c.what;
            EXPECT_EQ(fresh.address_of(first), address) << c.what;
        }
    }
}

TEST_F(GatewayTest, AnEmptyPoolRefusesWithMinusTwo) {
    GatewayConfig small = config();
    // With pool_last equal to pool_first only one address exists. Alice takes it, and Bob's
    // correct login is answered -2.
    small.pool_last = small.pool_first;
    Gateway tight(small, ports);
    uint8_t message[8 + kLoginPayload] = {};
    uint8_t mac[6] = {};
    for (int32_t connection : {1, 2}) {
        login_payload_write(message + 8, connection == 1 ? "alice" : "bob",
                            connection == 1 ? "secret" : "hunter2", mac);
        tight.on_stream_message(connection, message, tunnel_seal(message, TUNNEL_LOGIN, kLoginPayload));
    }
    ConfigReply reply;
    ASSERT_TRUE(config_payload_read(ports.stream.back().bytes.data(), 94, &reply));
    EXPECT_EQ(reply.result, -2);
}

TEST_F(GatewayTest, RouteListOnlyForALoggedInClient) {
    uint8_t request[8];
    ports.stream.clear();
    // Before a login the request gets no answer at all.
    gateway.on_stream_message(1, request, tunnel_seal_empty(request, TUNNEL_ROUTE_REQUEST));
    EXPECT_TRUE(ports.stream.empty());
    login(1, "alice", "secret");
    ports.stream.clear();
    gateway.on_stream_message(1, request, tunnel_seal_empty(request, TUNNEL_ROUTE_REQUEST));
    ASSERT_EQ(ports.stream.size(), 1u);
    EXPECT_EQ(ports.stream[0].type, TUNNEL_ROUTE_LIST);
    RouteEntry routes[4];
    // After the login the list holds kConfig's two routes.
    EXPECT_EQ(route_list_parse(ports.stream[0].bytes.data(),
                               static_cast<int>(ports.stream[0].bytes.size()), routes, 4),
              2);
}

TEST_F(GatewayTest, AHashedAccountLogsInWithItsPasswordOnly) {
    std::string error;
    GatewayConfig hashed = *parse_gateway_config(hashed_config(), error);
    // reload returns the connections that must end; none here, since both accounts remain.
    ASSERT_TRUE(gateway.reload(hashed).empty());
    // Near misses of Bob's password, and his password on Alice's account, are refused.
    EXPECT_EQ(login(1, "bob", "hunter"), 0);
    EXPECT_EQ(login(1, "bob", "hunter22"), 0);
    EXPECT_EQ(login(1, "alice", "hunter2"), 0) << "a hash is Bob's only";
    EXPECT_EQ(login(1, "bob", "hunter2"), 1);
    EXPECT_EQ(login(2, "alice", "secret"), 1) << "readable passwords still log in";
}

TEST_F(GatewayTest, AReloadEndsOnlyTheSessionsOfRemovedAccounts) {
    ASSERT_EQ(login(1, "alice", "secret", 1), 1);
    ASSERT_EQ(login(2, "bob", "hunter2", 2), 1);
    GatewayConfig next = config();
    next.accounts = {{"alice", "secret", {}}, {"carol", "s3cret", {}}};
    next.routes = {"10.30.0.0|255.255.0.0"};
    next.serial = "GW-OTHER";  // held by the engine: not taken
    // reload names the connections whose accounts are gone (Bob's, 2) and leaves ending them to
    // the caller.
    EXPECT_EQ(gateway.reload(next), std::vector<int32_t>{2});
    // Ending the connection frees Bob's address for the next login.
    gateway.on_connection_gone(2);

    EXPECT_EQ(login(3, "bob", "hunter2"), 0) << "a removed account no longer logs in";
    EXPECT_EQ(login(3, "carol", "s3cret"), 1) << "a new account does";
    // Alice's session goes on: her frames are switched, her next route request gets the
    // new list.
    ports.adapter.clear();
    // 0x77 is unknown, so the frame goes into the adapter, which shows that her session still
    // switches.
    from_client(1, frame(0x77, 0x01));
    EXPECT_EQ(ports.adapter.size(), 1u);
    uint8_t request[8];
    ports.stream.clear();
    gateway.on_stream_message(1, request, tunnel_seal_empty(request, TUNNEL_ROUTE_REQUEST));
    ASSERT_EQ(ports.stream.size(), 1u);
    RouteEntry routes[4];
    // The new configuration has one route, and her next request gets it.
    EXPECT_EQ(route_list_parse(ports.stream[0].bytes.data(),
                               static_cast<int>(ports.stream[0].bytes.size()), routes, 4),
              1);
    // Going back to kConfig removes Carol's account, so her connection 3 is named.
    EXPECT_EQ(gateway.reload(config()), std::vector<int32_t>{3}) << "carol removed again";
}

// Frames are switched by learned source addresses. A broadcast goes to the adapter and every other
// client, and a known destination goes only to its client. An unknown destination from a client
// goes into the adapter, and an unknown one from the adapter goes to every client.
TEST_F(GatewayTest, FramesAreSwitchedByHardwareAddress) {
    from_client(1, frame(0xFF, 0x01));
    EXPECT_TRUE(ports.adapter.empty()) << "no frames before a login";
    login(1, "alice", "secret");
    login(2, "bob", "hunter2");

    // This also teaches the gateway that the address ending 0x01 is behind connection 1.
    from_client(1, frame(0xFF, 0x01));  // broadcast: adapter and the other client
    EXPECT_EQ(ports.adapter.size(), 1u);
    ASSERT_EQ(ports.datagrams.size(), 1u);
    EXPECT_EQ(ports.datagrams[0].connection, 2);
    EXPECT_EQ(ports.datagrams[0].bytes, frame(0xFF, 0x01));

    from_client(2, frame(0x01, 0x02));  // to alice's address, learned above
    ASSERT_EQ(ports.datagrams.size(), 2u);
    EXPECT_EQ(ports.datagrams[1].connection, 1);
    EXPECT_EQ(ports.adapter.size(), 1u);

    from_client(1, frame(0x77, 0x01));  // unknown: the network behind the gateway
    EXPECT_EQ(ports.adapter.size(), 2u);

    gateway.on_adapter_frame(frame(0x02, 0x99).data(), 60);  // to bob
    ASSERT_EQ(ports.datagrams.size(), 3u);
    EXPECT_EQ(ports.datagrams[2].connection, 2);
    gateway.on_adapter_frame(frame(0x55, 0x99).data(), 60);  // unknown: every client
    // Flooded to both clients, so 3 + 2 = 5 datagrams in all.
    EXPECT_EQ(ports.datagrams.size(), 5u);

    gateway.on_connection_gone(2);
    gateway.on_adapter_frame(frame(0x02, 0x99).data(), 60);  // bob is gone: flooded to alice
    // Bob's learned address went with his connection, so the frame is flooded, and only Alice is
    // left: 6 in all.
    ASSERT_EQ(ports.datagrams.size(), 6u);
    EXPECT_EQ(ports.datagrams[5].connection, 1);
}

// The header is written by hand so the key index can be set. With 18 the frame is dropped, while
// 19, 0 and 0xFFFF are each taken.
TEST_F(GatewayTest, AFrameUnderKeyIndexEighteenIsDroppedAndOneAboveItTaken) {
    login(1, "alice", "secret");
    struct Case {
        uint16_t key_index;
        size_t frames_on_adapter;
    } cases[] = {{18, 0}, {19, 1}, {0, 2}, {0xFFFF, 3}};
    // frames_on_adapter counts up over the cases, since the adapter list is never cleared.
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = frame(0x77, 0x01);  // for the network behind the gateway
        std::vector<uint8_t> message(8 + 64, 0);
        write_be16(&message[0], TUNNEL_FRAME);
        write_be16(&message[2], c.key_index);
        write_be16(&message[4], 60);
        write_be16(&message[6], 64);
        std::memcpy(message.data() + 8, bytes.data(), bytes.size());
        gateway.on_datagram(1, message.data(), static_cast<int>(message.size()));
        ASSERT_EQ(ports.adapter.size(), c.frames_on_adapter) << c.key_index;
        if (c.frames_on_adapter > 0) {
            EXPECT_EQ(ports.adapter.back(), bytes) << c.key_index;
        }
    }
}

TEST_F(GatewayTest, RuntFramesAndOtherTypesAreDropped) {
    login(1, "alice", "secret");
    // Each of these is dropped with nothing sent anywhere: a 13-byte frame, a datagram of
    // TUNNEL_CONFIG type, a 5-byte datagram, and a 10-byte adapter frame.
    from_client(1, std::vector<uint8_t>(13, 0));
    std::vector<uint8_t> message(8 + 64);
    gateway.on_datagram(1, message.data(),
                        tunnel_seal(message.data(), TUNNEL_CONFIG, 60));
    gateway.on_datagram(1, message.data(), 5);
    gateway.on_adapter_frame(message.data(), 10);
    EXPECT_TRUE(ports.adapter.empty());
    EXPECT_TRUE(ports.datagrams.empty());
}

// The gateway's side of the handshake and its modes, driven by a client-side handshake.
class EncryptedGatewayTest : public ::testing::Test {
protected:
    // kConfig with only the encryption mode changed.
    static GatewayConfig config(Encryption mode) {
        std::string error;
        GatewayConfig read = *parse_gateway_config(kConfig, error);
        read.encryption = mode;
        return read;
    }
    // Sends a hello on `connection`; true when a reply came and authenticated.
    bool handshake(Gateway& gateway, int32_t connection, HandshakeInitiator& client) {
        uint8_t hello[kHelloSize];
        // Room for the hello once wrapped in a tunnel header.
        uint8_t message[tunnel_wrapped_size(kHelloSize)];
        int length = tunnel_wrap(message, sizeof message, TUNNEL_HELLO, hello,
                                 client.write_hello(hello, sizeof hello));
        ports.stream.clear();
        gateway.on_stream_message(connection, message, length);
        // Anything other than exactly one HELLO_REPLY counts as no answer, and the reply must also
        // authenticate at the client.
        if (ports.stream.size() != 1 || ports.stream[0].type != TUNNEL_HELLO_REPLY) return false;
        return client.read_reply(ports.stream[0].bytes.data(), ports.stream[0].bytes.size());
    }
    // A plain login; the result the gateway answered, or 99 when it did not answer.
    int32_t plain_login(Gateway& gateway, int32_t connection) {
        uint8_t message[8 + kLoginPayload] = {};
        uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
        login_payload_write(message + 8, "alice", "secret", mac);
        ports.stream.clear();
        gateway.on_stream_message(connection, message,
                                  tunnel_seal(message, TUNNEL_LOGIN, kLoginPayload));
        // The gateway may stay silent, which is reported as 99.
        if (ports.stream.empty()) return 99;
        ConfigReply reply;
        EXPECT_TRUE(config_payload_read(ports.stream[0].bytes.data(),
                                        static_cast<int>(ports.stream[0].bytes.size()), &reply));
        return reply.result;
    }
    Ports ports;
};

// "preferred" answers the hello and still takes plain logins. "required" answers the hello but
// refuses a plain login with 0. "off" ignores the hello and takes plain logins.
TEST_F(EncryptedGatewayTest, EachModeAnswersTheHelloAndAPlainLoginAsItShould) {
    struct Case {
        Encryption mode;
        bool answers_hello;
        int32_t plain_login;  // the result a plain login gets without a handshake
    } cases[] = {
        {Encryption::kPreferred, true, 1},
        {Encryption::kRequired, true, 0},
        {Encryption::kOff, false, 1},
    };
    for (const Case& c : cases) {
        Gateway gateway(config(c.mode), ports);
        HandshakeInitiator client;
        EXPECT_EQ(handshake(gateway, 1, client), c.answers_hello) << int(c.mode);
        if (c.answers_hello) {
            // The client learned the gateway's static public key from the handshake.
            EXPECT_EQ(std::memcmp(client.remote_static(), gateway.public_key(), kKeySize), 0);
            // Once a connection has done a handshake, a plain login on it gets no reply.
            EXPECT_EQ(plain_login(gateway, 1), 99) << "a plain login after the handshake";
        } else {
            EXPECT_TRUE(ports.stream.empty()) << "the hello is ignored";
        }
        // Connection 2 never did a handshake, so its plain login shows the mode's own rule.
        EXPECT_EQ(plain_login(gateway, 2), c.plain_login) << int(c.mode);
        // Only an accepted plain login leaves a session.
        EXPECT_EQ(gateway.sessions(), c.plain_login == 1 ? 1u : 0u) << int(c.mode);
    }
}

TEST_F(EncryptedGatewayTest, TheSecurityLineCountsSessionsAndFailedHandshakes) {
    Gateway gateway(config(Encryption::kPreferred), ports);
    // A hello body of 31 bytes counts as a failed handshake.
    uint8_t short_hello[8 + 32] = {};
    uint8_t body[31] = {};
    gateway.on_stream_message(
        5, short_hello, tunnel_wrap(short_hello, sizeof short_hello, TUNNEL_HELLO, body, 31));
    // The plain login that follows is counted as a legacy session; every other counter stays 0.
    EXPECT_EQ(plain_login(gateway, 2), 1);
    EXPECT_EQ(gateway.security_line(),
              "security: sessions_encrypted=0 sessions_legacy=1 frames_opened=0 forged=0 "
              "replayed=0 stale=0 malformed=0 handshakes_failed=1 channel_refused=0");
}

TEST_F(EncryptedGatewayTest, MessagesRefusedAroundTheChannelAreCounted) {
    Gateway gateway(config(Encryption::kPreferred), ports);
    HandshakeInitiator client;
    ASSERT_TRUE(handshake(gateway, 1, client));
    HandshakeInitiator second;
    // Four messages are refused: a second hello on the connection that did a handshake, a plain
    // login on it, a secure message whose body does not open, and a secure message on connection
    // 7, which never did a handshake. Together they show up as handshakes_failed=1 and
    // channel_refused=3, never as forged. No session is counted, as no login came through the
    // channel.
    EXPECT_FALSE(handshake(gateway, 1, second)) << "a second hello on the connection";
    EXPECT_EQ(plain_login(gateway, 1), 99) << "a plain login after the handshake";
    uint8_t forged[8 + 48] = {};
    uint8_t body[48] = {1, 2, 3};
    gateway.on_stream_message(1, forged,
                              tunnel_wrap(forged, sizeof forged, TUNNEL_SECURE, body, 48));
    gateway.on_stream_message(7, forged,
                              tunnel_wrap(forged, sizeof forged, TUNNEL_SECURE, body, 48));
    EXPECT_TRUE(ports.stream.empty());
    EXPECT_EQ(gateway.security_line(),
              "security: sessions_encrypted=0 sessions_legacy=0 frames_opened=0 forged=0 "
              "replayed=0 stale=0 malformed=0 handshakes_failed=1 channel_refused=3");
}

// Ports for threads: every message kept as it is, under a lock.
class RawPorts : public GatewayPorts {
public:
    void write_stream(int32_t, const uint8_t* message, int length) override {
        std::lock_guard<std::mutex> guard(lock);
        stream.emplace_back(message, message + length);
    }
    void send_datagram(int32_t connection, const uint8_t* message, int length) override {
        std::lock_guard<std::mutex> guard(lock);
        datagrams[connection].emplace_back(message, message + length);
    }
    void write_adapter(const uint8_t*, int) override {}
    int64_t silence_ms(int32_t) override { return 0; }
    void close_connection(int32_t) override {}
    void guard_close(int32_t) override {}
    int64_t close_claims(int32_t) override { return 0; }
    // Unlike Ports, messages are kept sealed as sent, and every write takes `lock`, since several
    // threads send at once.
    std::mutex lock;
    std::vector<std::vector<uint8_t>> stream;
    std::map<int32_t, std::vector<std::vector<uint8_t>>> datagrams;
};

// A client's end of the channel, as the tunnel client holds it; with `encrypted` false,
// a legacy client that logs in and sends its frames in the plain.
struct ChannelClient {
    // With false, log_in and frame_to take the plain path instead.
    bool encrypted = true;
    HandshakeInitiator handshake;
    StreamSealer stream_out;
    StreamOpener stream_in;
    FrameSealer frames_out;
    FrameOpener frames_in;
    uint8_t mac[6] = {2, 0, 0, 0, 0, 0};

    // The handshake and a login inside the channel; the gateway's result.
    int32_t log_in(Gateway& gateway, RawPorts& ports, int32_t connection, const char* account,
                   const char* password) {
        if (!encrypted) return plain_log_in(gateway, ports, connection, account, password);
        // Without renewals: the frames keep the size these tests count with (the tunnel
        // client's tests cover padded frames).
        handshake.offer(frame_ciphers_available());
        uint8_t hello[kHelloSize];
        uint8_t message[8 + 128];
        int hello_length = handshake.write_hello(hello, sizeof hello);
        gateway.on_stream_message(connection, message,
                                  tunnel_wrap(message, sizeof message, TUNNEL_HELLO, hello,
                                              hello_length));
        const uint8_t* body = nullptr;
        int body_length = 0;
        // The gateway writes its reply during the call, so it is the last stream message.
        std::vector<uint8_t> reply = ports.stream.back();
        if (!tunnel_unwrap(reply.data(), static_cast<int>(reply.size()), TUNNEL_HELLO_REPLY,
                           &body, &body_length) ||
            !handshake.read_reply(body, static_cast<size_t>(body_length))) {
            return 99;
        }
        // Both directions, for stream messages and for frames, are keyed from the one split.
        SessionKeys keys;
        handshake.split(&keys);
        stream_out.init(keys);
        stream_in.init(keys);
        frames_out.init(keys, 0);
        frames_in.init(keys, 0);
        uint8_t inner[8 + kLoginPayload];
        login_payload_write(inner + 8, account, password, mac);
        // The login travels as a TUNNEL_LOGIN message, sealed by stream_out and wrapped in a
        // TUNNEL_SECURE.
        int inner_length = tunnel_wrap(inner, sizeof inner, TUNNEL_LOGIN, inner + 8, kLoginPayload);
        uint8_t sealed[128];
        int sealed_length = stream_out.seal(inner, static_cast<size_t>(inner_length), sealed,
                                            sizeof sealed);
        gateway.on_stream_message(connection, message,
                                  tunnel_wrap(message, sizeof message, TUNNEL_SECURE, sealed,
                                              sealed_length));
        // The configuration reply comes back sealed the same way, and is opened in reverse order.
        reply = ports.stream.back();
        uint8_t opened[256];
        if (!tunnel_unwrap(reply.data(), static_cast<int>(reply.size()), TUNNEL_SECURE, &body,
                           &body_length)) {
            return 99;
        }
        int opened_length = stream_in.open(body, static_cast<size_t>(body_length), opened,
                                           sizeof opened);
        TunnelHeader header;
        ConfigReply config;
        // A reply that does not open at any layer is reported as 99.
        if (opened_length < 0 || !tunnel_open(opened, opened_length, &header) ||
            !config_payload_read(opened + 8, header.plain_length, &config)) {
            return 99;
        }
        return config.result;
    }
    // The legacy path: the login goes in the plain, and the reply is opened with tunnel_open.
    int32_t plain_log_in(Gateway& gateway, RawPorts& ports, int32_t connection,
                         const char* account, const char* password) {
        uint8_t message[8 + kLoginPayload] = {};
        login_payload_write(message + 8, account, password, mac);
        gateway.on_stream_message(connection, message,
                                  tunnel_seal(message, TUNNEL_LOGIN, kLoginPayload));
        std::vector<uint8_t> reply = ports.stream.back();
        TunnelHeader header;
        ConfigReply config;
        if (!tunnel_open(reply.data(), static_cast<int>(reply.size()), &header) ||
            !config_payload_read(reply.data() + 8, header.plain_length, &config)) {
            return 99;
        }
        return config.result;
    }
    // A frame from this client to `destination`: sealed, or a plain TUNNEL_FRAME.
    std::vector<uint8_t> frame_to(const uint8_t destination[6]) {
        // 60 bytes: the destination, this client's MAC, then zeros.
        uint8_t frame[60] = {};
        std::memcpy(frame, destination, 6);
        std::memcpy(frame + 6, mac, 6);
        // A legacy client sends the frame as a plain TUNNEL_FRAME, cut to the length tunnel_seal
        // reports.
        if (!encrypted) {
            std::vector<uint8_t> datagram(8 + sizeof frame + 8);
            std::memcpy(datagram.data() + 8, frame, sizeof frame);
            datagram.resize(static_cast<size_t>(
                tunnel_seal(datagram.data(), TUNNEL_FRAME, static_cast<int>(sizeof frame))));
            return datagram;
        }
        // Room for the frame plus kSealedFrameOverhead, cut to what seal returns.
        std::vector<uint8_t> datagram(60 + kSealedFrameOverhead);
        datagram.resize(static_cast<size_t>(
            frames_out.seal(frame, sizeof frame, datagram.data(), datagram.size(), 0)));
        return datagram;
    }
};

// Frames to one encrypted client are sealed by the adapter's reader (frames from the
// LAN) and by the engine's thread (frames from another client) at the same time: every
// one must still open at the client, none with a counter used twice.
TEST(GatewayThreads, FramesToAnEncryptedClientAreSealedOneAtATime) {
    // Each frame that reaches Alice is opened by her own FrameOpener, so a counter sealed twice
    // would fail to open.
    RawPorts ports;
    std::string error;
    Gateway gateway(*parse_gateway_config(kConfig, error), ports);
    ChannelClient alice;
    ChannelClient bob;
    alice.mac[5] = 1;
    bob.mac[5] = 2;
    ASSERT_EQ(alice.log_in(gateway, ports, 1, "alice", "secret"), 1);
    ASSERT_EQ(bob.log_in(gateway, ports, 2, "bob", "hunter2"), 1);
    const uint8_t lan[6] = {2, 0, 0, 0, 0, 0x77};
    std::vector<uint8_t> first = alice.frame_to(lan);  // the gateway learns where alice is
    gateway.on_datagram(1, first.data(), static_cast<int>(first.size()));

    constexpr int kFrames = 1000;
    // Bob's frames are sealed before the threads start, so the threads only switch.
    std::vector<std::vector<uint8_t>> from_bob;
    for (int i = 0; i < kFrames; ++i) from_bob.push_back(bob.frame_to(alice.mac));
    std::thread adapter_reader([&] {
        uint8_t frame[60] = {};
        std::memcpy(frame, alice.mac, 6);
        std::memcpy(frame + 6, lan, 6);
        // 1000 frames from the LAN to Alice, sent while the engine thread switches Bob's 1000
        // frames to her.
        for (int i = 0; i < kFrames; ++i) gateway.on_adapter_frame(frame, sizeof frame);
    });
    std::thread engine([&] {
        for (const auto& datagram : from_bob) {
            gateway.on_datagram(2, datagram.data(), static_cast<int>(datagram.size()));
        }
    });
    adapter_reader.join();
    engine.join();

    // Alice's first frame went into the adapter, so connection 1 received exactly the 2000 frames
    // sent by the two threads.
    ASSERT_EQ(ports.datagrams[1].size(), size_t{2 * kFrames});
    int opened = 0;
    for (const auto& datagram : ports.datagrams[1]) {
        uint8_t frame[kMaxAdapterFrame];
        int length = 0;
        // Every datagram must open at Alice's end.
        opened += alice.frames_in.open(datagram.data(), datagram.size(), frame, sizeof frame,
                                       &length, 0) == FrameVerdict::kOpened;
    }
    EXPECT_EQ(opened, 2 * kFrames);
}

// Ports that keep no frames, only count them (the stream's messages are kept, for the
// logins).
class CountingPorts : public RawPorts {
public:
    // Only counted, so no lock is needed; the counters are atomic because several threads send.
    void send_datagram(int32_t, const uint8_t*, int) override { ++datagrams_sent; }
    void write_adapter(const uint8_t*, int) override { ++adapter_frames; }
    std::atomic<uint64_t> datagrams_sent{0}, adapter_frames{0};
};

// A configuration with accounts "c0", "c1", ... (password "pw") and room for them all.
GatewayConfig config_for_clients(int clients) {
    // kConfig is known to parse.
    std::string error;
    GatewayConfig config = *parse_gateway_config(kConfig, error);
    // pool_first is held as a number here. Adding `clients` gives clients + 1 addresses, starting
    // from 10.8.0.10.
    config.pool_last = config.pool_first + static_cast<uint32_t>(clients);
    for (int i = 0; i < clients; ++i) config.accounts.push_back({"c" + std::to_string(i), "pw", {}});
    return config;
}

const uint8_t kLan[6] = {2, 0, 0, 0, 0, 0x77};  // a host behind the gateway
const uint8_t kEveryone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Once the sources are learned, switching a frame allocates nothing: frames from a client
// to the adapter, to another client and to everyone, and frames from the adapter to a
// client and to every client, in legacy and in encrypted sessions.
TEST(GatewayFramePath, SwitchesFramesWithoutAllocating) {
    // Each half of the test uses a fresh gateway, with legacy sessions first and encrypted ones
    // second.
    for (bool encrypted : {false, true}) {
        CountingPorts ports;
        Gateway gateway(config_for_clients(2), ports);
        ChannelClient alice;
        ChannelClient bob;
        alice.encrypted = bob.encrypted = encrypted;
        alice.mac[5] = 1;
        bob.mac[5] = 2;
        ASSERT_EQ(alice.log_in(gateway, ports, 1, "c0", "pw"), 1);
        ASSERT_EQ(bob.log_in(gateway, ports, 2, "c1", "pw"), 1);

        constexpr int kRounds = 1000;
        struct FromClient {
            int32_t connection;
            std::vector<uint8_t> datagram;
        };
        std::vector<FromClient> datagrams;  // made before counting: sealing is the client's
        // kRounds + 1 rounds of datagrams. Round 0 teaches the sources, and rounds 1 to kRounds
        // are counted.
        for (int i = 0; i <= kRounds; ++i) {
            datagrams.push_back({1, alice.frame_to(kLan)});
            datagrams.push_back({1, alice.frame_to(bob.mac)});
            datagrams.push_back({1, alice.frame_to(kEveryone)});
            datagrams.push_back({2, bob.frame_to(alice.mac)});
        }
        uint8_t to_alice[60] = {};
        std::memcpy(to_alice, alice.mac, 6);
        std::memcpy(to_alice + 6, kLan, 6);
        // The destination ending 0x55 is never learned, so the frame floods every client.
        uint8_t to_unknown[60] = {2, 0, 0, 0, 0, 0x55};
        std::memcpy(to_unknown + 6, kLan, 6);
        auto round = [&](int i) {
            for (int j = 0; j < 4; ++j) {
                const FromClient& from = datagrams[static_cast<size_t>(4 * i + j)];
                gateway.on_datagram(from.connection, from.datagram.data(),
                                    static_cast<int>(from.datagram.size()));
            }
            gateway.on_adapter_frame(to_alice, sizeof to_alice);
            gateway.on_adapter_frame(to_unknown, sizeof to_unknown);
        };
        round(0);  // the sources are learned here
        uint64_t datagrams_before = ports.datagrams_sent.load();
        uint64_t adapter_before = ports.adapter_frames.load();
        // The count covers only rounds 1 to kRounds, after the sources were learned and after
        // every datagram was sealed.
        uint64_t before = allocations.load();
        for (int i = 1; i <= kRounds; ++i) round(i);
        uint64_t allocated = allocations.load() - before;

        EXPECT_EQ(allocated, 0u) << (encrypted ? "encrypted" : "legacy");
        // Per round: to bob twice (direct, everyone), to alice twice (bob's, the adapter's)
        // and the adapter's unknown destination to both; the LAN's and everyone's frame
        // into the adapter.
        EXPECT_EQ(ports.datagrams_sent.load() - datagrams_before, 6u * kRounds) << encrypted;
        EXPECT_EQ(ports.adapter_frames.load() - adapter_before, 2u * kRounds) << encrypted;
    }
}

// Ports that keep the frames written into the adapter.
class AdapterPorts : public RawPorts {
public:
    void write_adapter(const uint8_t* frame, int length) override {
        adapter.emplace_back(frame, frame + length);
    }
    std::vector<std::vector<uint8_t>> adapter;
};

// A batch takes the tables once: its frames are switched in order, a datagram that does
// not open is dropped (and not called authentic), and a source address first seen in
// the middle of the batch is learned there, so that the frame after it already reaches
// the client behind it.
TEST(GatewayFramePath, ABatchIsSwitchedInOrderAndLearnsItsSources) {
    // Alice and Bob log in as c0 and c1 on a pool with room for both.
    AdapterPorts ports;
    Gateway gateway(config_for_clients(2), ports);
    ChannelClient alice;
    ChannelClient bob;
    alice.mac[5] = 1;
    bob.mac[5] = 2;
    ASSERT_EQ(alice.log_in(gateway, ports, 1, "c0", "pw"), 1);
    ASSERT_EQ(bob.log_in(gateway, ports, 2, "c1", "pw"), 1);
    const uint8_t behind_alice[6] = {2, 0, 0, 0, 0, 0x41};  // a host behind alice's client
    std::vector<uint8_t> from_bob = bob.frame_to(kLan);  // the gateway learns where bob is
    // Bob's source is learned first, so the batch's frame for him has somewhere to go.
    gateway.on_datagram(2, from_bob.data(), static_cast<int>(from_bob.size()));
    ports.adapter.clear();

    std::vector<std::vector<uint8_t>> batch;
    batch.push_back(alice.frame_to(kLan));
    std::vector<uint8_t> forged = alice.frame_to(kLan);
    forged[forged.size() - 1] ^= 1;  // the tag no longer matches
    batch.push_back(forged);
    // From here on, Alice's frames carry a source the gateway has not seen.
    std::memcpy(alice.mac, behind_alice, 6);
    batch.push_back(alice.frame_to(kLan));  // a source the gateway has not seen yet
    batch.push_back(alice.frame_to(bob.mac));
    std::vector<P2pReceived> received;
    for (const auto& datagram : batch) {
        // authentic starts false, and on_datagrams sets it for each datagram that opened.
        received.push_back(P2pReceived{datagram.data(), static_cast<int32_t>(datagram.size()), false});
    }
    gateway.on_datagrams(1, received.data(), static_cast<int>(received.size()));

    const bool authentic[] = {true, false, true, true};
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].authentic, authentic[i]) << i;
    ASSERT_EQ(ports.adapter.size(), 2u) << "the two frames for the LAN, not the forged one";
    // Byte 11 is the last byte of the source address, which shows the order the frames arrived in.
    EXPECT_EQ(ports.adapter[0][11], 1) << "alice's own frame first";
    EXPECT_EQ(ports.adapter[1][11], 0x41) << "then the one from the host behind her";
    EXPECT_EQ(ports.datagrams[2].size(), 1u) << "bob got the frame for him";
    // The forged datagram is counted exactly once.
    EXPECT_EQ(gateway.security_totals().forged.load(), 1u);

    // The learned source now leads to alice: the adapter's frame for it goes to her.
    size_t to_alice_before = ports.datagrams[1].size();
    uint8_t reply[60] = {};
    std::memcpy(reply, behind_alice, 6);
    std::memcpy(reply + 6, kLan, 6);
    gateway.on_adapter_frame(reply, sizeof reply);
    EXPECT_EQ(ports.datagrams[1].size(), to_alice_before + 1);
    EXPECT_EQ(ports.datagrams[2].size(), 1u) << "and to nobody else";
}

// Steady clients send from their own threads and the adapter floods every session, while
// on the main loop's thread other clients log in, send and go, their channels' places
// taken again by the next ones. Nothing may race or crash, and every frame of the steady
// clients for the network behind the gateway arrives there.
TEST(GatewayThreads, FramesFlowWhileSessionsComeAndGo) {
    constexpr int kSteady = 3, kFrames = 1500, kComings = 150;
    CountingPorts ports;
    Gateway gateway(config_for_clients(kSteady + 1), ports);
    std::vector<ChannelClient> steady(kSteady);
    for (int i = 0; i < kSteady; ++i) {
        // Even-numbered steady clients are encrypted and odd ones legacy, so both kinds share the
        // tables.
        steady[i].encrypted = i % 2 == 0;
        steady[i].mac[5] = static_cast<uint8_t>(i + 1);
        std::string account = "c" + std::to_string(i);
        ASSERT_EQ(steady[i].log_in(gateway, ports, i + 1, account.c_str(), "pw"), 1);
    }
    std::vector<std::vector<std::vector<uint8_t>>> datagrams(kSteady);
    for (int i = 0; i < kSteady; ++i) {
        for (int n = 0; n < kFrames; ++n) datagrams[i].push_back(steady[i].frame_to(kLan));
        // The gateway learns where each steady client is before the guests send to them.
        gateway.on_datagram(i + 1, datagrams[i][0].data(),
                            static_cast<int>(datagrams[i][0].size()));
    }
    std::atomic<bool> sending{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSteady; ++i) {
        // Each steady thread sends its remaining kFrames - 1 frames; index 0 was sent above.
        threads.emplace_back([&, i] {
            for (size_t n = 1; n < datagrams[i].size(); ++n) {
                gateway.on_datagram(i + 1, datagrams[i][n].data(),
                                    static_cast<int>(datagrams[i][n].size()));
            }
        });
    }
    // The flooder sends to an unknown address until the steady threads are done, so every session,
    // guests included, is flooded meanwhile.
    threads.emplace_back([&] {
        uint8_t to_unknown[60] = {2, 0, 0, 0, 0, 0x55};
        std::memcpy(to_unknown + 6, kLan, 6);
        while (sending.load()) gateway.on_adapter_frame(to_unknown, sizeof to_unknown);
    });
    std::string account = "c" + std::to_string(kSteady);
    for (int n = 0; n < kComings; ++n) {
        int32_t connection = 100 + n;
        ChannelClient guest;
        guest.encrypted = n % 2 == 0;
        // Setting mac[4] keeps every guest's address apart from the steady clients' addresses.
        guest.mac[4] = 1;
        guest.mac[5] = static_cast<uint8_t>(n);
        // Every guest uses account c3, which is free again because the previous guest's connection
        // is gone.
        ASSERT_EQ(guest.log_in(gateway, ports, connection, account.c_str(), "pw"), 1) << n;
        for (const ChannelClient& to : steady) {
            std::vector<uint8_t> datagram = guest.frame_to(to.mac);
            gateway.on_datagram(connection, datagram.data(), static_cast<int>(datagram.size()));
        }
        // The guest's session ends before the next guest logs in, so its place is taken again.
        gateway.on_connection_gone(connection);
    }
    // The steady threads are joined first; the flooder stops only after them.
    for (int i = 0; i < kSteady; ++i) threads[static_cast<size_t>(i)].join();
    sending = false;
    threads.back().join();
    // Only the steady clients send to the LAN: kSteady * kFrames frames, each first frame
    // included.
    EXPECT_EQ(ports.adapter_frames.load(), uint64_t{kSteady} * kFrames);
    // Every guest has gone, leaving only the steady sessions.
    EXPECT_EQ(gateway.sessions(), size_t{kSteady});
}

}  // namespace
}  // namespace varaved::gateway

namespace varaved::gateway {
namespace {

// A key rotation's files: begun once (a second one is refused while the first is under
// way), read back after a restart, and after the switch the new key is the key file
// while the first one stays the rendezvous key, also across a second rotation.
TEST(KeyRotation, TheFilesSurviveRestartsAndKeepTheRendezvousKey) {
    char pattern[] = "/tmp/varaved-rotation-XXXXXX";
    // A fresh folder per run holds the key file and the files the rotation adds next to it.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    std::string key_path = folder + "/gateway.key";
    KeyPair first;
    std::string error;
    ASSERT_TRUE(key_pair_load_or_create(key_path, &first, &error)) << error;
    PendingRotation none;
    // With no rotation the read is false and the error stays empty.
    EXPECT_FALSE(rotation_read(key_path, &none, &error));
    EXPECT_TRUE(error.empty()) << "no rotation is no fault";

    PendingRotation begun;
    // An empty string means success. switch_at is the start time plus the delay: 1000 + 60 = 1060.
    ASSERT_EQ(rotation_begin(key_path, 1000, 60, &begun), "");
    EXPECT_EQ(begun.switch_at, 1060);
    PendingRotation again;
    // A second begin is refused while the first rotation is under way.
    EXPECT_NE(rotation_begin(key_path, 2000, 60, &again), "") << "one rotation at a time";
    PendingRotation read;
    // Reading back from the files, as a restarted gateway would.
    ASSERT_TRUE(rotation_read(key_path, &read, &error)) << error;
    EXPECT_EQ(read.switch_at, 1060);
    EXPECT_EQ(std::memcmp(read.next.public_key, begun.next.public_key, kKeySize), 0);

    KeyPair identity;
    // Before the switch, the rendezvous key is the first key.
    ASSERT_TRUE(rendezvous_identity(key_path, first, &identity, &error));
    EXPECT_EQ(std::memcmp(identity.public_key, first.public_key, kKeySize), 0);
    // Finishing makes the pending key the key file and ends the rotation, so the read below is
    // false again.
    ASSERT_EQ(rotation_finish(key_path), "");
    KeyPair current;
    ASSERT_TRUE(key_pair_load_or_create(key_path, &current, &error));
    EXPECT_EQ(std::memcmp(current.public_key, begun.next.public_key, kKeySize), 0);
    // No rotation is pending once the switch is done.
    EXPECT_FALSE(rotation_read(key_path, &read, &error));
    ASSERT_TRUE(rendezvous_identity(key_path, current, &identity, &error));
    EXPECT_EQ(std::memcmp(identity.public_key, first.public_key, kKeySize), 0)
        << "the serial stays with the first key";

    // A second rotation: the rendezvous key is still the first one.
    ASSERT_EQ(rotation_begin(key_path, 3000, 60, &begun), "");
    ASSERT_EQ(rotation_finish(key_path), "");
    ASSERT_TRUE(rendezvous_identity(key_path, current, &identity, &error));
    EXPECT_EQ(std::memcmp(identity.public_key, first.public_key, kKeySize), 0);

    // A broken time file is a fault, not "no rotation".
    ASSERT_EQ(rotation_begin(key_path, 4000, 60, &begun), "");
    { std::ofstream(key_path + ".next-at") << "soon\n"; }
    // A ".next-at" file that does not hold a time makes the read fail with an error rather than
    // report no rotation.
    EXPECT_FALSE(rotation_read(key_path, &read, &error));
    EXPECT_FALSE(error.empty());
    // Removes the folder and every key and rotation file in it.
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace varaved::gateway
