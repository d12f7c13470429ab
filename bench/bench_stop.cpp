// Stopping work part way: a sync sending software to the simulated key at the
// real time scale is stopped, as "Stop now" on closing the window does, and
// the time to the job's report reaching the window is taken; then the
// command-line tool's sync is interrupted with Ctrl-C and the time to its
// exit is taken. Both beside the goal of 2 s.

#include "assetstore.h"
#include "benchmark.h"
#include "debuglogging.h"
#include "keyjob.h"
#include "synciconsform.h"
#include "windowrig.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>

namespace {

constexpr double kGoalMs = 2000;
constexpr char kPackageVersion[] = "10.10.1";
// Large enough that the sync is still sending when it is stopped, within the
// 512 KiB image the key takes.
constexpr int kPackageSize = 400 * 1024;

// Milliseconds from stopping a sync under way to its report in the window,
// or -1 when the sync did not start or the report did not come.
double stopSync(WindowRig &rig)
{
    rig.bus.plug(&rig.key);
    if (!WindowRig::waitUntil([&] { return rig.showsKey(); })) {
        std::fputs("stop: the key was not shown\n", stderr);
        return -1;
    }
    auto *panel = rig.window->findChild<SyncIconsForm *>(QStringLiteral("syncIconsWidget"));
    auto *label = panel->findChild<QLabel *>(QStringLiteral("label"));
    auto *sync = panel->findChild<QPushButton *>(QStringLiteral("syncButton"));
    if (!WindowRig::waitUntil(
            [&] { return label->text().endsWith(QLatin1String(kPackageVersion)); })) {
        std::fputs("stop: the key was not offered the package\n", stderr);
        return -1;
    }

    double reported = 0;
    bool stopped = false;
    const auto connection = QObject::connect(
        rig.worker, &USBthread::jobFinished, rig.window.get(), [&](const JobReport &report) {
            reported = bench::now();
            stopped = report.endedBy() == StepOutcome::Status::Stopped;
        });
    int sent = 0;
    const auto progress =
        QObject::connect(rig.worker, &USBthread::fileProgress, rig.window.get(),
                         [&](int, int, const QString &, int percent) { sent = percent; });
    QTest::mouseClick(sync, Qt::LeftButton);
    // Well into the transfer.
    const bool started = WindowRig::waitUntil([&] { return sent >= 10; });
    QObject::disconnect(progress);
    if (!started) {
        QObject::disconnect(connection);
        std::fprintf(stderr, "stop: the sync did not start (the panel says \"%s\")\n",
                     qPrintable(label->text()));
        return -1;
    }
    const double asked = bench::now();
    rig.worker->stopWork();
    const bool came = WindowRig::waitUntil([&] { return reported > 0; });
    QObject::disconnect(connection);
    if (!came || !stopped) {
        std::fputs(came ? "stop: the sync ended other than stopped\n"
                        : "stop: the stopped sync was not reported\n",
                   stderr);
        return -1;
    }

    rig.bus.unplug();
    if (!WindowRig::waitUntil([&] { return rig.showsNoKey(); }))
        return -1;
    return (reported - asked) * 1000;
}

// Milliseconds from Ctrl-C to the command-line tool's exit during a sync on
// its simulated key, or -1 when it did not start the sync or did not end as
// interrupted.
double interruptCli()
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    // An old key: the sync has images and software to send.
    env.insert(QStringLiteral("COMMISSION_SIM_KEYS"), QStringLiteral("5EED0001:software=35.1.0"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KEYTOOL_CLI_PATH), {"--simulated", "--json", "sync"});
    if (!process.waitForStarted())
        return -1;
    QByteArray out;
    const double deadline = bench::now() + 60;
    while (!out.contains("\"status\":\"started\",\"title\":\"Bring images")) {
        if (bench::now() > deadline || process.state() != QProcess::Running) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    // Well into the transfer.
    WindowRig::runFor(500);
    const double asked = bench::now();
    ::kill(pid_t(process.processId()), SIGINT);
    if (!process.waitForFinished(30000))
        return -1;
    const double ended = bench::now();
    if (process.exitCode() != 128 + SIGINT)
        return -1;
    return (ended - asked) * 1000;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // As the tool runs by default: its debug lines would only crowd the figures.
    debuglogging::apply(false);
    const int times = bench::repetitions(5);

    WindowRig rig(true);
    AssetStore().addRandomPackage(QStringLiteral("keysoft"), QString::fromLatin1(kPackageVersion),
                                  kPackageSize);
    WindowRig::runFor(200);
    std::vector<double> stops;
    for (int i = 0; i < times; ++i) {
        const double ms = stopSync(rig);
        if (ms < 0) {
            return 1;
        }
        stops.push_back(ms);
    }
    bench::report(QStringLiteral("stop: a sync under way to its report in the window (ref: goal)"),
                  bench::median(stops), kGoalMs, QStringLiteral("ms"));

    std::vector<double> interrupts;
    for (int i = 0; i < times; ++i) {
        const double ms = interruptCli();
        if (ms < 0) {
            std::fputs("stop: commission-cli did not start its sync or did not end on Ctrl-C\n",
                       stderr);
            return 1;
        }
        interrupts.push_back(ms);
    }
    bench::report(QStringLiteral("stop: Ctrl-C in commission-cli's sync to its exit (ref: goal)"),
                  bench::median(interrupts), kGoalMs, QStringLiteral("ms"));
    return 0;
}
