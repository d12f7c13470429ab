// Idle: the CPU time per second of wall time and the resident memory of
// commission-tool with no key, and of the demo with its key connected, over
// 30 s of doing nothing. The 30 s are cut into six windows; the figure is the
// median window.

#include "benchmark.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

constexpr double kGoalCpuPercent = 0.5;
constexpr double kGoalMB = 60;
constexpr int kWindows = 6;

struct Idle
{
    double cpuPercent = -1;
    double residentMB = 0;
};

// Starts program on the offscreen platform with settings of its own, waits
// until it has settled (and, given a log line, until it logged it), then
// samples it for the given time.
Idle measure(const QString &program, const QString &settledLine, int settleMs, int totalMs)
{
    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment environment = bench::windowEnvironment(home.path());
    environment.insert(QStringLiteral("QT_LOGGING_TO_CONSOLE"), QStringLiteral("1"));
    // The programs log no debug lines by default; the demo's settled line is
    // one of the worker's, so the worker's alone are turned on.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("keyops.debug=true"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setReadChannel(QProcess::StandardError);
    process.start(program, QStringList());
    Idle idle;
    if (!process.waitForStarted())
        return idle;

    QElapsedTimer timer;
    timer.start();
    QByteArray log;
    while (!settledLine.isEmpty() && !log.contains(settledLine.toUtf8())) {
        if (timer.elapsed() > 20000 || !process.waitForReadyRead(1000)) {
            if (process.state() != QProcess::Running || timer.elapsed() > 20000)
                return idle;
            continue;
        }
        log += process.readAllStandardError();
    }
    QThread::msleep(ulong(settleMs));
    process.readAllStandardError();

    std::vector<double> cpu, memory;
    const int windowMs = totalMs / kWindows;
    for (int i = 0; i < kWindows; ++i) {
        const double wallStart = bench::now();
        const double cpuStart = bench::cpuSeconds(process.processId());
        QThread::msleep(ulong(windowMs));
        // Whatever it logs must not fill the pipe and stop it.
        process.readAllStandardError();
        const double used = bench::cpuSeconds(process.processId()) - cpuStart;
        cpu.push_back(100 * used / (bench::now() - wallStart));
        memory.push_back(bench::residentMB(process.processId()));
    }
    if (process.state() == QProcess::Running) {
        idle.cpuPercent = bench::median(cpu);
        idle.residentMB = bench::median(memory);
    }
    process.kill();
    process.waitForFinished();
    return idle;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const int totalMs = bench::shortMode() ? 3000 : 30000;
    const int settleMs = bench::shortMode() ? 500 : 2000;

    const Idle tool = measure(QStringLiteral(KEYTOOL_TOOL_PATH), QString(), settleMs, totalMs);
    // The demo plugs its key at start; idle begins once the key is read.
    const Idle demo =
        measure(QStringLiteral(KEYTOOL_DEMO_PATH),
                QStringLiteral("keyops: Device connected and start listening"), settleMs, totalMs);
    if (tool.cpuPercent < 0 || demo.cpuPercent < 0) {
        std::fputs("idle: a program did not start or did not stay up\n", stderr);
        return 1;
    }
    bench::report(QStringLiteral("Idle CPU, commission-tool, no key (ref: goal)"), tool.cpuPercent,
                  kGoalCpuPercent, QStringLiteral("% of a core"));
    bench::report(QStringLiteral("Idle memory, commission-tool, no key (ref: goal)"),
                  tool.residentMB, kGoalMB, QStringLiteral("MB"));
    bench::report(QStringLiteral("Idle CPU, demo, key connected (ref: goal)"), demo.cpuPercent,
                  kGoalCpuPercent, QStringLiteral("% of a core"));
    bench::report(QStringLiteral("Idle memory, demo, key connected (ref: goal)"), demo.residentMB,
                  kGoalMB, QStringLiteral("MB"));
    return 0;
}
