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

Opened openRegular(QFile &file, const QString &path, qint64 maxBytes, QString *problem,
                   QIODevice::OpenMode mode)
{
    QString why;
    Opened outcome = Opened::Unreadable;
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::stat(name.constData(), &st) != 0) {
        why = systemError(errno);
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

QString resolveInside(const QString &path, const QString &folder)
{
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QString target = QFileInfo(path).canonicalFilePath();
    if (root.isEmpty() || target.isEmpty())
        return QString();
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (target != root && !target.startsWith(prefix))
        return QString();
    return target;
}

} // namespace localfile
