#include "benchmark.h"

#include <QTextStream>

#include <algorithm>
#include <cstdio>

namespace bench {

bool shortMode()
{
    return qEnvironmentVariableIntValue("KEYTOOL_BENCH_SHORT") != 0;
}

int repetitions(int normal)
{
    return shortMode() ? 1 : std::max(1, normal);
}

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
    const QString ratio = reference > 0 ? QString::number(ours / reference, 'f', 2) : QString("-");
    const QString line = QStringLiteral("%1\t%2\t%3\t%4\t%5\n")
                             .arg(what)
                             .arg(ours, 0, 'g', 4)
                             .arg(reference, 0, 'g', 4)
                             .arg(ratio, unit);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace bench
