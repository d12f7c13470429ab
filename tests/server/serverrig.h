#pragma once

#include "simulatedserver.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

// Server deadlines shrink to 3 % of their real length: 30 s becomes 900 ms.
// The simulated server takes the same scale, so its trickle still sends a
// byte well within any wait for the next one and stalls well past the deadline.
constexpr double kServerScale = 0.03;
constexpr int kDeadlineMs = int(30000 * kServerScale);

inline QString digestOf(const QString &password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
}

// A simulated server with the user "tech" (password "secret") and a system
// reply naming the key server, listening on a free port of 127.0.0.1.
struct ServerRig
{
    SimulatedServer server{kServerScale};

    ServerRig()
    {
        server.addUser(QStringLiteral("tech"), QStringLiteral("secret"));
        server.setSystem(QStringLiteral("locks.example.com"), 9000);
    }

    bool start() { return server.start("127.0.0.1"); }

    // Requests for one endpoint, in order of arrival.
    QList<SimulatedServer::Request> requestsFor(SimulatedServer::Endpoint endpoint) const
    {
        QList<SimulatedServer::Request> found;
        for (const auto &r : server.requests())
            if (r.known && r.endpoint == endpoint)
                found << r;
        return found;
    }
};

inline int freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// tinyproxy on a free loopback port, asking for the given credentials, with
// its log (one line per request) in a file of its own.
class TinyProxy
{
public:
    static QString binary()
    {
        QString found = QStandardPaths::findExecutable(QStringLiteral("tinyproxy"));
        if (found.isEmpty())
            found = QStandardPaths::findExecutable(
                QStringLiteral("tinyproxy"),
                {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")});
        return found;
    }

    ~TinyProxy()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished(5000);
        }
    }

    bool start(const QString &user, const QString &password)
    {
        // The free port may be taken between the probe and the start: try again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freeLoopbackPort();
            QFile config(dir.filePath(QStringLiteral("tinyproxy.conf")));
            if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            config.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\n"
                                        "LogFile \"%2\"\nLogLevel Info\nMaxClients 20\n"
                                        "BasicAuth %3 %4\n")
                             .arg(port)
                             .arg(logPath(), user, password)
                             .toUtf8());
            config.close();
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(binary(),
                          {QStringLiteral("-d"), QStringLiteral("-c"), config.fileName()});
            if (!process.waitForStarted(5000))
                return false;
            const bool listening = QTest::qWaitFor(
                [this] {
                    if (process.state() == QProcess::NotRunning)
                        return true;
                    QTcpSocket probe;
                    probe.connectToHost(QHostAddress::LocalHost, quint16(port));
                    return probe.waitForConnected(200);
                },
                5000);
            if (listening && process.state() == QProcess::Running)
                return true;
            process.kill();
            process.waitForFinished(5000);
        }
        return false;
    }

    QNetworkProxy proxy(const QString &user, const QString &password) const
    {
        return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(port),
                             user, password);
    }

    QString logPath() const { return dir.filePath(QStringLiteral("tinyproxy.log")); }
    QByteArray log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString output() { return QString::fromLocal8Bit(process.readAll()); }

    int port = 0;

private:
    QTemporaryDir dir;
    QProcess process;
};
