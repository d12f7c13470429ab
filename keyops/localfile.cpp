/*
 * Opens, reads and writes local files so that only what the owner controls is taken. openRegular
 * admits a regular file within a size cap and checks it before and after the open; readRegular
 * uses it to read the file whole. writePrivate writes a hidden part file with mode 0600, syncs it
 * and renames it over the target. resolveInside accepts a path only if, with links followed, it
 * lies in a folder.
 */
#include "localfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace localfile {

namespace {

// Names a non-regular file's kind for the refusal text; anything not listed reads as "no ordinary
// file".
QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    return QStringLiteral("no ordinary file");
}

// The type is judged before the size, so a large FIFO reports NotRegular, not TooLarge.
Opened check(const struct stat &st, qint64 maxBytes, QString *problem)
{
    if (!S_ISREG(st.st_mode)) {
        *problem = QStringLiteral("it is %1, not a regular file").arg(kindOf(st.st_mode));
        return Opened::NotRegular;
    }
    if (qint64(st.st_size) > maxBytes) {
        *problem = QStringLiteral("it is larger than %1 bytes").arg(maxBytes);
        return Opened::TooLarge;
    }
    return Opened::Yes;
}

QString systemError(int error)
{
    return QStringLiteral("it cannot be read (%1)")
        .arg(QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

// stat follows links, so a link to a regular file is accepted. outcome starts as Unreadable, which
// is what a stat failure returns. problem may be null.
Opened openRegular(QFile &file, const QString &path, qint64 maxBytes, QString *problem,
                   QIODevice::OpenMode mode)
{
    QString why;
    Opened outcome = Opened::Unreadable;
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::stat(name.constData(), &st) != 0) {
        why = errno == ENOENT ? QStringLiteral("there is no such file") : systemError(errno);
    } else if ((outcome = check(st, maxBytes, &why)) == Opened::Yes) {
        // Non-blocking, so a FIFO put there since the check cannot hold the
        // open; what was opened is checked once more.
        const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            outcome = Opened::Unreadable;
            why = systemError(errno);
        } else if (::fstat(fd, &st) != 0) {
            outcome = Opened::Unreadable;
            why = systemError(errno);
            ::close(fd);
        } else if ((outcome = check(st, maxBytes, &why)) != Opened::Yes) {
            ::close(fd);
        } else {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // With AutoCloseHandle the QFile owns fd and closes it. If the open fails, fd is
            // closed by hand here.
            if (file.open(fd, mode | QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
                return Opened::Yes;
            outcome = Opened::Unreadable;
            why = QStringLiteral("it cannot be read (%1)").arg(file.errorString());
            ::close(fd);
        }
    }
    if (problem)
        *problem = why;
    return outcome;
}

Opened readRegular(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *problem)
{
    QFile file;
    const Opened opened = openRegular(file, path, maxBytes, problem);
    if (opened != Opened::Yes)
        return opened;
    // One byte past the cap tells a file that grew since it was measured.
    QByteArray data = file.read(maxBytes + 1);
    // A read error is reported before the size test, so partial data is never returned as a
    // result.
    if (file.error() != QFileDevice::NoError) {
        if (problem)
            *problem = QStringLiteral("it cannot be read (%1)").arg(file.errorString());
        return Opened::Unreadable;
    }
    if (data.size() > maxBytes) {
        if (problem)
            *problem = QStringLiteral("it is larger than %1 bytes").arg(maxBytes);
        return Opened::TooLarge;
    }
    *bytes = data;
    return Opened::Yes;
}

// lstat: a link to a regular file gives false, and so does any path lstat cannot reach.
bool isPlainFile(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The part file is ".<name>.<n>.part" beside the target: "a.json" tries ".a.json.0.part", then
// ".a.json.1.part". O_EXCL and O_NOFOLLOW mean an existing file or link is never reused. Only
// EEXIST moves on to the next of at most 100 names; any other error stops.
bool writePrivate(const QString &path, const QByteArray &bytes, QString *problem)
{
    constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
    const auto failed = [](int error) {
        return QString::fromLocal8Bit(std::strerror(error));
    };
    const QFileInfo target(path);
    QByteArray part;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        part = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                                 QStringLiteral(".%1.part").arg(attempt));
        fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kOwnerOnly);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    // errno still holds the last open's failure.
    if (fd < 0) {
        if (problem)
            *problem = QStringLiteral("it cannot be created (%1)").arg(failed(errno));
        return false;
    }
    QString failure;
    struct stat st;
    // A umask can only narrow what open asked for; make it exactly the
    // owner's read and write, and be sure it is.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != kOwnerOnly)
        ::fchmod(fd, kOwnerOnly);
    if (::fstat(fd, &st) != 0 || (st.st_mode & 07777) != kOwnerOnly)
        failure = QStringLiteral("its mode is not 0600");
    // Loops over short writes and retries on EINTR. A write of 0 bytes counts as a failure, so the
    // loop cannot spin.
    for (qint64 done = 0; failure.isEmpty() && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failure = QStringLiteral("it cannot be written (%1)").arg(failed(errno));
        else
            done += n;
    }
    // The data is synced before the rename, so the name never points at bytes that are not on
    // disk.
    if (failure.isEmpty() && ::fsync(fd) != 0)
        failure = QStringLiteral("it cannot be written (%1)").arg(failed(errno));
    if (::close(fd) != 0 && failure.isEmpty())
        failure = QStringLiteral("it cannot be written (%1)").arg(failed(errno));
    if (failure.isEmpty() &&
        ::rename(part.constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0)
        failure = QStringLiteral("it cannot be put in place (%1)").arg(failed(errno));
    if (failure.isEmpty())
        return true;
    ::unlink(part.constData());
    if (problem)
        *problem = failure;
    return false;
}

QString resolveInside(const QString &path, const QString &folder)
{
    // canonicalFilePath is empty for a path that does not exist, so a missing path or folder gives
    // empty.
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QString target = QFileInfo(path).canonicalFilePath();
    if (root.isEmpty() || target.isEmpty())
        return QString();
    // The trailing slash keeps "/d/snapshots" from accepting "/d/snapshots2/x". The folder itself
    // is also accepted.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (target != root && !target.startsWith(prefix))
        return QString();
    return target;
}

} // namespace localfile
