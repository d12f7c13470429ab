#pragma once

// Shared by the simulated key's files (wire, stored settings, file store,
// faults); not for anything outside the simulator.
#include "simulatedkey.h"

#include "byteorder.h"
#include "keytags.h"
#include "ktag.h"

#include <QByteArray>
#include <QLoggingCategory>

#include <chrono>
#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcSimulatedKey)

namespace simkey {

using Clock = std::chrono::steady_clock;

inline constexpr char kFormatText[] = "EBYXZV RMAK";
inline constexpr int kDefaultOversize = 1100;
// A frame on the wire holds at most 1024 bytes; anything larger is junk.
inline constexpr size_t kMaxMessage = KMessage::kMaxSize;
// What the key's store takes in one file; the largest firmware image is 512 KiB.
inline constexpr uint32_t kMaxFileSize = 1024 * 1024;
// The key keeps a file name in 32 bytes with its NUL.
inline constexpr int kMaxFileName = 31;
// The name under which the key keeps and reports its software.
inline constexpr char kFirmwareName[] = "binary.bin";
// Keeps a wait's deadline far from the clock's limits.
inline constexpr std::chrono::hours kLongestWait{24};

inline int widthOfKind(uint8_t kind)
{
    switch (kind) {
    case KTag::Null:
        return 0;
    case KTag::UInt32:
        return 4;
    case KTag::UInt16:
        return 2;
    case KTag::UInt8:
        return 1;
    default:
        return -1; // strings and bytes: any length
    }
}

inline bool isNumber(const SimulatedKey::Item &item)
{
    return item.kind == KTag::UInt32 || item.kind == KTag::UInt16 || item.kind == KTag::UInt8;
}

// Numbers of any width are taken; the walker has already checked the width.
inline std::optional<uint32_t> numberOf(const SimulatedKey::Item *item)
{
    if (!item || !isNumber(*item) || item->value.size() != widthOfKind(item->kind))
        return std::nullopt;
    uint32_t value = 0;
    for (char byte : item->value)
        value = (value << 8) | uint8_t(byte);
    return value;
}

inline std::optional<QByteArray> textOf(const SimulatedKey::Item *item)
{
    if (!item || item->kind != KTag::String)
        return std::nullopt;
    const int end = item->value.indexOf('\0');
    return end < 0 ? item->value : item->value.left(end);
}

struct Walk
{
    SimulatedKey::Received message;
    bool wellFormed = false;
    const char *problem = nullptr;
};

// Reads items off the raw payload as far as they go, so that even a message the
// key refuses is recorded as it was on the wire.
inline Walk walk(const QByteArray &payload)
{
    Walk result;
    result.message.payload = payload;
    const auto *bytes = reinterpret_cast<const uint8_t *>(payload.constData());
    const size_t size = size_t(payload.size());
    if (size < 2) {
        if (size == 1)
            result.message.code = bytes[0];
        result.problem = "shorter than a header";
        return result;
    }
    result.message.code = bytes[0];
    const int announced = bytes[1];
    size_t offset = 2;
    while (size - offset >= 4) {
        SimulatedKey::Item item;
        item.tag = bytes[offset];
        item.kind = bytes[offset + 1];
        const size_t length = byteorder::loadBE16(bytes + offset + 2);
        if (size - offset - 4 < length)
            break;
        item.value = QByteArray(reinterpret_cast<const char *>(bytes + offset + 4), int(length));
        if (item.kind > KTag::Bytes && !result.problem)
            result.problem = "unknown kind";
        const int width = widthOfKind(item.kind);
        if (width >= 0 && int(length) != width && !result.problem)
            result.problem = "number of the wrong width";
        result.message.items.append(item);
        offset += 4 + length;
    }
    if (offset != size && !result.problem)
        result.problem = "truncated item";
    if (result.message.items.size() != announced && !result.problem)
        result.problem = "item count differs from the announced one";
    result.wellFormed = !result.problem;
    return result;
}

inline QByteArray serialised(KMessage &message)
{
    QByteArray bytes(int(kMaxMessage), '\0');
    const size_t length = message.serialise(reinterpret_cast<uint8_t *>(bytes.data()), kMaxMessage);
    if (length == 0) {
        qCDebug(lcSimulatedKey).noquote() << "reply of code" << message.code() << "with"
                                       << message.count() << "items does not fit, not sent";
        return {};
    }
    bytes.resize(int(length));
    return bytes;
}

inline QByteArray framed(const QByteArray &payload)
{
    QByteArray frame(int(hdlc::maxFrameLength(size_t(payload.size()))), '\0');
    const size_t length =
        hdlcEncode(reinterpret_cast<const uint8_t *>(payload.constData()), size_t(payload.size()),
                   reinterpret_cast<uint8_t *>(frame.data()));
    frame.resize(int(length));
    return frame;
}

inline void appendEscaped(QByteArray &out, uint8_t byte)
{
    if (byte == hdlc::kFlag || byte == hdlc::kEscape) {
        out.append(char(hdlc::kEscape));
        byte ^= hdlc::kEscapeXor;
    }
    out.append(char(byte));
}

// Replaces the last check byte of a good frame with one bit flipped, escaped
// anew so that the flip can never turn into a flag or an escape.
inline QByteArray withCorruptFcs(const QByteArray &payload)
{
    QByteArray frame = framed(payload);
    const uint16_t fcs =
        uint16_t(~fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(payload.constData()),
                        size_t(payload.size())));
    const uint8_t high = uint8_t(fcs >> 8);
    const int width = (high == hdlc::kFlag || high == hdlc::kEscape) ? 2 : 1;
    frame.chop(1 + width);
    appendEscaped(frame, uint8_t(high ^ 0x01));
    frame.append(char(hdlc::kFlag));
    return frame;
}

// One bytes item filling a payload of `size` bytes, built by hand because the
// codec refuses anything over 1024.
inline QByteArray oversizedPayload(uint8_t code, int size)
{
    constexpr int kHeader = 2 + 4;
    size = std::clamp(size, kHeader, kHeader + 0xFFFF);
    QByteArray payload(size, char(0x55));
    const int length = size - kHeader;
    payload[0] = char(code);
    payload[1] = char(1);
    payload[2] = char(keytag::FileData);
    payload[3] = char(KTag::Bytes);
    payload[4] = char(length >> 8);
    payload[5] = char(length & 0xFF);
    return payload;
}

inline void append(KMessage &message, uint8_t tag, const QByteArray &text)
{
    message.append(std::make_unique<KTagString>(tag, text));
}

inline void appendProfile(KMessage &message, const SimulatedKey::Profile &p)
{
    append(message, keytag::ProfileName, p.name);
    append(message, keytag::Apn, p.apn);
    append(message, keytag::ApnUser, p.user);
    append(message, keytag::ApnPassword, p.password);
    append(message, keytag::Server, p.server);
    message.append(std::make_unique<KTagUInt16>(keytag::ServerPort, p.port));
    append(message, keytag::AssetServer, p.assetServer);
    message.append(std::make_unique<KTagUInt16>(keytag::AssetPort, p.assetPort));
}

inline const char *nameOf(SimulatedKey::Request request)
{
    using R = SimulatedKey::Request;
    switch (request) {
    case R::Any:
        return "any";
    case R::KeyInfo:
        return "key-info";
    case R::Command:
        return "command";
    case R::ProfileCount:
        return "profile-count";
    case R::ActiveProfile:
        return "active-profile";
    case R::Profile:
        return "profile";
    case R::FileList:
        return "file-list";
    case R::FileStart:
        return "file-start";
    case R::FileChunk:
        return "file-chunk";
    case R::FileRemove:
        return "file-remove";
    case R::Format:
        return "format";
    }
    return "?";
}

// Fields a key-info write may carry; anything else in a write is refused.
enum class FieldKind
{
    Text,
    Port,
    Byte
};
inline std::optional<FieldKind> writableField(uint8_t tag)
{
    switch (tag) {
    case keytag::Cell:
    case keytag::Pin:
    case keytag::Puk:
    case keytag::Apn:
    case keytag::ApnUser:
    case keytag::ApnPassword:
    case keytag::Server:
    case keytag::AssetServer:
        return FieldKind::Text;
    case keytag::ServerPort:
    case keytag::AssetPort:
        return FieldKind::Port;
    case keytag::Options:
    case keytag::Truly:
        return FieldKind::Byte;
    default:
        return std::nullopt;
    }
}

inline bool fits(const SimulatedKey::Item &item, FieldKind kind)
{
    switch (kind) {
    case FieldKind::Text:
        return item.kind == KTag::String;
    case FieldKind::Port:
        return item.kind == KTag::UInt16;
    case FieldKind::Byte:
        return item.kind == KTag::UInt8;
    }
    return false;
}
} // namespace simkey
