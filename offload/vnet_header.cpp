/*
 * Converts the 10-byte offload header between raw bytes and VnetHeader: one byte each of flags and
 * GSO type, then four 16-bit fields at offsets 2, 4, 6 and 8. Reading and writing use the same
 * layout, so a header read and then written back is unchanged.
 */
#include <cstring>

#include "offload/offload.h"

namespace varaved {
namespace {

// The adapter keeps the 16-bit fields in the host's byte order.
uint16_t load_u16(const uint8_t* p) {
    uint16_t value;
    // Copying the two bytes instead of casting the pointer works at any alignment, such as bytes +
    // 2.
    std::memcpy(&value, p, 2);
    return value;
}

void store_u16(uint8_t* p, uint16_t value) { std::memcpy(p, &value, 2); }

}  // namespace

// The caller must supply at least 10 readable bytes, because no length is checked.
VnetHeader read_vnet_header(const uint8_t* bytes) {
    VnetHeader header;
    header.flags = bytes[0];
    header.gso_type = bytes[1];
    header.header_length = load_u16(bytes + 2);
    header.gso_size = load_u16(bytes + 4);
    header.checksum_start = load_u16(bytes + 6);
    header.checksum_offset = load_u16(bytes + 8);
    return header;
}

void write_vnet_header(const VnetHeader& header, uint8_t* out) {
    out[0] = header.flags;
    out[1] = header.gso_type;
    store_u16(out + 2, header.header_length);
    store_u16(out + 4, header.gso_size);
    store_u16(out + 6, header.checksum_start);
    store_u16(out + 8, header.checksum_offset);
}

}  // namespace varaved
