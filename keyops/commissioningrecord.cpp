/*
 * Keeps a running log of key operations, one compact JSON object per line in the data folder, and
 * turns it back into a table. entry starts an object with the time and the key's identity, changes
 * and setOutcome add what was altered and how it ended, and append writes it under one
 * process-wide lock. read and readLines parse the file again, skipping damaged lines, while row,
 * describe and toCsv flatten each entry into a spreadsheet row with the same eight columns that
 * columns names. A change to a field that keyfields counts as secret is logged only as "changed".
 */
#include "commissioningrecord.h"

#include "filewire.h"
#include "keyfields.h"
#include "keyopslog.h"
#include "localfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Appends from the worker and from the window go through one lock, so lines
// never interleave.
std::mutex recordLock;

// Builds one change: a secret field gets just "value": "changed", so neither old nor new text
// reaches the file; any other field gets "old" and "new". describeChanges tells the two shapes
// apart by the "value" key.
QJsonObject change(const QString &field, const QString &before, const QString &after)
{
    QJsonObject c;
    c.insert(QStringLiteral("field"), field);
    if (keyfields::isSecret(field)) {
        c.insert(QStringLiteral("value"), QStringLiteral("changed"));
    } else {
        c.insert(QStringLiteral("old"), before);
        c.insert(QStringLiteral("new"), after);
    }
    return c;
}

// A file's version as the key shows it: its software as "a.b.c" (the
// three 8-bit parts of the packed number), an image or a pack as its number.
QString versionOf(const QString &file, qint64 version)
{
    // Only firmware files with a value that fits in 24 bits get the dotted form, e.g. 0x010203
    // shows as "1.2.3"; a negative or larger number, or a file of any other kind, shows as the
    // plain number.
    if (filewire::kindOf(file) != filewire::FileKind::Firmware || version < 0 || version > 0xFFFFFF)
        return QString::number(version);
    return QStringLiteral("%1.%2.%3")
        .arg((version >> 16) & 0xFF)
        .arg((version >> 8) & 0xFF)
        .arg(version & 0xFF);
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString describeChanges(const QJsonArray &changes)
{
    QStringList parts;
    for (const QJsonValue &value : changes) {
        const QJsonObject c = value.toObject();
        const QString field = c.value(QStringLiteral("field")).toString();
        // A secret change reads as field: changed, any other as field: "old" -> "new".
        if (c.contains(QStringLiteral("value")))
            parts << field + QStringLiteral(": ") + c.value(QStringLiteral("value")).toString();
        else
            parts << field + QStringLiteral(": ") +
                         quoted(c.value(QStringLiteral("old")).toString()) +
                         QStringLiteral(" -> ") + quoted(c.value(QStringLiteral("new")).toString());
    }
    return parts.join(QStringLiteral("; "));
}

// A spreadsheet takes a cell starting with one of these as a formula; a key
// text can start with anything.
bool startsAsFormula(const QString &text)
{
    static const QString leads = QStringLiteral("=+-@\t\r");
    // Empty text cannot start a formula; tab and carriage return count as leads too.
    return !text.isEmpty() && leads.contains(text.at(0));
}

QString csvField(const QString &text)
{
    // The usual guard: a leading apostrophe makes the cell text, and shows
    // the rest as it was.
    QString escaped = startsAsFormula(text) ? QLatin1Char('\'') + text : text;
    // Only text holding a comma, quote or line break is quoted, with inner quotes doubled, e.g.
    // a,"b becomes "a,""b"; the apostrophe guard above is applied before this test.
    if (!escaped.contains(QLatin1Char(',')) && !escaped.contains(QLatin1Char('"')) &&
        !escaped.contains(QLatin1Char('\n')) && !escaped.contains(QLatin1Char('\r')))
        return escaped;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}
} // namespace

CommissioningRecord::CommissioningRecord(const QString &dataFolder)
    : file(dataFolder + QLatin1Char('/') + fileName())
{
}

QString CommissioningRecord::fileName()
{
    return QStringLiteral("commissioning-record.jsonl");
}

bool CommissioningRecord::append(const QJsonObject &entry) const
{
    QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact);
    line.append('\n');

    std::lock_guard<std::mutex> guard(recordLock);
    // The folder is made on first write; if that fails, the open below fails and is reported.
    QDir().mkpath(QFileInfo(file).absolutePath());
    // Never through a link, which could lead the line into any file, and
    // never waiting on a FIFO put in the record's place.
    const int fd = ::open(QFile::encodeName(file).constData(),
                          O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    // A symbolic link in the record's place also ends here, since O_NOFOLLOW makes open fail on
    // it.
    if (fd < 0) {
        qCWarning(lcKeyOps).noquote()
            << "Record: cannot open" << file << QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st;
    // The check is made on the descriptor actually opened, so a directory, device or FIFO, which
    // O_NONBLOCK let open without waiting, is refused before anything is written.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        qCWarning(lcKeyOps).noquote() << "Record: cannot open" << file << "not a regular file";
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Once open succeeds, AutoCloseHandle hands the descriptor to this QFile, which closes it on
    // every later return.
    QFile out;
    if (!out.open(fd, QIODevice::ReadWrite | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        qCWarning(lcKeyOps).noquote() << "Record: cannot open" << file << out.errorString();
        ::close(fd);
        return false;
    }
    // A line torn by a crash stays a line of its own: the new one starts on
    // the next.
    if (out.size() > 0) {
        char last = '\n';
        // If the seek or read fails, last stays '\n' and nothing is prepended.
        if (out.seek(out.size() - 1) && out.read(&last, 1) == 1 && last != '\n')
            line.prepend('\n');
        // Moves back to the end after the one-byte read; O_APPEND sends the write there in any
        // case.
        out.seek(out.size());
    }
    // A short write or failed flush returns false; a partial line left behind is split from the
    // next entry by the check above.
    if (out.write(line) != line.size() || !out.flush()) {
        qCWarning(lcKeyOps).noquote() << "Record: cannot write" << file << out.errorString();
        return false;
    }
    return true;
}

QList<QJsonObject> CommissioningRecord::read() const
{
    std::lock_guard<std::mutex> guard(recordLock);
    // A record not yet written reads as empty, with no warning.
    if (!QFileInfo::exists(file))
        return {};
    // The record grows for as long as the tool is used: no size cap, but a
    // regular file in its own folder only.
    QString problem = QStringLiteral("it leads out of its folder");
    QFile in;
    // The record must resolve inside its own folder; the qint64 maximum passed as the size limit
    // means no cap.
    if (localfile::resolveInside(file, QFileInfo(file).absolutePath()).isEmpty() ||
        localfile::openRegular(in, file, std::numeric_limits<qint64>::max(), &problem) !=
            localfile::Opened::Yes) {
        qCWarning(lcKeyOps).noquote() << "Record:" << file << "not read:" << problem;
        return {};
    }
    return readLines(in);
}

QList<QJsonObject> CommissioningRecord::readLines(QIODevice &device)
{
    QList<QJsonObject> entries;
    int number = 0;
    // Blank lines count too, so a logged number matches the line in the file; trimmed also drops
    // the carriage return of a CRLF line.
    while (!device.atEnd()) {
        const QByteArray line = device.readLine().trimmed();
        ++number;
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // A line torn by a crash fails to parse, and valid JSON that is not an object, such as an
        // array, is skipped as well.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            qCDebug(lcKeyOps).noquote()
                << "Record: line" << number << "is not a whole entry, skipped";
            continue;
        }
        entries << document.object();
    }
    return entries;
}

QJsonObject CommissioningRecord::entry(const QString &event, const KeyInfo &key)
{
    QJsonObject e;
    // UTC with milliseconds, so entries from both threads sort in order.
    e.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    e.insert(QStringLiteral("serial"), key.serial);
    e.insert(QStringLiteral("box"), key.box);
    e.insert(QStringLiteral("software"), key.softwareVersion);
    e.insert(QStringLiteral("hardware"), key.hardwareVersion);
    e.insert(QStringLiteral("event"), event);
    return e;
}

QJsonArray CommissioningRecord::changes(const KeyInfo &before, const KeyInfo &after, uint16_t mask)
{
    QJsonArray list;
    // Visits single bits from 1 upward and stops at the first bit not in kSettings; a setting is
    // listed only when the mask selects it and its text differs between before and after.
    for (uint16_t bit = 1; bit & keyfields::kSettings; bit = uint16_t(bit << 1)) {
        if (!(mask & bit))
            continue;
        const QString old = keyfields::value(before, bit);
        const QString now = keyfields::value(after, bit);
        if (old != now)
            list.append(change(keyfields::name(bit), old, now));
    }
    return list;
}

QJsonArray CommissioningRecord::changes(const NetProfile *before, const NetProfile &after)
{
    QJsonArray list;
    for (const QString &field : keyfields::profileNames()) {
        // A null before stands for a new profile: every field is listed, with empty old text.
        const QString old = before ? keyfields::value(*before, field) : QString();
        const QString now = keyfields::value(after, field);
        if (!before || old != now)
            list.append(change(field, old, now));
    }
    return list;
}

void CommissioningRecord::setOutcome(QJsonObject &entry, bool ok, const QStringList &notKept,
                                     const QString &reason)
{
    // outcome is always set; notKept and reason are added only when non-empty, which is what
    // describe tests for.
    entry.insert(QStringLiteral("outcome"), ok ? QStringLiteral("ok") : QStringLiteral("failed"));
    if (!notKept.isEmpty())
        entry.insert(QStringLiteral("notKept"), QJsonArray::fromStringList(notKept));
    if (!reason.isEmpty())
        entry.insert(QStringLiteral("reason"), reason);
}

QStringList CommissioningRecord::columns()
{
    return {QStringLiteral("time"),     QStringLiteral("serial"),   QStringLiteral("box"),
            QStringLiteral("software"), QStringLiteral("hardware"), QStringLiteral("event"),
            QStringLiteral("details"),  QStringLiteral("outcome")};
}

QStringList CommissioningRecord::row(const QJsonObject &entry)
{
    // A missing or non-string value becomes empty text.
    const auto text = [&entry](const char *key) {
        return entry.value(QLatin1String(key)).toString();
    };
    return {text("time"),     text("serial"), text("box"),     text("software"),
            text("hardware"), text("event"),  describe(entry), text("outcome")};
}

QString CommissioningRecord::describe(const QJsonObject &entry)
{
    QStringList parts;
    const QString event = entry.value(QStringLiteral("event")).toString();
    const QJsonValue slot = entry.value(QStringLiteral("slot"));
    if (!slot.isUndefined()) {
        const int index = slot.toInt();
        // Slot 255 reads as all profiles, any other index as its slot number.
        parts << (index == 255 ? QStringLiteral("all profiles")
                               : QStringLiteral("slot %1").arg(index));
    }
    if (entry.contains(QStringLiteral("name")))
        parts << quoted(entry.value(QStringLiteral("name")).toString());
    if (event == QLatin1String("read")) {
        if (entry.contains(QStringLiteral("profiles")))
            parts << QStringLiteral("%1 profiles, active %2")
                         .arg(entry.value(QStringLiteral("profiles")).toInt())
                         .arg(entry.value(QStringLiteral("active")).toInt());
    }
    // The action is read only alongside a server; a missing action leaves empty text before " on
    // ".
    if (entry.contains(QStringLiteral("server")))
        parts << entry.value(QStringLiteral("action")).toString() + QStringLiteral(" on ") +
                     entry.value(QStringLiteral("server")).toString();
    if (entry.contains(QStringLiteral("removed"))) {
        QStringList removed;
        for (const QJsonValue &name : entry.value(QStringLiteral("removed")).toArray())
            removed << name.toString();
        parts << QStringLiteral("removed ") + removed.join(QStringLiteral(", "));
    }
    if (entry.contains(QStringLiteral("files"))) {
        QStringList files;
        for (const QJsonValue &file : entry.value(QStringLiteral("files")).toArray()) {
            const QString name = file.toObject().value(QStringLiteral("name")).toString();
            // JSON holds numbers as doubles, so the version is turned back into a whole number
            // before versionOf.
            const auto version =
                qint64(file.toObject().value(QStringLiteral("version")).toDouble());
            files << QStringLiteral("%1 (%2)").arg(name, versionOf(name, version));
        }
        // An empty files array still yields a part, "no file sent", rather than nothing.
        parts << (files.isEmpty() ? QStringLiteral("no file sent")
                                  : QStringLiteral("sent ") + files.join(QStringLiteral(", ")));
    }
    if (entry.contains(QStringLiteral("plan")))
        parts << QStringLiteral("plan ") + quoted(entry.value(QStringLiteral("plan")).toString()) +
                     QStringLiteral(", %1 of %2 steps")
                         .arg(entry.value(QStringLiteral("stepsDone")).toInt())
                         .arg(entry.value(QStringLiteral("steps")).toInt());
    if (entry.contains(QStringLiteral("ownLogo")))
        parts << QStringLiteral("the key's own logo ") +
                     entry.value(QStringLiteral("ownLogo")).toString();
    if (entry.contains(QStringLiteral("snapshot")))
        parts << QStringLiteral("from ") + entry.value(QStringLiteral("snapshot")).toString();
    if (entry.contains(QStringLiteral("changes"))) {
        const QString changed = describeChanges(entry.value(QStringLiteral("changes")).toArray());
        // An empty changes array reads as "no change" instead of dropping out.
        parts << (changed.isEmpty() ? QStringLiteral("no change") : changed);
    }
    if (entry.contains(QStringLiteral("notKept"))) {
        QStringList fields;
        for (const QJsonValue &field : entry.value(QStringLiteral("notKept")).toArray())
            fields << field.toString();
        parts << QStringLiteral("not kept: ") + fields.join(QStringLiteral(", "));
    }
    if (entry.contains(QStringLiteral("reason")))
        parts << entry.value(QStringLiteral("reason")).toString();
    return parts.join(QStringLiteral("; "));
}

// row yields its fields in the order of columns, so header and cells line up.
QByteArray CommissioningRecord::toCsv(const QList<QJsonObject> &entries)
{
    QList<QStringList> rows;
    for (const QJsonObject &entry : entries)
        rows << row(entry);
    return csvTable(columns(), rows);
}

QByteArray CommissioningRecord::csvTable(const QStringList &header, const QList<QStringList> &rows)
{
    const auto line = [](const QStringList &fields) {
        QStringList out;
        for (const QString &field : fields)
            out << csvField(field);
        return out.join(QLatin1Char(',')).toUtf8() + "\r\n";
    };
    // Starts with the UTF-8 byte order mark so spreadsheets read the text as UTF-8; every line,
    // header included, ends in CRLF.
    QByteArray csv("\xEF\xBB\xBF");
    csv += line(header);
    for (const QStringList &fields : rows)
        csv += line(fields);
    return csv;
}
