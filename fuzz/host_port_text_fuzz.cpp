// Arbitrary text through the host[:port] reading and the IPv4 address and mask
// readings. What is accepted must be one of the forms they promise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    varaved::HostPort out;
    if (varaved::parse_host_port(std::string_view(text), 8888, out)) {
        if (out.host.empty() || out.port == 0 || out.host.size() > text.size()) __builtin_trap();
        if (out.host.find_first_of("[] /") != std::string::npos) __builtin_trap();
        if (text.find(out.host) == std::string::npos) __builtin_trap();
    }
    uint32_t mask = 0;
    if (varaved::parse_ipv4_mask(text.c_str(), &mask)) {
        uint32_t address = 0;
        if (!varaved::parse_ipv4_address(text.c_str(), &address) || address != mask) {
            __builtin_trap();
        }
        if ((~mask & (~mask + 1)) != 0) __builtin_trap();
    }
    return 0;
}
