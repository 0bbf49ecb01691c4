// CRC-16/XMODEM: polynomial 0x1021, initial 0, most-significant bit first, no final XOR.
//
// crc16 runs over every peer data packet sent and received, so it takes 16 bytes per
// step (slicing-by-16): table k holds the effect of a byte followed by k zero bytes, and
// the 16 look-ups of a step are independent of one another, where the one-byte form
// waits for each look-up before it can start the next.
#include <array>
#include <cstring>

#include "engine/wire/wire.h"

namespace varaved {
namespace {

constexpr int kSlices = 16;
using Table = std::array<uint16_t, 256>;

constexpr Table make_base_table() {
    Table table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned reg = byte << 8;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000u) ? (reg << 1) ^ 0x1021u : reg << 1;
        }
        table[byte] = static_cast<uint16_t>(reg);
    }
    return table;
}

// Table k: the register after byte b is shifted in, then k zero bytes.
constexpr std::array<Table, kSlices> make_tables() {
    std::array<Table, kSlices> tables{};
    tables[0] = make_base_table();
    for (int k = 1; k < kSlices; ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned prev = tables[k - 1][b];
            tables[k][b] = static_cast<uint16_t>(tables[0][prev >> 8] ^ (prev << 8));
        }
    }
    return tables;
}

constexpr std::array<Table, kSlices> kTables = make_tables();
constexpr const Table& kTable = kTables[0];

static_assert(kTable[1] == 0x1021 && kTable[255] == 0x1EF0);

inline uint16_t step(uint16_t reg, uint8_t byte) {
    return static_cast<uint16_t>(kTable[((reg >> 8) ^ byte) & 0xFF] ^ (reg << 8));
}

}  // namespace

uint16_t crc16_reference(const uint8_t* data, uint32_t length) {
    uint16_t reg = 0;
    for (uint32_t i = 0; i < length; ++i) reg = step(reg, data[i]);
    return reg;
}

uint16_t crc16(const uint8_t* data, uint32_t length) {
    uint16_t reg = 0;
    while (length >= kSlices) {
        // The register folds into the first two bytes of the step; each byte then
        // travels through as many zero bytes as follow it within the step.
        unsigned acc = kTables[15][data[0] ^ (reg >> 8)] ^ kTables[14][data[1] ^ (reg & 0xFF)];
        for (int i = 2; i < kSlices; ++i) acc ^= kTables[kSlices - 1 - i][data[i]];
        reg = static_cast<uint16_t>(acc);
        data += kSlices;
        length -= kSlices;
    }
    while (length-- > 0) reg = step(reg, *data++);
    return reg;
}

}  // namespace varaved
