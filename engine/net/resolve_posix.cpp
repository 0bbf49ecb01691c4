#include "engine/net/net.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstring>

namespace varaved {

namespace {

// Set by fuzz targets and tests that feed addresses from their input, so that no
// name ever reaches the system's resolver.
std::atomic<bool> numeric_only{false};

// Copies the resolver's first datagram answer of `family` for `host` into `out` (at most
// `size` bytes). False when there is none.
bool first_answer(const char* host, int family, void* out, size_t size) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    if (numeric_only.load(std::memory_order_relaxed)) hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* answer = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0 || answer == nullptr) return false;
    if (answer->ai_addr != nullptr) {
        std::memcpy(out, answer->ai_addr, answer->ai_addrlen < size ? answer->ai_addrlen : size);
    }
    freeaddrinfo(answer);
    return true;
}

int finish(sockaddr_in* out, uint16_t port) {
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return 1;
}

int finish(sockaddr_in6* out, uint16_t port) {
    out->sin6_family = AF_INET6;
    out->sin6_port = htons(port);
    return 1;
}


}  // namespace

void resolve_numeric_only(bool enabled) { numeric_only.store(enabled); }


namespace {

bool is_scan_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one number the way scanf's %d does (leading white space, an optional sign, at
// least one decimal digit). scanf leaves an out-of-range number undefined; here any
// value outside 0..255 fails at once, since no octet can hold it.
bool scan_octet(const char*& text, int* value) {
    while (is_scan_space(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (*text < '0' || *text > '9') return false;
    int magnitude = 0;
    while (*text >= '0' && *text <= '9') {
        magnitude = magnitude * 10 + (*text++ - '0');
        if (magnitude > 255) return false;
    }
    if (negative && magnitude != 0) return false;
    *value = magnitude;
    return true;
}

// Only strict dotted decimal becomes an address. Text that merely starts like one
// ("10.0.0.1xyz", "1.2.3.4.example") or has leading zeros, which some converters
// read as octal, is refused instead of being turned into an address nobody meant.
bool dotted_to_address(const char* text, in_addr* out) {
    return inet_pton(AF_INET, text, out) == 1;
}

}  // namespace

int is_ipv4_text(const char* text) {
    if (text == nullptr) return 0;
    int octets[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *text++ != '.') return 0;
        if (!scan_octet(text, &octets[i])) return 0;
    }
    return octets[0] >= 1 ? 1 : 0;
}

int resolve4(const char* host, uint16_t port, sockaddr_in* out) {
    if (out == nullptr) return 0;
    std::memset(out, 0, sizeof *out);
    if (host == nullptr) return 0;
    if (is_ipv4_text(host)) {
        out->sin_family = AF_INET;
        out->sin_port = htons(port);
        if (!dotted_to_address(host, &out->sin_addr)) return 0;
        return out->sin_addr.s_addr != htonl(INADDR_NONE) ? 1 : 0;
    }
    return first_answer(host, AF_INET, out, sizeof *out) ? finish(out, port) : 0;
}

int resolve4_all(const char* host, uint16_t port, sockaddr_in* out, int capacity) {
    if (out == nullptr || capacity <= 0 || host == nullptr) return 0;
    if (is_ipv4_text(host)) return resolve4(host, port, out);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (numeric_only.load(std::memory_order_relaxed)) hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* answer = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0 || answer == nullptr) return 0;
    int count = 0;
    for (const addrinfo* at = answer; at != nullptr && count < capacity; at = at->ai_next) {
        if (at->ai_addr == nullptr || at->ai_addrlen < sizeof(sockaddr_in)) continue;
        sockaddr_in address{};
        std::memcpy(&address, at->ai_addr, sizeof address);
        finish(&address, port);
        bool seen = false;
        for (int i = 0; i < count && !seen; ++i) seen = out[i].sin_addr.s_addr == address.sin_addr.s_addr;
        if (!seen) out[count++] = address;
    }
    freeaddrinfo(answer);
    return count;
}

int resolve6(const char* host, uint16_t port, sockaddr_in6* out) {
    if (out == nullptr) return 0;
    std::memset(out, 0, sizeof *out);
    if (host == nullptr) return 0;
    // The whole record is kept: a link-local answer is useless without its scope id.
    return first_answer(host, AF_INET6, out, sizeof *out) ? finish(out, port) : 0;
}

int nat64_address(const char* ipv4_text, uint16_t port, sockaddr_in6* out) {
    if (!is_ipv4_text(ipv4_text)) return 0;
    // Converted before the look-up so that text no address comes of costs no query.
    in_addr ipv4;
    if (!dotted_to_address(ipv4_text, &ipv4)) return 0;
    // A DNS64 service answers this name (which has only IPv4 records) with addresses
    // synthesized under the gateway's prefix; the first answer's 96 bits are that prefix.
    if (!resolve6("ipv4only.arpa", port, out)) return 0;
    std::memcpy(&out->sin6_addr.s6_addr[12], &ipv4, 4);
    return 1;
}

}  // namespace varaved
