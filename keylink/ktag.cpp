/*
 * Reads and writes key messages as tag-length-value items. Each KTag owns a copy of its value
 * bytes, at most 1024, and goes out as tag, kind, big-endian length and value; the typed
 * subclasses only build those value bytes. KMessage owns its items as a list linked through
 * nextItem and updates the count and wire size on each append. serialise writes the code, the
 * count and then the items. parse rebuilds items until the announced count is met.
 */
#include "ktag.h"

#include "byteorder.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t kMaxValue = 1024;
constexpr size_t kItemHeader = 4;

// Works like strnlen: it never reads past limit, so a value without a NUL is still bounded.
size_t boundedLength(const char *text, size_t limit)
{
    size_t n = 0;
    while (n < limit && text[n] != '\0')
        ++n;
    return n;
}

// Value bytes of a string item: the text up to its NUL, cut to 1023, plus NUL.
QByteArray stringWireValue(const char *text, size_t available)
{
    // "abc" with 3 bytes available and no NUL gives "abc\0"; a 2000-character text gives 1023
    // characters plus the NUL.
    const size_t n = boundedLength(text, std::min(available, kMaxValue - 1));
    QByteArray value(text, int(n));
    value.append('\0');
    return value;
}
} // namespace

KTag::KTag(uint8_t tag, Kind kind, const uint8_t *value, size_t length)
    : id(tag), valueLength(0), valueKind(kind)
{
    setValue(value, length);
}

KTag::KTag(uint8_t tag, Kind kind, const QByteArray &value)
    : KTag(tag, kind, reinterpret_cast<const uint8_t *>(value.constData()), size_t(value.size()))
{
}

KTag::~KTag() = default;

void KTag::setValue(const uint8_t *value, size_t length)
{
    // Longer values are cut without notice: 2000 bytes keep 1024.
    valueLength = uint16_t(std::min(length, kMaxValue));
    bytes.reset();
    // A null or empty value leaves bytes null, and the accessors then give 0 or an empty text.
    if (value && valueLength > 0) {
        bytes = std::make_unique<uint8_t[]>(valueLength);
        std::memcpy(bytes.get(), value, valueLength);
    }
}

uint16_t KTag::stringValue(char *destination, size_t size) const
{
    // Copies the raw value bytes; a string value already ends with its NUL, but other kinds need
    // not.
    if (!destination || !bytes || size < valueLength)
        return 0;
    std::memcpy(destination, bytes.get(), valueLength);
    return valueLength;
}

QByteArray KTag::text() const
{
    if (!bytes)
        return QByteArray();
    const char *chars = reinterpret_cast<const char *>(bytes.get());
    return QByteArray(chars, int(boundedLength(chars, valueLength)));
}

uint8_t KTag::uint8Value() const
{
    return (bytes && valueLength >= 1) ? bytes[0] : 0;
}

uint16_t KTag::uint16Value() const
{
    return (bytes && valueLength >= 2) ? byteorder::loadBE16(bytes.get()) : 0;
}

uint32_t KTag::uint32Value() const
{
    return (bytes && valueLength >= 4) ? byteorder::loadBE32(bytes.get()) : 0;
}

size_t KTag::serialise(uint8_t *destination, size_t room) const
{
    if (!destination || room == 0 || size_t(valueLength) + kItemHeader > room)
        return 0;
    destination[0] = id;
    destination[1] = (valueKind >= String && valueKind <= Bytes) ? uint8_t(valueKind) : 0;
    byteorder::storeBE16(destination + 2, valueLength);
    if (valueLength > 0)
        std::memcpy(destination + kItemHeader, bytes.get(), valueLength);
    return valueLength + kItemHeader;
}

std::unique_ptr<KTag> KTag::parse(const uint8_t *source, size_t available, size_t *consumed)
{
    if (!source || available < kItemHeader)
        return nullptr;
    const uint8_t tag = source[0];
    const uint8_t kind = source[1];
    const size_t length = byteorder::loadBE16(source + 2);
    // The wire length can reach 65535, so it is checked against the bytes left before the value is
    // read.
    if (available < length + kItemHeader)
        return nullptr;
    const uint8_t *value = source + kItemHeader;

    std::unique_ptr<KTag> item;
    switch (kind) {
    case Null:
        item = std::make_unique<KTagNull>(tag);
        break;
    case String:
        if (length > kMaxValue)
            return nullptr;
        // Only the value's own bytes: a text without NUL ends where the value ends.
        item = std::make_unique<KTagString>(
            tag, stringWireValue(reinterpret_cast<const char *>(value), length));
        break;
    case UInt32:
        // A wider number is accepted; only its first bytes are read.
        if (length < 4)
            return nullptr;
        item = std::make_unique<KTagUInt32>(tag, byteorder::loadBE32(value));
        break;
    case UInt16:
        if (length < 2)
            return nullptr;
        item = std::make_unique<KTagUInt16>(tag, byteorder::loadBE16(value));
        break;
    case UInt8:
        if (length < 1)
            return nullptr;
        item = std::make_unique<KTagUInt8>(tag, value[0]);
        break;
    case Bytes:
        if (length > kMaxValue)
            return nullptr;
        item = std::make_unique<KTagBytes>(tag, value, length);
        break;
    default:
        return nullptr;
    }
    // Advance by what was on the wire, so an item of unexpected width does not
    // throw the following items out of step.
    if (consumed)
        *consumed = length + kItemHeader;
    return item;
}

KTagNull::KTagNull(uint8_t tag) : KTag(tag, Null, nullptr, 0) {}

// A null text becomes a lone NUL of length 1.
KTagString::KTagString(uint8_t tag, const char *text)
    : KTag(tag, String, text ? stringWireValue(text, kMaxValue) : QByteArray(1, '\0'))
{
}

KTagString::KTagString(uint8_t tag, const QByteArray &text)
    : KTag(tag, String, stringWireValue(text.constData(), size_t(text.size())))
{
}

namespace {
uint8_t *beBytes(uint8_t *buffer, uint32_t value, int width)
{
    if (width == 4)
        byteorder::storeBE32(buffer, value);
    else if (width == 2)
        byteorder::storeBE16(buffer, uint16_t(value));
    else
        buffer[0] = uint8_t(value);
    return buffer;
}
} // namespace

// setValue copies the local big-endian bytes, so b can go out of scope when the constructor ends.
KTagUInt32::KTagUInt32(uint8_t tag, uint32_t value) : KTag(tag, UInt32, nullptr, 0)
{
    uint8_t b[4];
    setValue(beBytes(b, value, 4), 4);
}

KTagUInt16::KTagUInt16(uint8_t tag, uint16_t value) : KTag(tag, UInt16, nullptr, 0)
{
    uint8_t b[2];
    setValue(beBytes(b, value, 2), 2);
}

KTagUInt8::KTagUInt8(uint8_t tag, uint8_t value) : KTag(tag, UInt8, &value, 1) {}

KTagBytes::KTagBytes(uint8_t tag, const uint8_t *data, size_t n) : KTag(tag, Bytes, data, n) {}

// --- KMessage ---------------------------------------------------------------

KMessage::KMessage(uint8_t code) : messageCode(code) {}

KMessage::~KMessage()
{
    clear();
}

uint8_t KMessage::append(std::unique_ptr<KTag> item)
{
    // The count is one byte on the wire, so a 256th item is refused.
    if (!item || itemCount == 255)
        return itemCount;
    KTag *raw = item.release();
    raw->nextItem = nullptr;
    if (last)
        last->nextItem = raw;
    else
        first = raw;
    last = raw;
    // Counts wire bytes: a KTagUInt32 adds 8.
    totalBytes += raw->length() + kItemHeader;
    return ++itemCount;
}

size_t KMessage::serialise(uint8_t *destination, size_t size)
{
    // Two header bytes hold the code and count: a single 1020-byte string totals 1024, needs 1026
    // and is refused.
    if (!destination || !first || totalBytes + 2 > size || totalBytes + 2 > kMaxSize)
        return 0;
    destination[0] = messageCode;
    destination[1] = itemCount;
    size_t offset = 2;
    for (KTag *item = first; item; item = item->nextItem)
        offset += item->serialise(destination + offset, size - offset);
    // next() then returns null until rewind() is called.
    cursor = nullptr;
    return offset;
}

std::unique_ptr<KMessage> KMessage::parse(const uint8_t *source, size_t n)
{
    if (!source || n < 2)
        return nullptr;
    auto message = std::make_unique<KMessage>(source[0]);
    // One item more than announced wraps expected from 0 to 255, and the count check then fails.
    // Bytes after the last announced item that do not parse just end the loop.
    uint8_t expected = source[1];
    size_t offset = 2;
    while (offset < n) {
        size_t consumed = 0;
        std::unique_ptr<KTag> item = KTag::parse(source + offset, n - offset, &consumed);
        if (!item)
            break;
        message->append(std::move(item));
        offset += consumed;
        --expected;
    }
    if (expected != 0)
        return nullptr;
    // The cursor is set to the first item, so a first next() returns the second item.
    message->cursor = message->first;
    return message;
}

KTag *KMessage::rewind()
{
    cursor = first;
    return first;
}

KTag *KMessage::next()
{
    if (cursor)
        cursor = cursor->nextItem;
    return cursor;
}

void KMessage::clear()
{
    KTag *item = first;
    while (item) {
        KTag *following = item->nextItem;
        delete item;
        item = following;
    }
    // The code is kept, so the message can be filled again.
    first = cursor = last = nullptr;
    itemCount = 0;
    totalBytes = 0;
}

const KTag *KMessage::find(uint8_t tag) const
{
    const KTag *found = nullptr;
    for (const KTag *item = first; item; item = item->nextItem)
        if (item->tag() == tag)
            found = item;
    return found;
}
