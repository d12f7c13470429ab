#pragma once

#include "duplexinterface.h"
#include "ktag.h"

#include <QByteArray>
#include <QList>

#include <cstring>
#include <memory>

// A link that answers each transaction with the next scripted reply payload;
// a null entry (or the end of the script) is a key that does not answer. For
// replies the simulated key would never send, such as a profile missing a field.
class ScriptedLink : public duplexInterface
{
public:
    QList<QByteArray> replies;
    QList<QByteArray> requests;

    bool send(const uint8_t *data, uint32_t length) override
    {
        requests << QByteArray(reinterpret_cast<const char *>(data), int(length));
        return true;
    }

    int32_t receive(uint8_t *, uint32_t, uint32_t) override { return -1; }

    // Scripted replies are taken as they come: what they are tells the test.
    int32_t transaction(uint8_t *buffer, uint32_t length, uint32_t capacity, uint32_t,
                        const ReplyMatch & = ReplyMatch()) override
    {
        requests << QByteArray(reinterpret_cast<const char *>(buffer), int(length));
        if (replies.isEmpty())
            return -1;
        const QByteArray reply = replies.takeFirst();
        if (reply.isNull())
            return -1;
        if (uint32_t(reply.size()) >= capacity)
            return 0;
        std::memcpy(buffer, reply.constData(), size_t(reply.size()));
        return int32_t(reply.size());
    }
};

// Builds a reply payload item by item.
class ReplyBuilder
{
public:
    explicit ReplyBuilder(uint8_t code = 1) : message(code) {}

    ReplyBuilder &u8(uint8_t tag, uint8_t value)
    {
        message.append(std::make_unique<KTagUInt8>(tag, value));
        return *this;
    }
    ReplyBuilder &u16(uint8_t tag, uint16_t value)
    {
        message.append(std::make_unique<KTagUInt16>(tag, value));
        return *this;
    }
    ReplyBuilder &u32(uint8_t tag, uint32_t value)
    {
        message.append(std::make_unique<KTagUInt32>(tag, value));
        return *this;
    }
    ReplyBuilder &text(uint8_t tag, const QByteArray &value)
    {
        message.append(std::make_unique<KTagString>(tag, value));
        return *this;
    }
    QByteArray bytes()
    {
        uint8_t buffer[1024];
        const size_t n = message.serialise(buffer, sizeof buffer);
        return QByteArray(reinterpret_cast<const char *>(buffer), int(n));
    }

private:
    KMessage message;
};
