// Plug to form: from a key appearing on the bus to the key details form
// showing its record and its 16 profiles, at the real time scale, with the
// bus's hotplug events and with the once-a-second poll alone. The floor is
// the same read on the key already open.

#include "benchmark.h"
#include "debuglogging.h"
#include "windowrig.h"

#include <QApplication>
#include <QMetaObject>

#include <cstdio>

namespace {

// The technician pulls a key and plugs the next one in as soon as the window
// shows the first one gone: the case where polling makes them wait longest.
constexpr int kSwapMs = 50;

// Seconds from plugging to the form showing the key, or -1.
double plugToForm(WindowRig &rig)
{
    const int reads = rig.formReads;
    const double plugged = bench::now();
    rig.bus.plug(&rig.key);
    if (!WindowRig::waitUntil([&] { return rig.formReads > reads && rig.showsKey(); }))
        return -1;
    const double shown = rig.shownAt;

    rig.bus.unplug();
    if (!WindowRig::waitUntil([&] { return rig.showsNoKey(); }))
        return -1;
    WindowRig::runFor(kSwapMs);
    return shown - plugged;
}

// Seconds from asking the open key to be read again to the form showing it.
double readAgain(WindowRig &rig)
{
    const int reads = rig.formReads;
    const double asked = bench::now();
    // As the window would: the slot runs on the GUI thread and only posts.
    QMetaObject::invokeMethod(rig.worker, "connectUnit", Qt::DirectConnection);
    if (!WindowRig::waitUntil([&] { return rig.formReads > reads; }))
        return -1;
    return rig.shownAt - asked;
}

bool measure(bool hotplug, int times, double *median, double *floor)
{
    WindowRig rig(hotplug);
    // The worker's first look at the empty bus is behind it.
    WindowRig::runFor(200);
    std::vector<double> plugs;
    for (int i = 0; i < times; ++i) {
        const double seconds = plugToForm(rig);
        if (seconds < 0)
            return false;
        plugs.push_back(seconds);
    }
    *median = bench::median(plugs);

    if (floor) {
        rig.bus.plug(&rig.key);
        if (!WindowRig::waitUntil([&] { return rig.showsKey(); }))
            return false;
        std::vector<double> reads;
        for (int i = 0; i < times; ++i) {
            const double seconds = readAgain(rig);
            if (seconds < 0)
                return false;
            reads.push_back(seconds);
        }
        *floor = bench::median(reads);
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // As the tool runs by default: its debug lines would only crowd the figures.
    debuglogging::apply(false);
    const int times = bench::repetitions(9);

    double hotplug = 0, floor = 0, polling = 0;
    if (!measure(true, times, &hotplug, &floor) || !measure(false, times, &polling, nullptr)) {
        std::fputs("plug to form: the form did not show the key\n", stderr);
        return 1;
    }
    bench::report(QStringLiteral("Plug to form with hotplug (16 profiles; ref: floor)"),
                  hotplug * 1000, floor * 1000, QStringLiteral("ms"));
    bench::report(QStringLiteral("Plug to form by polling alone (ref: floor)"), polling * 1000,
                  floor * 1000, QStringLiteral("ms"));
    bench::report(QStringLiteral("Plug to form with hotplug (ref: goal)"), hotplug * 1000, 300,
                  QStringLiteral("ms"));
    return 0;
}
