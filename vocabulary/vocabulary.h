#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A language as read from one vocabulary file, turned into the key's language
// pack: fixed 23-byte records of Latin-1 text, each list closed by a zero record.
class Vocabulary
{
public:
    static constexpr int recordSize = 23;
    // Far above any real vocabulary; bigger files are refused unread.
    static constexpr qint64 maxFileSize = 4 * 1024 * 1024;
    // A vocabulary is three levels deep; the cap only stops hostile nesting.
    static constexpr int maxDepth = 32;

    Vocabulary() = default;
    // Reads the file at path. A file that cannot be opened, is too big, nests
    // too deep or holds a document type declaration leaves everything empty;
    // a document that breaks off keeps what was read before the break.
    explicit Vocabulary(const QString &path);

    QString name;
    QStringList lockMessages;
    QStringList transferMessages;
    QStringList modeMessages;

    // The whole pack, 23 * (lists' messages + 4) bytes. An empty message is
    // left out: its zero record would end its list early on the key.
    QByteArray pack() const;
    // Replaces the file at path with the pack; true when all of it was written.
    bool writePack(const QString &path) const;
};
