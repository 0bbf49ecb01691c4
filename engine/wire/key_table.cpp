// The tunnel key table. A record names its key by index only, so the client and every
// gateway it talks to must hold exactly this table: changing a byte here cuts the
// program off from every peer built with the old one.
#include "engine/wire/wire.h"

namespace varaved {

const uint8_t key_table[kKeyTableSize] = {
    0x5D, 0x1C, 0xA7, 0x3E, 0x92, 0x0B, 0xF4, 0x68, 0xC1, 0x37, 0x8E, 0x25, 0xDA, 0x71, 0x4F, 0xB6,
    0x09, 0xE3, 0x56, 0xAD, 0x7A, 0x14, 0xCB, 0x80, 0x2F, 0x95, 0x6C, 0xF1, 0x43, 0xBE, 0x18, 0xD7,
};

// Index i keys with bytes i-1 .. i+14, so indexes 1 and 17 reach the two ends of the
// table and neighbouring indexes share 15 bytes.
const uint8_t* key_for_index(int index) {
    if (index < kKeyIndexFirst || index > kKeyIndexLast) return nullptr;
    return key_table + (index - kKeyIndexFirst);
}

static_assert(kKeyIndexLast - kKeyIndexFirst + kCipherKeySize == kKeyTableSize,
              "the last index must end exactly at the end of the table");

}  // namespace varaved
