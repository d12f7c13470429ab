/*
 * Parses an HTTP/1.x reply as its bytes arrive. feed reads lines while the head, or a chunk's size
 * line, end or trailer, is being read, and passes every other body byte through deliver, which
 * counts it against the body cap and hands it to the sink. Complete lines go through takeLine to
 * takeHeadLine or the chunk handlers. An empty head line calls endOfHead, which picks the framing
 * from the collected fields. refuse and breakOff set the final state and the reason and return
 * false, so any handler can end the parse with a single return.
 */
#include "httpreply.h"

#include <algorithm>
#include <cstring>

namespace {

// True only for one or more ASCII digits, so an empty status code or Content-Length is rejected
// instead of being read as 0.
bool isDigits(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Field values may hold visible characters, blanks and tabs, and bytes above
// 0x7F; any other control byte could smuggle a line break into a request that
// sends the value back (the login token does).
bool isCleanValue(const QByteArray &value)
{
    for (const char c : value) {
        const uchar u = uchar(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

// The tokens of a comma-separated list in lower case, empty ones dropped.
QList<QByteArray> tokens(const QByteArray &list)
{
    QList<QByteArray> out;
    // endOfHead joins repeated fields with a leading comma, so empty parts are common: ",gzip, ,
    // Chunked" gives ["gzip", "chunked"].
    for (const QByteArray &part : list.split(',')) {
        const QByteArray token = part.trimmed().toLower();
        if (!token.isEmpty())
            out << token;
    }
    return out;
}

} // namespace

HttpReplyReader::HttpReplyReader(qint64 headerLimit, qint64 bodyLimit, BodySink sink)
    : headerLimit(headerLimit), bodyLimit(bodyLimit), sink(std::move(sink))
{
}

QByteArray HttpReplyReader::header(const QByteArray &name) const
{
    // Fields are searched in arrival order, so the first of several fields with this name wins. An
    // absent field gives an empty array, the same as a field with an empty value.
    for (const auto &field : fields)
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    return QByteArray();
}

bool HttpReplyReader::refuse(const QString &why)
{
    // Like breakOff, this leaves the reader over (isOver is true) and returns false for the caller
    // to pass on.
    current = State::Refused;
    reason = why;
    return false;
}

bool HttpReplyReader::breakOff(const QString &why)
{
    current = State::Broken;
    reason = why;
    return false;
}

bool HttpReplyReader::lineOriented() const
{
    // Chunk data is the only part of a chunked body that is not read as lines; Length and
    // UntilClose bodies are never read as lines.
    return current == State::Head || (framing == Framing::Chunked && chunkPart != ChunkPart::Data);
}

bool HttpReplyReader::feed(const char *data, qint64 size)
{
    qint64 at = 0;
    // The loop stops once the reply is over, so bytes after a complete or failed reply are never
    // looked at.
    while (at < size && !isOver()) {
        if (lineOriented()) {
            const void *found = std::memchr(data + at, '\n', size_t(size - at));
            // Without a newline in the rest of the data, all of it goes into line and the next
            // feed continues it; otherwise end is just past the newline.
            const qint64 end = found ? qint64(static_cast<const char *>(found) - data) + 1 : size;
            const qint64 taken = end - at;
            // Head and trailer lines count against the header cap as they
            // come, so an endless line is refused at the cap, not at its end.
            const bool headLine = current == State::Head || chunkPart == ChunkPart::Trailer;
            if (headLine) {
                headSize += taken;
                if (headSize > headerLimit)
                    return refuse(QStringLiteral("header larger than %1 bytes").arg(headerLimit));
            } else if (line.size() + taken > kMaxChunkLine) {
                return breakOff(
                    QStringLiteral("chunk size line longer than %1 bytes").arg(kMaxChunkLine));
            }
            line.append(data + at, int(taken));
            at = end;
            if (!found)
                continue;
            // Both CRLF and bare LF endings are taken.
            line.chop(1);
            if (line.endsWith('\r'))
                line.chop(1);
            const QByteArray complete = line;
            line.clear();
            if (!takeLine(complete))
                return false;
            continue;
        }
        // Pieces of at most 1 MiB keep every QByteArray well inside its int size.
        qint64 piece = std::min<qint64>(size - at, 1 << 20);
        // Stopping at remaining hands the bytes after a chunk's data back to line reading in the
        // same pass: with 10 bytes left and 100 arriving, 10 are delivered and the CRLF that
        // follows is read as a DataEnd line.
        if (framing != Framing::UntilClose)
            piece = std::min(piece, remaining);
        if (!deliver(data + at, piece))
            return false;
        at += piece;
        if (framing == Framing::UntilClose)
            continue;
        remaining -= piece;
        if (remaining > 0)
            continue;
        // A Length body is complete after its last byte. A chunk must still be followed by an
        // empty line, which is checked in DataEnd.
        if (framing == Framing::Length)
            current = State::Done;
        else
            chunkPart = ChunkPart::DataEnd;
    }
    // Also true when the data ran out partway through a reply; callers tell a complete reply by
    // isOver or state.
    return current != State::Refused && current != State::Broken;
}

void HttpReplyReader::close()
{
    if (isOver())
        return;
    // Only a body framed by the close can end with the connection. An incomplete head, a Length
    // body with bytes still owed, or an unfinished chunked body is broken, and the message gives
    // the body bytes delivered so far.
    if (current == State::Body && framing == Framing::UntilClose) {
        current = State::Done;
        return;
    }
    breakOff(current == State::Head
                 ? QStringLiteral("connection closed before the reply header was complete")
                 : QStringLiteral("connection closed after %1 bytes of the body").arg(bodySize));
}

bool HttpReplyReader::takeLine(const QByteArray &text)
{
    if (current == State::Head)
        return takeHeadLine(text);
    switch (chunkPart) {
    case ChunkPart::SizeLine:
        return takeChunkLine(text);
    case ChunkPart::DataEnd:
        if (!text.isEmpty())
            return breakOff(QStringLiteral("chunk data longer than its size"));
        // The empty line after a chunk's data leads to the next size line.
        chunkPart = ChunkPart::SizeLine;
        return true;
    case ChunkPart::Trailer:
        // Trailer fields are read past, never used.
        if (text.isEmpty())
            current = State::Done;
        return true;
    case ChunkPart::Data:
        break;
    }
    return true;
}

bool HttpReplyReader::takeHeadLine(const QByteArray &text)
{
    if (!statusSeen) {
        // "HTTP/1.x 200 OK"; the reason phrase may be missing or empty.
        const int space = text.indexOf(' ');
        // For "HTTP/1.1 200 OK" the first blank is at 8 and code is "200". A line without any
        // blank gives -1 and fails the space == 8 test. Anything after the code must start with a
        // blank, so "HTTP/1.1 2000" is refused.
        const QByteArray code = text.mid(space + 1, 3);
        if (!text.startsWith("HTTP/1.") || space != 8 || !isDigits(code) ||
            (text.size() > 12 && text.at(12) != ' '))
            return breakOff(QStringLiteral("not an HTTP/1 status line"));
        statusCode = code.toInt();
        statusSeen = true;
        return true;
    }
    if (text.isEmpty())
        return endOfHead();
    if (text.startsWith(' ') || text.startsWith('\t')) {
        // An old-style continuation of the previous field's value.
        if (fields.isEmpty())
            return breakOff(QStringLiteral("header continuation without a field"));
        const QByteArray more = text.trimmed();
        if (!isCleanValue(more))
            return breakOff(QStringLiteral("control character in a header value"));
        // An empty continuation adds nothing. Any other is joined to the last field with one
        // blank.
        if (!more.isEmpty())
            fields.last().second += ' ' + more;
        return true;
    }
    const int colon = text.indexOf(':');
    // colon > 0 rejects a line with no colon (-1) and a line that starts with one, which would
    // have an empty name.
    const QByteArray name = colon > 0 ? text.left(colon) : QByteArray();
    if (name.isEmpty() || name.contains(' ') || name.contains('\t') || !isCleanValue(name))
        return breakOff(QStringLiteral("malformed header line"));
    const QByteArray value = text.mid(colon + 1).trimmed();
    if (!isCleanValue(value))
        return breakOff(QStringLiteral("control character in a header value"));
    fields.append(qMakePair(name, value));
    return true;
}

bool HttpReplyReader::endOfHead()
{
    if (statusCode >= 100 && statusCode < 200) {
        // We never ask to switch protocols; other interim replies come before the real one.
        if (statusCode == 101)
            return breakOff(QStringLiteral("protocol switch nobody asked for"));
        // headSize is kept, so a stream of interim heads still runs into the header cap.
        statusSeen = false;
        statusCode = 0;
        fields.clear();
        return true;
    }

    QByteArray encodings, transfer, length;
    bool lengthsDiffer = false;
    for (const auto &field : fields) {
        const QByteArray name = field.first.toLower();
        if (name == "content-encoding") {
            encodings += ',' + field.second;
        } else if (name == "transfer-encoding") {
            transfer += ',' + field.second;
        } else if (name == "content-length") {
            // Lengths are compared across fields and inside comma lists: "5, 5" gives 5, while "5,
            // 6" sets lengthsDiffer. "5," also sets it, because its empty last part leaves length
            // empty.
            for (const QByteArray &value : field.second.split(',')) {
                const QByteArray trimmed = value.trimmed();
                if (!length.isEmpty() && trimmed != length)
                    lengthsDiffer = true;
                length = trimmed;
            }
        }
    }
    // We ask for the body as it is; one that comes compressed anyway could
    // inflate to any size, so it is refused rather than unpacked.
    for (const QByteArray &coding : tokens(encodings))
        if (coding != "identity")
            return refuse(QStringLiteral("compressed reply (Content-Encoding %1)")
                              .arg(QString::fromLatin1(coding)));
    const QList<QByteArray> transferCodings = tokens(transfer);
    for (const QByteArray &coding : transferCodings)
        if (coding != "chunked" && coding != "identity")
            return refuse(QStringLiteral("compressed reply (Transfer-Encoding %1)")
                              .arg(QString::fromLatin1(coding)));

    current = State::Body;
    // 204 and 304 have no body whatever their fields say. After these, chunked framing takes
    // precedence over a Content-Length.
    if (statusCode == 204 || statusCode == 304) {
        current = State::Done;
    } else if (transferCodings.contains("chunked")) {
        framing = Framing::Chunked;
        chunkPart = ChunkPart::SizeLine;
    } else if (!length.isEmpty() || lengthsDiffer) {
        // At most 18 digits keeps the value below 10^18, inside qint64.
        if (lengthsDiffer || !isDigits(length) || length.size() > 18)
            return breakOff(QStringLiteral("unusable Content-Length"));
        remaining = length.toLongLong();
        if (remaining > bodyLimit)
            return refuse(QStringLiteral("announced body of %1 bytes, more than %2")
                              .arg(remaining)
                              .arg(bodyLimit));
        framing = Framing::Length;
        if (remaining == 0)
            current = State::Done;
    } else {
        // With neither chunking nor a length, only close can complete the body.
        framing = Framing::UntilClose;
    }
    return true;
}

bool HttpReplyReader::takeChunkLine(const QByteArray &text)
{
    const int extension = text.indexOf(';');
    // Extensions after ';' are dropped: "1A;x=y" leads to 26 bytes of data. A size of 0 leads to
    // the trailer.
    const QByteArray digits = (extension < 0 ? text : text.left(extension)).trimmed();
    // Fifteen hex digits keep the size below 2^60, far from overflowing.
    bool ok = !digits.isEmpty() && digits.size() <= 15;
    for (const char c : digits)
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok)
        return breakOff(QStringLiteral("malformed chunk size"));
    remaining = digits.toLongLong(nullptr, 16);
    chunkPart = remaining == 0 ? ChunkPart::Trailer : ChunkPart::Data;
    return true;
}

bool HttpReplyReader::deliver(const char *data, qint64 size)
{
    if (size <= 0)
        return true;
    // The cap is tested before bodySize grows. int(size) holds because feed passes at most 1 MiB
    // at a time. A sink that returns false refuses the reply too.
    if (bodySize + size > bodyLimit)
        return refuse(QStringLiteral("body larger than %1 bytes").arg(bodyLimit));
    bodySize += size;
    if (!sink(QByteArray(data, int(size))))
        return refuse(QStringLiteral("body could not be stored"));
    return true;
}
