/*
 * Prepares local files for the key and builds the messages that carry them. The kind follows from
 * the end of the name. Firmware is rewritten as blocks, each carrying its length and a CRC-8, and
 * bitmaps may have their pixel bytes reduced in place. nameOnKey chooses the announced name from
 * the converted length. Each chunk message carries the uncomplemented FCS-16 of its data beside
 * the data itself.
 */
#include "filewire.h"

#include "byteorder.h"
#include "crc8.h"
#include "hdlc.h"
#include "keytags.h"

#include <algorithm>

namespace filewire {

FileKind kindOf(const QString &name)
{
    if (name.endsWith(QLatin1String("bin")))
        return FileKind::Firmware;
    if (name.endsWith(QLatin1String("bmp")))
        return FileKind::Bitmap;
    if (name.endsWith(QLatin1String("klp")))
        return FileKind::Pack;
    return FileKind::Refused;
}

uint64_t firmwareImageLength(uint64_t fileLength)
{
    // Ceiling division: 600 bytes make 3 blocks, so the image is 600 + 3 × 5 = 615 bytes; an empty
    // file stays at 0.
    const uint64_t blocks = (fileLength + kFirmwareBlockData - 1) / kFirmwareBlockData;
    return fileLength + blocks * kFirmwareBlockOverhead;
}

QByteArray toFirmwareBlocks(const QByteArray &file)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(file.constData());
    const size_t length = size_t(file.size());
    QByteArray image(int(firmwareImageLength(length)), '\0');
    auto *out = reinterpret_cast<uint8_t *>(image.data());
    for (size_t offset = 0; offset < length; offset += kFirmwareBlockData) {
        // 600 bytes split as 256, 256 and 88; each block's CRC-8 starts from 0 and covers only
        // that block's data.
        const size_t n = std::min<size_t>(kFirmwareBlockData, length - offset);
        // Little-endian here, unlike the big-endian numbers inside messages.
        byteorder::storeLE32(out, uint32_t(n));
        std::copy_n(bytes + offset, n, out + 4);
        out[4 + n] = crc8(bytes + offset, n);
        out += 4 + n + 1;
    }
    return image;
}

bool reduceColours(QByteArray &bitmap)
{
    if (bitmap.size() < kBitmapPixelOffsetAt + 4)
        return false;
    auto *bytes = reinterpret_cast<uint8_t *>(bitmap.data());
    const uint32_t start = byteorder::loadLE32(bytes + kBitmapPixelOffsetAt);
    if (start >= uint32_t(bitmap.size()))
        return false;
    // Each byte from the pixel offset on drops into 0..63: 0xFF becomes 0x3F.
    for (int i = int(start); i < bitmap.size(); ++i)
        bytes[i] = uint8_t(bytes[i] >> 2);
    return true;
}

QByteArray nameOnKey(const QString &name, uint32_t convertedLength)
{
    if (convertedLength >= kLogoMin && convertedLength < kLogoEnd)
        return QByteArrayLiteral("logo.bmp");
    // lastIndexOf gives -1 when there is no slash, so the whole name is kept. A converted length
    // of 75000 is announced as "logo.bmp"; 100000 is not.
    return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1).toUtf8();
}

uint16_t chunkFcs(const uint8_t *data, size_t n)
{
    // Uses the same start value as frame checks, but skips hdlcEncode's final complement.
    return fcs16(hdlc::kFcsInit, data, n);
}

std::unique_ptr<KMessage> startMessage(const QByteArray &name, uint32_t length, uint32_t version)
{
    auto message = std::make_unique<KMessage>(keycode::Request);
    message->append(std::make_unique<KTagString>(keytag::FileName, name));
    message->append(std::make_unique<KTagUInt32>(keytag::FileSize, length));
    message->append(std::make_unique<KTagUInt32>(keytag::ChunkSize, kDefaultChunkSize));
    message->append(std::make_unique<KTagUInt32>(keytag::FileVersion, version));
    return message;
}

std::unique_ptr<KMessage> chunkMessage(const uint8_t *data, size_t n)
{
    auto message = std::make_unique<KMessage>(keycode::Chunk);
    message->append(std::make_unique<KTagBytes>(keytag::FileData, data, n));
    message->append(std::make_unique<KTagUInt16>(keytag::ChunkFcs, chunkFcs(data, n)));
    return message;
}

std::unique_ptr<KMessage> endMessage()
{
    auto message = std::make_unique<KMessage>(keycode::Request);
    message->append(std::make_unique<KTagUInt32>(keytag::TransferEnd, 0));
    return message;
}

std::unique_ptr<KMessage> removeMessage(const QByteArray &name)
{
    auto message = std::make_unique<KMessage>(keycode::Request);
    message->append(std::make_unique<KTagString>(keytag::FileName, name));
    return message;
}

} // namespace filewire
