// split_fields and text_to_int on any text a peer or a stored file can hold.
#include <cstring>
#include <vector>

#include "engine/runtime/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the separator and the field array size, as the readers of
    // server lists (10 fields), messages (|) and route lines (line feed) use them.
    const char separators[] = {'|', ',', '\n'};
    char separator = separators[data[0] % 3];
    int max_fields = 1 + (data[0] >> 2) % 20;
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    std::vector<char*> fields(static_cast<size_t>(max_fields));
    int count = varaved::split_fields(text.data(), fields.data(), max_fields, separator);
    if (count < 0 || count > max_fields) __builtin_trap();
    for (int i = 0; i < count; ++i) {
        if (std::strchr(fields[static_cast<size_t>(i)], separator) != nullptr) __builtin_trap();
        varaved::text_to_int(fields[static_cast<size_t>(i)]);
    }
    return 0;
}
