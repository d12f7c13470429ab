#pragma once

#include <cstddef>
#include <cstdint>

// The Dallas/Maxim 1-Wire CRC-8: reflected polynomial 0x8C, initial value 0, no
// final XOR. The key checks each block of a firmware image with it. Pass the
// previous result as crc to continue over more bytes.
uint8_t crc8(const uint8_t *data, size_t length, uint8_t crc = 0);
