/*
 * Decides whether a message from the key answers the request now waiting. expectedBy reduces a
 * request to the echo its answer must carry, carriedBy reduces any incoming message to the echo it
 * does carry, and isEchoedBy compares the two. replyMatchFor classifies the request once and
 * returns a check that parses each incoming payload. The check accepts answers and messages that
 * point nowhere, and it logs and drops those that answer some other request.
 */
#include "replymatch.h"

#include "keylinklog.h"
#include "keytags.h"
#include "ktag.h"

namespace {

// Tags only a key-info reply carries. The serial is not among them: every
// command carries it too, and a key may send it back when it turns one down.
bool isKeyInfoTag(uint8_t tag)
{
    switch (tag) {
    case keytag::Box:
    case keytag::Cell:
    case keytag::Pin:
    case keytag::Puk:
    case keytag::SoftwareVersion:
    case keytag::HardwareVersion:
    case keytag::Truly:
    case keytag::Options:
        return true;
    default:
        return false;
    }
}

const KTag *firstItem(const KMessage &message, uint8_t tag)
{
    for (const KTag *item = message.front(); item; item = item->next())
        if (item->tag() == tag)
            return item;
    return nullptr;
}

bool anyItem(const KMessage &message, uint8_t tag, const std::function<bool(const KTag &)> &test)
{
    for (const KTag *item = message.front(); item; item = item->next())
        if (item->tag() == tag && test(*item))
            return true;
    return false;
}

// The first name item that names a file; an empty name names none (a key
// turning a removal down).
const KTag *namingItem(const KMessage &message)
{
    for (const KTag *item = message.front(); item; item = item->next())
        if (item->tag() == keytag::FileName && !item->text().isEmpty())
            return item;
    return nullptr;
}

// Guards the fixed-width reads that follow: a null item, or one shorter than width bytes, counts
// as no number. For example, an empty Sequence item gives no Command echo.
bool hasNumber(const KTag *item, int width)
{
    return item && item->length() >= width;
}

} // namespace

ReplyEcho ReplyEcho::expectedBy(const KMessage &request)
{
    ReplyEcho echo;
    switch (request.code()) {
    case keycode::Command:
        // Without a readable sequence number the kind stays None, and the reply to this request is
        // accepted unchecked.
        if (const KTag *sequence = firstItem(request, keytag::Sequence); hasNumber(sequence, 1)) {
            echo.kind = Command;
            echo.value = sequence->uint8Value();
        }
        return echo;
    case keycode::Chunk:
        if (const KTag *fcs = firstItem(request, keytag::ChunkFcs); hasNumber(fcs, 2)) {
            echo.kind = Chunk;
            echo.value = fcs->uint16Value();
        }
        return echo;
    case keycode::Request:
        break;
    default:
        return echo;
    }
    // The tests run in this order and stop at the first tag found, so a request carrying both
    // KeyInfoRequest and FileName is taken as a key info read.
    if (firstItem(request, keytag::KeyInfoRequest)) {
        echo.kind = KeyInfo;
    } else if (firstItem(request, keytag::ProfileCount)) {
        echo.kind = ProfileCount;
    } else if (firstItem(request, keytag::ActiveProfile)) {
        echo.kind = ActiveProfile;
    } else if (const KTag *index = firstItem(request, keytag::ProfileIndex); hasNumber(index, 1)) {
        echo.kind = Profile;
        echo.value = index->uint8Value();
    } else if (const KTag *name = firstItem(request, keytag::FileName)) {
        // A file start, a removal, or the format request, which is a name too.
        echo.kind = FileName;
        echo.name = name->text();
    } else if (firstItem(request, keytag::ChunkSize)) {
        echo.kind = FileList;
    }
    return echo;
}

ReplyEcho ReplyEcho::carriedBy(const KMessage &reply)
{
    ReplyEcho echo;
    const KTag *first = reply.front();
    // A sequence number anywhere wins over every other sign, while a chunk check counts only when
    // it is the very first item.
    if (const KTag *sequence = firstItem(reply, keytag::Sequence); hasNumber(sequence, 1)) {
        echo.kind = Command;
        echo.value = sequence->uint8Value();
    } else if (first && first->tag() == keytag::ChunkFcs && hasNumber(first, 2)) {
        echo.kind = Chunk;
        echo.value = first->uint16Value();
    } else if (reply.code() == keycode::Chunk) {
        // Only chunks use this code: the answer to a chunk the key did not take.
        echo.kind = Chunk;
    } else if (firstItem(reply, keytag::ProfileCount)) {
        echo.kind = ProfileCount;
    } else if (firstItem(reply, keytag::ActiveProfile)) {
        echo.kind = ActiveProfile;
    } else if (const KTag *index = firstItem(reply, keytag::ProfileIndex); hasNumber(index, 1)) {
        echo.kind = Profile;
        echo.value = index->uint8Value();
    } else if (firstItem(reply, keytag::FileVersion)) {
        echo.kind = FileList;
    } else if (const KTag *name = namingItem(reply)) {
        echo.kind = FileName;
        echo.name = name->text();
    } else if (firstItem(reply, keytag::ChunkSize)) {
        // A file list without files.
        echo.kind = FileList;
    } else {
        // Any key-info-only tag anywhere makes it a key info reply; with none, the echo stays
        // None.
        for (const KTag *item = first; item; item = item->next())
            if (isKeyInfoTag(item->tag()))
                echo.kind = KeyInfo;
    }
    return echo;
}

bool ReplyEcho::isEchoedBy(const KMessage &reply) const
{
    switch (kind) {
    case None:
        return true;
    case Command:
        // Matches on value alone: while waiting for sequence 7, a reply carrying Sequence 7 is
        // accepted and one carrying only Sequence 8 is not.
        return anyItem(reply, keytag::Sequence, [this](const KTag &item) {
            return item.length() >= 1 && item.uint8Value() == value;
        });
    case Chunk: {
        // A chunk answer without a check matches whatever chunk is waiting. One with a check must
        // carry this chunk's check, e.g. 0x1A2B against 0x1A2B.
        const ReplyEcho carried = carriedBy(reply);
        // An answer without an acknowledgement is the key's about this chunk;
        // the transfer sees it fail.
        return carried.kind == Chunk && (!carried.value || carried.value == value);
    }
    case FileName:
        return anyItem(reply, keytag::FileName,
                       [this](const KTag &item) { return item.text() == name; });
    case Profile:
        // Asked by position, a profile answers with its slot: any index does.
    case KeyInfo:
    case ProfileCount:
    case ActiveProfile:
    case FileList:
        // These kinds carry no value to compare, so the reply only has to classify as the same
        // kind.
        return carriedBy(reply).kind == kind;
    }
    return false;
}

QString ReplyEcho::describe() const
{
    switch (kind) {
    case None:
        return QStringLiteral("nothing");
    case Command:
        return QStringLiteral("command %1").arg(value.value_or(0));
    case Chunk:
        // The check prints as four uppercase hex digits, zero-padded: 0x00ff gives "chunk 00FF".
        return value ? QStringLiteral("chunk ") +
                           QStringLiteral("%1").arg(*value, 4, 16, QLatin1Char('0')).toUpper()
                     : QStringLiteral("chunk");
    case KeyInfo:
        return QStringLiteral("key info read");
    case ProfileCount:
        return QStringLiteral("profile count read");
    case ActiveProfile:
        return QStringLiteral("active profile read");
    case Profile:
        return QStringLiteral("profile %1 read").arg(value.value_or(0));
    case FileList:
        return QStringLiteral("file list read");
    case FileName:
        return QStringLiteral("file ") + QString::fromUtf8(name);
    }
    return QString();
}

duplexInterface::ReplyMatch replyMatchFor(const KMessage &request)
{
    const ReplyEcho expected = ReplyEcho::expectedBy(request);
    // A request that expects nothing gets a default-constructed ReplyMatch instead of a check.
    if (expected.kind == ReplyEcho::None)
        return duplexInterface::ReplyMatch();
    // expected is captured by value, so the check stays usable after request is gone.
    return [expected](const uint8_t *payload, uint32_t length) {
        const std::unique_ptr<KMessage> reply = KMessage::parse(payload, length);
        if (!reply || expected.isEchoedBy(*reply))
            return true;
        const ReplyEcho carried = ReplyEcho::carriedBy(*reply);
        if (carried.kind == ReplyEcho::None)
            return true;
        qCDebug(lcKeyLink).noquote() << "Dropped a reply to" << carried.describe()
                                     << "while waiting for the reply to" << expected.describe();
        return false;
    };
}
