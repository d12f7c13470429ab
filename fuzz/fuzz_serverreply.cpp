// Feeds arbitrary bytes to what the server client makes of a reply: the HTTP
// reader, once with the bytes whole and once in pieces (which must come to the
// same outcome), and every call's rule for the JSON body, on the bytes
// themselves and on the body the reader took from them.

#include "httpreply.h"
#include "serverreplies.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

// Small caps, so that short inputs reach them.
constexpr qint64 kHeaderLimit = 2048;
constexpr qint64 kBodyLimit = 4096;

void discard(QtMsgType, const QMessageLogContext &, const QString &) {}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_serverreply: %s\n", what);
    std::abort();
}

struct Outcome
{
    HttpReplyReader::State state = HttpReplyReader::State::Head;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString failure;
    qint64 headBytes = 0;
};

Outcome read(const QByteArray &bytes, int piece)
{
    Outcome out;
    HttpReplyReader reader(kHeaderLimit, kBodyLimit, [&out](const QByteArray &data) {
        if (data.isEmpty())
            fail("empty piece of body");
        out.body += data;
        return true;
    });
    const int step = piece > 0 ? piece : std::max(1, int(bytes.size()));
    for (int at = 0; at < bytes.size(); at += step) {
        const bool going =
            reader.feed(bytes.constData() + at, std::min<qint64>(step, bytes.size() - at));
        if (going == (reader.state() == HttpReplyReader::State::Refused ||
                      reader.state() == HttpReplyReader::State::Broken))
            fail("feed() disagrees with the state");
        if (!going)
            break;
    }
    reader.close();
    if (!reader.isOver())
        fail("a closed connection left the reply open");
    out.state = reader.state();
    out.status = reader.status();
    out.headers = reader.headers();
    out.failure = reader.failure();
    out.headBytes = reader.headBytes();
    if (reader.bodyBytes() != out.body.size())
        fail("body count differs from what was handed on");
    return out;
}

void applyRules(const QByteArray &body)
{
    ServerReply::object(body);
    ServerReply::login(body);
    ServerReply::ping(body);
    ServerReply::keyFound(body);
    ServerReply::keyStored(body, false);
    ServerReply::keyStored(body, true);
    QString address = QStringLiteral("kept");
    QString port = QStringLiteral("kept");
    const bool known = ServerReply::system(body, address, port);
    if (known == address.isEmpty())
        fail("system reply judged against its address");
    if (!known && port != QLatin1String("kept"))
        fail("failed system reply changed the port");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    applyRules(bytes);

    const Outcome whole = read(bytes, 0);
    const Outcome pieces = read(bytes, size > 0 ? 1 + data[0] % 13 : 1);
    if (whole.state != pieces.state || whole.status != pieces.status ||
        whole.headers != pieces.headers || whole.failure != pieces.failure)
        fail("the outcome depends on how the bytes arrive");
    // A refused body stops at the cap, wherever the piece that crossed it ended.
    if (whole.state != HttpReplyReader::State::Refused && whole.body != pieces.body)
        fail("the body depends on how the bytes arrive");
    if (whole.body.size() > kBodyLimit || pieces.body.size() > kBodyLimit)
        fail("body past its cap");
    if (whole.headBytes > kHeaderLimit && whole.state != HttpReplyReader::State::Refused)
        fail("header past its cap");
    for (const auto &field : whole.headers)
        for (const char c : field.first + field.second)
            if (c == '\r' || c == '\n' || c == '\0')
                fail("line break or NUL in a header field");
    if (whole.state == HttpReplyReader::State::Done)
        applyRules(whole.body);
    return 0;
}
