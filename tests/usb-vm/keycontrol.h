#pragma once

// The key program's control socket, as the scenarios inside the usb-vm guest
// use it.

#include <QByteArray>
#include <QDebug>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QThread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

// The key program's control socket: one command line out, one reply line back.
class KeyControl
{
public:
    ~KeyControl()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool connectTo(const QByteArray &path, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.constData(),
                        std::min<size_t>(size_t(path.size()), sizeof address.sun_path - 1));
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                return true;
            ::close(fd);
            fd = -1;
            QThread::msleep(50);
        }
        return false;
    }

    // The reply without its "ok"; a null array when the key program refused.
    QByteArray call(const QByteArray &command)
    {
        const QByteArray line = command + '\n';
        if (fd < 0 || ::write(fd, line.constData(), size_t(line.size())) != line.size())
            return QByteArray();
        int end;
        while ((end = buffered.indexOf('\n')) < 0) {
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                return QByteArray();
            buffered.append(chunk, int(n));
        }
        const QByteArray reply = buffered.left(end);
        buffered.remove(0, end + 1);
        if (reply == "ok")
            return QByteArray("");
        if (reply.startsWith("ok "))
            return reply.mid(3);
        qWarning().noquote() << "key program refused" << command << ":" << reply;
        return QByteArray();
    }

    bool ok(const QByteArray &command) { return !call(command).isNull(); }

    static QByteArray hex(const QByteArray &text) { return text.isEmpty() ? "-" : text.toHex(); }

    // One message the key received: its code, payload and the tags the key
    // read from it ("15,0,3"; empty when it could not parse it). A negative
    // index counts from the end.
    bool message(int index, int *code, QByteArray *payload, QString *tags = nullptr)
    {
        const QList<QByteArray> parts = call("message " + QByteArray::number(index)).split(' ');
        if (parts.size() != 3)
            return false;
        *code = parts[0].toInt();
        *payload = parts[1] == "-" ? QByteArray() : QByteArray::fromHex(parts[1]);
        if (tags)
            *tags = parts[2] == "-" ? QString() : QString::fromLatin1(parts[2]);
        return true;
    }

    int receivedCount() { return call("count").toInt(); }

private:
    int fd = -1;
    QByteArray buffered;
};
