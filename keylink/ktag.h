#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>

// One tag-length-value item of a key message. Numbers are stored in network
// order in the value bytes, as they travel.
class KTag
{
public:
    enum Kind : uint32_t
    {
        Null = 0,
        String = 1,
        UInt32 = 2,
        UInt16 = 3,
        UInt8 = 4,
        Bytes = 5
    };

    virtual ~KTag();
    KTag(const KTag &) = delete;
    KTag &operator=(const KTag &) = delete;

    virtual uint16_t maxSize() const { return 0; }

    uint8_t tag() const { return id; }
    uint16_t length() const { return valueLength; }
    Kind kind() const { return valueKind; }
    const uint8_t *value() const { return bytes.get(); }
    KTag *next() const { return nextItem; }

    // Copies the text with its NUL when size can hold the whole value; returns
    // the value length, or 0 (and copies nothing) when it does not fit.
    uint16_t stringValue(char *destination, size_t size) const;
    // The text up to its NUL, never past the value.
    QByteArray text() const;
    // Numbers in host order; 0 when the item has no value. uint8Value takes the
    // first value byte whatever the kind.
    uint8_t uint8Value() const;
    uint16_t uint16Value() const;
    uint32_t uint32Value() const;

    // Writes tag, kind, big-endian length and value; 0 when room is too small.
    size_t serialise(uint8_t *destination, size_t room) const;
    // Builds one item from the wire; *consumed gets the wire size of the item.
    // Null for truncated items, unknown kinds, numbers shorter than their kind
    // and strings or byte runs longer than their kind allows.
    static std::unique_ptr<KTag> parse(const uint8_t *source, size_t available, size_t *consumed);

protected:
    KTag(uint8_t tag, Kind kind, const uint8_t *value, size_t length);
    KTag(uint8_t tag, Kind kind, const QByteArray &value);
    void setValue(const uint8_t *value, size_t length);

private:
    friend class KMessage;
    uint8_t id;
    uint16_t valueLength;
    Kind valueKind;
    std::unique_ptr<uint8_t[]> bytes;
    KTag *nextItem = nullptr;
};

class KTagNull : public KTag
{
public:
    explicit KTagNull(uint8_t tag);
};

class KTagString : public KTag
{
public:
    // The text up to its first NUL, cut to 1023 characters; the NUL is sent.
    KTagString(uint8_t tag, const char *text);
    KTagString(uint8_t tag, const QByteArray &text);
    uint16_t maxSize() const override { return 1024; }
};

class KTagUInt32 : public KTag
{
public:
    KTagUInt32(uint8_t tag, uint32_t value);
    uint16_t maxSize() const override { return 4; }
};

class KTagUInt16 : public KTag
{
public:
    KTagUInt16(uint8_t tag, uint16_t value);
    uint16_t maxSize() const override { return 2; }
};

class KTagUInt8 : public KTag
{
public:
    KTagUInt8(uint8_t tag, uint8_t value);
    uint16_t maxSize() const override { return 1; }
};

class KTagBytes : public KTag
{
public:
    // At most 1024 bytes are kept.
    KTagBytes(uint8_t tag, const uint8_t *data, size_t n);
    uint16_t maxSize() const override { return 1024; }
};

// A key message: code, item count and the items. It owns its items.
class KMessage
{
public:
    static constexpr size_t kMaxSize = 1024;

    explicit KMessage(uint8_t code = 0);
    ~KMessage();
    KMessage(const KMessage &) = delete;
    KMessage &operator=(const KMessage &) = delete;

    uint8_t code() const { return messageCode; }
    uint8_t count() const { return itemCount; }
    // Sum of (length + 4) over the items; wider than the wire needs, so that a
    // message too large to send can never wrap into one that looks small.
    uint32_t total() const { return totalBytes; }

    // Takes the item and returns the new count. A null item, or one past the
    // 255 items a message can announce, is not appended and the old count is
    // returned.
    uint8_t append(std::unique_ptr<KTag> item);

    // Bytes written, or 0 when the message is empty or does not fit size or
    // the 1024-byte message limit.
    size_t serialise(uint8_t *destination, size_t size);

    // Null unless exactly the announced number of items parse from the bytes.
    static std::unique_ptr<KMessage> parse(const uint8_t *source, size_t n);

    // Walks the items: rewind() returns the first, each next() the one after
    // the item last returned; null past the end.
    KTag *rewind();
    KTag *next();
    void clear();

    // The first item, for walking a message without moving its cursor.
    const KTag *front() const { return first; }
    // The last item carrying tag (later items win), or null.
    const KTag *find(uint8_t tag) const;

private:
    uint8_t messageCode;
    uint8_t itemCount = 0;
    uint32_t totalBytes = 0;
    KTag *first = nullptr;
    KTag *cursor = nullptr;
    KTag *last = nullptr;
};
