// Start: from the process being started to the main window shown (its first
// paint), for the tool on the real libusb backend.

#include "benchmark.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {
constexpr double kGoalMs = 300;

// Seconds from starting the probe to its window's first paint, or -1.
double startOnce()
{
    QTemporaryDir home;
    QProcess probe;
    QProcessEnvironment environment = bench::windowEnvironment(home.path());
    probe.setProcessEnvironment(environment);
    probe.setStandardErrorFile(QProcess::nullDevice());
    const double started = bench::now();
    probe.start(QStringLiteral(KEYTOOL_START_PROBE_PATH), QStringList());
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0)
        return -1;
    bool ok = false;
    const double shown = probe.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? shown - started : -1;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    std::vector<double> starts;
    // The first start also fills the file cache; it counts like the others.
    for (int i = 0; i < bench::repetitions(11); ++i) {
        const double seconds = startOnce();
        if (seconds < 0) {
            std::fputs("start: the window was not shown\n", stderr);
            return 1;
        }
        starts.push_back(seconds);
    }
    bench::report(QStringLiteral("Start to main window shown (ref: goal)"),
                  bench::median(starts) * 1000, kGoalMs, QStringLiteral("ms"));
    return 0;
}
