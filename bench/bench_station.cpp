// Station mode at the real time scale: ten blank keys in a row brought to a
// plan of key settings, 16 profiles, a logo and a language pack, in the real
// window over the simulated bus. Each key's time runs from plugging it in to
// the station calling it done; the floor is the protocol's own pacing for the
// same exchanges and files: 1 ms after every OUT packet the key received and
// the pause after each file it stored.
#include "benchmark.h"
#include "countingbus.h"
#include "demodata.h"
#include "mainwindow.h"
#include "modalboxes.h"
#include "settingsstore.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "stationrun.h"
#include "stationview.h"
#include "tempsettings.h"
#include "usbcontext.h"
#include "usbfiletransfer.h"
#include "usbinterface.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLoggingCategory>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Builds the plan that station mode is given through the file dialog: one set of key info, sixteen
// profiles in slots 0 to 15, activeProfile set to 3, and the names of a logo and a language.
QJsonObject plan()
{
    QJsonArray profiles;
    // Each slot gets its own name, APN, password, server and port (9000 + slot, so slot 15 gets
    // 9015), so no two profiles are alike.
    for (int slot = 0; slot < 16; ++slot)
        profiles.append(QJsonObject{
            {"slot", slot},
            {"set", QJsonObject{{"name", QStringLiteral("Site %1").arg(slot)},
                                {"apn", QStringLiteral("site%1.apn").arg(slot)},
                                {"user", "tech"},
                                {"password", QStringLiteral("pw-%1").arg(slot)},
                                {"server", QStringLiteral("locks%1.example.com").arg(slot)},
                                {"port", 9000 + slot},
                                {"assetServer", "assets.example.com"},
                                {"assetPort", 8088}}}});
    return QJsonObject{{"format", 1},
                       {"name", "Bench plan"},
                       {"keyInfo", QJsonObject{{"cell", "+4915100000000"},
                                               {"pin", "1234"},
                                               {"puk", "12345678"},
                                               {"apn", "bench.apn"},
                                               {"server", "locks.example.com"},
                                               {"port", 9000},
                                               {"assetServer", "assets.example.com"},
                                               {"assetPort", 8088}}},
                       {"profiles", profiles},
                       {"activeProfile", 3},
                       {"logo", "sample-logo.bmp"},
                       {"language", "English"}};
}

// qWaitFor keeps processing events between checks, so the window, the bus and the key go on
// working while the benchmark waits. It returns false if done is still false after timeoutMs,
// which is two minutes by default.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 120000)
{
    return QTest::qWaitFor(done, timeoutMs);
}

} // namespace

int main(int argc, char *argv[])
{
    // Set before QApplication is built, since the platform is chosen then; offscreen lets the real
    // window run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Debug lines are hidden unless BENCH_LOG is set; an empty rule string leaves every category
    // at its default.
    QLoggingCategory::setFilterRules(
        qEnvironmentVariableIsSet("BENCH_LOG") ? QString() : QStringLiteral("*.debug=false"));

    TempSettings settings;
    // The plan and the vocabularies go into the settings folder, which is created first because it
    // may not exist yet.
    const QString folder = SettingsStore().folder();
    QDir().mkpath(folder);
    demodata::ensureVocabularies(folder);
    const QString planPath = folder + QStringLiteral("/bench-plan.json");
    {
        QFile file(planPath);
        // The file is closed at the end of this scope, so the plan is on disk before the dialog
        // picks it. A failed open or write ends the run with status 1.
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(plan()).toJson()) < 0)
            return 1;
    }

    ModalBoxes boxes;
    boxes.dismiss(QStringLiteral("AssetSettingsDialog"));
    CountingBus bus;
    auto window = std::make_unique<MainWindow>(bus, 1.0);
    window->show();
    // Registered before the action is triggered, so the file dialog that appears is answered with
    // planPath.
    boxes.answerDialog([&](QDialog *dialog) {
        ModalBoxes::pickFile(qobject_cast<QFileDialog *>(dialog), planPath);
    });
    window->findChild<QAction *>(QStringLiteral("actionStation_Mode"))->trigger();
    // Station mode counts as started once a StationView exists in the window.
    if (!waitUntil([&] { return window->findChild<StationView *>() != nullptr; })) {
        std::fprintf(stderr, "station mode did not start\n");
        return 1;
    }
    StationView *station = window->findChild<StationView *>();
    QLabel *state = window->findChild<QLabel *>(QStringLiteral("stateLabel"));

    // Short mode runs two keys instead of ten.
    const int count = bench::shortMode() ? 2 : 10;
    std::vector<double> perKey;
    std::vector<double> floors;
    double runStart = bench::now();
    for (int i = 0; i < count; ++i) {
        SimulatedKey key;
        SimulatedKey::Info info = key.info();
        // Each key gets its own serial and box name. The serial text matches how the station lists
        // keys: eight upper-case hex digits with leading zeros, so key 3 is "51000003".
        info.serial = 0x51000000u + uint32_t(i);
        info.box = QByteArray("BENCH-") + QByteArray::number(i);
        key.setInfo(info);
        const QString serial =
            QStringLiteral("%1").arg(info.serial, 8, 16, QLatin1Char('0')).toUpper();

        // Reset for each key, so the floor counts only the packets of this key's exchanges.
        bus.outPackets = 0;
        const double plugged = bench::now();
        bus.plug(&key);
        // Any outcome other than Working ends the wait, failures included; the outcome is checked
        // right after.
        if (!waitUntil([&] {
                const StationKey *known = station->run().find(serial);
                return known && known->outcome != StationKey::Outcome::Working;
            })) {
            std::fprintf(stderr, "key %d was not finished\n", i + 1);
            return 1;
        }
        const double seconds = bench::now() - plugged;
        const StationKey *known = station->run().find(serial);
        if (known->outcome != StationKey::Outcome::Done) {
            std::fprintf(stderr, "key %d: %s\n", i + 1, qPrintable(known->reason));
            return 1;
        }
        const auto files = key.files();
        if (!files.contains("logo.bmp") || !files.contains("lang.klp")) {
            std::fprintf(stderr, "key %d lacks the logo or the language pack\n", i + 1);
            return 1;
        }
        // The pause the key is given to store each file, by its size.
        double pauses = 0;
        // Each of the two files adds kLongPauseMs if its size is at least kLongPauseFrom, and
        // kShortPauseMs otherwise.
        for (const QByteArray &name : {QByteArray("logo.bmp"), QByteArray("lang.klp")})
            pauses += files.value(name).data.size() >= int(USBfileTransfer::kLongPauseFrom)
                          ? USBfileTransfer::kLongPauseMs
                          : USBfileTransfer::kShortPauseMs;
        // One millisecond per OUT packet plus the pauses in milliseconds, in seconds: 5000 packets
        // and 300 ms of pauses give a floor of 5.3 s.
        floors.push_back((double(bus.outPackets) + pauses) / 1000.0);
        perKey.push_back(seconds);
        bus.unplug();
        // The next key is plugged in only once the state label shows the station waiting again;
        // this wait is not part of the key's own time.
        if (!waitUntil([&] { return state->text().startsWith(QLatin1String("Waiting")); })) {
            std::fprintf(stderr, "the station did not see key %d go\n", i + 1);
            return 1;
        }
    }
    // Spans every key, including plugging and the waits after each unplug, so keys per hour is
    // below 3600 divided by the median key time.
    const double runSeconds = bench::now() - runStart;
    const double ours = bench::median(perKey);
    const double floor = bench::median(floors);
    bench::report(QStringLiteral("station: one key to a plan of key info, 16 profiles, logo and "
                                 "language (floor: packets x 1 ms + pause after each file)"),
                  ours, floor, QStringLiteral("s"));
    // 10 keys in 120 s give 3600 × 10 / 120 = 300 keys/h; the reference is how many keys an hour
    // the median floor would allow.
    bench::report(QStringLiteral("station: keys per hour over %1 keys (plugging included; "
                                 "reference: the floor's)")
                      .arg(count),
                  3600.0 * count / runSeconds, 3600.0 / floor, QStringLiteral("keys/h"));
    window.reset();
    bus.unplug();
    return 0;
}
