/*
 * Helpers shared by the benchmark programs: they read the short-mode switch, take medians, print
 * one tab-separated line per figure and read a monotonic clock. runChild spawns a program with
 * posix_spawnp and, through wait4, collects its exit status, its time and its peak memory.
 * residentMB and cpuSeconds read /proc for a process that is still running. The functions keep no
 * state between calls.
 */
#include "benchmark.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp, so every child inherits this process's environment.
extern char **environ;

namespace bench {

bool shortMode()
{
    return qEnvironmentVariableIntValue("KEYTOOL_BENCH_SHORT") != 0;
}

// A normal count below 1 becomes 1.
int repetitions(int normal)
{
    return shortMode() ? 1 : std::max(1, normal);
}

// Takes the values by copy, so sorting leaves the caller's order alone. An even count averages the
// two middle values: {1, 5, 2, 8} sorts to 1, 2, 5, 8 and gives 3.5. An empty vector gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    if (values.size() % 2)
        return values[middle];
    return (values[middle - 1] + values[middle]) / 2;
}

double median(int times, const std::function<double()> &measure)
{
    std::vector<double> values;
    for (int i = 0; i < std::max(1, times); ++i)
        values.push_back(measure());
    return median(values);
}

void report(const QString &what, double ours, double reference, const QString &unit)
{
    // Two decimals: ours 3.1 against a reference of 2.0 prints 1.55.
    const QString ratio = reference > 0 ? QString::number(ours / reference, 'f', 2) : QString("-");
    const QString line = QStringLiteral("%1\t%2\t%3\t%4\t%5\n")
                             .arg(what)
                             .arg(ours, 0, 'g', 4)
                             .arg(reference, 0, 'g', 4)
                             .arg(ratio, unit);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

ChildRun runChild(const QString &program, const QStringList &arguments)
{
    // The byte arrays must outlive the spawn, because argv points into them.
    std::vector<QByteArray> storage;
    storage.push_back(program.toLocal8Bit());
    for (const QString &argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &bytes : storage)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    ChildRun run;
    const double started = now();
    pid_t pid = 0;
    // If the spawn or the wait fails, run is returned as it was made: ok is false and the figures
    // are 0.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return run;
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and also fills usage with its resource use.
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.seconds = now() - started;
    // 204 800 KiB gives 209.7152 MB.
    run.peakMB = double(usage.ru_maxrss) * 1024 / 1e6; // ru_maxrss is in KiB
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

double residentMB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() * 1024 / 1e6;
    }
    return 0;
}

double cpuSeconds(qint64 pid)
{
    // The first field of each thread's schedstat is its time on a CPU in ns.
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    double total = 0;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly))
            total += schedstat.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return total;
}

QProcessEnvironment windowEnvironment(const QString &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    return environment;
}

} // namespace bench
