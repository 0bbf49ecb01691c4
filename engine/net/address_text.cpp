#include "engine/net/net.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varaved {

namespace {

char* write_hex_group(char* out, unsigned group) {
    static constexpr char kDigits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (group >> shift) & 0xfu;
        if (digit != 0 || started || shift == 0) {
            *out++ = kDigits[digit];
            started = true;
        }
    }
    return out;
}

}  // namespace

char* address4_to_text(const uint8_t address[4], char* buffer, size_t size) {
    if (size < kAddress4TextMin) {
        errno = kErrorNoSpace;
        return nullptr;
    }
    std::snprintf(buffer, size, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    return buffer;
}

// Peers compare and exchange these texts, so the format is fixed here rather than left
// to inet_ntop: the first run of three or more zero groups is compressed even when a
// later run is longer, and the last 32 bits never turn into dotted decimal.
char* address6_to_text(const uint8_t address[16], char* buffer, size_t size) {
    if (size < kAddress6TextMin) {
        errno = kErrorNoSpace;
        return nullptr;
    }
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (unsigned{address[2 * i]} << 8) | address[2 * i + 1];

    char* out = buffer;
    bool compressed = false;
    int i = 0;
    while (i < 8) {
        if (!compressed && i <= 5 && groups[i] == 0 && groups[i + 1] == 0 && groups[i + 2] == 0) {
            compressed = true;
            // A group before the run has already written its own ':'.
            if (i == 0) *out++ = ':';
            *out++ = ':';
            i += 3;
            while (i < 8 && groups[i] == 0) ++i;
            continue;
        }
        out = write_hex_group(out, groups[i]);
        if (i != 7) *out++ = ':';
        ++i;
    }
    *out = '\0';  // at most 8 * 4 + 7 characters, so 40 bytes always hold the text
    return buffer;
}

char* address_to_text(int family, const uint8_t* address, char* buffer, size_t size) {
    if (family == kFamilyIPv4) return address4_to_text(address, buffer, size);
    if (family == kFamilyIPv6) return address6_to_text(address, buffer, size);
    errno = kErrorFamilyNotSupported;
    return nullptr;
}

void sockaddr_to_text(const sockaddr* address, socklen_t length, char* buffer, size_t size,
                      uint16_t* port) {
    // The family decides what is read, but never more than the caller says it holds;
    // the records are copied out because the bytes need not be aligned for them.
    if (address == nullptr) return;
    sa_family_t family;
    if (length < offsetof(sockaddr, sa_family) + sizeof family) return;
    std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family),
                sizeof family);
    if (family == AF_INET) {
        sockaddr_in record;
        if (length < sizeof record) return;
        std::memcpy(&record, address, sizeof record);
        if (port != nullptr) *port = ntohs(record.sin_port);
        address4_to_text(reinterpret_cast<const uint8_t*>(&record.sin_addr), buffer, size);
    } else if (family == AF_INET6) {
        sockaddr_in6 record;
        if (length < sizeof record) return;
        std::memcpy(&record, address, sizeof record);
        if (port != nullptr) *port = ntohs(record.sin6_port);
        address6_to_text(record.sin6_addr.s6_addr, buffer, size);
    }
}

bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

}  // namespace varaved
