// Arbitrary text, NUL-terminated, through the dotted-text check. Accepted text must at
// least hold three dots and a digit before the first of them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* view = text.c_str();  // stops at the first embedded NUL, as callers would
    if (varaved::is_ipv4_text(view) == 1) {
        const char* first_dot = std::strchr(view, '.');
        if (first_dot == nullptr) __builtin_trap();
        bool digit = false;
        for (const char* p = view; p < first_dot; ++p) digit |= *p >= '1' && *p <= '9';
        if (!digit) __builtin_trap();
        int dots = 0;
        for (const char* p = view; *p != '\0'; ++p) dots += *p == '.';
        if (dots < 3) __builtin_trap();
    }
    return 0;
}
