/*
 * Sends a local file to the key and removes files from it, one request and reply at a time over
 * duplexInterface. sendFile calls loadFile to read and convert the file, then startTransfer to
 * announce the name and length and learn the chunk size. It then calls sendChunk once per slice
 * and emits progress, sends the end message without waiting for a reply, and pauses while the key
 * stores the file. Each failing exchange goes through refused(), which records the cause in failed
 * and refusal.
 */
#include "usbfiletransfer.h"

#include "duplexinterface.h"
#include "filewire.h"
#include "keylinklog.h"
#include "keytags.h"
#include "ktag.h"
#include "replymatch.h"

#include <QFile>

#include <algorithm>
#include <memory>
#include <vector>

namespace {
constexpr size_t kStartBuffer = 1024;
constexpr size_t kChunkBuffer = 1024;
constexpr size_t kRemoveBuffer = 256;
// The end message is 10 bytes; it has a buffer of its own, whatever the file.
constexpr size_t kEndBuffer = 64;

// One request and its parsed reply; null when nothing usable came back.
std::unique_ptr<KMessage> exchange(duplexInterface *link, KMessage &request, size_t bufferSize,
                                   uint32_t timeoutMs, int32_t *linkResult = nullptr)
{
    // One buffer serves both ways: the request is serialised into it, and the reply overwrites it,
    // up to buffer.size() bytes.
    std::vector<uint8_t> buffer(bufferSize);
    const size_t length = request.serialise(buffer.data(), buffer.size());
    int32_t result = -1;
    // A request that serialises to nothing is never sent and counts as no answer, with result -1.
    if (length > 0)
        result = link->transaction(buffer.data(), uint32_t(length), uint32_t(buffer.size()),
                                   timeoutMs, replyMatchFor(request));
    if (linkResult)
        *linkResult = result;
    // result is the reply's length; zero or a negative link result leaves nothing to parse.
    if (result <= 0)
        return nullptr;
    return KMessage::parse(buffer.data(), size_t(result));
}

// A name item as the key keeps it: at most 31 characters, equal to name.
bool namesFile(const KTag *item, const QByteArray &name)
{
    return item && item->tag() == keytag::FileName && item->kind() == KTag::String &&
           item->length() <= filewire::kMaxKeyName + 1 && item->text() == name;
}
} // namespace

USBfileTransfer::USBfileTransfer(duplexInterface *link, QObject *parent)
    : QObject(parent), link(link)
{
}

// Always returns false, so callers can return it directly. refusal holds the reply's code only for
// a refusal and is -1 otherwise.
bool USBfileTransfer::refused(const KMessage *reply, int32_t linkResult)
{
    // Nothing back is no answer; a reply that does not parse is no answer we
    // understand; one that parses but does not accept is the key saying no.
    if (linkResult <= 0) {
        failed = ExchangeFailure::NoAnswer;
        refusal = -1;
    } else if (!reply) {
        failed = ExchangeFailure::BadReply;
        refusal = -1;
    } else {
        failed = ExchangeFailure::Refused;
        refusal = reply->code();
    }
    return false;
}

bool USBfileTransfer::removeFile(const QString &name)
{
    // Only the last path component is sent: "a/b/logo.bmp" gives "logo.bmp". A name without a
    // slash is kept whole, because lastIndexOf returns -1.
    const QByteArray keyName = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1).toUtf8();
    qCDebug(lcKeyLink).noquote() << "Removing" << QString::fromUtf8(keyName);
    // Reset before any early return, so a missing link fails with failed still None.
    failed = ExchangeFailure::None;
    refusal = -1;
    if (!link)
        return false;

    std::unique_ptr<KMessage> request = filewire::removeMessage(keyName);
    int32_t result = -1;
    std::unique_ptr<KMessage> reply =
        exchange(link, *request, kRemoveBuffer, kRemoveTimeoutMs, &result);
    if (result <= 0) {
        qCDebug(lcKeyLink).noquote() << "Remove file timed out";
        return refused(nullptr, result);
    }
    if (!reply || reply->code() != keycode::Request)
        return refused(reply.get(), result);
    // The removal counts only if some item names the file exactly. A reply whose name is empty,
    // meaning the key turned the removal down, is a refusal.
    for (KTag *item = reply->rewind(); item; item = reply->next())
        if (namesFile(item, keyName))
            return true;
    return refused(reply.get(), result);
}

bool USBfileTransfer::loadFile(const QString &path, const QString &name, bool reduceColours,
                               QByteArray *data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(lcKeyLink).noquote() << "Could not open" << path;
        return false;
    }
    const filewire::FileKind kind = filewire::kindOf(name);
    if (kind == filewire::FileKind::Refused) {
        qCDebug(lcKeyLink).noquote() << "File" << path << "is of no kind the key takes";
        return false;
    }
    // Checked before reading and again after. Reading one byte past the limit catches a file that
    // grew in between.
    if (file.size() > kMaxLocalFile) {
        qCDebug(lcKeyLink).noquote()
            << "File" << path << "is larger than" << kMaxLocalFile << "bytes, not sent";
        return false;
    }
    *data = file.read(kMaxLocalFile + 1);
    if (data->size() > kMaxLocalFile) {
        qCDebug(lcKeyLink).noquote()
            << "File" << path << "grew past" << kMaxLocalFile << "bytes, not sent";
        return false;
    }

    switch (kind) {
    case filewire::FileKind::Firmware: {
        // The image length is checked before converting, so an oversized firmware image is never
        // built.
        const uint64_t imageLength = filewire::firmwareImageLength(uint64_t(data->size()));
        if (imageLength > filewire::kMaxFirmwareImage) {
            qCDebug(lcKeyLink).noquote() << "Firmware" << path << "makes an image of" << imageLength
                                         << "bytes, more than the" << filewire::kMaxFirmwareImage
                                         << "the key takes; not sent";
            return false;
        }
        *data = filewire::toFirmwareBlocks(*data);
        break;
    }
    case filewire::FileKind::Bitmap:
        if (reduceColours)
            filewire::reduceColours(*data);
        break;
    case filewire::FileKind::Pack:
    // Refused has already returned above; Pack is sent unchanged.
    case filewire::FileKind::Refused:
        break;
    }
    return true;
}

bool USBfileTransfer::startTransfer(const QByteArray &name, uint32_t length, uint32_t version,
                                    uint32_t *chunkSize)
{
    std::unique_ptr<KMessage> request = filewire::startMessage(name, length, version);
    int32_t result = -1;
    std::unique_ptr<KMessage> reply =
        exchange(link, *request, kStartBuffer, kStartTimeoutMs, &result);
    // The start is accepted only as a Command reply that names the file. Without a ChunkSize item
    // the default is used, and a later ChunkSize item overrides an earlier one.
    if (!reply || reply->code() != keycode::Command)
        return refused(reply.get(), result);
    bool named = false;
    *chunkSize = filewire::kDefaultChunkSize;
    for (KTag *item = reply->rewind(); item; item = reply->next()) {
        if (item->tag() == keytag::ChunkSize)
            *chunkSize = item->uint32Value();
        else if (namesFile(item, name))
            named = true;
    }
    if (!named)
        return refused(reply.get(), result);
    if (*chunkSize == 0) {
        // No chunk could carry the file; the end alone would store it empty.
        qCDebug(lcKeyLink).noquote()
            << "Key named a chunk size of 0, transfer of" << QString::fromUtf8(name) << "not done";
        return refused(reply.get(), result);
    }
    // A larger size from the key is clamped to kMaxChunkSize, not refused.
    if (*chunkSize > filewire::kMaxChunkSize) {
        qCDebug(lcKeyLink).noquote()
            << "Key named a chunk size of" << *chunkSize << ", using" << filewire::kMaxChunkSize;
        *chunkSize = filewire::kMaxChunkSize;
    }
    return true;
}

bool USBfileTransfer::sendChunk(const uint8_t *data, uint32_t n)
{
    std::unique_ptr<KMessage> request = filewire::chunkMessage(data, n);
    int32_t result = -1;
    std::unique_ptr<KMessage> reply =
        exchange(link, *request, kChunkBuffer, kChunkTimeoutMs, &result);
    // The acknowledgement names the check of the chunk it took.
    const KTag *first = reply ? reply->rewind() : nullptr;
    if (first && first->tag() == keytag::ChunkFcs && first->length() >= 2) {
        // The key's check is compared with one computed here over the same bytes.
        if (first->uint16Value() == filewire::chunkFcs(data, n))
            return true;
        // An acknowledgement, but of some other chunk.
        failed = ExchangeFailure::BadReply;
        refusal = -1;
        return false;
    }
    // A reply without a leading check of at least two bytes, or no reply at all, is classified by
    // refused().
    return refused(reply.get(), result);
}

bool USBfileTransfer::sendFile(const QString &path, uint32_t version, const QString &keyName,
                               bool reduceColours)
{
    failed = ExchangeFailure::None;
    refusal = -1;
    if (!link)
        return false;
    // The name the key gets decides the conversion too: a logo chosen as
    // "LOGO.BMP" is sent as the bitmap "logo.bmp" it becomes.
    const QString name = keyName.isEmpty() ? path : keyName;
    QByteArray data;
    if (!loadFile(path, name, reduceColours, &data))
        return false;
    const uint32_t length = uint32_t(data.size());
    qCDebug(lcKeyLink).noquote() << "File" << path << "is" << length << "bytes";
    // An empty file is not sent, and failed stays None.
    if (length == 0)
        return false;

    const QByteArray keyFile = filewire::nameOnKey(name, length);
    if (keyFile.isEmpty() || keyFile.size() > filewire::kMaxKeyName) {
        qCDebug(lcKeyLink).noquote()
            << "Name" << QString::fromUtf8(keyFile) << "does not fit the key's"
            << filewire::kMaxKeyName << "bytes, not sent";
        return false;
    }
    uint32_t chunkSize = 0;
    if (!startTransfer(keyFile, length, version, &chunkSize))
        return false;

    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    // Sends slices of at most chunkSize bytes: length 2500 with chunk size 1024 sends 1024, 1024
    // and 452 bytes and emits progress 40, 81 and 100.
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t n = std::min(chunkSize, length - offset);
        if (!sendChunk(bytes + offset, n)) {
            qCDebug(lcKeyLink).noquote() << "\n\nUSB session Transfer failed:" << n;
            return false;
        }
        offset += n;
        // Widened to 64 bits because offset times 100 overflows 32 bits past about 42.9 million
        // bytes.
        emit progress(int(uint64_t(offset) * 100 / length));
    }

    std::unique_ptr<KMessage> end = filewire::endMessage();
    uint8_t endBuffer[kEndBuffer];
    const size_t endLength = end->serialise(endBuffer, sizeof endBuffer);
    // The end goes out through send, not transaction, so no reply is awaited or matched. A failed
    // send leaves failed at None.
    if (!link->send(endBuffer, uint32_t(endLength))) {
        qCDebug(lcKeyLink).noquote() << "TRANS end timed out";
        return false;
    }
    // The key stores the file now; a pulled key or a cancelled exchange ends
    // the wait, and then nobody can say the file was kept.
    return link->pause(length < kLongPauseFrom ? kShortPauseMs : kLongPauseMs);
}
