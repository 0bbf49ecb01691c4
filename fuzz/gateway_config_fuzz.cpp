// The gateway's configuration file, whatever an operator (or a broken editor) wrote.
#include <string>

#include "daemons/gateway/gateway_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    varaved::gateway::parse_gateway_config(text, error);
    return 0;
}
