#pragma once

#include <cstdint>

// Network (big-endian) byte order for values stored in key messages. Written
// with shifts so it is the same on every host and needs no socket library.
namespace byteorder {

inline void storeBE16(uint8_t *out, uint16_t value)
{
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}

inline void storeBE32(uint8_t *out, uint32_t value)
{
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

inline uint16_t loadBE16(const uint8_t *in)
{
    return uint16_t((in[0] << 8) | in[1]);
}

inline uint32_t loadBE32(const uint8_t *in)
{
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) |
           uint32_t(in[3]);
}

inline void storeLE32(uint8_t *out, uint32_t value)
{
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
    out[2] = uint8_t(value >> 16);
    out[3] = uint8_t(value >> 24);
}

inline uint32_t loadLE32(const uint8_t *in)
{
    return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) |
           (uint32_t(in[3]) << 24);
}

} // namespace byteorder
