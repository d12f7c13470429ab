#pragma once

#include "ktag.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

// The wire side of sending files to the key: how a local file is converted
// before it goes out, the name the key gets, and the transfer's messages.
namespace filewire {

// Chunk size offered in every start message, and used unless the key names another.
constexpr uint32_t kDefaultChunkSize = 1000;
// The largest chunk whose message still serialises: 2 + (4 + 1012) + (4 + 2) = 1024.
constexpr uint32_t kMaxChunkSize = 1012;
// Firmware images go out as blocks of this many data bytes (the last may be shorter).
constexpr uint32_t kFirmwareBlockData = 256;
// Length, data and CRC-8 of one block.
constexpr uint32_t kFirmwareBlockOverhead = 4 + 1;
// The key's room for a converted firmware image.
constexpr uint32_t kMaxFirmwareImage = 524288;
// Files of a converted length in [kLogoMin, kLogoEnd) are announced as "logo.bmp".
constexpr uint32_t kLogoMin = 60001;
constexpr uint32_t kLogoEnd = 100000;
// The key keeps a file name in 32 bytes with its NUL.
constexpr int kMaxKeyName = 31;
// Byte 10 of a BMP file holds the 32-bit little-endian offset of the pixel data.
constexpr int kBitmapPixelOffsetAt = 10;

enum class FileKind
{
    Firmware, // ends in "bin": sent in checked blocks
    Bitmap,   // ends in "bmp": colours optionally reduced
    Pack,     // ends in "klp": sent as it is
    Refused   // anything else is never sent
};

// By the end of the name, compared case-sensitively.
FileKind kindOf(const QString &name);

// Length of a file of fileLength bytes once converted to blocks.
uint64_t firmwareImageLength(uint64_t fileLength);

// The file as a sequence of blocks: 32-bit little-endian data length, up to
// 256 data bytes, their CRC-8. Callers check firmwareImageLength first.
QByteArray toFirmwareBlocks(const QByteArray &file);

// Shifts every byte from the pixel data to the end right by two bits. A file
// too short to hold the offset, or whose offset is not inside it, is left as
// it is; returns whether anything was reduced.
bool reduceColours(QByteArray &bitmap);

// The last "/"-separated part of name in UTF-8; "logo.bmp" for any file whose
// converted length makes it a logo.
QByteArray nameOnKey(const QString &name, uint32_t convertedLength);

// The FCS of a chunk: the FCS-16 register over its bytes, not complemented.
uint16_t chunkFcs(const uint8_t *data, size_t n);

// Messages of the transfer.
std::unique_ptr<KMessage> startMessage(const QByteArray &name, uint32_t length, uint32_t version);
std::unique_ptr<KMessage> chunkMessage(const uint8_t *data, size_t n);
std::unique_ptr<KMessage> endMessage();
std::unique_ptr<KMessage> removeMessage(const QByteArray &name);

} // namespace filewire
