#pragma once

#include <QByteArray>
#include <QFile>
#include <QPointer>
#include <QString>

#include <memory>

// One decoded 512-byte header block. Only name, size and typeflag drive
// extraction; the rest is kept for the log and for curiosity.
struct TarHeader
{
    QByteArray name;
    QByteArray mode; // the 8 bytes as stored
    quint64 uid = 0;
    quint64 gid = 0;
    quint64 size = 0;
    quint64 mtime = 0;
    quint64 checksum = 0;
    char typeflag = 0;
    QByteArray linkname;
    int variant = 0; // 1 old GNU "ustar  ", 2 "GNUtar ", 3 "ustar" + NULs, 0 other
    QByteArray magic;
    QByteArray uname;
    QByteArray gname;
    quint64 devmajor = 0;
    quint64 devminor = 0;
    QByteArray prefix;
};

// Reads an octal number field: leading blanks and "0"s are skipped, then
// digits up to a NUL, a blank or maxLength characters. Returns false when a
// character that is not an octal digit stands among those digits; value then
// holds what the digits and the non-digits (counted as 0) give.
bool decodeTarOctal(const char *field, int maxLength, quint64 *value);

class TarArchive;

// One member as the reader hands it out. It borrows the archive's stream, so
// it is extracted before the archive is closed; afterwards extraction fails.
class TarEntry
{
public:
    static constexpr int blockSize = 512;

    bool isEnd() const { return end; }
    // Set when the header block could not be taken as a member header; such an
    // entry is not the end, but extracting it fails with this reason.
    QString refusal() const { return refused; }
    const TarHeader &header() const { return head; }
    qint64 dataPosition() const { return dataPos; }
    quint64 copiedBytes() const { return copied; }

    // Writes the member below folder. Regular files and folders only; every
    // path written stays inside folder and never passes a symbolic link.
    bool extractTo(const QString &folder);

    // Decodes one header block. Exposed for the tests and the fuzzer.
    static TarEntry decode(const char *block, qint64 offset);

private:
    friend class TarArchive;
    static TarEntry endMark();
    static TarEntry broken(qint64 offset, const QString &reason);
    bool extractFile(const QString &folder, const QString &name);
    bool extractFolder(const QString &folder, const QString &name);

    bool end = false;
    QString refused;
    TarHeader head;
    qint64 headerPos = 0;
    qint64 dataPos = 0;
    quint64 copied = 0;
    QPointer<QFile> stream;
};

// A tar archive on disk, read member by member (ustar and the old GNU forms).
class TarArchive
{
public:
    TarArchive();
    ~TarArchive();
    TarArchive(const TarArchive &) = delete;
    TarArchive &operator=(const TarArchive &) = delete;

    // Failure leaves the archive closed, and every later request yields the end mark.
    bool open(const QString &path);
    bool isOpen() const { return file != nullptr; }
    TarEntry first();
    TarEntry next();
    void close();

    // Extracts every member below folder in archive order, stopping at the
    // first that fails; true when the end was reached. An archive beyond the
    // limits below is refused, with the reason logged, before anything is
    // written. Members extracted before a failing one stay.
    bool extractAll(const QString &folder);

    // A real image set is some dozens of bitmaps and a software package a
    // handful of files, and the server client takes no archive over 256 MiB:
    // ten thousand members and 256 MiB of member data leave room a hundredfold
    // for either. An archive of half a million empty members, which took a
    // minute to unpack, is refused after reading its first ten thousand
    // headers.
    static constexpr int kMaxMembers = 10000;
    static constexpr quint64 kMaxTotalSize = quint64(256) << 20;

private:
    bool withinLimits();

    std::unique_ptr<QFile> file;
    qint64 nextHeader = 0;
    bool quiet = false; // while withinLimits() reads ahead: extraction logs what it meets
};
