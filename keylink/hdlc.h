#pragma once

#include <cstddef>
#include <cstdint>

// HDLC-style framing of key messages: 0x7E flags, 0x7D escapes, and the
// RFC 1662 FCS-16 (CRC-16/X-25) sent complemented, low byte first.

namespace hdlc {
constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeXor = 0x20;
constexpr uint16_t kFcsInit = 0xFFFF;
// Register value left by running the FCS over a payload and its own check bytes.
constexpr uint16_t kFcsGood = 0xF0B8;
// Payload bytes plus check sequence that the receiver collects before it gives up.
constexpr uint32_t kRxCapacity = 1024;

// Worst case: every payload and check byte escaped, plus both flags.
constexpr size_t maxFrameLength(size_t payloadLength)
{
    return 2 * payloadLength + 6;
}
} // namespace hdlc

struct HdlcRxState
{
    uint32_t collected = 0;
    bool inFrame = false;
    bool escapePending = false;

    void reset() { *this = HdlcRxState(); }
};

// The running FCS register in and out, without the final complement.
uint16_t fcs16(uint16_t fcs, const uint8_t *data, size_t length);

// Frames a payload into out, which must hold hdlc::maxFrameLength(length) bytes.
// Returns the frame length.
size_t hdlcEncode(const uint8_t *payload, size_t length, uint8_t *out);

// Feeds one received byte to the decoder. target collects the unescaped
// payload and check bytes (at most capacity). Returns true when a frame with a
// good check sequence is complete; *targetLength then holds its payload length.
bool hdlcDecodeByte(uint8_t byte, uint8_t *target, int32_t *targetLength, uint32_t capacity,
                    HdlcRxState &state);

// Feeds the bytes of one read to the decoder, in order, with state kept from
// the reads before; onFrame(payload, length) gets each checked payload as it
// completes. Returns how many frames completed.
template <typename OnFrame>
size_t hdlcDecodeRead(const uint8_t *data, size_t length, uint8_t *target, uint32_t capacity,
                      HdlcRxState &state, OnFrame &&onFrame)
{
    size_t completed = 0;
    int32_t frameLength = 0;
    for (size_t i = 0; i < length; ++i) {
        if (hdlcDecodeByte(data[i], target, &frameLength, capacity, state)) {
            onFrame(static_cast<const uint8_t *>(target), frameLength);
            ++completed;
        }
    }
    return completed;
}
