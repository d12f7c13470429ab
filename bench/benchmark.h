#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace bench {

// True when bench/run was started with --short: one repetition and small
// inputs, enough to prove the benchmark still runs.
bool shortMode();

// Repetitions to take a median over: 1 in short mode, else `normal`.
int repetitions(int normal);

// Runs measure() the given number of times and returns the median of what it
// returned.
double median(int times, const std::function<double()> &measure);
double median(std::vector<double> values);

// Prints one figure as a tab-separated line that bench/run lines up:
// what was measured, our figure, the reference figure, their ratio (ours /
// reference), and the unit. A reference of 0 prints no ratio.
void report(const QString &what, double ours, double reference, const QString &unit);

// Seconds on the system-wide monotonic clock, comparable across processes.
double now();

// One child process run to its end.
struct ChildRun
{
    bool ok = false;    // started and exited with status 0
    double seconds = 0; // from spawning to its exit
    double peakMB = 0;  // its peak resident memory (10^6 bytes)
};

// This process's environment for a child tool on the offscreen platform whose
// home, settings and data all lie in home, so it never reads the real ones.
QProcessEnvironment windowEnvironment(const QString &home);

// Runs program with arguments (looked up in PATH when it holds no slash) and
// waits for it.
ChildRun runChild(const QString &program, const QStringList &arguments);

// Resident memory of a running process in 10^6 bytes, 0 when it is gone.
double residentMB(qint64 pid);
// CPU time (user and system, all its threads) a running process has used,
// in seconds, at the scheduler's nanosecond resolution.
double cpuSeconds(qint64 pid);

} // namespace bench
