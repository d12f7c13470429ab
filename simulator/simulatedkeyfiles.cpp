// The simulated key's file store: the file list, transfers, removal and
// firmware images.
#include "simulatedkey.h"
#include "simulatedkey_p.h"

#include "crc8.h"

#include <algorithm>

using namespace simkey;

QMap<QByteArray, SimulatedKey::File> SimulatedKey::files() const
{
    std::lock_guard<std::mutex> guard(lock);
    return store;
}

void SimulatedKey::setFile(const QByteArray &name, const QByteArray &data, uint32_t version)
{
    std::lock_guard<std::mutex> guard(lock);
    store.insert(name, File{data, version});
}

void SimulatedKey::removeFile(const QByteArray &name)
{
    std::lock_guard<std::mutex> guard(lock);
    store.remove(name);
}

QByteArray SimulatedKey::firmwareImage() const
{
    std::lock_guard<std::mutex> guard(lock);
    return firmware;
}

int SimulatedKey::refusedFirmwareImages() const
{
    std::lock_guard<std::mutex> guard(lock);
    return refusedFirmware;
}

// Caller holds the lock. Each file adds a name item and a version item, and reply.count() / 2 is
// therefore the number of files included. The size estimate starts at 2, and each pair counts its
// two 4-byte heads, the name (at most 1023 bytes), a NUL and a 4-byte version. For "a.txt" that is
// 4 + 5 + 1 + 4 + 4 = 18. Files follow the map's name order, and listing stops at the first file
// that would pass kMaxMessage.
QByteArray SimulatedKey::fileListReplyLocked() const
{
    KMessage reply(keycode::Request);
    size_t size = 2;
    for (auto it = store.cbegin(); it != store.cend(); ++it) {
        // Name item (text and NUL) plus version item, each with its 4-byte head.
        const size_t pair = 4 + size_t(std::min<qsizetype>(it.key().size(), 1023)) + 1 + 4 + 4;
        if (size + pair > kMaxMessage) {
            qCDebug(lcSimulatedKey).noquote()
                << "file list cut at" << reply.count() / 2 << "of" << store.size() << "files";
            break;
        }
        size += pair;
        append(reply, keytag::FileName, it.key());
        reply.append(std::make_unique<KTagUInt32>(keytag::FileVersion, it->version));
    }
    // An empty store still gets one item, a ChunkSize of 0, so the reply is never empty.
    if (reply.count() == 0)
        reply.append(std::make_unique<KTagUInt32>(keytag::ChunkSize, 0));
    return serialised(reply);
}

// Caller holds the lock. Any open transfer is dropped first, even when this start is then refused.
// A missing size reads as 0 and is accepted, and a missing version is stored as 0.
QByteArray SimulatedKey::fileStartLocked(const Received &message, bool refuse)
{
    const QByteArray name = textOf(message.find(keytag::FileName)).value_or(QByteArray());
    const uint32_t size = numberOf(message.find(keytag::FileSize)).value_or(0);
    if (openFile)
        qCDebug(lcSimulatedKey).noquote()
            << "transfer of" << QString::fromUtf8(openFile->name) << "abandoned";
    openFile.reset();
    if (refuse || name.isEmpty() || name.size() > kMaxFileName || size > kMaxFileSize) {
        qCDebug(lcSimulatedKey).noquote()
            << "file start refused: name" << QString::fromUtf8(name) << "size" << size;
        // No name in the reply: the host takes the start as failed.
        KMessage reply(keycode::Command);
        reply.append(std::make_unique<KTagUInt32>(keytag::FileSize, 0));
        return serialised(reply);
    }
    openFile = OpenFile{name, size, numberOf(message.find(keytag::FileVersion)).value_or(0), {}};
    KMessage reply(keycode::Command);
    append(reply, keytag::FileName, name);
    // Without a configured chunk size the reply names no ChunkSize.
    if (chunkSize)
        reply.append(std::make_unique<KTagUInt32>(keytag::ChunkSize, *chunkSize));
    return serialised(reply);
}

// Caller holds the lock. Checks run in order and only the first problem is logged. The check value
// is fcs16 over the chunk's bytes from hdlc::kFcsInit. The overrun test adds in 64 bits so it
// cannot wrap. A refused chunk leaves the open file untouched, so the host may send it again.
QByteArray SimulatedKey::fileChunkLocked(const Received &message, bool refuse, bool wrongEcho)
{
    const Item *data = message.find(keytag::FileData);
    const std::optional<uint32_t> fcs = numberOf(message.find(keytag::ChunkFcs));
    const char *problem = nullptr;
    if (refuse)
        problem = "refused as asked";
    else if (!openFile)
        problem = "no file open";
    else if (!data || data->kind != KTag::Bytes || !fcs)
        problem = "chunk without data or check";
    else if (fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(data->value.constData()),
                   size_t(data->value.size())) != *fcs)
        problem = "chunk check differs";
    else if (uint64_t(openFile->data.size()) + uint64_t(data->value.size()) > openFile->size)
        problem = "chunk runs past the announced size";

    if (problem) {
        qCDebug(lcSimulatedKey).noquote() << "chunk refused:" << problem;
        KMessage reply(keycode::Chunk);
        // The refusal carries the file name, or an empty one when no file is open, and no
        // ChunkFcs.
        append(reply, keytag::FileName, openFile ? openFile->name : QByteArray());
        return serialised(reply);
    }
    openFile->data.append(data->value);
    KMessage reply(keycode::Chunk);
    // The chunk is taken all the same; only its acknowledgement is spoilt.
    const uint16_t named = uint16_t(*fcs + (wrongEcho ? 1 : 0));
    reply.append(std::make_unique<KTagUInt16>(keytag::ChunkFcs, named));
    return serialised(reply);
}

// Caller holds the lock. The name is read from the message's first item. Format empties the whole
// store and any open transfer, and like a normal removal it echoes that name. Removing a file that
// is not there still succeeds with the echo.
QByteArray SimulatedKey::fileRemoveLocked(Request request, const Received &message, bool refuse)
{
    const QByteArray name = textOf(&message.items.front()).value_or(QByteArray());
    KMessage reply(keycode::Request);
    if (request == Request::Format) {
        store.clear();
        openFile.reset();
        qCDebug(lcSimulatedKey).noquote() << "file store formatted";
    } else if (refuse) {
        qCDebug(lcSimulatedKey).noquote() << "remove of" << QString::fromUtf8(name) << "refused";
        // Without the name the host takes the removal as failed.
        append(reply, keytag::FileName, QByteArray());
        return serialised(reply);
    } else if (store.remove(name) == 0) {
        qCDebug(lcSimulatedKey).noquote() << "remove of absent file" << QString::fromUtf8(name);
    }
    append(reply, keytag::FileName, name);
    return serialised(reply);
}

namespace {
// The data of a firmware image in blocks of (32-bit little-endian length n,
// n data bytes, CRC-8 of them), every block but the last holding 256 bytes;
// nothing when any block is out of shape or fails its check.
std::optional<QByteArray> firmwareData(const QByteArray &image, const char **problem)
{
    // For example, 300 data bytes arrive as a 256-byte block (4 + 256 + 1 = 261 bytes) followed by
    // a 44-byte block (49 bytes), 310 bytes in all. problem is written only on failure.
    constexpr uint32_t kBlock = 256;
    const auto *bytes = reinterpret_cast<const uint8_t *>(image.constData());
    const size_t size = size_t(image.size());
    QByteArray data;
    size_t offset = 0;
    if (size == 0) {
        *problem = "empty image";
        return std::nullopt;
    }
    while (offset < size) {
        if (size - offset < 4) {
            *problem = "block header cut short";
            return std::nullopt;
        }
        const uint32_t n = byteorder::loadLE32(bytes + offset);
        // The size - offset - 4 term cannot wrap because at least 4 bytes are known to remain. The
        // + 1 requires the CRC byte to lie inside the image.
        if (n == 0 || n > kBlock || size - offset - 4 < size_t(n) + 1) {
            *problem = "block length out of shape";
            return std::nullopt;
        }
        const uint8_t *block = bytes + offset + 4;
        if (crc8(block, n) != block[n]) {
            *problem = "block CRC-8 differs";
            return std::nullopt;
        }
        offset += 4 + n + 1;
        // After advancing, offset < size means another block follows, which only a full block may
        // have before it.
        if (n < kBlock && offset < size) {
            *problem = "short block before the last";
            return std::nullopt;
        }
        data.append(reinterpret_cast<const char *>(block), int(n));
    }
    return data;
}
} // namespace

// Caller holds the lock. The transfer is closed first, whatever the outcome. A file whose length
// differs from the announced size is dropped. A name ending in "bin" must pass firmwareData. A
// failure is counted in refusedFirmware and nothing is stored. A pass keeps the decoded data as
// the firmware and its version for firmwareNoticeLocked, and the raw image is filed under
// kFirmwareName. Other files replace any file of the same name.
void SimulatedKey::fileEndLocked()
{
    if (!openFile) {
        qCDebug(lcSimulatedKey).noquote() << "transfer end without an open file";
        return;
    }
    const OpenFile file = *openFile;
    openFile.reset();
    if (uint32_t(file.data.size()) != file.size) {
        qCDebug(lcSimulatedKey).noquote() << "discarded" << QString::fromUtf8(file.name) << "after"
                                          << file.data.size() << "of" << file.size << "bytes";
        return;
    }
    QByteArray name = file.name;
    if (name.endsWith("bin")) {
        const char *problem = nullptr;
        const std::optional<QByteArray> data = firmwareData(file.data, &problem);
        if (!data) {
            ++refusedFirmware;
            qCDebug(lcSimulatedKey).noquote()
                << "firmware image" << QString::fromUtf8(name) << "refused:" << problem;
            return;
        }
        firmware = *data;
        firmwareToInstall = file.version;
        name = kFirmwareName;
    }
    store.insert(name, File{file.data, file.version});
    qCDebug(lcSimulatedKey).noquote() << "stored" << QString::fromUtf8(name) << "of" << file.size
                                      << "bytes, version" << file.version;
}

// Caller holds the lock. The pending version is used once and then forgotten. A version of 0 or
// all ones leaves the reported software as it was. Otherwise the three low bytes are shown dotted
// and the top byte is ignored, so 0x00010203 becomes "1.2.3".
void SimulatedKey::firmwareNoticeLocked()
{
    qCDebug(lcSimulatedKey).noquote() << "notice after firmware";
    if (!firmwareToInstall)
        return;
    // The key runs the new software from now on; it reports the version the
    // image was sent with, unless that was none.
    const uint32_t version = *firmwareToInstall;
    firmwareToInstall.reset();
    if (version == 0 || version == 0xFFFFFFFF)
        return;
    keyInfo.softwareVersion = QByteArray::number((version >> 16) & 0xFF) + '.' +
                              QByteArray::number((version >> 8) & 0xFF) + '.' +
                              QByteArray::number(version & 0xFF);
    qCDebug(lcSimulatedKey).noquote() << "software now" << keyInfo.softwareVersion;
}
