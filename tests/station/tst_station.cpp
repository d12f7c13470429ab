// Station mode in the real window over the simulated key: key after key
// brought to a plan, what each key received on the wire, what its store holds
// afterwards, and what the run left in the record and its report.
#include "commissioningrecord.h"
#include "keytags.h"
#include "simulatedserver.h"
#include "stationrun.h"
#include "stationview.h"
#include "windowrig.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListWidget>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

using Outcome = StationKey::Outcome;
using Fault = SimulatedKey::Fault;
using Request = SimulatedKey::Request;

namespace {

// Passed to both the window rig and the simulated server, so every rig and server in these tests
// runs on the same scale.
constexpr double kTimeScale = 0.02;

// A plan of settings, two profiles, a slot cleared and an active profile:
// four writes on a blank key (key info, two profiles, the active slot).
QJsonObject planJson()
{
    // Field for field, the same profile that makePlanned stores in slot 0, so a key from
    // makePlanned already agrees with the plan here.
    const QJsonObject office{{"name", "Office"},
                             {"apn", "office.apn"},
                             {"user", "tech"},
                             {"password", "office-pw"},
                             {"server", "locks.office"},
                             {"port", 9100},
                             {"assetServer", "assets.office"},
                             {"assetPort", 8088}};
    // The empty user is kept on purpose: makePlanned stores slot 1 with an empty user too, and
    // checkPlanned compares only the server of this slot.
    const QJsonObject harbour{{"name", "Harbour"},
                              {"apn", "harbour.apn"},
                              {"user", ""},
                              {"password", "harbour-pw"},
                              {"server", "locks.harbour"},
                              {"port", 9200},
                              {"assetServer", "assets.harbour"},
                              {"assetPort", 8089}};
    // The keyInfo values differ from makeBlank's factory apn, server and port, so the key info
    // step is a real write on a blank key. The deletion of slot 2 finds nothing to remove on a
    // blank key, so it adds no write.
    return QJsonObject{
        {"format", 1},
        {"name", "Harbour district"},
        {"keyInfo", QJsonObject{{"apn", "plan.apn"}, {"server", "locks.plan"}, {"port", 9000}}},
        {"profiles", QJsonArray{QJsonObject{{"slot", 0}, {"set", office}},
                                QJsonObject{{"slot", 1}, {"set", harbour}},
                                QJsonObject{{"slot", 2}, {"delete", true}}}},
        {"activeProfile", 1}};
}
// Used both as the expected count of Command messages on a blank key and as the number of data
// rows in the pull test.
constexpr int kPlanWrites = 4;

// A key nothing has been set on, with a serial and box of its own.
void makeBlank(SimulatedKey &key, uint32_t serial)
{
    // The box is derived from the serial in hex: serial 0x11110001 gives "BOX-11110001", which the
    // CSV check in the three-key test expects.
    SimulatedKey::Info info;
    info.serial = serial;
    info.box = QByteArray("BOX-") + QByteArray::number(serial, 16);
    info.apn = "factory.apn";
    info.server = "locks.factory";
    info.port = 7000;
    key.setInfo(info);
}

// The key as the plan leaves it.
void makePlanned(SimulatedKey &key, uint32_t serial)
{
    // Starts from a blank key so serial and box follow the same rule, then overwrites only what
    // the plan sets; slot 2 stays empty, which the plan's deletion accepts.
    makeBlank(key, serial);
    SimulatedKey::Info info = key.info();
    info.apn = "plan.apn";
    info.server = "locks.plan";
    info.port = 9000;
    key.setInfo(info);
    key.setProfile(0, {"Office", "office.apn", "tech", "office-pw", "locks.office", 9100,
                       "assets.office", 8088});
    key.setProfile(1, {"Harbour", "harbour.apn", "", "harbour-pw", "locks.harbour", 9200,
                       "assets.harbour", 8089});
    key.setActiveProfile(1);
}

// Counts only messages with the Command code that the key has received since it was made or last
// cleared; reads are not counted, so the tests use this as the number of writes.
int commandCount(const SimulatedKey &key)
{
    int n = 0;
    for (const auto &message : key.received())
        n += message.code == keycode::Command;
    return n;
}

// Owns the simulated keys and the plan file path on top of the window and bus of WindowOnBus.
struct StationRig : WindowOnBus
{
    // Each key lives in its own heap object, so a reference returned by blank() stays valid when
    // the vector grows.
    std::vector<std::unique_ptr<SimulatedKey>> keys;
    QString planPath;

    // Creates the settings folder first so the plan can be written into it; the QFile flushes and
    // closes when it goes out of scope at the end of the constructor.
    explicit StationRig(const QJsonObject &plan = planJson()) : WindowOnBus(kTimeScale)
    {
        QDir().mkpath(SettingsStore().folder());
        planPath = SettingsStore().folder() + QStringLiteral("/harbour.json");
        QFile file(planPath);
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(plan).toJson());
    }
    // close() runs in the destructor body, before the members are destroyed, so the window is
    // closed while every simulated key still exists.
    ~StationRig() { close(); }

    SimulatedKey &blank(uint32_t serial)
    {
        keys.push_back(std::make_unique<SimulatedKey>());
        makeBlank(*keys.back(), serial);
        return *keys.back();
    }

    // Null before station mode is entered and again after leaving it; enter() and the leave test
    // wait on this.
    StationView *station() const { return window->findChild<StationView *>(); }
    QString state() const { return find<QLabel>("stateLabel")->text(); }
    // Null until the run has an entry for the key's serial.
    const StationKey *entry(SimulatedKey &key) const
    {
        return station()->run().find(serialOf(key));
    }

    // Chooses "Station Mode…" and picks the plan; then dialogs, when given,
    // queues the answers for the dialogs that follow.
    bool enter(const std::function<void()> &dialogs = {})
    {
        // Queued first, so the plan file is picked in the first dialog that opens; answers added
        // by dialogs() are queued after it.
        boxes.answerDialog([this](QDialog *dialog) {
            ModalBoxes::pickFile(qobject_cast<QFileDialog *>(dialog), planPath);
        });
        if (dialogs)
            dialogs();
        action("actionStation_Mode")->trigger();
        // False after ten seconds without a StationView, which makes the caller's QVERIFY fail.
        return QTest::qWaitFor([this] { return station() != nullptr; }, 10000);
    }

    // Plugs the key in and waits until the station settled it.
    bool runKey(SimulatedKey &key, Outcome outcome)
    {
        bus.plug(&key);
        // Waits up to twenty seconds for this exact outcome; passing states such as Working do not
        // end the wait.
        return QTest::qWaitFor(
            [&] {
                // find() gives null until the key has been read, hence the null check.
                const StationKey *known = station()->run().find(serialOf(key));
                return known && known->outcome == outcome;
            },
            20000);
    }

    // Unplugs and waits until the state label is back at "Waiting for a key", which the station
    // needs before the next key is plugged.
    bool pullKey()
    {
        bus.unplug();
        return QTest::qWaitFor([this] { return state().startsWith("Waiting for a key"); }, 10000);
    }

    static QString serialOf(const SimulatedKey &key)
    {
        // Eight uppercase hex digits, zero-padded: 0xAB gives "000000AB". This is the serial the
        // run is looked up by and the record stores.
        return QStringLiteral("%1").arg(key.info().serial, 8, 16, QLatin1Char('0')).toUpper();
    }
};

// The key's store holds what the plan sets.
void checkPlanned(const SimulatedKey &key)
{
    // A failing QCOMPARE here returns only from this helper; the calling test carries on but is
    // still marked as failed.
    QCOMPARE(key.info().apn, QByteArray("plan.apn"));
    QCOMPARE(key.info().server, QByteArray("locks.plan"));
    QCOMPARE(key.info().port, uint16_t(9000));
    QVERIFY(key.profile(0).has_value());
    QCOMPARE(key.profile(0)->name, QByteArray("Office"));
    QCOMPARE(key.profile(1)->server, QByteArray("locks.harbour"));
    // Slot 2 must be empty because the plan deletes it.
    QVERIFY(!key.profile(2).has_value());
    QCOMPARE(key.activeProfile(), uint8_t(1));
}

} // namespace

class TestStation : public QObject
{
    Q_OBJECT

private slots:
    // init() runs before every test function and before each data row, so the registration is in
    // place for every test.
    void init() { registerKeyOpsMetaTypes(); }

    void threeKeys_allDone_recordAndReport();
    void keyAlreadyInPlan_getsNoWrites();
    void pullDuringWrite_replugFinishesOnlyMissingSteps_data();
    void pullDuringWrite_replugFinishesOnlyMissingSteps();
    void refusedStep_failsKeyWithReason_nextKeyDone();
    void doneKey_pluggedAgain_leftAloneUnlessRunAgain();
    void leave_returnsToTheForms();
    void enterWithEdits_asksBeforeDroppingThem();
    void registeringPlan_logsInOnce_andAgainWhenLapsed();
    void planSavedFromKey_bringsABlankKeyToTheSameState();
};

void TestStation::threeKeys_allDone_recordAndReport()
{
    StationRig rig;
    rig.open();
    QVERIFY(rig.enter());
    QCOMPARE(rig.find<QLabel>("planLabel")->text(), QStringLiteral("Plan: Harbour district"));
    // The step list is filled after entering, so this waits for it rather than checking at once.
    QTRY_VERIFY(rig.find<QListWidget>("stepList")->count() > 0);
    QVERIFY(rig.state().startsWith("Waiting for a key"));

    SimulatedKey &first = rig.blank(0x11110001);
    SimulatedKey &second = rig.blank(0x11110002);
    SimulatedKey &third = rig.blank(0x11110003);
    // Each key is pulled before the next is plugged, so every key starts from the waiting state.
    for (SimulatedKey *key : {&first, &second, &third}) {
        QVERIFY(rig.runKey(*key, Outcome::Done));
        QVERIFY2(rig.state().contains("done — pull the key"), qPrintable(rig.state()));
        checkPlanned(*key);
        QCOMPARE(commandCount(*key), kPlanWrites);
        QVERIFY(rig.pullKey());
    }
    // Eighteen characters are "Done: 3" (7), four spaces and "Failed:" (7); only this prefix is
    // compared, not the failed count that follows.
    QCOMPARE(rig.find<QLabel>("countersLabel")->text().left(18),
             QStringLiteral("Done: 3    Failed:"));
    QCOMPARE(rig.find<QTreeWidget>("keyList")->topLevelItemCount(), 3);

    // The record: one entry per key with the plan's name and digest.
    CommissioningPlan plan;
    // Reads the same plan file again, so the digest is worked out independently of the station and
    // compared with the recorded one.
    QVERIFY(CommissioningPlan::read(rig.planPath, &plan, nullptr));
    QStringList recorded;
    // Entries whose event is not "station" are skipped. The serials must appear in the order the
    // keys were plugged.
    for (const QJsonObject &entry : CommissioningRecord(SettingsStore().folder()).read()) {
        if (entry.value("event").toString() != QLatin1String("station"))
            continue;
        QCOMPARE(entry.value("plan").toString(), QStringLiteral("Harbour district"));
        QCOMPARE(entry.value("planDigest").toString(), plan.digest());
        QCOMPARE(entry.value("outcome").toString(), QStringLiteral("ok"));
        recorded << entry.value("serial").toString();
    }
    QCOMPARE(recorded, (QStringList{StationRig::serialOf(first), StationRig::serialOf(second),
                                    StationRig::serialOf(third)}));

    // Export Report writes the run as CSV.
    const QString csvPath = SettingsStore().folder() + QStringLiteral("/run.csv");
    // Answers the export file dialog with csvPath.
    rig.boxes.answerDialog([csvPath](QDialog *dialog) {
        ModalBoxes::pickFile(qobject_cast<QFileDialog *>(dialog), csvPath);
    });
    rig.find<QPushButton>("exportButton")->click();
    QTRY_VERIFY(QFile::exists(csvPath));
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    // Rows end in CRLF. Four lines are the header plus one row per key; the second key's row is
    // counted but not inspected.
    const QStringList lines = QString::fromUtf8(csv.readAll()).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.at(0).contains("serial,box,outcome,steps done,software version,time"));
    QVERIFY(lines.at(1).startsWith(StationRig::serialOf(first) + ",BOX-11110001,done,"));
    QVERIFY(lines.at(3).startsWith(StationRig::serialOf(third) + ",BOX-11110003,done,"));
    // The software version column is expected to read 10.10.0, a value makeBlank never sets.
    QVERIFY(lines.at(3).contains(",10.10.0,"));
}

void TestStation::keyAlreadyInPlan_getsNoWrites()
{
    StationRig rig;
    rig.open();
    QVERIFY(rig.enter());
    // Added by hand rather than through blank(), because makePlanned has to build it.
    rig.keys.push_back(std::make_unique<SimulatedKey>());
    SimulatedKey &key = *rig.keys.back();
    makePlanned(key, 0x22220001);
    QVERIFY(rig.runKey(key, Outcome::Done));
    // The key may be read, but no Command reaches it when it already matches the plan.
    QCOMPARE(commandCount(key), 0);
    checkPlanned(key);
}

void TestStation::pullDuringWrite_replugFinishesOnlyMissingSteps_data()
{
    QTest::addColumn<int>("pulledAt");
    // Rows 0 to 3 are labelled as writes 1 to 4.
    for (int write = 0; write < kPlanWrites; ++write)
        QTest::addRow("pulled at write %d", write + 1) << write;
}

void TestStation::pullDuringWrite_replugFinishesOnlyMissingSteps()
{
    QFETCH(int, pulledAt);
    StationRig rig;
    rig.open();
    QVERIFY(rig.enter());
    SimulatedKey &key = rig.blank(0x33330001);
    // The write is carried out, its reply held: the key goes before the
    // station learns of it.
    key.setFault(Request::Command, Fault::Hold, 1, 0, pulledAt);
    rig.bus.plug(&key);
    // Waits until the key is holding the one reply, so the write has been carried out when the key
    // is unplugged.
    QTRY_VERIFY_WITH_TIMEOUT(key.heldCount() == 1, 10000);
    // Unplugging now means the station never sees that reply.
    rig.bus.unplug();
    QTRY_VERIFY_WITH_TIMEOUT(rig.entry(key) && rig.entry(key)->outcome == Outcome::Incomplete,
                             10000);
    QVERIFY2(rig.entry(key)->reason.startsWith("pulled at step"),
             qPrintable(rig.entry(key)->reason));
    QCOMPARE(rig.station()->run().count(Outcome::Incomplete), 1);

    // Faults and received messages are cleared, so the replug runs without the hold and its
    // commands are counted from zero.
    key.clearFaults();
    key.clearReceived();
    // The spy exists before the replug, so it catches the report of the finishing job.
    QSignalSpy reports(rig.worker(), &USBthread::jobFinished);
    QVERIFY(rig.runKey(key, Outcome::Done));
    // Only what the key still lacked was written.
    QCOMPARE(commandCount(key), kPlanWrites - pulledAt - 1);
    checkPlanned(key);
    // The replugged key updates its existing entry rather than adding a second one.
    QCOMPARE(rig.station()->run().keys().size(), 1);
    QCOMPARE(rig.station()->run().count(Outcome::Incomplete), 0);
    QVERIFY(!reports.isEmpty());
    const JobReport report = reports.last().first().value<JobReport>();
    // Counts the write steps reported Unchanged, skipping ReadKey and Verify steps.
    int unchangedWrites = 0;
    for (int i = 0; i < report.outcomes.size(); ++i)
        if (report.kinds.at(i) != JobStep::Kind::ReadKey &&
            report.kinds.at(i) != JobStep::Kind::Verify &&
            report.outcomes.at(i).status == StepOutcome::Status::Unchanged)
            ++unchangedWrites;
    // The three written before, the deletion of an empty slot, and the held one.
    QCOMPARE(unchangedWrites, pulledAt + 2);
}

void TestStation::refusedStep_failsKeyWithReason_nextKeyDone()
{
    StationRig rig;
    rig.open();
    QVERIFY(rig.enter());
    SimulatedKey &refusing = rig.blank(0x44440001);
    refusing.setFault(Request::Command, Fault::Refuse, 1, 1, 1);
    QVERIFY(rig.runKey(refusing, Outcome::Failed));
    // Copied, so the later checks compare against the values at the moment of failure, whatever
    // the run does with its own entry afterwards.
    const StationKey failedKey = *rig.entry(refusing);
    const StationKey *failed = &failedKey;
    QVERIFY2(failed->reason.contains("refused"), qPrintable(failed->reason));
    // The read, the key info, the empty slot left as it is, then the first profile.
    QVERIFY2(failed->reason.startsWith("step 4 of 7 (Save profile 0 (Office)): "),
             qPrintable(failed->reason));
    // The three steps before the refused one count as done.
    QCOMPARE(failed->stepsDone, 3);
    QVERIFY2(rig.state().contains("failed at step 4 of 7"), qPrintable(rig.state()));
    QVERIFY(rig.pullKey());

    SimulatedKey &next = rig.blank(0x44440002);
    QVERIFY(rig.runKey(next, Outcome::Done));
    checkPlanned(next);
    QCOMPARE(rig.station()->run().count(Outcome::Failed), 1);
    QCOMPARE(rig.station()->run().count(Outcome::Done), 1);

    // The loop keeps the result for the last entry with this serial; that entry must say failed
    // and carry the same reason.
    bool failedRecorded = false;
    for (const QJsonObject &entry : CommissioningRecord(SettingsStore().folder()).read())
        if (entry.value("serial").toString() == StationRig::serialOf(refusing))
            failedRecorded = entry.value("outcome").toString() == QLatin1String("failed") &&
                             entry.value("reason").toString() == failed->reason;
    QVERIFY(failedRecorded);
    // The CSV shows the steps done as "3 of 7".
    QVERIFY(QString::fromUtf8(rig.station()->run().toCsv()).contains(",failed,3 of 7,"));
}

void TestStation::doneKey_pluggedAgain_leftAloneUnlessRunAgain()
{
    StationRig rig;
    rig.open();
    QVERIFY(rig.enter());
    SimulatedKey &key = rig.blank(0x55550001);
    QVERIFY(rig.runKey(key, Outcome::Done));
    QVERIFY(rig.pullKey());
    // Changed elsewhere meanwhile: the station still leaves it alone.
    SimulatedKey::Info info = key.info();
    // Changed after the run finished: only the APN now differs from the plan.
    info.apn = "changed.apn";
    key.setInfo(info);

    key.clearReceived();
    // Snapshot of the rig's read counter, so the check below shows that the key was read again.
    const int reads = rig.reads;
    rig.bus.plug(&key);
    QTRY_VERIFY_WITH_TIMEOUT(rig.state().contains("already done in this run"), 10000);
    QVERIFY(rig.reads > reads);
    // Read, but nothing written; the changed APN survives.
    QCOMPARE(commandCount(key), 0);
    QCOMPARE(key.info().apn, QByteArray("changed.apn"));

    QPushButton *again = rig.find<QPushButton>("runAgainButton");
    QVERIFY(again->isEnabled());
    QSignalSpy reports(rig.worker(), &USBthread::jobFinished);
    again->click();
    QVERIFY(reports.wait(20000));
    QTRY_VERIFY(rig.state().contains("done — pull the key"));
    // Only the key info differs, so running again sends exactly one write.
    QCOMPARE(commandCount(key), 1);
    QCOMPARE(key.info().apn, QByteArray("plan.apn"));
    // Running again reuses the key's entry; the run still holds one key.
    QCOMPARE(rig.station()->run().keys().size(), 1);
}

void TestStation::leave_returnsToTheForms()
{
    StationRig rig;
    rig.open();
    SimulatedKey &key = rig.blank(0x66660001);
    // Plugged before entering, while the forms are still shown.
    QVERIFY(rig.plug(key));
    QVERIFY(rig.action("actionSave_Plan")->isEnabled());
    QVERIFY(rig.enter());
    // The key in hand when the station starts is its first.
    QTRY_VERIFY_WITH_TIMEOUT(rig.entry(key) && rig.entry(key)->outcome == Outcome::Done, 20000);
    // While the station is shown, Save Plan and Station Mode are disabled and the forms are
    // removed from the window.
    QVERIFY(!rig.action("actionSave_Plan")->isEnabled());
    QVERIFY(!rig.action("actionStation_Mode")->isEnabled());
    QCOMPARE(rig.window->centralWidget(), rig.station());
    QVERIFY(!rig.find<KeyInfoForm>("keyInfoWidget"));

    rig.find<QPushButton>("leaveButton")->click();
    QTRY_VERIFY(rig.station() == nullptr);
    // Leaving restores the forms and re-enables both actions.
    QVERIFY(rig.find<KeyInfoForm>("keyInfoWidget")->isVisible());
    QVERIFY(rig.find<KeyInfoForm>("keyInfoWidget")->isEnabled());
    QVERIFY(rig.action("actionStation_Mode")->isEnabled());
    QVERIFY(rig.action("actionSave_Plan")->isEnabled());
    // The forms show the key as the station left it.
    QTRY_COMPARE(rig.find<KeyInfoForm>("keyInfoWidget")->getKeyInfo().server,
                 QStringLiteral("locks.plan"));
}

// Edits not yet written are the technician's: the station, which writes its
// plan instead, starts only once they agree to drop them.
void TestStation::enterWithEdits_asksBeforeDroppingThem()
{
    StationRig rig;
    rig.open();
    SimulatedKey &key = rig.blank(0x66660002);
    SimulatedKey::Info info = key.info();
    // A software version set for this key only.
    info.softwareVersion = "35.9.0";
    key.setInfo(info);
    // A profile shown, its fields editable.
    SimulatedKey::Profile profile;
    profile.name = "Old";
    profile.apn = "old.apn";
    profile.server = "locks.old";
    profile.port = 9000;
    key.setProfile(0, profile);
    QVERIFY(rig.plug(key));
    // The APN field: the key info's, or its first profile's once listed.
    auto *apn = rig.find<QLineEdit>("nameLineEdit");
    QTRY_VERIFY(apn->isEnabled());
    WindowRig::retype(apn, QStringLiteral("edited.apn"));
    // The retyped field counts as an unsaved edit, which is what makes entering ask first.
    QVERIFY(!rig.find<KeyInfoForm>("keyInfoWidget")->unsavedEdits().isEmpty());

    const int before = rig.boxes.count();
    // Cancel is queued before the trigger, so the question that opens is refused.
    rig.boxes.answer(QMessageBox::Cancel);
    rig.action("actionStation_Mode")->trigger();
    // Exactly one box was shown for the question.
    QCOMPARE(rig.boxes.count(), before + 1);
    const auto asked = rig.boxes.boxes().last();
    QCOMPARE(asked.title, QStringLiteral("Station Mode"));
    QVERIFY2(asked.text.contains(QStringLiteral("edits not yet written")) &&
                 asked.text.contains(QStringLiteral("Drop the edits?")),
             qPrintable(asked.text));
    // After Cancel, the station is not shown and the edit is still in the field.
    QVERIFY(rig.station() == nullptr);
    QCOMPARE(apn->text(), QStringLiteral("edited.apn"));

    // Discard is queued through enter's callback, after the plan-file answer.
    QVERIFY(rig.enter([&] { rig.boxes.answer(QMessageBox::Discard); }));
    // Waits for any settled outcome, and prints the reason if it is not Done.
    QTRY_VERIFY_WITH_TIMEOUT(rig.entry(key) && rig.entry(key)->outcome != Outcome::Working, 20000);
    QVERIFY2(rig.entry(key)->outcome == Outcome::Done, qPrintable(rig.entry(key)->reason));
    checkPlanned(key);
}

void TestStation::registeringPlan_logsInOnce_andAgainWhenLapsed()
{
    using Endpoint = SimulatedServer::Endpoint;
    // Shares kTimeScale with the rig.
    SimulatedServer server(kTimeScale);
    server.addUser(QStringLiteral("tech"), QStringLiteral("secret"));
    server.setSystem(QStringLiteral("locks.example.com"), 9000);
    QVERIFY(server.start("127.0.0.1"));
    QJsonObject plan = planJson();
    // The plan itself asks for registration; the rest of it is unchanged.
    plan.insert("register", true);
    StationRig rig(plan);
    SettingsStore store;
    // The server address, port and user go into the settings before the window opens.
    store.writeText("jsonserver", server.serverText());
    store.writeInteger("jsonport", server.port());
    store.writeText("jsonuser", "tech");
    // Counts Login requests the server has received so far.
    const auto logins = [&server] {
        int n = 0;
        for (const auto &request : server.requests())
            n += request.endpoint == Endpoint::Login;
        return n;
    };
    // Queues an answer for the next dialog. The optional before callback runs inside that answer,
    // while the login dialog is open.
    const auto fillLogin = [&rig](const std::function<void()> &before = {}) {
        rig.boxes.answerDialog([before](QDialog *dialog) {
            if (before)
                before();
            dialog->findChild<QLineEdit *>("username")->setText("tech");
            dialog->findChild<QLineEdit *>("password")->setText("secret");
            dialog->accept();
        });
    };

    rig.open();
    QVERIFY(rig.enter([&] { fillLogin(); }));
    // Entering logs in once, through the login dialog answered above.
    QCOMPARE(logins(), 1);
    SimulatedKey &first = rig.blank(0x77770001);
    SimulatedKey &second = rig.blank(0x77770002);
    QVERIFY(rig.runKey(first, Outcome::Done));
    QVERIFY(rig.pullKey());
    QVERIFY(rig.runKey(second, Outcome::Done));
    QVERIFY(rig.pullKey());
    // Two keys later there is still one login: the first login serves both keys.
    QCOMPARE(logins(), 1);
    // The server stores serials as qint32.
    QVERIFY(server.keys().contains(qint32(0x77770001)));
    QVERIFY(server.keys().contains(qint32(0x77770002)));

    // The server stops taking the login: asked for once more, and the key
    // finished on the new one.
    for (Endpoint endpoint :
         {Endpoint::FindKey, Endpoint::CreateKey, Endpoint::UpdateKey, Endpoint::Ping})
        server.setFault(endpoint, SimulatedServer::Fault::RefuseToken);
    // The faults are cleared only when the second login dialog opens, so every request after the
    // new login succeeds.
    fillLogin([&server] { server.clearFaults(); });
    SimulatedKey &third = rig.blank(0x77770003);
    QVERIFY(rig.runKey(third, Outcome::Done));
    // One more login, and the third key finishes Done without any key in the run failing.
    QCOMPARE(logins(), 2);
    QVERIFY(server.keys().contains(qint32(0x77770003)));
    QCOMPARE(rig.station()->run().count(Outcome::Failed), 0);
    QCOMPARE(rig.station()->run().count(Outcome::Done), 3);
}

void TestStation::planSavedFromKey_bringsABlankKeyToTheSameState()
{
    StationRig rig;
    rig.open();
    // The key prepared by hand: settings, three profiles, the third active.
    rig.keys.push_back(std::make_unique<SimulatedKey>());
    SimulatedKey &model = *rig.keys.back();
    // Built on the planned key, then given a cell number, asset server and port, a seventh
    // profile, and slot 7 as the active one.
    makePlanned(model, 0x88880001);
    SimulatedKey::Info info = model.info();
    info.cell = "+4915100000001";
    info.assetServer = "assets.model";
    info.assetPort = 8099;
    model.setInfo(info);
    model.setProfile(
        7, {"Depot", "depot.apn", "", "depot-pw", "locks.depot", 9300, "assets.depot", 8090});
    model.setActiveProfile(7);
    QVERIFY(rig.plug(model));

    const QString path = SettingsStore().folder() + QStringLiteral("/from-key.json");
    // The first dialog is the name prompt; a QVERIFY failing here returns only from this lambda.
    rig.boxes.answerDialog([](QDialog *dialog) {
        auto *input = qobject_cast<QInputDialog *>(dialog);
        QVERIFY(input);
        input->setTextValue(QStringLiteral("Depot keys"));
        input->accept();
    });
    rig.boxes.answerDialog([path](QDialog *dialog) {
        ModalBoxes::pickFile(qobject_cast<QFileDialog *>(dialog), path);
    });
    rig.action("actionSave_Plan")->trigger();
    // The name, the file, then the box that tells the plan was saved.
    QVERIFY(rig.boxes.waitFor(3, 20000));
    QCOMPARE(rig.boxes.boxes().constLast().title, QStringLiteral("Save Plan from This Key"));
    QCOMPARE(rig.boxes.boxes().constLast().text,
             QStringLiteral("The plan from-key.json was saved."));
    // The saved plan must not be readable by group or others.
    QCOMPARE(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());
    CommissioningPlan plan;
    PlanProblem problem;
    QVERIFY2(CommissioningPlan::read(path, &plan, &problem), qPrintable(problem.text()));
    QCOMPARE(plan.name, QStringLiteral("Depot keys"));
    // Writes on the model were not what made the plan: it was only read.
    QCOMPARE(commandCount(model), 0);

    rig.bus.unplug();
    // The rig's plan path now points at the plan saved from the model, so enter() picks that file.
    rig.planPath = path;
    QVERIFY(rig.enter());
    SimulatedKey &blank = rig.blank(0x88880002);
    // A profile in slot 3, which the model lacks; the per-slot loop below passes only once the
    // plan has removed it.
    blank.setProfile(3, {"Old", "old.apn", "", "", "locks.old", 9999, "assets.old", 8000});
    QVERIFY(rig.runKey(blank, Outcome::Done));
    // Equal to the model in every planned field; its own serial and box kept.
    const SimulatedKey::Info made = blank.info();
    // The blank key keeps its own serial.
    QCOMPARE(made.serial, 0x88880002u);
    QCOMPARE(made.cell, info.cell);
    QCOMPARE(made.apn, info.apn);
    QCOMPARE(made.server, info.server);
    QCOMPARE(made.port, info.port);
    QCOMPARE(made.assetServer, info.assetServer);
    QCOMPARE(made.assetPort, info.assetPort);
    // Every slot must be filled or empty exactly as on the model, up to kMaxProfiles.
    for (int slot = 0; slot < SimulatedKey::kMaxProfiles; ++slot) {
        QCOMPARE(blank.profile(slot).has_value(), model.profile(slot).has_value());
        if (model.profile(slot)) {
            QCOMPARE(blank.profile(slot)->name, model.profile(slot)->name);
            QCOMPARE(blank.profile(slot)->password, model.profile(slot)->password);
            QCOMPARE(blank.profile(slot)->port, model.profile(slot)->port);
        }
    }
    QCOMPARE(blank.activeProfile(), uint8_t(7));
}

// QTEST_MAIN provides main() and runs each private slot. The moc include is needed because
// Q_OBJECT is declared in this .cpp file.
QTEST_MAIN(TestStation)
#include "tst_station.moc"
