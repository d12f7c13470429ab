/*
 * Reads and writes a plan's local files with POSIX calls, paths encoded as Qt encodes file names.
 * readRegular opens without blocking, checks the opened descriptor rather than the path, and reads
 * at most one byte past a cap. writePrivate creates a hidden sibling with owner-only rights,
 * writes and syncs it, then renames it over the target. Each reports in a result plus a short
 * reason in *why; no state is shared between calls.
 */
#include "planfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace planfile {
namespace {
// Turns an errno value into the C library's message, decoded from the local 8-bit encoding.
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

Read readRegular(const QString &path, qint64 cap, QByteArray *bytes, QString *why)
{
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking: opening a FIFO for reading would otherwise wait for a
    // writer that may never come.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // Only ENOENT counts as Missing; any other open failure, such as a refused permission, is
    // Unreadable.
    if (fd < 0) {
        const int error = errno;
        *why = error == ENOENT ? QStringLiteral("there is no such file")
                               : QStringLiteral("it cannot be opened (%1)").arg(systemError(error));
        return error == ENOENT ? Read::Missing : Read::Unreadable;
    }
    struct stat st;
    Read result = Read::Ok;
    // fstat on the descriptor checks the very file that was opened, even if the path is swapped
    // afterwards.
    if (::fstat(fd, &st) != 0) {
        *why = QStringLiteral("it cannot be read (%1)").arg(systemError(errno));
        result = Read::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? QStringLiteral("it is a folder, not a file")
                                   : QStringLiteral("it is not a regular file");
        result = Read::NotRegular;
    } else if (st.st_size > cap) {
        *why = QStringLiteral("it is larger than %1 bytes").arg(cap);
        result = Read::TooBig;
    }
    if (result == Read::Ok) {
        // One byte past the cap tells a file that grew since it was measured.
        QByteArray data(int(cap + 1), Qt::Uninitialized);
        qint64 done = 0;
        // Short reads just continue; the loop stops at cap + 1 bytes, at end of file, or on an
        // error other than EINTR.
        while (done < cap + 1) {
            const ssize_t n = ::read(fd, data.data() + done, size_t(cap + 1 - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *why = QStringLiteral("it cannot be read (%1)").arg(systemError(errno));
                result = Read::Unreadable;
                break;
            }
            if (n == 0)
                break;
            done += n;
        }
        // More than cap bytes read means the file grew after fstat measured it; with a cap of 10,
        // an 11th byte makes it TooBig.
        if (result == Read::Ok && done > cap) {
            *why = QStringLiteral("it is larger than %1 bytes").arg(cap);
            result = Read::TooBig;
        }
        if (result == Read::Ok) {
            // The buffer is cut to the bytes actually read; on any failure *bytes is left
            // untouched.
            data.truncate(int(done));
            *bytes = data;
        }
    }
    ::close(fd);
    return result;
}

bool isPlainFile(const QString &path)
{
    struct stat st;
    // lstat does not follow links, so a link to a regular file gives false, as does any lstat
    // failure.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool writePrivate(const QString &path, const QByteArray &bytes, QString *why)
{
    const QFileInfo target(path);
    // Any missing parent folders are made first, since the hidden part file is created beside the
    // target.
    if (!QDir().mkpath(target.absolutePath())) {
        *why = QStringLiteral("the folder %1 cannot be made").arg(target.absolutePath());
        return false;
    }
    // Written whole beside the target, then renamed over it: the plan is
    // either the old one or the new one, never half of either.
    QByteArray part;
    int fd = -1;
    // Tries ".plan.json.0.part" up to ".plan.json.99.part" for a target plan.json; a name taken
    // (EEXIST) moves on to the next number, any other error stops at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        part = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                                 QStringLiteral(".%1.part").arg(attempt));
        fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    // After 100 names all taken, errno is still EEXIST and the message says so.
    if (fd < 0) {
        *why = QStringLiteral("it cannot be created (%1)").arg(systemError(errno));
        return false;
    }
    QString failure;
    // The descriptor's mode is forced to 0600 and then read back; the 07777 mask also counts
    // setuid, setgid and sticky bits, so any of them fails the check.
    struct stat st;
    // A umask only narrows; make it exactly the owner's, and be sure it is.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::fstat(fd, &st) != 0 ||
        (st.st_mode & 07777) != (S_IRUSR | S_IWUSR))
        failure = QStringLiteral("it cannot be made readable by its owner alone");
    // Partial writes advance done; EINTR retries, and a write of zero or fewer bytes ends the loop
    // as a failure.
    for (qint64 done = 0; failure.isEmpty() && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failure = QStringLiteral("it cannot be written (%1)").arg(systemError(errno));
        else
            done += n;
    }
    // The data is synced before the rename, so the name never points at bytes not yet on disk.
    if (failure.isEmpty() && ::fsync(fd) != 0)
        failure = QStringLiteral("it cannot be written (%1)").arg(systemError(errno));
    // An error from close is reported only when nothing earlier failed, but the descriptor is
    // closed in every case.
    if (::close(fd) != 0 && failure.isEmpty())
        failure = QStringLiteral("it cannot be written (%1)").arg(systemError(errno));
    // The part file lies in the target's folder, so the rename stays within one file system and
    // replaces the target in one step.
    if (failure.isEmpty() &&
        ::rename(part.constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0)
        failure = QStringLiteral("it cannot be put in place (%1)").arg(systemError(errno));
    // On any failure the part file is removed and the target keeps its earlier content.
    if (failure.isEmpty())
        return true;
    ::unlink(part.constData());
    *why = failure;
    return false;
}

} // namespace planfile
