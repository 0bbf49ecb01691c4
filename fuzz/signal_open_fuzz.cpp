// The receive check and decipher of `V` datagrams, then the payload text copy, on any
// bytes a socket can deliver.
#include <cstring>
#include <vector>

#include "engine/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > varaved::kSignalMaxDatagram) return 0;  // receivers read at most 1500 bytes
    // An exact-size copy, so that ASan sees any read or write past the datagram.
    std::vector<uint8_t> datagram(data, data + size);
    varaved::SignalHeader header;
    if (!varaved::signal_open(datagram.data(), datagram.size(), &header)) return 0;
    char text[varaved::kSignalMaxPayload + 1];
    varaved::signal_payload_text(datagram.data(), header, text, sizeof text);
    char small[5];
    varaved::signal_payload_text(datagram.data(), header, small, sizeof small);
    return 0;
}
