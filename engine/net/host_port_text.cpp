// "host[:port]" texts and IPv4 address and mask texts, read the same way by every
// program that takes them from a person or a file.
#include <arpa/inet.h>

#include <cctype>

#include "engine/net/net.h"

namespace varaved {
namespace {

// Five digits at most keep the value under 100000, so the sum in parse_port cannot overflow before
// the range check.
constexpr size_t kMaxPortDigits = 5;

// Accepts digits only, with no sign or spaces, and leading zeros are allowed: "00080" gives 80,
// while "0" and "65536" are refused.
bool parse_port(std::string_view text, uint16_t& port) {
    if (text.empty() || text.size() > kMaxPortDigits) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool ipv6_text(std::string_view text) {
    // inet_pton reads a zero-terminated string, so the view is copied; a text holding '\0' is
    // refused because it would be cut short there.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != text.npos) return false;
    std::string copy(text);
    in6_addr address{};
    return inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

// A host name or a dotted IPv4 address: letters, digits, '.', '-' and '_'.
bool name_text(std::string_view text) {
    if (text.empty() || text.size() > kHostTextMax) return false;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

}  // namespace

// The result is built in `parsed` and moved into `out` only at the end, so `out` is untouched on
// every false return.
bool parse_host_port(std::string_view text, uint16_t default_port, HostPort& out) {
    HostPort parsed{std::string(), default_port};
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        // "[::1]:443" gives host "::1" and port 443, and "[]" gives an empty host, which ipv6_text
        // refuses.
        std::string_view host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!ipv6_text(host)) return false;
        // Text after ']' must be ':' and a port: "[::1]" keeps the default port, and "[::1]x" is
        // refused.
        if (!rest.empty() && (rest.front() != ':' || !parse_port(rest.substr(1), parsed.port))) {
            return false;
        }
        parsed.host = host;
    } else if (size_t colon = text.find(':'); colon == std::string_view::npos) {
        if (!name_text(text)) return false;
        parsed.host = text;
    } else if (text.find(':', colon + 1) == std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        if (!name_text(host) || !parse_port(text.substr(colon + 1), parsed.port)) return false;
        parsed.host = host;
    } else {
        // Two colons or more: only a bare IPv6 address, which takes no port.
        if (!ipv6_text(text)) return false;
        parsed.host = text;
    }
    out = std::move(parsed);
    return true;
}

bool parse_ipv4_address(const char* text, uint32_t* host_order) {
    in_addr address{};
    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return false;
    if (host_order != nullptr) *host_order = ntohl(address.s_addr);
    return true;
}

bool parse_ipv4_mask(const char* text, uint32_t* host_order) {
    uint32_t mask = 0;
    if (!parse_ipv4_address(text, &mask)) return false;
    // Contiguous: the ones, inverted, are one run of low bits (all ones for 0.0.0.0).
    uint32_t inverted = ~mask;
    if ((inverted & (inverted + 1)) != 0) return false;
    if (host_order != nullptr) *host_order = mask;
    return true;
}

bool parse_host_port_list(const std::vector<std::string>& texts, uint16_t default_port,
                          std::string& hosts, uint16_t& port, std::string& error) {
    constexpr size_t kMostHosts = 16, kMostText = 511;
    if (texts.empty()) {
        error = "no host";
        return false;
    }
    if (texts.size() > kMostHosts) {
        error = "more than 16 hosts";
        return false;
    }
    std::string joined;
    uint16_t common = 0;
    for (const std::string& text : texts) {
        HostPort parsed;
        if (!parse_host_port(text, default_port, parsed)) {
            error = "not host, host:port, an IPv6 address or [IPv6]:port: \"" + text + "\"";
            return false;
        }
        // Each later host is checked against the port of the host before it.
        if (common != 0 && parsed.port != common) {
            error = "every host must use the same port";
            return false;
        }
        common = parsed.port;
        // For "a:5000" and "b" with default 5000, the result is "a,b".
        joined += (joined.empty() ? "" : ",") + parsed.host;
    }
    // The limit counts the joined text, commas included.
    if (joined.size() > kMostText) {
        error = "the hosts are longer than 511 characters together";
        return false;
    }
    // The outputs are written only after every check has passed.
    hosts = joined;
    port = common;
    return true;
}

}  // namespace varaved
