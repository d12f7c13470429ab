/*
 * Runs the 1-Wire CRC-8 with one lookup per byte; the 256-entry table is built at compile time,
 * with eight reflected shift steps per entry.
 */
#include "crc8.h"

#include <array>

namespace {
constexpr std::array<uint8_t, 256> makeTable()
{
    std::array<uint8_t, 256> table{};
    for (int value = 0; value < 256; ++value) {
        uint8_t crc = uint8_t(value);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
        table[size_t(value)] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();
} // namespace

uint8_t crc8(const uint8_t *data, size_t length, uint8_t crc)
{
    for (size_t i = 0; i < length; ++i)
        crc = kTable[uint8_t(crc ^ data[i])];
    return crc;
}
