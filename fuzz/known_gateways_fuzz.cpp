// The known-gateways file as a user or another program may have left it: parsing, a
// look-up, a pin and the rewrite must hold for any bytes, and the rewrite must keep every
// line that is not the pinned serial's entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/known_gateways.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    varaved::KnownGateways known = varaved::known_gateways_parse(text);
    varaved::known_gateways_find(known, "GW-0001");
    size_t lines_before = known.lines.size();
    const char* key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    if (!varaved::known_gateways_pin(known, "GW-0001", key)) std::abort();
    if (varaved::known_gateways_find(known, "GW-0001") != key) std::abort();
    if (known.lines.size() > lines_before + 1) std::abort();
    varaved::KnownGateways again = varaved::known_gateways_parse(varaved::known_gateways_format(known));
    if (varaved::known_gateways_find(again, "GW-0001") != key) std::abort();
    return 0;
}
