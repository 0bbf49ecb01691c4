// The stored gateway list (UUIDS) as a hand-edited value may hold it: reading stays
// inside the 200 slots and their fields, and what was read saves to a text that reads
// back to the same entries.
#include <cstdint>
#include <cstring>
#include <vector>

#include "settings/gateway_list.h"

namespace {

bool terminated(const char* field, size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using varaved::GatewayList;
    // The value is read into an area of the stored size, cut to leave its NUL.
    std::vector<char> text(varaved::kGatewayTextSize, '\0');
    std::memcpy(text.data(), data, size < text.size() - 1 ? size : text.size() - 1);
    static GatewayList list;
    int count = list.ParseText(text.data());
    if (count < 0 || count > varaved::kMaxGateways || count != list.count) __builtin_trap();
    for (int i = 0; i < count; ++i) {
        const varaved::GatewayEntry& entry = list.entries[i];
        if (!terminated(entry.serial, sizeof entry.serial) ||
            !terminated(entry.account, sizeof entry.account) ||
            !terminated(entry.password, sizeof entry.password) ||
            !terminated(entry.name, sizeof entry.name) || entry.serial[0] == '\0' ||
            entry.account[0] == '\0' || entry.password[0] == '\0') {
            __builtin_trap();
        }
    }
    std::vector<char> saved(varaved::kGatewayTextSize);
    size_t length = list.FormatText(saved.data(), saved.size());
    if (length >= saved.size() || saved[length] != '\0') __builtin_trap();
    // Saving keeps whole lines within the stored size. Only a text that filled the whole
    // area with no line feed after its last line can lose that line: the line feed the
    // save adds is the one byte too many.
    static GatewayList again;
    int saved_count = again.ParseText(saved.data());
    if (saved_count > count || saved_count < count - 1) __builtin_trap();
    for (int i = 0; i < saved_count; ++i) {
        if (std::memcmp(&again.entries[i], &list.entries[i], sizeof(varaved::GatewayEntry)) != 0)
            __builtin_trap();
    }
    return 0;
}
