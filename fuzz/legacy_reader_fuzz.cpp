// Captured UDP payloads as varaved-forge --read-legacy scans them for legacy tunnel
// messages at every offset.
#include <cstdint>
#include <vector>

#include "tunnel/legacy_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> payload(data, data + size);  // exact size: ASan sees overruns
    for (const auto& message : varaved::read_legacy_messages(payload.data(), payload.size())) {
        if (message.plain.size() > payload.size()) __builtin_trap();
    }
    return 0;
}
