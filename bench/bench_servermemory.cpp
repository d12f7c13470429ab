// Peak memory of one server call against a server that compresses its reply
// whatever it was asked (a JSON reply and an archive that inflate far beyond
// what is sent), never ends a download, or sends a huge header, beside the
// same call against a server that behaves. Each call runs in a child process
// of its own (this program with --call), which reports its own peak resident
// memory (VmHWM) when done; the simulated server runs here, outside what is
// measured. (The spawner's own figure, from wait4, would not do: a child
// spawned by vfork takes over the parent's high-water mark at its exec.)
//
// Also the calling child:
//   bench_servermemory --call system|firmware ADDRESS FOLDER REPORT-FILE

#include "benchmark.h"
#include "jsonassetlink.h"
#include "simulatedserver.h"
#include "tarbuilder.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// No server call may cost more than this beyond a normal exchange.
constexpr double kGoalExcessMB = 64 * kMiB / 1e6;

QString digest()
{
    return QString::fromLatin1(
        QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex().toUpper());
}

// The child: logs in and makes one call (its result does not matter here),
// then writes its peak resident memory in kB to report.
int call(const QString &what, const QString &address, const QString &folder, const QString &report)
{
    {
        JSONassetLink link;
        if (!link.login(address, QStringLiteral("tech"), digest()))
            return 2;
        QString keyAddress, keyPort;
        if (what == QLatin1String("system"))
            link.readSystem(keyAddress, keyPort);
        else
            link.fetchFirmware(folder);
    }
    QFile status(QStringLiteral("/proc/self/status"));
    QFile out(report);
    if (!status.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 3;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            out.write(line.mid(6).trimmed().split(' ').value(0));
    return 0;
}

// The peak a child reported, in 10^6 bytes; 0 when it reported none.
double reportedMB(const QString &report)
{
    QFile file(report);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toDouble() * 1024 / 1e6 : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    QTemporaryDir home;
    // Neither the children nor this process take a proxy from real settings.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    if (arguments.size() == 6 && arguments.at(1) == QLatin1String("--call"))
        return call(arguments.at(2), arguments.at(3), arguments.at(4), arguments.at(5));

    const bool quick = bench::shortMode();
    const qint64 jsonInflation = qint64(quick ? 64 : 512) << 20;
    const qint64 archiveInflation = qint64(quick ? 128 : 1024) << 20;
    const qint64 header = qint64(quick ? 8 : 64) << 20;
    const int times = bench::repetitions(3);

    SimulatedServer server;
    server.addUser(QStringLiteral("tech"), QStringLiteral("secret"));
    server.setSystem(QStringLiteral("locks.example.com"), 9000);
    // A software package and a few images: 4 MiB in all.
    TarBuilder archive;
    for (int i = 0; i < 8; ++i)
        archive.file("image" + QByteArray::number(i) + ".bmp",
                     QByteArray(512 * 1024, char('a' + i)));
    server.setArchive(SimulatedServer::Endpoint::Firmware, archive.bytes());
    if (!server.start("127.0.0.1")) {
        std::fputs("server memory: cannot start the simulated server\n", stderr);
        return 1;
    }

    const QString self = QCoreApplication::applicationFilePath();
    bool ok = true;
    const auto peak = [&](SimulatedServer::Endpoint endpoint, SimulatedServer::Fault fault) {
        return bench::median(times, [&] {
            server.clearFaults();
            server.setFault(endpoint, fault);
            const QString folder = home.filePath(QStringLiteral("binaries/"));
            const QString report = home.filePath(QStringLiteral("peak"));
            QFile::remove(report);
            const bench::ChildRun run = bench::runChild(
                self, {QStringLiteral("--call"),
                       endpoint == SimulatedServer::Endpoint::System ? QStringLiteral("system")
                                                                     : QStringLiteral("firmware"),
                       server.address(), folder, report});
            const double peakMB = reportedMB(report);
            ok = ok && run.ok && peakMB > 0;
            return peakMB;
        });
    };

    using E = SimulatedServer::Endpoint;
    using F = SimulatedServer::Fault;
    const double normalJson = peak(E::System, F::None);
    const double normalDownload = peak(E::Firmware, F::None);
    server.setInflation(jsonInflation);
    const double gzipJson = peak(E::System, F::Gzip);
    server.setInflation(archiveInflation);
    const double gzipArchive = peak(E::Firmware, F::Gzip);
    const double endless = peak(E::Firmware, F::Endless);
    server.setHeaderPadding(header);
    const double hugeHeader = peak(E::System, F::HugeHeader);
    server.stop();
    if (!ok) {
        std::fputs("server memory: a call could not be made\n", stderr);
        return 1;
    }

    // Sizes are what the reply inflates to (gzip) or holds (header).
    const QString unit = QStringLiteral("MB");
    const QString json = QStringLiteral(" (ref: readSystem)");
    const QString tar = QStringLiteral(" (ref: 4 MiB tar)");
    bench::report(
        QStringLiteral("Server peak memory, gzip JSON of %1 MiB").arg(jsonInflation >> 20) + json,
        gzipJson, normalJson, unit);
    bench::report(
        QStringLiteral("Server peak memory, gzip tar of %1 MiB").arg(archiveInflation >> 20) + tar,
        gzipArchive, normalDownload, unit);
    bench::report(QStringLiteral("Server peak memory, endless download") + tar, endless,
                  normalDownload, unit);
    bench::report(QStringLiteral("Server peak memory, %1 MiB header").arg(header >> 20) + json,
                  hugeHeader, normalJson, unit);
    const double excess = std::max({gzipJson - normalJson, hugeHeader - normalJson,
                                    gzipArchive - normalDownload, endless - normalDownload});
    bench::report(QStringLiteral("Server peak memory beyond a plain call (ref: 64 MiB)"),
                  std::max(0.0, excess), kGoalExcessMB, unit);
    return 0;
}
