#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

// Reads one HTTP/1.x reply from the bytes of its connection, piece by piece
// as they arrive: the status line and header fields, then the body by its
// framing (a length, chunks, or everything up to the close). Each piece of
// the body is handed on at once, so nothing but the head is ever held, and
// both the head and the body have a cap. Interim 1xx replies are skipped.
//
// Works on bytes alone, with no connection, so the fuzzer can drive it.
class HttpReplyReader
{
public:
    // Takes one piece of the body; false refuses the reply.
    using BodySink = std::function<bool(const QByteArray &piece)>;

    enum class State
    {
        Head,
        Body,
        Done,
        Refused, // the reply broke one of our rules: a cap, or a compressed body
        Broken   // not HTTP as we read it, or the connection ended too early
    };

    HttpReplyReader(qint64 headerLimit, qint64 bodyLimit, BodySink sink);

    // Takes the next bytes of the connection. False once the reply is refused
    // or broken; bytes after a complete reply are ignored.
    bool feed(const char *data, qint64 size);
    // The connection has ended: a body that runs to the close is complete, any
    // other reply not yet complete is broken.
    void close();

    State state() const { return current; }
    bool isOver() const { return current != State::Head && current != State::Body; }
    // The reason for Refused or Broken, for the log.
    QString failure() const { return reason; }

    int status() const { return statusCode; }
    const QList<QPair<QByteArray, QByteArray>> &headers() const { return fields; }
    // The first value of a header field; names compare without case.
    QByteArray header(const QByteArray &name) const;
    qint64 headBytes() const { return headSize; }
    // Bytes of the body handed on so far; a piece that would pass the cap is not.
    qint64 bodyBytes() const { return bodySize; }

    // The longest chunk-size line taken; chunk extensions beyond it are no use to us.
    static constexpr int kMaxChunkLine = 1024;

private:
    enum class Framing
    {
        None,
        Length,
        Chunked,
        UntilClose
    };
    enum class ChunkPart
    {
        SizeLine,
        Data,
        DataEnd,
        Trailer
    };

    bool lineOriented() const;
    bool takeLine(const QByteArray &line);
    bool takeHeadLine(const QByteArray &line);
    bool endOfHead();
    bool takeChunkLine(const QByteArray &line);
    bool deliver(const char *data, qint64 size);
    bool refuse(const QString &why);
    bool breakOff(const QString &why);

    const qint64 headerLimit;
    const qint64 bodyLimit;
    const BodySink sink;

    State current = State::Head;
    QString reason;
    QByteArray line; // the line being collected
    bool statusSeen = false;
    int statusCode = 0;
    QList<QPair<QByteArray, QByteArray>> fields;
    qint64 headSize = 0; // every head and trailer byte so far, interim replies included
    Framing framing = Framing::None;
    ChunkPart chunkPart = ChunkPart::SizeLine;
    qint64 remaining = 0; // of the length, or of the current chunk
    qint64 bodySize = 0;
};
