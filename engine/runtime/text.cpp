/*
 * Helpers for C strings: zeroing a buffer, decimal parsing clamped to 32 bits, and splitting a
 * string in place into fields that point into the caller's text.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/runtime.h"

namespace varaved {

void* zero_fill(void* buffer, size_t length) { return std::memset(buffer, 0, length); }

int32_t text_to_int(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    // strtoll skips leading blanks, takes a sign and stops at the first non-digit. Its long long
    // result is then clamped to the 32-bit range.
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int split_fields(char* text, char** fields, int max_fields, char separator) {
    if (text == nullptr || *text == '\0' || max_fields <= 0) return 0;
    int count = 0;
    char* field = text;
    for (;;) {
        fields[count++] = field;
        char* end = std::strchr(field, separator);
        if (end == nullptr) break;
        *end = '\0';
        // "a,b,c" with max_fields 2 stores "a" and "b". The zeroed comma after b cuts off c, and
        // "a," yields a second, empty field.
        if (count == max_fields) break;  // the rest is more than the reader expects
        field = end + 1;
    }
    return count;
}

}  // namespace varaved
