#include "pathlayer.h"

#include "serverlog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cstdio>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace PathLayer {

int maxPathLength()
{
#if defined(Q_OS_WIN)
    return 260; // MAX_PATH; the tool does not opt into long paths there
#else
    return PATH_MAX;
#endif
}

bool decodeName(const QByteArray &bytes, QString *name)
{
    // Decoding alone is lossy: each byte that is not UTF-8 becomes U+FFFD and
    // a leading byte-order mark is dropped. So a name counts only when it
    // gives back the very same bytes.
#if defined(Q_OS_WIN)
    // The file system takes the name as UTF-16.
    *name = QString::fromUtf8(bytes);
    return name->toUtf8() == bytes;
#else
    // The name goes to the disk, and comes back from a listing, in the
    // locale's encoding.
    *name = QFile::decodeName(bytes);
    return QFile::encodeName(*name) == bytes && name->toUtf8() == bytes;
#endif
}

namespace {
bool isAbsolute(const QString &name)
{
    // Not QDir::isAbsolutePath: it takes a leading ':' for a Qt resource path,
    // which a name from an archive never is. A leading '/' is absolute here;
    // the downloads also serve Windows workstations, where a leading '\\' and
    // a drive letter ("C:/x", or drive-relative "c:x") leave the folder too.
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')))
        return true;
    const auto isAsciiLetter = [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    };
    return name.size() >= 2 && isAsciiLetter(name.at(0)) && name.at(1) == QLatin1Char(':');
}
} // namespace

bool hasControlCharacter(const QString &name)
{
    return std::any_of(name.begin(), name.end(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

bool collapse(const QString &relative, QStringList *segments)
{
    segments->clear();
    if (isAbsolute(relative))
        return false;
    if (relative.contains(QLatin1Char('\\')) || hasControlCharacter(relative))
        return false;
    const QStringList parts = relative.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (segments->isEmpty())
                return false;
            segments->removeLast();
            continue;
        }
        segments->append(part);
    }
    return true;
}

QString combine(const QString &folder, const QString &relative)
{
    QStringList segments;
    if (!collapse(relative, &segments))
        return QString();
    QString joined = QDir::cleanPath(folder);
    if (!segments.isEmpty()) {
        if (!joined.endsWith(QLatin1Char('/')))
            joined += QLatin1Char('/');
        joined += segments.join(QLatin1Char('/'));
    }
    if (QFile::encodeName(joined).size() >= maxPathLength())
        return QString();
    return joined;
}

namespace {
QString levelPath(const QString &folder, const QStringList &segments, int depth)
{
    return QDir::cleanPath(folder) + QLatin1Char('/') +
           segments.mid(0, depth).join(QLatin1Char('/'));
}
} // namespace

bool passesThroughLink(const QString &folder, const QStringList &segments)
{
    for (int depth = 1; depth <= segments.size(); ++depth) {
        const QFileInfo info(levelPath(folder, segments, depth));
        if (info.isSymLink())
            return true;
        // A missing level means nothing below it exists either.
        if (!info.exists())
            return false;
    }
    return false;
}

bool createFolders(const QString &folder, const QStringList &segments)
{
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        qCWarning(lcServer).noquote() << "PathLayer: cannot create folder" << folder;
        return false;
    }
    for (int depth = 1; depth <= segments.size(); ++depth) {
        const QString path = levelPath(folder, segments, depth);
        const QFileInfo info(path);
        if (info.isSymLink()) {
            qCWarning(lcServer).noquote() << "PathLayer: symbolic link in the way" << path;
            return false;
        }
        if (info.exists()) {
            if (info.isDir())
                continue;
            qCWarning(lcServer).noquote() << "PathLayer: not a folder" << path;
            return false;
        }
        if (!QDir().mkdir(path) && !QFileInfo(path).isDir()) {
            qCWarning(lcServer).noquote() << "PathLayer: cannot create folder" << path;
            return false;
        }
    }
    return true;
}

bool replaceFile(const QString &from, const QString &to)
{
#if defined(Q_OS_WIN)
    return MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                       reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                       MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

} // namespace PathLayer
