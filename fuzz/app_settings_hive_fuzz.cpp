// The settings hive file as a hand (or a crash) may have left it: parsing never fails,
// and whatever it read formats to a text that reads back the same.
#include <cstdint>
#include <string_view>

#include "settings/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    varaved::SettingsHive hive = varaved::settings_parse(text);
    std::string formatted = varaved::settings_format(hive);
    varaved::SettingsHive again = varaved::settings_parse(formatted);
    if (again.keys.size() != hive.keys.size()) __builtin_trap();
    for (const auto& [path, values] : hive.keys) {
        auto found = again.keys.find(path);
        if (found == again.keys.end() || found->second.size() != values.size()) __builtin_trap();
        for (const auto& [name, value] : values) {
            auto read = found->second.find(name);
            if (read == found->second.end() || read->second.type != value.type ||
                read->second.data != value.data) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
