// Bounded copies into the fixed text areas of the settings and the gateway list.
#pragma once

#include <cstddef>
#include <cstring>

namespace varaved {

// Copies `text` into `out` (`size` bytes), cut to at most size - 1 bytes and always
// NUL-terminated; returns the bytes copied. The cut backs off to the start of a UTF-8
// character, so a Chinese name cut to its field never ends in half a character that
// the window would show as a replacement sign. A null text copies as empty.
inline size_t copy_text_cut(char* out, size_t size, const char* text) {
    if (size == 0) return 0;
    size_t length = text != nullptr ? std::strlen(text) : 0;
    if (length > size - 1) {
        length = size - 1;
        // Step back over continuation bytes (10xxxxxx) to the lead byte, and drop it
        // too: it starts the character that did not fit.
        size_t keep = length;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
        length = keep;
    }
    if (length > 0) std::memcpy(out, text, length);
    out[length] = '\0';
    return length;
}

}  // namespace varaved
