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

    // How far the file was read; a vocabulary filled in code counts as whole.
    enum class Reading
    {
        Whole,     // to the end of the document
        BrokenOff, // the document breaks off; what came before the break is kept
        Failed     // not opened, too big or refused: everything is empty
    };
    Reading reading() const { return result; }
    // Why the file was not read whole, for a message; empty when it was.
    QString problem() const { return why; }

    // The whole pack, 23 * (lists' messages + 4) bytes. An empty message is
    // left out: its zero record would end its list early on the key.
    QByteArray pack() const;
    // Replaces the file at path with the pack; true when all of it was written.
    bool writePack(const QString &path) const;

private:
    Reading result = Reading::Whole;
    QString why;
};
