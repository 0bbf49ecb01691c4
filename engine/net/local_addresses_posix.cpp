#include "engine/net/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <cstdio>
#include <cstring>

namespace varaved {

namespace {

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Appends one address to the list when it fits together with its separator and the
// terminating zero; false when it does not, which ends the family being listed.
bool append_address(char* buffer, size_t size, int* count, const char* text) {
    const size_t length = std::strlen(buffer);
    if (length + std::strlen(text) + 1 >= size) return false;
    if (*count > 0) std::strcat(buffer, ",");
    std::strcat(buffer, text);
    ++*count;
    return true;
}

bool is_usable4(const char* text) {
    return std::strcmp(text, "127.0.0.1") != 0 && !starts_with(text, "169.254");
}

bool is_usable6(const char* text) {
    return text[0] != '\0' && !starts_with(text, "fe80") && std::strcmp(text, "::1") != 0;
}

}  // namespace

// Both families come from one interface walk, in the order the kernel lists the
// interfaces, so the list stays the same from call to call on an unchanged host.
int local_addresses(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    std::memset(buffer, 0, size);
    int count = 0;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return 0;

    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[kAddressTextSize] = {};
        sockaddr_to_text(entry->ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr);
        if (!is_usable4(text)) continue;
        if (!append_address(buffer, size, &count, text)) break;
    }
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
        char text[kAddressTextSize] = {};
        sockaddr_to_text(entry->ifa_addr, sizeof(sockaddr_in6), text, sizeof text, nullptr);
        if (!is_usable6(text)) continue;
        if (!append_address(buffer, size, &count, text)) break;
    }
    freeifaddrs(interfaces);
    return count;
}

void network_address_text(const char* address, const char* mask, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    uint32_t host = 0;
    uint32_t netmask = 0;
    if (!parse_ipv4_address(address, &host) || !parse_ipv4_address(mask, &netmask)) {
        return;  // an empty text names no network, where a made-up one would be routed
    }
    const uint32_t network = host & netmask;
    const uint8_t bytes[4] = {static_cast<uint8_t>(network >> 24), static_cast<uint8_t>(network >> 16),
                              static_cast<uint8_t>(network >> 8), static_cast<uint8_t>(network)};
    char text[kAddressTextSize];
    address4_to_text(bytes, text, sizeof text);
    std::snprintf(out, size, "%s", text);
}

}  // namespace varaved
