/*
 * Checks the net helpers against fixed cases: address and socket-address texts, address
 * comparison, IPv4 text tests, name resolution, UDP sockets, the host's own address list,
 * host-and-port parsing and IPv4 address and mask parsing. Most tests walk a table of cases and
 * stream the input into each failed expectation so that the failing row is named. Many cases
 * prefill outputs with a marker such as '#', 0xab or 7 and check it afterwards, which shows that a
 * refused call writes nothing. Tests that need IPv6, a resolvable localhost or a hosts-file entry
 * skip or move on when the host lacks them, and the test that closes standard input restores it
 * before its expectations run.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/net/net.h"

namespace varaved {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

// Builds the 16 address bytes from eight 16-bit groups in network order, high byte first: the
// group 0xfe80 becomes the bytes 0xfe then 0x80.
Bytes16 from_groups(std::array<uint16_t, 8> groups) {
    Bytes16 bytes{};
    for (size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    return bytes;
}

// Splits a comma-joined list as local_addresses writes it: "a,b" gives {"a", "b"}, and an empty
// text gives no items, so a count of zero matches an empty buffer.
std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> items;
    if (list.empty()) return items;
    std::stringstream stream(list);
    for (std::string item; std::getline(stream, item, ',');) items.push_back(item);
    return items;
}

// --- address texts ---------------------------------------------------------------

TEST(Address6ToText, WritesFixedFormat) {
    // Groups lose their leading zeros and use lowercase hex. From the cases, only a run of three
    // or more zero groups becomes "::", and the first such run is taken: in 0:0:1:0:0:0:0:0 the
    // leading pair stays and the later five collapse, while 2001:db8:0:0:1:0:0:1 has only pairs
    // and is written in full.
    const struct {
        std::array<uint16_t, 8> groups;
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
        {{1, 2, 3, 4, 5, 0, 0, 0}, "1:2:3:4:5::"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8:0:0:1:0:0:1"},
        {{1, 0, 0, 0, 2, 0, 0, 0}, "1::2:0:0:0"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:102:304"},
        // A run must start at group 5 or earlier to be compressed.
        {{1, 2, 3, 4, 5, 6, 0, 0}, "1:2:3:4:5:6:0:0"},
        {{1, 2, 3, 4, 5, 0, 0, 1}, "1:2:3:4:5:0:0:1"},
        {{1, 2, 3, 4, 0, 0, 0, 5}, "1:2:3:4::5"},
        // The first run wins over a later, longer one.
        {{1, 0, 0, 0, 2, 0, 0, 0}, "1::2:0:0:0"},
        {{0, 0, 0, 1, 0, 0, 0, 0}, "::1:0:0:0:0"},
        {{0, 0, 1, 0, 0, 0, 0, 0}, "0:0:1::"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 1, 0, 1, 0, 1, 0, 1}, "0:1:0:1:0:1:0:1"},
        {{0xabcd, 0x0ef0, 0x00a0, 0x000b, 0xffff, 0x1000, 0x0100, 0x0010},
         "abcd:ef0:a0:b:ffff:1000:100:10"},
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        const Bytes16 address = from_groups(c.groups);
        // The buffer is exactly the minimum size, so the longest case, eight groups of ffff, 39
        // characters and the terminator, must fit in it without running over.
        char buffer[kAddress6TextMin];
        // On success the function returns the buffer it was given.
        EXPECT_EQ(address6_to_text(address.data(), buffer, sizeof buffer), buffer) << c.text;
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST(Address4ToText, WritesDottedDecimal) {
    const struct {
        std::array<uint8_t, 4> address;
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{127, 0, 0, 1}, "127.0.0.1"},
        {{10, 0, 100, 9}, "10.0.100.9"},
        {{255, 255, 255, 255}, "255.255.255.255"},
    };
    for (const auto& c : cases) {
        char buffer[kAddress4TextMin];
        EXPECT_EQ(address4_to_text(c.address.data(), buffer, sizeof buffer), buffer) << c.text;
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST(AddressToText, DispatchesByFamilyAndReportsErrors) {
    const Bytes16 address = from_groups({0xfe80, 0, 0, 0, 0, 0, 0, 1});  // also 254.128.0.0
    const struct {
        int family;
        size_t size;
        const char* text;  // null: fails
        int error;
    } cases[] = {
        {kFamilyIPv4, 16, "254.128.0.0", 0},
        {kFamilyIPv4, 15, nullptr, kErrorNoSpace},
        {kFamilyIPv6, 40, "fe80::1", 0},
        {kFamilyIPv6, 39, nullptr, kErrorNoSpace},
        {kFamilyIPv6, 0, nullptr, kErrorNoSpace},
        {0, 100, nullptr, kErrorFamilyNotSupported},
        {AF_INET6, 100, nullptr, kErrorFamilyNotSupported},  // the platform's code is not ours
        {24, 100, nullptr, kErrorFamilyNotSupported},
    };
    for (const auto& c : cases) {
        // One spare '#' byte beyond the stated size shows any write past it; on failure the whole
        // buffer, spare byte included, must stay '#'.
        std::vector<char> buffer(c.size + 1, '#');
        errno = 0;
        char* result = address_to_text(c.family, address.data(), buffer.data(), c.size);
        if (c.text != nullptr) {
            EXPECT_EQ(result, buffer.data());
            EXPECT_STREQ(buffer.data(), c.text);
        } else {
            EXPECT_EQ(result, nullptr) << c.family << " " << c.size;
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(c.size + 1, '#'));
        }
    }
}

// The port comes back in host order and a null port pointer is allowed; the IPv6 text shows
// address6_to_text's rule for pairs of zero groups, not the compressed form given to inet_pton.
TEST(SockaddrToText, WritesAddressAndPortOfBothFamilies) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8888);
    ASSERT_EQ(inet_pton(AF_INET, "192.168.100.100", &v4.sin_addr), 1);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(40001);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1:0:0:1", &v6.sin6_addr), 1);
    const struct {
        const sockaddr* address;
        socklen_t length;
        const char* text;
        uint16_t port;
    } cases[] = {
        {reinterpret_cast<const sockaddr*>(&v4), sizeof v4, "192.168.100.100", 8888},
        {reinterpret_cast<const sockaddr*>(&v6), sizeof v6, "2001:db8:0:0:1:0:0:1", 40001},
    };
    for (const auto& c : cases) {
        char buffer[kAddressTextSize] = {};
        uint16_t port = 0;
        sockaddr_to_text(c.address, c.length, buffer, sizeof buffer, &port);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(port, c.port);
        char without_port[kAddressTextSize] = {};
        sockaddr_to_text(c.address, c.length, without_port, sizeof without_port, nullptr);
        EXPECT_STREQ(without_port, c.text);
    }
}

TEST(SockaddrToText, LeavesBufferAloneForOtherFamiliesAndShortRecords) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::strcpy(local.sun_path, "/tmp/x");
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(1);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(1);
    // Each case must be refused: a Unix-domain address, records one byte short of their family's
    // size, an IPv6 record given only the IPv4 record's length, a one-byte length and a null
    // address; neither the '#'-filled buffer nor the port may change.
    const struct {
        const sockaddr* address;
        socklen_t length;
    } cases[] = {
        {reinterpret_cast<const sockaddr*>(&local), sizeof local},
        {reinterpret_cast<const sockaddr*>(&v4), sizeof v4 - 1},
        {reinterpret_cast<const sockaddr*>(&v6), sizeof v6 - 1},
        {reinterpret_cast<const sockaddr*>(&v6), sizeof(sockaddr_in)},
        {reinterpret_cast<const sockaddr*>(&v4), 1},
        {nullptr, sizeof v6},
    };
    for (const auto& c : cases) {
        char buffer[kAddressTextSize];
        std::memset(buffer, '#', sizeof buffer);
        uint16_t port = 7;
        sockaddr_to_text(c.address, c.length, buffer, sizeof buffer, &port);
        EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'))
            << c.length;
        EXPECT_EQ(port, 7);
    }
}

// --- resolution ------------------------------------------------------------------

// Address and port both count; the family too; other families are never the same.
TEST(SameSocketAddress, ComparesAddressAndPortOfBothFamilies) {
    // Builds an IPv4 record inside a sockaddr_storage, port in network order, so that both
    // families fit one table of cases.
    auto v4 = [](const char* text, uint16_t port) {
        sockaddr_storage out{};
        auto& in = reinterpret_cast<sockaddr_in&>(out);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        inet_pton(AF_INET, text, &in.sin_addr);
        return out;
    };
    auto v6 = [](const char* text, uint16_t port) {
        sockaddr_storage out{};
        auto& in = reinterpret_cast<sockaddr_in6&>(out);
        in.sin6_family = AF_INET6;
        in.sin6_port = htons(port);
        inet_pton(AF_INET6, text, &in.sin6_addr);
        return out;
    };
    sockaddr_storage unix_socket{};
    unix_socket.ss_family = AF_UNIX;
    const struct {
        sockaddr_storage a, b;
        bool same;
    } cases[] = {
        {v4("198.51.100.1", 8888), v4("198.51.100.1", 8888), true},
        {v4("198.51.100.1", 8888), v4("198.51.100.1", 8889), false},
        {v4("198.51.100.1", 8888), v4("198.51.100.2", 8888), false},
        {v6("2001:db8::1", 8888), v6("2001:db8::1", 8888), true},
        {v6("2001:db8::1", 8888), v6("2001:db8::2", 8888), false},
        {v4("0.0.0.0", 0), v6("::", 0), false},
        {unix_socket, unix_socket, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_socket_address(c.a, c.b), c.same);
}

TEST(IsIpv4Text, ReadsFourNumbersLikeScanf) {
    const struct {
        // accepted is the int result, 1 or 0. Besides the white space noted below, the check takes
        // leading zeros, plus signs, -0 after the first field and any text after the fourth
        // number; it refuses a first field of zero, a field above 255 or below zero, fewer than
        // four numbers and white space before a dot. 4294967297 is refused although it wraps to 1
        // in 32 bits, so it is not wrapped.
        const char* text;
        int accepted;
    } cases[] = {
        {"1.2.3.4", 1},
        {"10.0.0.1xyz", 1},
        {"255.255.255.255", 1},
        {"1.0.0.0", 1},
        {"0001.002.3.4", 1},
        {" 1.\t2. 3.\n4", 1},  // %d skips white space before each number
        {"+1.+2.+3.+4", 1},
        {"1.-0.0.0", 1},
        {"1.2.3.4.5", 1},
        {"0.1.2.3", 0},
        {"-0.1.2.3", 0},
        {"256.1.1.1", 0},
        {"1.256.1.1", 0},
        {"1.2.3.256", 0},
        {"1.2.3.-1", 0},
        {"1.2.3", 0},
        {"1.2.3.", 0},
        {"1..2.3", 0},
        {"1 .2.3.4", 0},
        {"1.2.3.+", 0},
        {"1.2.3.4294967297", 0},
        {"99999999999999999999.1.1.1", 0},
        {"localhost", 0},
        {"ipv4only.arpa", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        // A null text is shown as "(null)", since streaming a null char pointer is undefined.
        EXPECT_EQ(is_ipv4_text(c.text), c.accepted) << (c.text ? c.text : "(null)");
    }
}

TEST(Resolve4, ConvertsDottedTextWithoutResolver) {
    const struct {
        const char* host;
        int resolved;
        const char* address;
    } cases[] = {
        {"1.2.3.4", 1, "1.2.3.4"},
        {"192.168.100.100", 1, "192.168.100.100"},
        {"255.255.255.255", 0, nullptr},
        // Text that only starts like an address is not handed to the resolver either.
        {"10.0.0.1xyz", 0, nullptr},
        {"1.2.3.4.example", 0, nullptr},
        {"01.2.3.4", 0, nullptr},
    };
    for (const auto& c : cases) {
        sockaddr_in out;
        // Filling the record with 0xab first shows that a success writes every field, sin_zero
        // included.
        std::memset(&out, 0xab, sizeof out);
        EXPECT_EQ(resolve4(c.host, 8888, &out), c.resolved) << c.host;
        if (c.resolved) {
            EXPECT_EQ(out.sin_family, AF_INET);
            EXPECT_EQ(ntohs(out.sin_port), 8888);
            char text[kAddressTextSize];
            ASSERT_NE(inet_ntop(AF_INET, &out.sin_addr, text, sizeof text), nullptr);
            EXPECT_STREQ(text, c.address);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.sin_zero), sizeof out.sin_zero),
                      std::string(sizeof out.sin_zero, '\0'));
        }
    }
    // A null host with a null output is refused with 0.
    EXPECT_EQ(resolve4(nullptr, 1, nullptr), 0);
}

TEST(Resolve4, ResolvesLocalhost) {
    sockaddr_in out{};
    if (!resolve4("localhost", 53000, &out)) GTEST_SKIP() << "no IPv4 localhost on this host";
    EXPECT_EQ(out.sin_family, AF_INET);
    EXPECT_EQ(ntohs(out.sin_port), 53000);
    EXPECT_EQ(ntohl(out.sin_addr.s_addr) >> 24, 127u);
}

TEST(Resolve6, CopiesWholeAnswerForNumericText) {
    // if_nametoindex gives 0 when no interface is named lo; the scoped case is then skipped at the
    // top of the loop rather than expecting scope 0.
    const unsigned loopback_index = if_nametoindex("lo");
    const struct {
        const char* host;
        const char* address;
        unsigned scope;
    } cases[] = {
        {"::1", "::1", 0},
        {"2001:db8::7", "2001:db8::7", 0},
        {"fe80::1%lo", "fe80::1", loopback_index},
    };
    for (const auto& c : cases) {
        if (c.scope == 0 && std::strchr(c.host, '%') != nullptr) continue;
        sockaddr_in6 out;
        // The 0xab fill shows that flowinfo and scope_id are written, not left over.
        std::memset(&out, 0xab, sizeof out);
        ASSERT_EQ(resolve6(c.host, 443, &out), 1) << c.host;
        EXPECT_EQ(out.sin6_family, AF_INET6);
        EXPECT_EQ(ntohs(out.sin6_port), 443);
        EXPECT_EQ(out.sin6_flowinfo, 0u);
        EXPECT_EQ(out.sin6_scope_id, c.scope);
        char text[kAddressTextSize];
        ASSERT_NE(inet_ntop(AF_INET6, &out.sin6_addr, text, sizeof text), nullptr);
        EXPECT_STREQ(text, c.address);
    }
    sockaddr_in6 out;
    EXPECT_EQ(resolve6(nullptr, 1, &out), 0);
    EXPECT_EQ(resolve6("1.2.3.4", 1, &out), 0);  // no IPv6 form of IPv4 text without NAT64
}

// Only where the hosts file answers, so that no query leaves the machine.
TEST(Resolve6, ResolvesLocalhostFromHostsFile) {
    bool listed = false;
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);) {
        // Everything from a '#' on is dropped; a line counts only if its first field is ::1 and a
        // later field is localhost.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string address, name;
        fields >> address;
        while (fields >> name) listed |= address == "::1" && name == "localhost";
    }
    if (!listed) GTEST_SKIP() << "the hosts file has no ::1 for localhost";
    sockaddr_in6 out{};
    ASSERT_EQ(resolve6("localhost", 9, &out), 1);
    EXPECT_EQ(out.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(out.sin6_port), 9);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&out.sin6_addr));
}

TEST(Nat64Address, RefusesNonIpv4TextWithoutLookUp) {
    for (const char* text : {"localhost", "1.2.3", "0.1.2.3", "::1", "", (const char*)nullptr}) {
        sockaddr_in6 out;
        std::memset(&out, 0xab, sizeof out);
        EXPECT_EQ(nat64_address(text, 80, &out), 0) << (text ? text : "(null)");
        const std::string untouched(sizeof out, static_cast<char>(0xab));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out), sizeof out), untouched);
    }
}

// --- sockets ---------------------------------------------------------------------

struct LoopbackCase {
    const char* name;
    int family;
    const char* loopback;
};

int open_for(const LoopbackCase& c) {
    // The IPv4 socket is bound to the given loopback text, while udp_open6 takes only the port;
    // port 0 lets the kernel choose one.
    return c.family == AF_INET ? udp_open4(0, c.loopback) : udp_open6(0);
}

TEST(UdpSockets, SendDatagramToThemselvesOverLoopback) {
    const LoopbackCase cases[] = {{"ipv4", AF_INET, "127.0.0.1"}, {"ipv6", AF_INET6, "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int socket = open_for(c);
        // A result of -1 from udp_open6 is taken as a host without IPv6; any other failure,
        // descriptor 0 included, fails the assertion below.
        if (c.family == AF_INET6 && socket == -1) continue;  // host without IPv6
        ASSERT_GT(socket, 0);

        sockaddr_storage self{};
        socklen_t length = sizeof self;
        // The kernel-chosen port is read back so that the socket can send to itself.
        ASSERT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&self), &length), 0);
        ASSERT_EQ(self.ss_family, c.family);
        uint16_t port = 0;
        char bound[kAddressTextSize] = {};
        sockaddr_to_text(reinterpret_cast<sockaddr*>(&self), length, bound, sizeof bound, &port);
        EXPECT_NE(port, 0);
        if (c.family == AF_INET) {
            EXPECT_STREQ(bound, "127.0.0.1");
            auto* v4 = reinterpret_cast<sockaddr_in*>(&self);
            // The destination address is set to the loopback text after the bound text was
            // checked; for IPv6 this replaces whatever address getsockname reported, so the
            // datagram goes to ::1.
            ASSERT_EQ(inet_pton(AF_INET, c.loopback, &v4->sin_addr), 1);
        } else {
            int only = 0;
            socklen_t only_length = sizeof only;
            // IPV6_V6ONLY set to 1 shows that udp_open6 keeps IPv4 traffic off the IPv6 socket.
            ASSERT_EQ(getsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &only, &only_length), 0);
            EXPECT_EQ(only, 1);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&self);
            ASSERT_EQ(inet_pton(AF_INET6, c.loopback, &v6->sin6_addr), 1);
        }

        const char message[] = "varaved loopback";
        const int sent = udp_send_to(socket, message, sizeof message,
                                     reinterpret_cast<sockaddr*>(&self), length);
        if (c.family == AF_INET6 && sent < 0 && errno == EADDRNOTAVAIL) {
            socket_close(&socket);
            continue;  // IPv6 sockets without ::1 on the loopback interface
        }
        ASSERT_EQ(sent, static_cast<int>(sizeof message));
        // The socket turns non-blocking only after the send, so the recv below relies on poll,
        // which waits up to ten seconds for the datagram.
        ASSERT_EQ(socket_set_nonblocking(socket), 0);
        EXPECT_NE(fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
        pollfd ready{socket, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1);
        char received[64] = {};
        EXPECT_EQ(recv(socket, received, sizeof received, 0), static_cast<ssize_t>(sizeof message));
        EXPECT_STREQ(received, message);

        // The port is taken now: a second socket on it must fail and leave nothing open.
        EXPECT_EQ(c.family == AF_INET ? udp_open4(port, c.loopback) : udp_open6(port), 0);
        socket_close(&socket);
    }
}

// A receiver reads into a buffer of the largest valid datagram; a longer one must not
// pass as its first bytes, and must not hold up the datagrams behind it.
TEST(UdpSockets, ReceiveDropsDatagramsLongerThanTheBuffer) {
    // 1500 bytes stands for the largest valid datagram; the sizes sent are one byte over, exactly
    // equal, far over and one byte, in that order.
    constexpr int kBuffer = 1500;
    int socket = udp_open4(0, "127.0.0.1");
    ASSERT_GT(socket, 0);
    sockaddr_storage self{};
    socklen_t length = sizeof self;
    ASSERT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&self), &length), 0);
    const std::vector<int> sizes = {kBuffer + 1, kBuffer, 65000, 1};
    for (int size : sizes) {
        std::vector<uint8_t> datagram(static_cast<size_t>(size), 'V');
        ASSERT_EQ(udp_send_to(socket, datagram.data(), size, reinterpret_cast<sockaddr*>(&self),
                              length),
                  size);
    }
    for (int size : sizes) {
        SCOPED_TRACE(size);
        pollfd ready{socket, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1);
        std::vector<uint8_t> buffer(kBuffer);
        sockaddr_storage source{};
        socklen_t source_length = 0;
        errno = 0;
        int received = udp_receive_from(socket, buffer.data(), kBuffer, &source, &source_length);
        // A too-long datagram gives -1 with EMSGSIZE, and because the next read returns the next
        // size in order, the long datagram was consumed rather than left queued.
        if (size > kBuffer) {
            EXPECT_EQ(received, -1);
            EXPECT_EQ(errno, EMSGSIZE);
        } else {
            EXPECT_EQ(received, size);
        }
    }
    socket_close(&socket);
}

TEST(UdpSockets, Open4RefusesTextThatIsNotAnAddress) {
    // A partial address and one with a port appended are refused with 0, just like free text.
    for (const char* address : {"not an address", "1.2.3", "127.0.0.1:80"}) {
        EXPECT_EQ(udp_open4(0, address), 0) << address;
    }
}

TEST(UdpSockets, SocketsAreCloseOnExec) {
    // socket_open4 and socket_open6 take the socket type; a result of 0 or less is taken as the
    // family being unavailable here.
    for (int (*open)(int) : {socket_open4, socket_open6}) {
        int socket = open(SOCK_DGRAM);
        if (socket <= 0) continue;  // no IPv6 here
        EXPECT_NE(fcntl(socket, F_GETFD) & FD_CLOEXEC, 0);
        socket_close(&socket);
    }
}

// With standard input closed the kernel would hand out descriptor 0, which callers
// read as "no socket".
TEST(UdpSockets, NeverReturnsDescriptorZero) {
    // Standard input is copied to a descriptor of 3 or above, close-on-exec, so that it can be put
    // back after 0 is closed.
    const int saved_input = fcntl(0, F_DUPFD_CLOEXEC, 3);
    close(0);
    int socket = udp_open4(0, "127.0.0.1");
    // Checked before input is restored: descriptor 0 must still be closed after the open, so the
    // helper neither returned it nor left anything open on it.
    const bool zero_free = fcntl(0, F_GETFD) == -1 && errno == EBADF;
    // Input is put back only if the copy succeeded, and the copy is then closed.
    if (saved_input >= 0) {
        dup2(saved_input, 0);
        close(saved_input);
    }
    EXPECT_GT(socket, 0);
    EXPECT_TRUE(zero_free);
    socket_close(&socket);
}

TEST(SocketClose, ClosesPositiveValuesAndAlwaysClears) {
    int socket = socket_open4(SOCK_DGRAM);
    ASSERT_GT(socket, 0);
    const int descriptor = socket;
    // socket_close closes the descriptor and clears the variable to 0; fcntl failing with EBADF
    // shows that the old descriptor is gone.
    socket_close(&socket);
    EXPECT_EQ(socket, 0);
    errno = 0;
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    // Zero and negative values are cleared to 0 as well.
    for (int value : {0, -1, -2}) {
        int held = value;
        socket_close(&held);
        EXPECT_EQ(held, 0);
    }
    // 0 stands for no socket, so making it non-blocking is refused with -1.
    EXPECT_EQ(socket_set_nonblocking(0), -1);
}

// --- the host's own addresses ------------------------------------------------------

TEST(LocalAddresses, NeverOverflowsAndSkipsUnusableAddresses) {
    char full[4096];
    // The 4096-byte buffer is taken to hold the whole list, whose items are the reference for the
    // cut results below.
    const int all = local_addresses(full, sizeof full);
    const std::vector<std::string> full_items = split_list(full);
    ASSERT_EQ(static_cast<size_t>(all), full_items.size());
    const std::set<std::string> known(full_items.begin(), full_items.end());

    // For every size from 1 to 40 the text must end in a terminator inside the buffer, be
    // zero-filled to the end and hold only addresses from the full list, with the count matching
    // the items written, so an address cut short would fail the membership check.
    for (size_t size = 1; size <= 40; ++size) {
        SCOPED_TRACE(size);
        // Exactly `size` bytes, so that the address sanitizer sees any write beyond them.
        std::unique_ptr<char[]> buffer(new char[size]);
        std::memset(buffer.get(), '#', size);
        const int count = local_addresses(buffer.get(), size);
        const size_t length = strnlen(buffer.get(), size);
        ASSERT_LT(length, size);
        for (size_t i = length; i < size; ++i) EXPECT_EQ(buffer[i], '\0');
        const std::vector<std::string> items = split_list(std::string(buffer.get(), length));
        EXPECT_EQ(static_cast<size_t>(count), items.size());
        for (const std::string& item : items) EXPECT_EQ(known.count(item), 1u) << item;
    }
    // rfind with position 0 tests for a prefix, so loopback and link-local addresses, those
    // starting 169.254 or fe80, must never appear, and no item may be empty.
    for (const std::string& item : full_items) {
        EXPECT_NE(item, "127.0.0.1");
        EXPECT_NE(item, "::1");
        EXPECT_NE(item.rfind("169.254", 0), 0u) << item;
        EXPECT_NE(item.rfind("fe80", 0), 0u) << item;
        EXPECT_FALSE(item.empty());
    }
    // IPv4 addresses come first.
    bool seen6 = false;
    for (const std::string& item : full_items) {
        const bool is6 = item.find(':') != std::string::npos;
        EXPECT_FALSE(seen6 && !is6) << full;
        seen6 |= is6;
    }
    // A null buffer of size 0 gives a count of 0.
    EXPECT_EQ(local_addresses(nullptr, 0), 0);
}

TEST(ParseHostPort, ReadsEveryFormOnceAndRefusesTheRest) {
    // Without a port the default, 8888 here, is used. Unbracketed text with more than one colon is
    // taken as an IPv6 host on the default port, so a port there needs brackets; brackets must
    // hold IPv6 text, and ports must be plain digits from 1 to 65535. On refusal the output keeps
    // "untouched" and 7.
    struct Case {
        const char* text;
        const char* host;  // null: refused
        uint16_t port;
    } cases[] = {
        {"rendezvous.example", "rendezvous.example", 8888},
        {"rendezvous.example:9000", "rendezvous.example", 9000},
        {"198.51.100.1", "198.51.100.1", 8888},
        {"198.51.100.1:1", "198.51.100.1", 1},
        {"198.51.100.1:65535", "198.51.100.1", 65535},
        {"::1", "::1", 8888},
        {"2001:db8::1", "2001:db8::1", 8888},
        {"[::1]", "::1", 8888},
        {"[::1]:8890", "::1", 8890},
        {"[2001:db8:100::1]:9", "2001:db8:100::1", 9},
        {"", nullptr, 0},
        {":8888", nullptr, 0},
        {"host:", nullptr, 0},
        {"host:0", nullptr, 0},
        {"host:65536", nullptr, 0},
        {"host:123456", nullptr, 0},
        {"host:+80", nullptr, 0},
        {"host:80x", nullptr, 0},
        {"host name", nullptr, 0},
        {"host/x", nullptr, 0},
        {"[::1", nullptr, 0},
        {"[]:80", nullptr, 0},
        {"[::1]8890", nullptr, 0},
        {"[::1]:", nullptr, 0},
        {"[example.com]:80", nullptr, 0},
        {"[1.2.3.4]", nullptr, 0},
        {"a:b:c", nullptr, 0},
        {"::1:8890x", nullptr, 0},
    };
    for (const Case& c : cases) {
        HostPort out{"untouched", 7};
        bool parsed = parse_host_port(c.text, 8888, out);
        EXPECT_EQ(parsed, c.host != nullptr) << c.text;
        EXPECT_EQ(out.host, c.host != nullptr ? c.host : "untouched") << c.text;
        EXPECT_EQ(out.port, c.host != nullptr ? c.port : 7) << c.text;
    }
    HostPort out;
    // kHostTextMax characters is the longest host text accepted; one more is refused.
    EXPECT_TRUE(parse_host_port(std::string(kHostTextMax, 'a'), 1, out));
    EXPECT_FALSE(parse_host_port(std::string(kHostTextMax + 1, 'a'), 1, out));
}

// Several rendezvous hosts on one port, joined as the engine takes them.
TEST(ParseHostPortList, JoinsHostsOnOnePortAndRefusesTheRest) {
    // Hosts are joined by commas with IPv6 brackets dropped, and every host must carry the same
    // port, the default 8888 counting for a host without one. An empty list, a bad host, 17 hosts
    // or a joined text of 602 characters is refused, with the outputs left untouched and error
    // filled; on success error stays empty.
    struct Case {
        std::vector<std::string> texts;
        const char* hosts;  // nullptr: refused
        uint16_t port;
    } cases[] = {
        {{"a.example"}, "a.example", 8888},
        {{"a.example", "198.51.100.2", "[2001:db8::1]"}, "a.example,198.51.100.2,2001:db8::1", 8888},
        {{"a.example:9000", "b.example:9000"}, "a.example,b.example", 9000},
        {{"a.example:9000", "b.example"}, nullptr, 0},  // 9000 and 8888
        {{}, nullptr, 0},
        {{"a.example", "bad host"}, nullptr, 0},
        {std::vector<std::string>(17, "a.example"), nullptr, 0},
        {std::vector<std::string>(3, std::string(200, 'a')), nullptr, 0},  // 602 characters
    };
    for (const Case& c : cases) {
        std::string hosts = "untouched", error;
        uint16_t port = 7;
        bool parsed = parse_host_port_list(c.texts, 8888, hosts, port, error);
        // The last text names the case in failure messages, "(none)" for the empty list.
        const std::string shown = c.texts.empty() ? "(none)" : c.texts.back();
        EXPECT_EQ(parsed, c.hosts != nullptr) << shown;
        EXPECT_EQ(hosts, c.hosts != nullptr ? c.hosts : "untouched") << shown;
        EXPECT_EQ(port, c.hosts != nullptr ? c.port : 7) << shown;
        EXPECT_EQ(error.empty(), parsed) << shown;
    }
}

TEST(ParseIpv4, AddressesAndContiguousMasks) {
    struct Case {
        const char* text;
        bool address;
        bool mask;
        uint32_t value;
    } cases[] = {
        {"10.8.0.1", true, false, 0x0A080001},
        {"0.0.0.0", true, true, 0},
        {"255.255.255.255", true, true, 0xFFFFFFFF},
        {"255.255.255.0", true, true, 0xFFFFFF00},
        {"255.255.128.0", true, true, 0xFFFF8000},
        {"128.0.0.0", true, true, 0x80000000},
        {"255.0.255.0", true, false, 0xFF00FF00},
        {"0.255.255.255", true, false, 0x00FFFFFF},
        {"1.2.3", false, false, 0},
        {"1.2.3.4.5", false, false, 0},
        {"256.1.1.1", false, false, 0},
        {"1.2.3.4 ", false, false, 0},
        {" 1.2.3.4", false, false, 0},
        {"10.0.0.1xyz", false, false, 0},
        {"1.2.3.-4", false, false, 0},
        {"", false, false, 0},
        {"big", false, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t value = 1;
        EXPECT_EQ(parse_ipv4_address(c.text, &value), c.address) << c.text;
        if (c.address) {
            EXPECT_EQ(value, c.value) << c.text;
        }
        // value is reset to 1 so that a refused mask can be seen to leave it unwritten.
        value = 1;
        EXPECT_EQ(parse_ipv4_mask(c.text, &value), c.mask) << c.text;
        EXPECT_EQ(value, c.mask ? c.value : 1u) << c.text;
    }
    // A null text with a null output is refused by both parsers.
    EXPECT_FALSE(parse_ipv4_address(nullptr, nullptr));
    EXPECT_FALSE(parse_ipv4_mask(nullptr, nullptr));
}

TEST(NetworkAddressText, AndsAddressWithMaskAndCutsToSize) {
    const struct {
        const char* address;
        const char* mask;
        size_t size;
        const char* text;
    } cases[] = {
        {"192.168.1.77", "255.255.255.0", 16, "192.168.1.0"},
        {"10.1.2.3", "255.0.0.0", 16, "10.0.0.0"},
        {"172.31.250.9", "255.255.240.0", 16, "172.31.240.0"},
        {"1.2.3.4", "0.0.0.0", 16, "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255", 16, "255.255.255.255"},
        {"255.255.255.255", "255.255.255.255", 15, "255.255.255.25"},
        {"192.168.1.77", "255.255.255.0", 5, "192."},
        {"192.168.1.77", "255.255.255.0", 1, ""},
        {"not an address", "255.255.255.0", 16, ""},
        {"192.168.1.77", "255.255.0", 16, ""},
        {nullptr, "255.0.0.0", 16, ""},
        {"10.0.0.1", nullptr, 16, ""},
    };
    for (const auto& c : cases) {
        // The spare '#' byte past the stated size must survive, as the check after the call shows.
        std::vector<char> out(c.size + 1, '#');
        network_address_text(c.address, c.mask, out.data(), c.size);
        EXPECT_STREQ(out.data(), c.text) << (c.address ? c.address : "(null)") << " " << c.size;
        EXPECT_EQ(out[c.size], '#');
    }
    char untouched = '#';
    // Size 0 writes nothing at all, not even a terminator.
    network_address_text("10.0.0.1", "255.0.0.0", &untouched, 0);
    EXPECT_EQ(untouched, '#');
}

}  // namespace
}  // namespace varaved
