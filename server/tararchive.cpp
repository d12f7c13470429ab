#include "tararchive.h"

#include "pathlayer.h"
#include "serverlog.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
constexpr size_t kCopyPiece = 256 * 1024;
} // namespace

bool decodeTarOctal(const char *field, int maxLength, quint64 *value)
{
    *value = 0;
    int i = 0;
    while (i < maxLength && (field[i] == ' ' || field[i] == '0'))
        ++i;
    bool clean = true;
    // At most 12 characters reach here, so the value stays below 2^36.
    for (; i < maxLength && field[i] != '\0' && field[i] != ' '; ++i) {
        const char c = field[i];
        const bool digit = c >= '0' && c <= '7';
        clean = clean && digit;
        *value = *value * 8 + (digit ? quint64(c - '0') : 0);
    }
    return clean;
}

namespace {

// Text fields end at their first NUL, or at the end of the field when it is full.
QByteArray textField(const char *block, int offset, int length)
{
    const char *start = block + offset;
    const void *nul = std::memchr(start, '\0', size_t(length));
    return QByteArray(start, nul ? int(static_cast<const char *>(nul) - start) : length);
}

int variantOf(const char *block)
{
    const char *magic = block + 257;
    if (std::memcmp(magic, "ustar  \0", 8) == 0)
        return 1;
    if (std::memcmp(magic, "GNUtar \0", 8) == 0)
        return 2;
    if (std::memcmp(magic, "ustar\0\0\0", 8) == 0)
        return 3;
    return 0;
}

QString typeName(char typeflag)
{
    switch (typeflag) {
    case '1':
        return QStringLiteral("hard link");
    case '2':
        return QStringLiteral("symbolic link");
    case '3':
        return QStringLiteral("character device");
    case '4':
        return QStringLiteral("block device");
    case '6':
        return QStringLiteral("FIFO");
    case 'x':
    case 'g':
        return QStringLiteral("extended header");
    case 'L':
    case 'K':
        return QStringLiteral("long name");
    default:
        return QStringLiteral("type 0x") + QString::number(uchar(typeflag), 16);
    }
}

// A name for the log that shows every byte: those outside printable ASCII,
// and the backslash, as \xHH.
QString escaped(const QByteArray &bytes)
{
    QString text;
    for (const char c : bytes) {
        const uchar byte = uchar(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\')
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x") +
                    QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    }
    return text;
}

} // namespace

TarEntry TarEntry::endMark()
{
    TarEntry entry;
    entry.end = true;
    return entry;
}

TarEntry TarEntry::broken(qint64 offset, const QString &reason)
{
    TarEntry entry;
    entry.refused = reason;
    entry.headerPos = offset;
    entry.dataPos = offset + blockSize;
    return entry;
}

TarEntry TarEntry::decode(const char *block, qint64 offset)
{
    constexpr int checksumOffset = 148;
    constexpr int checksumLength = 8;
    // Bytes 500-511 are left out, and the checksum field counts as eight blanks.
    qint64 signedSum = 8 * ' ';
    qint64 unsignedSum = 8 * ' ';
    for (int i = 0; i < 500; ++i) {
        if (i >= checksumOffset && i < checksumOffset + checksumLength)
            continue;
        signedSum += static_cast<signed char>(block[i]);
        unsignedSum += static_cast<unsigned char>(block[i]);
    }

    TarEntry entry = broken(offset, QString());
    TarHeader &h = entry.head;
    quint64 stored = 0;
    if (!decodeTarOctal(block + checksumOffset, checksumLength, &stored))
        return broken(offset, QStringLiteral("checksum field is not an octal number"));
    const QByteArray name = textField(block, 0, 100);
    // Some old writers summed signed bytes, most sum unsigned ones.
    const bool matches = qint64(stored) == signedSum || qint64(stored) == unsignedSum;
    if (!matches && !(stored == 0 && !name.isEmpty()))
        return broken(offset, QStringLiteral("bad header checksum"));

    h.checksum = stored;
    h.name = name;
    h.mode = QByteArray(block + 100, 8);
    decodeTarOctal(block + 108, 8, &h.uid);
    decodeTarOctal(block + 116, 12, &h.gid);
    // A size that is not plainly octal (base-256 included) cannot be trusted
    // to find the next header, so the member is refused rather than guessed.
    if (!decodeTarOctal(block + 124, 12, &h.size))
        return broken(offset, QStringLiteral("size field is not an octal number"));
    decodeTarOctal(block + 136, 12, &h.mtime);
    h.typeflag = block[156];
    h.linkname = textField(block, 157, 100);
    h.variant = variantOf(block);
    if (h.variant != 0) {
        h.magic = QByteArray(block + 257, 5);
        h.uname = textField(block, 265, 32);
        h.gname = textField(block, 297, 32);
        decodeTarOctal(block + 329, 8, &h.devmajor);
        decodeTarOctal(block + 337, 8, &h.devminor);
        h.prefix = textField(block, 345, 155);
    }
    return entry;
}

bool TarEntry::extractTo(const QString &folder)
{
    if (end) {
        qCWarning(lcServer).noquote() << "TarEntry: no member to extract";
        return false;
    }
    if (!refused.isEmpty()) {
        qCWarning(lcServer).noquote()
            << "TarEntry: member at offset" << headerPos << "refused:" << refused;
        return false;
    }
    QString name;
    if (!PathLayer::decodeName(head.name, &name)) {
        qCWarning(lcServer).noquote()
            << "TarEntry: member name cannot be written byte for byte" << escaped(head.name);
        return false;
    }
    // A line break or an escape sequence in a file name fools whoever lists
    // the folder later, and no real member has one.
    if (PathLayer::hasControlCharacter(name)) {
        qCWarning(lcServer).noquote()
            << "TarEntry: member name holds a control character" << escaped(head.name);
        return false;
    }
    switch (head.typeflag) {
    case '\0':
    case '0':
        return extractFile(folder, name);
    case '5':
        return extractFolder(folder, name);
    default:
        qCWarning(lcServer).noquote()
            << "TarEntry: unsupported member type" << typeName(head.typeflag) << name;
        return false;
    }
}

namespace {
// The checks shared by files and folders: the member's segments, and the
// joined path, or false with the reason logged.
bool placeMember(const QString &folder, const QString &name, QStringList *segments, QString *path)
{
    if (!PathLayer::collapse(name, segments)) {
        qCWarning(lcServer).noquote() << "TarEntry: member name leaves the target folder" << name;
        return false;
    }
    *path = PathLayer::combine(folder, name);
    if (path->isEmpty()) {
        qCWarning(lcServer).noquote() << "TarEntry: path too long for" << name;
        return false;
    }
    if (PathLayer::passesThroughLink(folder, *segments)) {
        qCWarning(lcServer).noquote() << "TarEntry: symbolic link on the path of" << name;
        return false;
    }
    return true;
}
// A file written beside its final name and renamed into place only when
// complete, so that no reader sees a partial file and a truncated member
// leaves an earlier good file intact. Unlike QSaveFile it does not flush
// each file to the disk: with 2000 members that alone took seconds, where a
// download cut short by a power loss is simply downloaded again.
class AsideFile
{
public:
    explicit AsideFile(const QString &path) : finalPath(path) {}
    ~AsideFile() { cancel(); }
    AsideFile(const AsideFile &) = delete;
    AsideFile &operator=(const AsideFile &) = delete;

    // Creates a new file next to the final one; never opens one that exists.
    bool open()
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            file.setFileName(finalPath + QStringLiteral(".part") +
                             QString::number(QRandomGenerator::global()->generate(), 16));
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                return true;
            if (!file.exists())
                return false;
        }
        return false;
    }

    qint64 write(const char *data, qint64 length) { return file.write(data, length); }
    QString errorString() const { return failure.isEmpty() ? file.errorString() : failure; }

    bool commit()
    {
        const bool written = file.flush();
        file.close();
        if (!written || file.error() != QFileDevice::NoError) {
            cancel();
            return false;
        }
        if (!PathLayer::replaceFile(file.fileName(), finalPath)) {
            failure = qt_error_string();
            cancel();
            return false;
        }
        committed = true;
        return true;
    }

    void cancel()
    {
        if (committed || file.fileName().isEmpty())
            return;
        file.close();
        file.remove();
        committed = true; // nothing left to clean up
    }

private:
    const QString finalPath;
    QFile file;
    QString failure;
    bool committed = false;
};

} // namespace

bool TarEntry::extractFile(const QString &folder, const QString &name)
{
    QStringList segments;
    QString path;
    if (!placeMember(folder, name, &segments, &path))
        return false;
    if (segments.isEmpty()) {
        qCWarning(lcServer).noquote() << "TarEntry: file member without a name";
        return false;
    }
    if (!PathLayer::createFolders(folder, segments.mid(0, segments.size() - 1)))
        return false;
    if (!stream) {
        qCWarning(lcServer).noquote() << "TarEntry: archive already closed for" << name;
        return false;
    }

    AsideFile out(path);
    if (!out.open()) {
        qCWarning(lcServer).noquote() << "TarEntry: cannot create" << path << out.errorString();
        return false;
    }
    copied = 0;
    if (!stream->seek(dataPos)) {
        qCWarning(lcServer).noquote() << "TarEntry: cannot seek to the data of" << name;
        return false;
    }
    // Large pieces pass QFile's own buffers by; 512-byte ones made each
    // member cost a third more than bsdtar. The buffer is all the memory a
    // member takes, whatever its size.
    std::vector<char> buffer(kCopyPiece);
    while (copied < head.size) {
        const qint64 want = qint64(std::min<quint64>(kCopyPiece, head.size - copied));
        const qint64 got = stream->read(buffer.data(), want);
        if (got <= 0)
            break;
        if (out.write(buffer.data(), got) != got) {
            qCWarning(lcServer).noquote() << "TarEntry: cannot write" << path << out.errorString();
            return false;
        }
        copied += quint64(got);
    }
    if (copied < head.size) {
        qCWarning(lcServer).noquote() << "TarEntry: archive ends inside" << name << "after"
                                      << copied << "of" << head.size << "bytes";
        return false;
    }
    if (!out.commit()) {
        qCWarning(lcServer).noquote() << "TarEntry: cannot write" << path << out.errorString();
        return false;
    }
    return true;
}

bool TarEntry::extractFolder(const QString &folder, const QString &name)
{
    QStringList segments;
    QString path;
    if (!placeMember(folder, name, &segments, &path))
        return false;
    return PathLayer::createFolders(folder, segments);
}

TarArchive::TarArchive() = default;

TarArchive::~TarArchive() = default;

bool TarArchive::open(const QString &path)
{
    close();
    auto candidate = std::make_unique<QFile>(path);
    if (!candidate->open(QIODevice::ReadOnly)) {
        qCWarning(lcServer).noquote()
            << "TarArchive: cannot open" << path << candidate->errorString();
        return false;
    }
    file = std::move(candidate);
    nextHeader = 0;
    return true;
}

TarEntry TarArchive::first()
{
    nextHeader = 0;
    return next();
}

TarEntry TarArchive::next()
{
    if (!file)
        return TarEntry::endMark();
    const qint64 at = nextHeader;
    const qint64 length = file->size();
    if (at == length)
        return TarEntry::endMark(); // the end blocks may be missing
    if (at > length) {
        nextHeader = length; // reported once; the call after this one yields the end
        if (!quiet)
            qCWarning(lcServer).noquote()
                << "TarArchive: archive ends inside the member before offset" << at;
        return TarEntry::broken(at, QStringLiteral("archive ends inside the previous member"));
    }

    char block[TarEntry::blockSize];
    qint64 got = 0;
    if (file->seek(at)) {
        while (got < TarEntry::blockSize) {
            const qint64 n = file->read(block + got, TarEntry::blockSize - got);
            if (n <= 0)
                break;
            got += n;
        }
    }
    nextHeader = at + got;
    if (got < TarEntry::blockSize) {
        if (!quiet)
            qCWarning(lcServer).noquote()
                << "TarArchive: archive ends inside the header at offset" << at;
        return TarEntry::broken(at, QStringLiteral("archive ends inside a header"));
    }
    if (std::all_of(block, block + TarEntry::blockSize, [](char c) { return c == '\0'; }))
        return TarEntry::endMark();

    TarEntry entry = TarEntry::decode(block, at);
    entry.stream = file.get();
    if (!entry.refusal().isEmpty() && !quiet)
        qCWarning(lcServer).noquote()
            << "TarArchive: header at offset" << at << "refused:" << entry.refusal();
    const quint64 size = entry.header().size;
    if (size > 0)
        nextHeader +=
            qint64((size + TarEntry::blockSize - 1) / TarEntry::blockSize) * TarEntry::blockSize;
    return entry;
}

void TarArchive::close()
{
    file.reset();
    nextHeader = 0;
}

bool TarArchive::withinLimits()
{
    // Headers only: each is read and its data skipped, so this costs a read
    // per member whatever the members hold.
    quiet = true;
    int members = 0;
    quint64 total = 0;
    bool within = true;
    for (TarEntry entry = first(); !entry.isEnd(); entry = next()) {
        if (++members > kMaxMembers) {
            qCWarning(lcServer).noquote()
                << "TarArchive: refused, more than" << kMaxMembers << "members";
            within = false;
            break;
        }
        total += entry.header().size;
        if (total > kMaxTotalSize) {
            qCWarning(lcServer).noquote()
                << "TarArchive: refused, members hold more than" << kMaxTotalSize << "bytes";
            within = false;
            break;
        }
        // Extraction stops at a member it cannot take; what lies beyond is never written.
        if (!entry.refusal().isEmpty())
            break;
    }
    quiet = false;
    return within;
}

bool TarArchive::extractAll(const QString &folder)
{
    if (file && !withinLimits())
        return false;
    TarEntry entry = first();
    while (entry.extractTo(folder)) {
        entry = next();
        if (entry.isEnd())
            return true;
    }
    return false;
}
