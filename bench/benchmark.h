#pragma once

#include <QString>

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

} // namespace bench
