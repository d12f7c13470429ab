// GUI stall: the longest the window's event loop goes without running, seen
// as the worst lateness of a 5 ms timer, while the worker reads a key with 16
// profiles, writes key info the technician changed, sends the key a newer
// software package from the asset store, and lets the key go; while the
// server client downloads and unpacks archives of many members; and, with
// 200 MiB of packages in the store, while a key is plugged in and the sync
// panel looks for its package.

#include "assetstore.h"
#include "benchmark.h"
#include "debuglogging.h"
#include "jsonassetlink.h"
#include "keyinfo.h"
#include "simulatedserver.h"
#include "synciconsform.h"
#include "tararchive.h"
#include "tarbuilder.h"
#include "windowrig.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kTickMs = 5;
constexpr double kGoalMs = 50;
// Newer than the key's 10.10.0; small enough for the short pause after it.
constexpr char kPackageVersion[] = "10.10.1";
constexpr int kPackageSize = 48 * 1024;

// Measures the worst lateness of a 5 ms timer while it lives.
class StallMeter : public QObject
{
public:
    StallMeter()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(kTickMs);
        connect(&timer, &QTimer::timeout, this, [this] {
            const double at = bench::now();
            worst = std::max(worst, (at - last) * 1000 - kTickMs);
            last = at;
        });
        last = bench::now();
        timer.start();
    }

    double worstMs() const { return worst; }

private:
    QTimer timer;
    double last = 0;
    double worst = 0;
};

// One key: plugged, read, an option changed and written, pulled. The worst
// stall, or -1.
double oneKey(WindowRig &rig, const QByteArray &package)
{
    // Each round the key comes back with the software it had.
    SimulatedKey::Info info = rig.key.info();
    info.softwareVersion = "10.10.0";
    rig.key.setInfo(info);

    StallMeter meter;
    rig.bus.plug(&rig.key);
    if (!WindowRig::waitUntil([&] { return rig.showsKey(); }))
        return -1;

    // With profiles on the key, the technician writes key info through its
    // options: "Manual" toggled, then "Update".
    auto *manual = rig.form->findChild<QCheckBox *>(QStringLiteral("manualModeCheck"));
    auto *update = rig.form->findChild<QPushButton *>(QStringLiteral("updateButton"));
    QTest::mouseClick(manual, Qt::LeftButton, Qt::NoModifier, QPoint(6, manual->height() / 2));
    if (!update->isEnabled())
        return -1;
    const bool wanted = manual->isChecked();
    QTest::mouseClick(update, Qt::LeftButton);
    // Written, and the form has heard so.
    if (!WindowRig::waitUntil([&] {
            const bool stored = rig.key.info().options & keyoption::ManualTransactionDownload;
            return stored == wanted && !update->isEnabled();
        }))
        return -1;

    // The sync panel offers the package; "Sync Key" sends it.
    auto *panel = rig.window->findChild<SyncIconsForm *>(QStringLiteral("syncIconsWidget"));
    auto *label = panel->findChild<QLabel *>(QStringLiteral("label"));
    auto *sync = panel->findChild<QPushButton *>(QStringLiteral("syncButton"));
    if (!WindowRig::waitUntil(
            [&] { return label->text().endsWith(QLatin1String(kPackageVersion)); }))
        return -1;
    QTest::mouseClick(sync, Qt::LeftButton);
    if (!WindowRig::waitUntil([&] {
            return label->isVisible() && (label->text() == QLatin1String("Up to date") ||
                                          label->text() == QLatin1String("Synchronize FAILED"));
        }) ||
        rig.key.firmwareImage() != package)
        return -1;

    rig.bus.unplug();
    if (!WindowRig::waitUntil([&] { return rig.showsNoKey(); }))
        return -1;
    return meter.worstMs();
}

// The worst stall while the server client fetches an archive of the given
// number of empty members from the simulated server on loopback and unpacks
// it (or refuses it: beyond the member limit it reads the headers only), or
// -1 when the download did not end as it should.
double archiveStall(int members)
{
    SimulatedServer server;
    server.addUser(QStringLiteral("tech"), QStringLiteral("secret"));
    TarBuilder archive;
    for (int i = 0; i < members; ++i)
        archive.file("m" + QByteArray::number(i), QByteArray());
    server.setArchive(SimulatedServer::Endpoint::Firmware, archive.bytes());
    if (!server.start("127.0.0.1"))
        return -1;
    JSONassetLink link;
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex().toUpper());
    if (!link.login(server.address(), QStringLiteral("tech"), digest))
        return -1;
    QTemporaryDir binaries;
    StallMeter meter;
    const bool unpacked = link.fetchFirmware(binaries.path() + QLatin1Char('/'));
    // A stall shows at the tick after it.
    WindowRig::runFor(4 * kTickMs);
    const double worst = meter.worstMs();
    return unpacked == (members <= TarArchive::kMaxMembers) ? worst : -1;
}

// Archives of 100 000 members (refused after the first 10 000 headers) and of
// as many as the limit allows (all unpacked).
bool reportArchiveStalls()
{
    const int many = bench::shortMode() ? 20000 : 100000;
    for (const int members : {many, TarArchive::kMaxMembers}) {
        std::vector<double> stalls;
        for (int i = 0; i < bench::repetitions(3); ++i) {
            const double stall = archiveStall(members);
            if (stall < 0) {
                std::fputs("GUI stall: an archive download did not end as it should\n", stderr);
                return false;
            }
            stalls.push_back(stall);
        }
        const QString what = members > TarArchive::kMaxMembers ? QStringLiteral("refused")
                                                               : QStringLiteral("unpacked");
        bench::report(
            QStringLiteral("GUI stall: %1-member archive, %2 (ref: goal)").arg(members).arg(what),
            bench::median(stalls), kGoalMs, QStringLiteral("ms"));
    }
    return true;
}

// --- The offer check of a 200 MiB asset store ---------------------------------
// The sync panel verifies every package of the store (its MD5) to find the
// newest for a key. 100 packages of 2 MiB, of another key type but for the
// one the key is offered, so all are hashed and one is offered.
namespace offercheck {

constexpr int kPackages = 100;

void fillStore()
{
    const int size = bench::shortMode() ? 64 * 1024 : 2 * 1024 * 1024;
    QRandomGenerator random(11);
    for (int i = 0; i < kPackages; ++i) {
        QByteArray binary(size, '\0');
        random.fillRange(reinterpret_cast<quint32 *>(binary.data()), size / 4);
        AssetStore().addPackage(QStringLiteral("bulk-%1").arg(i, 3, 10, QLatin1Char('0')),
                                QStringLiteral("9.%1.%2").arg(i / 10).arg(i % 10), binary);
    }
}

// One key plugged in until the panel offers its package, then let go. The
// worst stall, or -1.
double oneKey(WindowRig &rig)
{
    auto *panel = rig.window->findChild<SyncIconsForm *>(QStringLiteral("syncIconsWidget"));
    auto *label = panel->findChild<QLabel *>(QStringLiteral("label"));
    SimulatedKey::Info info = rig.key.info();
    info.softwareVersion = "10.10.0";
    rig.key.setInfo(info);

    StallMeter meter;
    rig.bus.plug(&rig.key);
    if (!WindowRig::waitUntil([&] {
            return rig.showsKey() && label->text().endsWith(QLatin1String(kPackageVersion));
        }))
        return -1;
    const double worst = meter.worstMs();
    rig.bus.unplug();
    if (!WindowRig::waitUntil([&] { return rig.showsNoKey(); }))
        return -1;
    return worst;
}

// Adds the store to the rig's and reports the figure; false when a key was
// not offered its package.
bool run(WindowRig &rig)
{
    fillStore();
    std::vector<double> stalls;
    for (int i = 0; i < bench::repetitions(5); ++i) {
        const double stall = oneKey(rig);
        if (stall < 0)
            return false;
        stalls.push_back(stall);
    }
    bench::report(QStringLiteral("GUI stall: offer check of a %1 MiB asset store (ref: goal)")
                      .arg(bench::shortMode() ? 6 : 200),
                  bench::median(stalls), kGoalMs, QStringLiteral("ms"));
    return true;
}

} // namespace offercheck

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // As the tool runs by default: its debug lines would only crowd the figures.
    debuglogging::apply(false);
    WindowRig rig(true);
    const QByteArray package = AssetStore().addRandomPackage(
        QStringLiteral("keysoft"), QString::fromLatin1(kPackageVersion), kPackageSize);
    WindowRig::runFor(200);
    std::vector<double> stalls;
    for (int i = 0; i < bench::repetitions(9); ++i) {
        const double stall = oneKey(rig, package);
        if (stall < 0) {
            std::fputs("GUI stall: the key was not read, written, synced and let go\n", stderr);
            return 1;
        }
        stalls.push_back(stall);
    }
    bench::report(QStringLiteral("GUI stall: 16 profiles, key info, software (ref: goal)"),
                  bench::median(stalls), kGoalMs, QStringLiteral("ms"));
    if (!reportArchiveStalls())
        return 1;

    if (!offercheck::run(rig)) {
        std::fputs("GUI stall: the key was not offered its package\n", stderr);
        return 1;
    }
    return 0;
}
