/*
 * Frames payloads between flags, with byte escaping and a complemented FCS-16. Unframes a received
 * stream one byte at a time, keeping its position in HdlcRxState. The decoder stores unescaped
 * payload and check bytes alike. At the closing flag it checks the frame by running the FCS over
 * both.
 */
#include "hdlc.h"

#include <array>

namespace {

// The RFC 1662 lookup table for the reflected polynomial 0x8408.
constexpr std::array<uint16_t, 256> makeFcsTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t v = uint16_t(b);
        for (int i = 0; i < 8; ++i)
            v = (v & 1) ? uint16_t((v >> 1) ^ 0x8408) : uint16_t(v >> 1);
        table[b] = v;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kFcsTable = makeFcsTable();

size_t putEscaped(uint8_t byte, uint8_t *out)
{
    // 0x7E goes out as 7D 5E, and 0x7D as 7D 5D.
    if (byte == hdlc::kFlag || byte == hdlc::kEscape) {
        out[0] = hdlc::kEscape;
        out[1] = uint8_t(byte ^ hdlc::kEscapeXor);
        return 2;
    }
    out[0] = byte;
    return 1;
}

} // namespace

uint16_t fcs16(uint16_t fcs, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        fcs = uint16_t((fcs >> 8) ^ kFcsTable[(fcs ^ data[i]) & 0xFF]);
    return fcs;
}

size_t hdlcEncode(const uint8_t *payload, size_t length, uint8_t *out)
{
    size_t n = 0;
    out[n++] = hdlc::kFlag;
    const uint16_t fcs = uint16_t(~fcs16(hdlc::kFcsInit, payload, length));
    for (size_t i = 0; i < length; ++i)
        n += putEscaped(payload[i], out + n);
    // The check bytes go out low byte first and are escaped like payload.
    n += putEscaped(uint8_t(fcs & 0xFF), out + n);
    n += putEscaped(uint8_t(fcs >> 8), out + n);
    out[n++] = hdlc::kFlag;
    return n;
}

bool hdlcDecodeByte(uint8_t byte, uint8_t *target, int32_t *targetLength, uint32_t capacity,
                    HdlcRxState &state)
{
    // Between frames, every byte before a flag is dropped.
    if (!state.inFrame && state.collected == 0) {
        if (byte == hdlc::kFlag) {
            state.inFrame = true;
            state.escapePending = false;
        }
        return false;
    }

    if (byte == hdlc::kFlag) {
        if (state.collected <= 2) {
            // Too short to be a frame: take the flag as an opening flag, so
            // noise or a lost closing flag costs no more than this fragment.
            state.collected = 0;
            state.inFrame = true;
            state.escapePending = false;
            return false;
        }
        // collected includes the two check bytes, so 5 collected bytes give a 3-byte payload.
        const bool good = fcs16(hdlc::kFcsInit, target, state.collected) == hdlc::kFcsGood;
        if (good)
            *targetLength = int32_t(state.collected - 2);
        state.collected = 0;
        state.inFrame = false;
        state.escapePending = false;
        return good;
    }

    // A flag that follows an escape still ends the frame, because the flag test comes first.
    if (byte == hdlc::kEscape) {
        state.escapePending = true;
        return false;
    }

    if (state.collected >= capacity) {
        // Only reachable with a capacity of 0; nothing can be stored.
        state.reset();
        return false;
    }
    target[state.collected++] = state.escapePending ? uint8_t(byte ^ hdlc::kEscapeXor) : byte;
    state.escapePending = false;
    // A frame that fills target is abandoned; after the reset, only a flag starts collecting
    // again.
    if (state.collected >= capacity)
        state.reset();
    return false;
}
