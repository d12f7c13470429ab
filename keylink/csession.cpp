/*
 * Runs key exchanges synchronously through a duplexInterface. exchange() serialises a request into
 * one buffer, which the transaction then overwrites with the reply; it parses that reply and
 * records why it failed. Command sessions take a per-kind sequence number in startCommand() and
 * append their own items. runCommand() then sends the command, frees it and accepts only a reply
 * that echoes that number. Each exchange overwrites the recorded failure, so it describes the
 * latest one.
 */
#include "csession.h"

#include "duplexinterface.h"
#include "keylinklog.h"
#include "keytags.h"
#include "replymatch.h"

#include <QRegularExpression>

#include <array>
#include <atomic>
#include <vector>

namespace {
// Indexed by SequenceKind; atomic, so concurrent sessions get distinct numbers until the 8-bit
// wrap.
std::array<std::atomic<uint8_t>, 4> sequenceCounters{};
} // namespace

uint8_t takeSequenceNumber(SequenceKind kind)
{
    // fetch_add on an 8-bit counter wraps from 255 to 0 by itself.
    return sequenceCounters[size_t(kind)].fetch_add(1);
}

uint32_t serialNumber(const QString &serial)
{
    // One to eight hex digits always fit 32 bits: " 1a2B " gives 0x1A2B, and nine digits give 0.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{1,8}$"));
    const QString trimmed = serial.trimmed();
    if (!hex.match(trimmed).hasMatch())
        return 0;
    return trimmed.toUInt(nullptr, 16);
}

cSession::cSession(duplexInterface *link, QObject *parent) : QObject(parent), link(link) {}

std::unique_ptr<KMessage> cSession::exchange(KMessage &request, size_t bufferSize,
                                             uint32_t timeoutMs, int32_t *linkResult)
{
    if (linkResult)
        *linkResult = -1;
    if (!link)
        return nullptr;
    // One buffer serves both directions: the transaction replaces the request with the reply, up
    // to the buffer's size.
    std::vector<uint8_t> buffer(bufferSize);
    const size_t length = request.serialise(buffer.data(), buffer.size());
    if (length == 0)
        return nullptr;
    const int32_t result =
        link->transaction(buffer.data(), uint32_t(length), uint32_t(buffer.size()), timeoutMs,
                          replyMatchFor(request));
    if (linkResult)
        *linkResult = result;
    if (result <= 0) {
        // 0: a reply too large for what was asked.
        noteExchangeFailure(result < 0 ? ExchangeFailure::NoAnswer : ExchangeFailure::BadReply);
        return nullptr;
    }
    std::unique_ptr<KMessage> reply = KMessage::parse(buffer.data(), size_t(result));
    noteExchangeFailure(reply ? ExchangeFailure::None : ExchangeFailure::BadReply);
    return reply;
}

bool cSession::handleReply(KMessage &)
{
    return true;
}

cCommandSession::cCommandSession(duplexInterface *link, SequenceKind kind, const QString &serial,
                                 QObject *parent)
    : cSession(link, parent), kind(kind), serial(serial)
{
}

std::unique_ptr<KMessage> cCommandSession::startCommand()
{
    // Kept for handleReply, so startCommand must come before runCommand on the same session.
    sequence = takeSequenceNumber(kind);
    auto command = std::make_unique<KMessage>(keycode::Command);
    command->append(std::make_unique<KTagUInt8>(keytag::Sequence, sequence));
    command->append(std::make_unique<KTagUInt32>(keytag::Serial, serialNumber(serial)));
    return command;
}

bool cCommandSession::runCommand(KMessage &command, size_t bufferSize, uint32_t timeoutMs,
                                 const char *resultLog)
{
    std::unique_ptr<KMessage> reply = exchange(command, bufferSize, timeoutMs);
    // The command's items are freed whatever the outcome, so a retry must build the command again.
    command.clear();
    if (!reply)
        return false;
    const bool accepted = handleReply(*reply);
    if (!accepted)
        noteExchangeFailure(ExchangeFailure::Refused, reply->code());
    if (resultLog)
        qCDebug(lcKeyLink).noquote() << resultLog << accepted;
    reply->clear();
    return accepted;
}

bool cCommandSession::handleReply(KMessage &reply)
{
    // The length check stops an empty tag-15 item, whose uint8Value is 0, from matching sequence
    // number 0.
    for (KTag *item = reply.rewind(); item; item = reply.next()) {
        if (item->tag() == keytag::Sequence && item->length() >= 1 &&
            item->uint8Value() == sequence)
            return true;
    }
    return false;
}
