#include "benchmark.h"
#include "jsonassetlink.h"
#include "simulatedserver.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>

// How long one call waits on a server that stalls and on one that trickles
// its reply a byte a second, as a share of the 30 s deadline. Client and
// server run at the same time scale, so the figures hold for real time too:
// a ratio near 1 is the deadline holding, a trickle well past 1 would be a
// deadline that restarts with every byte.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8()); // no proxy from real settings

    const double scale = bench::shortMode() ? 0.01 : 0.1;
    const double deadline = JSONassetLink::kDeadlineMs * scale / 1000.0;
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex().toUpper());

    const auto measure = [&](SimulatedServer::Endpoint endpoint, SimulatedServer::Fault fault) {
        return bench::median(bench::repetitions(3), [&] {
            SimulatedServer server(scale);
            server.addUser(QStringLiteral("tech"), QStringLiteral("secret"));
            server.setSystem(QStringLiteral("locks.example.com"), 9000);
            if (!server.start("127.0.0.1"))
                qFatal("cannot start the simulated server");
            JSONassetLink link(nullptr, scale);
            if (!link.login(server.address(), QStringLiteral("tech"), digest))
                qFatal("login failed");
            server.setFault(endpoint, fault);
            QElapsedTimer clock;
            clock.start();
            QString address, port;
            const bool result = endpoint == SimulatedServer::Endpoint::Firmware
                                    ? link.fetchFirmware(home.path() + QStringLiteral("/bin/"))
                                    : link.readSystem(address, port);
            const double seconds = clock.nsecsElapsed() / 1e9;
            if (result)
                qFatal("the call succeeded against a faulty server");
            server.clearFaults();
            return seconds;
        });
    };

    const QString scaled = QStringLiteral(" (deadline 30 s x %1)").arg(scale);
    using E = SimulatedServer::Endpoint;
    using F = SimulatedServer::Fault;
    bench::report(QStringLiteral("readSystem, stalling server") + scaled,
                  measure(E::System, F::Stall), deadline, QStringLiteral("s"));
    bench::report(QStringLiteral("readSystem, trickling server") + scaled,
                  measure(E::System, F::Trickle), deadline, QStringLiteral("s"));
    bench::report(QStringLiteral("fetchFirmware, stalling server") + scaled,
                  measure(E::Firmware, F::Stall), deadline, QStringLiteral("s"));
    bench::report(QStringLiteral("fetchFirmware, trickling server") + scaled,
                  measure(E::Firmware, F::Trickle), deadline, QStringLiteral("s"));
    return 0;
}
