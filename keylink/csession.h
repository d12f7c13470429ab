#pragma once

#include "ktag.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

class duplexInterface;

// Why the last exchange of a session gave nothing usable; the link tells
// besides whether the key went or the wait was cancelled.
enum class ExchangeFailure : uint8_t
{
    None,
    NoAnswer, // nothing came within the time
    BadReply, // a reply came that is not what the request asks for
    Refused,  // the key answered, but turned the request down
};

// One complete exchange with the key, run synchronously on the worker thread.
class cSession : public QObject
{
    Q_OBJECT

public:
    explicit cSession(duplexInterface *link, QObject *parent = nullptr);

    virtual bool execute() = 0;

    // Why execute() failed, as far as the exchanges tell; None after success.
    ExchangeFailure exchangeFailure() const { return failed; }
    // The message code of a refusing reply; -1 when there was none.
    int refusalCode() const { return refusal; }

protected:
    void noteExchangeFailure(ExchangeFailure kind, int code = -1)
    {
        failed = kind;
        refusal = code;
    }

    // The shape of every exchange: serialise the request into a buffer of
    // bufferSize bytes, run the transaction, parse the reply. Null when the
    // request cannot be serialised, no reply came, it did not fit, or it does
    // not parse. *linkResult (optional) gets the transaction's result.
    std::unique_ptr<KMessage> exchange(KMessage &request, size_t bufferSize, uint32_t timeoutMs,
                                       int32_t *linkResult = nullptr);

    virtual bool handleReply(KMessage &reply);

    duplexInterface *link;

private:
    ExchangeFailure failed = ExchangeFailure::None;
    int refusal = -1;
};

// Each kind of command keeps its own process-wide sequence counter.
enum class SequenceKind
{
    WriteInfo,
    WriteProfile,
    SetActive,
    DeleteProfile
};

// Takes the kind's current number and advances its counter (255 wraps to 0).
uint8_t takeSequenceNumber(SequenceKind kind);

// The key serial text read as a 32-bit hexadecimal number; 0 when it is not one.
uint32_t serialNumber(const QString &serial);

// A command (code 0): sequence number and serial first, and a reply that must
// echo the sequence number.
class cCommandSession : public cSession
{
    Q_OBJECT

public:
    uint8_t sequenceNumber() const { return sequence; }

protected:
    cCommandSession(duplexInterface *link, SequenceKind kind, const QString &serial,
                    QObject *parent = nullptr);

    // A code-0 message holding tag 15 with a newly taken sequence number and
    // tag 0 with the serial; the caller appends the command's own items.
    std::unique_ptr<KMessage> startCommand();

    // Runs the command and applies the echo rule. With resultLog, the echo
    // check of a reply that parsed is logged after that text.
    bool runCommand(KMessage &command, size_t bufferSize, uint32_t timeoutMs,
                    const char *resultLog = nullptr);

    // Accepted when some item has tag 15 and the sequence number sent.
    bool handleReply(KMessage &reply) override;

private:
    SequenceKind kind;
    QString serial;
    uint8_t sequence = 0;
};
