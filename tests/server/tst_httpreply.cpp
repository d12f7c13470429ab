/*
 * Tests HttpReplyReader, an incremental HTTP/1 reply parser. It takes bytes through feed, hands
 * body bytes to a sink callback, and reports a state, the status, header values, a failure text
 * and a count of body bytes. readReply wraps one reader with a 256-byte header cap, a 64-byte body
 * cap and a sink that appends to Outcome.body. It feeds the raw reply in pieces, optionally
 * signals the close, and takes a snapshot of the reader. reply runs every row with pieces of 0
 * (all at once), 1 and 7 bytes, so the outcome must not depend on where the bytes are split.
 */
#include "httpreply.h"

#include <QtTest>

// Registers State so it can be used as a QTest data column and fetched with QFETCH.
Q_DECLARE_METATYPE(HttpReplyReader::State)

namespace {

using State = HttpReplyReader::State;

// A copy of everything the reader reports after the last feed, plus the body collected by the
// sink.
struct Outcome
{
    State state = State::Head;
    int status = 0;
    QByteArray body;
    QByteArray token;
    QString failure;
    qint64 counted = 0; // the body's size as the reader counts it
};

// Reads raw as arriving in pieces of the given size (0: all at once), then
// as the connection closing when closed is set.
Outcome readReply(const QByteArray &raw, int piece, bool closed, qint64 headerLimit = 256,
                  qint64 bodyLimit = 64)
{
    Outcome out;
    // The sink accepts every piece, so a Refused state in the rows comes from the reader's own
    // caps and checks, not from the sink.
    HttpReplyReader reader(headerLimit, bodyLimit, [&out](const QByteArray &data) {
        out.body += data;
        return true;
    });
    // A piece of 0 feeds the whole input in one step. max(1, …) keeps the step positive for an
    // empty input. A 10-byte reply in pieces of 7 is fed as 7 bytes and then 3.
    const int step = piece > 0 ? piece : std::max(1, int(raw.size()));
    // The loop ends at the end of the input or at the first feed that returns false, so no bytes
    // are offered after that point.
    for (int at = 0; at < raw.size() &&
                     reader.feed(raw.constData() + at, std::min<qint64>(step, raw.size() - at));
         at += step) {
    }
    // A reply with neither a length nor chunking ends at the close (Done). A close inside the
    // header or inside a counted body gives Broken, as the rows show.
    if (closed)
        reader.close();
    out.state = reader.state();
    out.status = reader.status();
    out.token = reader.header("plxt-token");
    out.failure = reader.failure();
    out.counted = reader.bodyBytes();
    return out;
}

} // namespace

// The reader of the server client's replies, fed whole and byte by byte:
// however the bytes arrive, the outcome is the same.
class HttpReplyTest : public QObject
{
    Q_OBJECT

private slots:
    void reply_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<State>("state");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");

        // Content-Length 5 takes "hello"; the trailing "EXTRA" does not become part of the body.
        QTest::newRow("length")
            << QByteArray(
                   "HTTP/1.1 200 OK\r\nPLXT-Token: t1\r\nContent-Length: 5\r\n\r\nhelloEXTRA")
            << false << State::Done << 200 << QByteArray("hello") << QString();
        QTest::newRow("bare line feeds, no reason")
            << QByteArray("HTTP/1.0 201\nContent-Length: 2\n\n{}") << false << State::Done << 201
            << QByteArray("{}") << QString();
        // Chunk sizes are hex: "3" gives "abc" and "A " (hex 10 with a trailing blank) gives ten
        // bytes. The ";x=y" extension and the trailer after the 0 chunk are skipped.
        QTest::newRow("chunked, with extension and trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3;x=y\r\nabc\r\nA \r\n0123456789\r\n0\r\nTrailer: 1\r\n\r\n")
            << false << State::Done << 200 << QByteArray("abc0123456789") << QString();
        QTest::newRow("until the close")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\nall of it") << true << State::Done << 200
            << QByteArray("all of it") << QString();
        // Without a close, a body with no length stays in the Body state, with the bytes so far
        // already handed to the sink.
        QTest::newRow("until the close, not yet closed")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\nall of it") << false << State::Body << 200
            << QByteArray("all of it") << QString();
        // The 100 and 103 interim replies are passed over; status and body come from the final
        // 202.
        QTest::newRow("interim replies first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Hints\r\nLink: x\r\n\r\n"
                          "HTTP/1.1 202 Accepted\r\nContent-Length: 1\r\n\r\nk")
            << false << State::Done << 202 << QByteArray("k") << QString();
        QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false
                                    << State::Done << 204 << QByteArray() << QString();
        QTest::newRow("identity is no compression")
            << QByteArray(
                   "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 1\r\n\r\nx")
            << false << State::Done << 200 << QByteArray("x") << QString();
        // A continuation line that starts with whitespace belongs to the header before it, so "b"
        // does not start a new header.
        QTest::newRow("folded header")
            << QByteArray("HTTP/1.1 200 OK\r\nPLXT-Token: a\r\n b\r\nContent-Length: 0\r\n\r\n")
            << false << State::Done << 200 << QByteArray() << QString();

        QTest::newRow("gzip") << QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nxx")
                              << false << State::Refused << 200 << QByteArray()
                              << "compressed reply (Content-Encoding gzip)";
        QTest::newRow("compressed behind identity")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: identity, br\r\n\r\n") << false
            << State::Refused << 200 << QByteArray() << "compressed reply (Content-Encoding br)";
        QTest::newRow("compressed transfer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: deflate, chunked\r\n\r\n") << false
            << State::Refused << 200 << QByteArray()
            << "compressed reply (Transfer-Encoding deflate)";
        // 300 'p's pass the 256-byte cap before the header ends. The status line was already read,
        // so the status is 200.
        QTest::newRow("header past the cap")
            << "HTTP/1.1 200 OK\r\nX-Pad: " + QByteArray(300, 'p') << false << State::Refused << 200
            << QByteArray() << "header larger than 256 bytes";
        // Each interim reply is 25 bytes, so 12 of them make 300 bytes. The interim headers count
        // together against the 256-byte cap, and the status stays 0 because no final reply
        // arrived.
        QTest::newRow("interim replies past the cap")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(12) << false << State::Refused
            << 0 << QByteArray() << "header larger than 256 bytes";
        // The announced length is checked against the 64-byte cap before any body byte is read.
        QTest::newRow("announced body past the cap")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n") << false
            << State::Refused << 200 << QByteArray() << "announced body of 65 bytes, more than 64";
        // Chunk size "41" is hex 65, one byte over the 64-byte cap.
        QTest::newRow("chunks past the cap")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + QByteArray(65, 'c')
            << false << State::Refused << 200 << QByteArray() << "body larger than 64 bytes";

        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << false << State::Broken
                                  << 0 << QByteArray() << "not an HTTP/1 status line";
        QTest::newRow("lengths disagree")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
            << false << State::Broken << 200 << QByteArray() << "unusable Content-Length";
        QTest::newRow("negative length")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n") << false << State::Broken
            << 200 << QByteArray() << "unusable Content-Length";
        QTest::newRow("line break smuggled into a value")
            << QByteArray("HTTP/1.1 200 OK\r\nPLXT-Token: a\rX-Evil: 1\r\n\r\n") << false
            << State::Broken << 200 << QByteArray() << "control character in a header value";
        QTest::newRow("bad chunk size")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << false
            << State::Broken << 200 << QByteArray() << "malformed chunk size";
        // The chunk announces 1 byte: "a" is handed to the sink before the extra "b" breaks the
        // reply.
        QTest::newRow("chunk longer than announced")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n")
            << false << State::Broken << 200 << QByteArray("a")
            << "chunk data longer than its size";
        QTest::newRow("closed inside the body")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc") << true
            << State::Broken << 200 << QByteArray("abc")
            << "connection closed after 3 bytes of the body";
        QTest::newRow("closed inside the header")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-") << true << State::Broken << 200
            << QByteArray() << "connection closed before the reply header was complete";
        QTest::newRow("protocol switch")
            << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\r\n") << false << State::Broken
            << 101 << QByteArray() << "protocol switch nobody asked for";
    }

    void reply()
    {
        QFETCH(QByteArray, raw);
        QFETCH(bool, closed);
        QFETCH(State, state);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        // Each row runs three times, once per piece size.
        for (const int piece : {0, 1, 7}) {
            const Outcome out = readReply(raw, piece, closed);
            const QByteArray where = "in pieces of " + QByteArray::number(piece);
            // QVERIFY2 puts the piece size and the reader's failure text in the message when the
            // state differs.
            QVERIFY2(out.state == state, where + ": " + out.failure.toUtf8());
            QCOMPARE(out.status, status);
            // What a refused body handed on before the cap depends on the pieces.
            if (state != State::Refused)
                QCOMPARE(out.body, body);
            // The fuzzer found the count taking in the piece that passed the cap.
            QCOMPARE(out.counted, qint64(out.body.size()));
            QCOMPARE(out.failure, failure);
        }
    }

    // Blanks around a value are trimmed. The tab-led continuation is joined to the value with one
    // space, giving "a b", and 3-byte pieces make the fold fall across feeds.
    void headerValues_areTrimmedAndJoined()
    {
        const Outcome plain = readReply(
            "HTTP/1.1 200 OK\r\nplxt-token:   t-1  \r\nContent-Length: 0\r\n\r\n", 0, false);
        QCOMPARE(plain.token, QByteArray("t-1"));
        const Outcome folded = readReply(
            "HTTP/1.1 200 OK\r\nPLXT-Token: a\r\n\tb\r\nContent-Length: 0\r\n\r\n", 3, false);
        QCOMPARE(folded.token, QByteArray("a b"));
    }

    // A sink that returns false makes feed return false and the reader Refused, with its own
    // reason text.
    void refusingSink_refusesTheReply()
    {
        HttpReplyReader reader(256, 64, [](const QByteArray &) { return false; });
        const QByteArray raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
        QVERIFY(!reader.feed(raw.constData(), raw.size()));
        QCOMPARE(reader.state(), State::Refused);
        QCOMPARE(reader.failure(), QStringLiteral("body could not be stored"));
    }
};

// No widgets are needed, so the test runs with QCoreApplication.
QTEST_GUILESS_MAIN(HttpReplyTest)
#include "tst_httpreply.moc"
