#include "vocabulary.h"

#include "vocabularylog.h"

#include <QFile>
#include <QSaveFile>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

// Walks the document one token at a time and stops the walk for what this
// tool refuses to read: a DTD (entities could expand without bound) and
// nesting deeper than any vocabulary needs.
class TokenWalk
{
public:
    explicit TokenWalk(const QByteArray &data) : xml(data) {}

    // Reads the next token; false when the walk must stop.
    bool next()
    {
        if (!usable())
            return false;
        xml.readNext();
        switch (xml.tokenType()) {
        case QXmlStreamReader::DTD:
            refusal = QStringLiteral("holds a document type declaration");
            break;
        case QXmlStreamReader::StartElement:
            if (++depth > Vocabulary::maxDepth)
                refusal = QStringLiteral("nests deeper than %1 levels").arg(Vocabulary::maxDepth);
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
        return usable();
    }

    bool usable() const { return refusal.isEmpty() && !xml.hasError() && !xml.atEnd(); }
    bool isStart(QLatin1String name) const { return xml.isStartElement() && xml.name() == name; }

    QXmlStreamReader xml;
    QString refusal;
    int depth = 0;
};

// Stands on a list's start tag; collects one message per "msg" until the
// list's end tag. A message is every text piece inside its "msg" joined (text
// around a comment, CDATA sections), so an empty piece cannot become a message
// of its own: the pack would hold a zero record inside the list, which the key
// reads as the list's end. A "msg" without text, or cut off by the end of the
// document, adds none. Markup inside a "msg" ends the list at that "msg"'s end.
QStringList readMessages(TokenWalk &walk)
{
    QStringList messages;
    while (walk.usable()) {
        if (walk.isStart(QLatin1String("msg"))) {
            const int inside = walk.depth;
            QString text;
            bool markup = false;
            bool closed = false;
            while (walk.next()) {
                if (walk.xml.isEndElement() && walk.depth < inside) {
                    closed = true;
                    break;
                }
                if (walk.xml.isCharacters())
                    text += walk.xml.text();
                else if (walk.xml.isStartElement())
                    markup = true;
            }
            if (closed && !text.isEmpty())
                messages << text;
            if (markup)
                break;
        }
        if (!walk.next() || walk.xml.isEndElement())
            break;
    }
    return messages;
}

// Only the first 22 characters can reach a record, so only those are converted.
QByteArray latin1Record(const QString &text)
{
    constexpr int textBytes = Vocabulary::recordSize - 1;
    QByteArray record(Vocabulary::recordSize, '\0');
    const QVector<uint> codePoints = text.toUcs4();
    const int used = std::min(int(codePoints.size()), textBytes);
    for (int i = 0; i < used; ++i) {
        const uint c = codePoints.at(i);
        if (c <= 0xff) {
            record[i] = char(c);
            continue;
        }
        record[i] = '?';
        qCWarning(lcVocabulary).noquote()
            << "Vocabulary: no Latin-1 form for"
            << QStringLiteral("U+%1").arg(c, 4, 16, QLatin1Char('0')).toUpper() << "in message"
            << text << "written as ?";
    }
    return record;
}

} // namespace

Vocabulary::Vocabulary(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcVocabulary).noquote()
            << "Vocabulary: cannot open" << path << file.errorString();
        result = Reading::Failed;
        why = QStringLiteral("it cannot be opened (%1)").arg(file.errorString());
        return;
    }
    // Read one byte past the cap so an oversized file (or an endless device)
    // is known without trusting the size the file system reports.
    const QByteArray data = file.read(maxFileSize + 1);
    if (data.size() > maxFileSize) {
        qCWarning(lcVocabulary).noquote()
            << "Vocabulary: unreadable" << path << "is larger than" << maxFileSize << "bytes";
        result = Reading::Failed;
        why = QStringLiteral("it is larger than %1 bytes").arg(maxFileSize);
        return;
    }

    TokenWalk walk(data);
    while (walk.next()) {
        if (walk.isStart(QLatin1String("name"))) {
            if (walk.next() && walk.xml.isCharacters())
                name = walk.xml.text().toString();
        } else if (walk.isStart(QLatin1String("lockMessages"))) {
            lockMessages = readMessages(walk);
        } else if (walk.isStart(QLatin1String("tranferMessages"))) {
            transferMessages = readMessages(walk);
        } else if (walk.isStart(QLatin1String("modeMessages"))) {
            modeMessages = readMessages(walk);
        }
    }

    if (!walk.refusal.isEmpty()) {
        qCWarning(lcVocabulary).noquote() << "Vocabulary: unreadable" << path << walk.refusal;
        *this = Vocabulary();
        result = Reading::Failed;
        why = QStringLiteral("it ") + walk.refusal;
        return;
    }
    if (walk.xml.hasError()) {
        qCWarning(lcVocabulary).noquote() << "Vocabulary: reading" << path << "stopped at line"
                                          << walk.xml.lineNumber() << walk.xml.errorString();
        result = Reading::BrokenOff;
        why = QStringLiteral("it breaks off at line %1 (%2)")
                  .arg(walk.xml.lineNumber())
                  .arg(walk.xml.errorString());
    }
}

QByteArray Vocabulary::pack() const
{
    const QByteArray terminator(recordSize, '\0');
    QByteArray out = latin1Record(name);
    for (const QStringList *list : {&lockMessages, &transferMessages, &modeMessages}) {
        for (const QString &message : *list) {
            // A zero record ends a list on the key.
            const QByteArray record = latin1Record(message);
            if (record != terminator)
                out += record;
        }
        out += terminator;
    }
    return out;
}

bool Vocabulary::writePack(const QString &path) const
{
    // Binary and written aside: a line feed in a message stays one byte, and a
    // failed write leaves the earlier pack in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcVocabulary).noquote()
            << "Vocabulary: cannot write" << path << file.errorString();
        return false;
    }
    const QByteArray bytes = pack();
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        qCWarning(lcVocabulary).noquote()
            << "Vocabulary: cannot write" << path << file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}
