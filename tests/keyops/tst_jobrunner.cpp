// The job runner as the window, the station and the command line use it:
// jobs handed to the worker over a simulated bus, checked on the wire and in
// the simulated key's own store.
#include "keyjob.h"
#include "keytags.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "usbthread.h"
#include "workerevents.h"

#include <QtTest>

#include <atomic>
#include <memory>

using Status = StepOutcome::Status;
// Lets Status travel in QVariant, which the data-driven tests need for their Status columns and
// for QFETCH(Status, ...); initTestCase also registers it at run time.
Q_DECLARE_METATYPE(Status)

namespace {

// Passed to both USBthread constructions in this file, so every worker the tests build runs under
// the same scale.
constexpr double kTimeScale = 0.02;

// A simulated key on a simulated bus, plus the worker that drives it; record() and waitFor() come
// from WorkerEvents. The constructor sets the key's state, start() plugs the key in and starts the
// worker, and reports collects each finished job in arrival order.
struct JobFixture : WorkerEvents
{
    SimulatedBus bus;
    SimulatedKey key;
    // Made only in start(), so a fixture whose test never calls start() keeps it null.
    std::unique_ptr<USBthread> worker;
    // Tests index this by the order jobs were posted, e.g. reports[1] is the second job's report.
    QList<JobReport> reports;

    // Tests check against this state: serial 0x0A0B0C0D is what the registrar sees as "0A0B0C0D",
    // and PIN 1234 with profile 1 "site" on port 9001 is what keyAlreadySo matches field by field.
    // Profile 0 on port 9000, which is active, is what the second verify expects.
    JobFixture()
    {
        SimulatedKey::Info info = key.info();
        info.serial = 0x0A0B0C0D;
        info.pin = "1234";
        key.setInfo(info);
        key.setProfile(0, {"home", "apn", "", "", "locks", 9000, "assets", 8088});
        key.setProfile(1, {"site", "apn", "", "", "locks", 9001, "assets", 8088});
        key.setActiveProfile(0);
    }

    // The worker is reset explicitly so that it is gone before unplug() is called on the bus.
    ~JobFixture()
    {
        worker.reset();
        bus.unplug();
    }

    // The key is plugged in before the worker exists. Tests post jobs only after this returns
    // true, that is, once the worker has emitted enableProfiles(true).
    bool start()
    {
        bus.plug(&key);
        worker = std::make_unique<USBthread>(nullptr, bus, kTimeScale);
        record(worker.get());
        QObject::connect(worker.get(), &USBthread::jobFinished, worker.get(),
                         [this](const JobReport &report) { reports << report; });
        worker->start();
        return waitFor(QStringLiteral("enableProfiles(true)"));
    }

    // Spins the event loop for up to 20 s. n counts every report since start(), so a test's second
    // job waits for 2.
    bool waitForReports(int n)
    {
        return QTest::qWaitFor([&] { return reports.size() >= n; }, 20000);
    }

    // Keeps only Command messages, so reads and file-list requests don't count. A job that only
    // reads leaves this empty.
    QVector<SimulatedKey::Received> commands() const
    {
        QVector<SimulatedKey::Received> out;
        for (const auto &message : key.received())
            if (message.code == keycode::Command)
                out << message;
        return out;
    }
};

// Index 3 is a profile the fixture key does not hold, so writing it adds a new one, and
// setActive(3) in fourWrites depends on it being written first.
NetProfile depot()
{
    NetProfile profile;
    profile.index = 3;
    profile.name = QStringLiteral("depot");
    profile.apn = QStringLiteral("depot.apn");
    profile.server = QStringLiteral("locks.example.com");
    profile.port = QStringLiteral("9100");
    return profile;
}

// Only the PIN is set. writeInfo is given keyfield::Pin alongside it, so only that field is named
// for writing.
KeyInfo withPin(const QString &pin)
{
    KeyInfo info;
    info.pin = pin;
    return info;
}

// Four writes, each a command of its own on the wire.
KeyJob fourWrites()
{
    // The order matters: setActive(3) needs the depot profile written just before it, and
    // deleteProfile(1) removes the fixture's "site". The failure tests count commands and index
    // outcomes by this order.
    KeyJob job;
    job.name = QStringLiteral("four writes");
    job.steps << JobStep::writeInfo(withPin(QStringLiteral("4321")), keyfield::Pin)
              << JobStep::writeProfile(depot()) << JobStep::setActive(3)
              << JobStep::deleteProfile(1);
    return job;
}

// A registrar that records each serial it is asked about and answers with one fixed status. It
// ignores the callback argument.
class Registrar : public KeyRegistrar
{
public:
    explicit Registrar(Status answer) : answer(answer) {}
    StepOutcome registerKey(const KeyInfo &key, const std::function<bool()> &) override
    {
        serials << key.serial;
        StepOutcome outcome;
        outcome.status = answer;
        return outcome;
    }
    Status answer;
    QStringList serials;
};

// Flattens a report to its per-step statuses, in step order, for one QCOMPARE.
QVector<Status> statuses(const JobReport &report)
{
    QVector<Status> out;
    for (const StepOutcome &outcome : report.outcomes)
        out << outcome.status;
    return out;
}

} // namespace

class JobRunnerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<Status>(); }

    void stepsRunInOrder_andLeaveTheKeyAsAsked()
    {
        JobFixture f;
        QVERIFY(f.start());
        auto registrar = std::make_shared<Registrar>(Status::Done);
        KeyJob job = fourWrites();
        // registerKey is the fifth step. It sends nothing on the wire, so only four commands are
        // expected below.
        job.steps << JobStep::registerKey();
        job.registrar = registrar;
        f.worker->runJob(job);
        QVERIFY(f.waitForReports(1));

        const JobReport &report = f.reports.first();
        QCOMPARE(statuses(report), (QVector<Status>{Status::Done, Status::Done, Status::Done,
                                                    Status::Done, Status::Done}));
        QVERIFY(report.ok());
        QCOMPARE(report.stepsDone(), 5);
        // In the key's own store, not only in the report.
        QCOMPARE(f.key.info().pin, QByteArray("4321"));
        QVERIFY(f.key.profile(3).has_value());
        QCOMPARE(f.key.profile(3)->name, QByteArray("depot"));
        QCOMPARE(int(f.key.activeProfile()), 3);
        QVERIFY(!f.key.profile(1).has_value());
        // The serial reaches the registrar as eight upper-case hex digits: 0x0A0B0C0D gives
        // "0A0B0C0D".
        QCOMPARE(registrar->serials, QStringList{QStringLiteral("0A0B0C0D")});
        // In that order on the wire: write info, write profile, set active, delete.
        const auto commands = f.commands();
        QCOMPARE(commands.size(), 4);
        // The tag at index 2 of each command tells which write it carries.
        QCOMPARE(commands[0].tags().value(2), uint8_t(keytag::Pin));
        QCOMPARE(commands[1].tags().value(2), uint8_t(keytag::ProfileIndex));
        QCOMPARE(commands[2].tags().value(2), uint8_t(keytag::ActiveProfile));
        QCOMPARE(commands[3].tags().value(2), uint8_t(keytag::DeleteProfile));
    }

    void failedStep_endsTheJob_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("param");
        // after is the number of commands the key answers normally before the fault hits.
        QTest::addColumn<int>("after"); // commands answered well first
        QTest::addColumn<bool>("continueWhenNotKept");
        QTest::addColumn<QVector<Status>>("expected");
        QTest::addColumn<int>("commandsSent");
        QTest::addColumn<QString>("reason");

        // Silent from the first command: step 1 gets NoAnswer and nothing else runs. Its one
        // command is tried three times, so three commands reach the key.
        QTest::newRow("first step unanswered")
            << int(SimulatedKey::Fault::Silent) << 0 << 0 << false
            << QVector<Status>{Status::NoAnswer, Status::NotRun, Status::NotRun, Status::NotRun}
            << 1 << "the key did not answer in time";
        // The first command is answered, then the second is refused. param 3 is the refusal code,
        // which shows up in the reason as "code 3".
        QTest::newRow("profile refused")
            << int(SimulatedKey::Fault::Refuse) << 3 << 1 << false
            << QVector<Status>{Status::Done, Status::Refused, Status::NotRun, Status::NotRun} << 2
            << "the key refused the command (code 3)";
        // param names the tag the key acknowledges but keeps its old value for. Here that is the
        // PIN, reported as "SIM PIN".
        QTest::newRow("SIM PIN not kept ends the job")
            << int(SimulatedKey::Fault::KeepsOld) << int(keytag::Pin) << 0 << false
            << QVector<Status>{Status::NotKept, Status::NotRun, Status::NotRun, Status::NotRun} << 1
            << "the key acknowledged but did not keep: SIM PIN";
        // With continueWhenNotKept the remaining three steps still run and succeed. The report is
        // still not ok, and failedStep still points at step 1.
        QTest::newRow("SIM PIN not kept, the job carries on")
            << int(SimulatedKey::Fault::KeepsOld) << int(keytag::Pin) << 0 << true
            << QVector<Status>{Status::NotKept, Status::Done, Status::Done, Status::Done} << 4
            << "the key acknowledged but did not keep: SIM PIN";
        // after 3: the first three commands go through and the delete goes unanswered, so 4 + 2
        // retries = 6 commands and profile 1 survives.
        QTest::newRow("delete unanswered")
            << int(SimulatedKey::Fault::Silent) << 0 << 3 << false
            << QVector<Status>{Status::Done, Status::Done, Status::Done, Status::NoAnswer} << 4
            << "the key did not answer in time";
    }

    void failedStep_endsTheJob()
    {
        QFETCH(int, fault);
        QFETCH(int, param);
        QFETCH(int, after);
        QFETCH(bool, continueWhenNotKept);
        QFETCH(QVector<Status>, expected);
        QFETCH(int, commandsSent);
        QFETCH(QString, reason);

        JobFixture f;
        QVERIFY(f.start());
        // A silent key misses each of the three tries of its command.
        const bool silent = fault == int(SimulatedKey::Fault::Silent);
        // param carries the refusal code or the kept tag. The count of 1 covers the single command
        // that a refuse or keep-old fault needs.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault(fault), silent ? 3 : 1,
                       param, after);
        KeyJob job = fourWrites();
        job.continueWhenNotKept = continueWhenNotKept;
        f.worker->runJob(job);
        QVERIFY(f.waitForReports(1));

        const JobReport &report = f.reports.first();
        QCOMPARE(statuses(report), expected);
        QVERIFY(!report.ok());
        // failedStep() picks the outcome whose reason is checked. In the carry-on row that is step
        // 0, although later steps were Done.
        QCOMPARE(report.outcomes[report.failedStep()].reason(), reason);
        // Steps after the failure never reached the key.
        QCOMPARE(f.commands().size(), commandsSent + (silent ? 2 : 0));
        // Profile 1 is gone only when the last step, the delete, was Done, as in the carry-on row.
        QCOMPARE(f.key.profile(1).has_value(), expected.last() != Status::Done);
    }

    // Pulled while the key holds the answer to step n's first command: the
    // job ends there, with the steps before it done and none after it tried.
    void pullAtEachStep_endsTheJob_data()
    {
        QTest::addColumn<int>("step");
        // step is 0-based while row names are 1-based: "pulled at step 1" holds the first command.
        for (int step = 0; step < 4; ++step)
            QTest::newRow(qPrintable(QStringLiteral("pulled at step %1").arg(step + 1))) << step;
    }

    void pullAtEachStep_endsTheJob()
    {
        QFETCH(int, step);
        JobFixture f;
        QVERIFY(f.start());
        // Since each of the four writes sends one command, after = step makes the key hold the
        // reply to exactly step's command.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold, 1, 0, step);
        f.worker->runJob(fourWrites());
        QTRY_COMPARE_WITH_TIMEOUT(f.key.heldCount(), 1, 20000);
        // Taken before the unplug so that the later count proves nothing more was sent after it.
        const int sent = f.commands().size();
        f.bus.unplug();
        QVERIFY(f.waitForReports(1));

        const JobReport &report = f.reports.first();
        QCOMPARE(report.stepsDone(), step);
        QCOMPARE(report.outcomes[step].status, Status::KeyPulled);
        QCOMPARE(report.endedBy(), Status::KeyPulled);
        for (int later = step + 1; later < report.outcomes.size(); ++later)
            QCOMPARE(report.outcomes[later].status, Status::NotRun);
        QCOMPARE(f.commands().size(), sent);
        // Besides ending the job, the worker reports the lost connection.
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(false)")));
    }

    // Posted for key A while the worker is still busy with A, and A swapped
    // for B before it could run: B never sees it, and the job says so.
    void jobForOneKey_neverRunsOnTheNext()
    {
        SimulatedKey other; // outlives the worker that reads it
        JobFixture f;
        QVERIFY(f.start());
        // Holds the reply to the first command, keeping the worker busy with the job "first" while
        // the next is queued.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold, 1);
        KeyJob first;
        first.name = QStringLiteral("first");
        first.steps << JobStep::setActive(1);
        f.worker->runJob(first);
        QTRY_COMPARE_WITH_TIMEOUT(f.key.heldCount(), 1, 20000);
        f.worker->runJob(fourWrites()); // queued behind the held one, for key A

        SimulatedKey::Info info = other.info();
        info.serial = 0x00C0FFEE;
        other.setInfo(info);
        other.setProfile(1, {"b-site", "apn-b", "", "", "locks-b", 9101, "assets", 8088});
        f.bus.unplug();
        f.bus.plug(&other);
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(true)"), 2));
        // Two reports: the held job "first" and the queued fourWrites.
        QVERIFY(f.waitForReports(2));

        QCOMPARE(f.reports[1].name, QStringLiteral("four writes"));
        // The queued job ran no step. Its first outcome is KeyPulled rather than a step B
        // answered.
        QCOMPARE(f.reports[1].stepsDone(), 0);
        QCOMPARE(f.reports[1].outcomes.first().status, Status::KeyPulled);
        for (const auto &message : other.received())
            QVERIFY2(message.code != keycode::Command, "a command of key A's job reached key B");
        // fourWrites deletes profile 1. B still holding its own profile 1 shows none of that job
        // ran on it.
        QVERIFY(other.profile(1).has_value());
    }

    // No key is plugged in and the worker is never started. The report is checked right after
    // runJob with no event-loop wait, so jobFinished must be emitted inside runJob.
    void jobWithoutAKey_isAnsweredAtOnce()
    {
        SimulatedBus bus;
        USBthread worker(nullptr, bus, kTimeScale);
        QList<JobReport> reports;
        QObject::connect(&worker, &USBthread::jobFinished,
                         [&](const JobReport &report) { reports << report; });
        worker.runJob(fourWrites());
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.first().stepsDone(), 0);
    }

    // A key already as the job asks gets only reads.
    void keyAlreadySo_getsNoWrites()
    {
        JobFixture f;
        QVERIFY(f.start());
        // Matches the fixture's profile 1 field by field. Empty user and password match the empty
        // strings the key was given.
        NetProfile site;
        site.index = 1;
        site.name = QStringLiteral("site");
        site.apn = QStringLiteral("apn");
        site.user = QString();
        site.password = QString();
        site.server = QStringLiteral("locks");
        site.port = QStringLiteral("9001");
        site.assetServer = QStringLiteral("assets");
        site.assetPort = QStringLiteral("8088");
        KeyJob job;
        job.name = QStringLiteral("as it is");
        // Each write step gets true as its last argument. Every one of them comes out Unchanged:
        // PIN 1234 is already set, profile 1 already matches, there is no profile 5 to delete, and
        // 0 is already active.
        job.steps << JobStep::readKey() << JobStep::writeInfo(withPin("1234"), keyfield::Pin, true)
                  << JobStep::writeProfile(site, true) << JobStep::deleteProfile(5, true)
                  << JobStep::setActive(0, true);
        f.worker->runJob(job);
        QVERIFY(f.waitForReports(1));
        QCOMPARE(statuses(f.reports.first()),
                 (QVector<Status>{Status::Done, Status::Unchanged, Status::Unchanged,
                                  Status::Unchanged, Status::Unchanged}));
        // Every comparison was made from reads, so no command reached the key.
        QCOMPARE(f.commands().size(), 0);
    }

    // Stopped while the key holds a reply: the job ends at once, and the key
    // stays usable for the next one.
    void stop_endsTheJob_andTheKeyStaysUsable()
    {
        JobFixture f;
        QVERIFY(f.start());
        // after 1: the first write completes and the second write's reply is held, so stepsDone is
        // 1 and step 3 is NotRun.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold, 1, 0, 1);
        f.worker->runJob(fourWrites());
        QTRY_COMPARE_WITH_TIMEOUT(f.key.heldCount(), 1, 20000);
        f.worker->stopWork();
        QVERIFY(f.waitForReports(1));
        QCOMPARE(f.reports.first().endedBy(), Status::Stopped);
        QCOMPARE(f.reports.first().stepsDone(), 1);
        QCOMPARE(f.reports.first().outcomes[2].status, Status::NotRun);

        // The key lets the held reply go. The next job succeeding shows the worker serves again
        // after a stop.
        f.key.releaseHeld();
        KeyJob again;
        again.name = QStringLiteral("again");
        again.steps << JobStep::setActive(1);
        f.worker->runJob(again);
        QVERIFY(f.waitForReports(2));
        QVERIFY(f.reports[1].ok());
        QCOMPARE(int(f.key.activeProfile()), 1);
    }

    // A logo or pack sent under a version of its own is known in the key's
    // file list: the step sends nothing when the key lists it so. The
    // window's own requests (version 0) never look.
    void fileStepWithItsVersion_sendsNothingWhenTheKeyHasIt_data()
    {
        QTest::addColumn<QString>("kind");   // "logo" or "pack"
        QTest::addColumn<QString>("file");   // the step's file ("delete": remove the pack)
        QTest::addColumn<uint>("version");   // the step's
        QTest::addColumn<QString>("listed"); // what the key holds: "name version"
        QTest::addColumn<Status>("status");
        QTest::addColumn<bool>("listRead");
        QTest::newRow("logo at its version")
            << "logo"
            << "logo.bmp" << 0x80001234u << "logo.bmp 2147488308" << Status::Unchanged << true;
        QTest::newRow("logo at another version")
            << "logo"
            << "logo.bmp" << 0x80001234u << "logo.bmp 1" << Status::Failed << true;
        QTest::newRow("pack at its version")
            << "pack"
            << "lang.klp" << 0x80000042u << "lang.klp 2147483714" << Status::Unchanged << true;
        QTest::newRow("no pack to remove")
            << "pack"
            << "delete" << 0u << "logo.bmp 1" << Status::Unchanged << true;
        QTest::newRow("a pack to remove")
            << "pack"
            << "delete" << 0u << "lang.klp 1" << Status::Failed << true;
        QTest::newRow("window's logo never looks")
            << "logo"
            << "logo.bmp" << 0u << "logo.bmp 1" << Status::Failed << false;
    }

    void fileStepWithItsVersion_sendsNothingWhenTheKeyHasIt()
    {
        QFETCH(QString, kind);
        QFETCH(QString, file);
        QFETCH(uint, version);
        QFETCH(QString, listed);
        QFETCH(Status, status);
        QFETCH(bool, listRead);
        JobFixture f;
        // The first word of listed is the file name and the rest is its version. The file is set
        // before start so the key holds it from the moment it is plugged in.
        f.key.setFile(listed.section(' ', 0, 0).toUtf8(), QByteArray(100, 'x'),
                      listed.section(' ', 1).toUInt());
        QVERIFY(f.start());
        // Skips what the key received during start(), so only the job's own traffic is checked.
        const int from = f.key.receivedCount();
        KeyJob job;
        job.name = QStringLiteral("file");
        job.steps << (kind == "logo" ? JobStep::changeLogo(file, version, true)
                                     : JobStep::setLanguage(file, version, true));
        f.worker->runJob(job);
        QVERIFY(f.waitForReports(1));
        const StepOutcome outcome = f.reports.first().outcomes.first();
        QCOMPARE(outcome.status, status);
        // This worker makes no file sessions: a step that would send says so.
        if (status == Status::Failed)
            QCOMPARE(outcome.reason(), QStringLiteral("no session for this file request"));
        int lists = 0;
        const auto received = f.key.received();
        for (int i = from; i < received.size(); ++i) {
            // No message names a file, so nothing was sent about the step's file.
            QVERIFY(received[i].find(keytag::FileName) == nullptr);
            // A message whose only tag is ChunkSize is what this test counts as one file-list
            // read.
            if (received[i].tags() == QVector<uint8_t>{keytag::ChunkSize})
                ++lists;
        }
        QCOMPARE(lists, listRead ? 1 : 0);
        QCOMPARE(f.reports.first().filesRead, listRead);
    }

    // The last check of a job names everything the key does not hold as
    // expected, and the report carries the key and its file list as read.
    void verify_namesWhatTheKeyDoesNotHold()
    {
        JobFixture f;
        // Two files on the key: logo.bmp at 0x80000007 and binary.bin at 0x0A0A01.
        f.key.setFile("logo.bmp", QByteArray(100, 'x'), 0x80000007);
        f.key.setFile("binary.bin", QByteArray(100, 'b'), 0x0A0A01);
        QVERIFY(f.start());

        KeyExpectation expect;
        expect.info.pin = QStringLiteral("1234");
        expect.info.cell = QStringLiteral("+49");
        expect.info.options = keyoption::FlipScreen;
        expect.fields = keyfield::Pin | keyfield::Cell | keyfield::Options;
        expect.optionBits = keyoption::FlipScreen;
        NetProfile home;
        home.index = 0;
        home.name = QStringLiteral("home");
        home.apn = QStringLiteral("apn");
        home.user = QString();
        home.password = QString();
        home.server = QStringLiteral("locks");
        home.port = QStringLiteral("9005");
        home.assetServer = QStringLiteral("assets");
        home.assetPort = QStringLiteral("8088");
        NetProfile missing = home;
        missing.index = 4;
        expect.profiles << home << missing;
        expect.absent << 1 << 9;
        expect.checkActive = true;
        expect.active = 0;
        // logo.bmp matches exactly and lang.klp is absent as required. binary.bin at 0x0A0A01 is
        // below the required 0x0A0A02, and lock.bmp is missing, so those two land in notKept.
        expect.files << FileExpectation{"logo.bmp", 0x80000007, FileExpectation::Rule::Exactly}
                     << FileExpectation{"lang.klp", 0, FileExpectation::Rule::Absent}
                     << FileExpectation{"binary.bin", 0x0A0A02, FileExpectation::Rule::AtLeast}
                     << FileExpectation{"lock.bmp", 1, FileExpectation::Rule::AtLeast};
        KeyJob job;
        job.name = QStringLiteral("check");
        job.steps << JobStep::verify(expect);
        f.worker->runJob(job);
        QVERIFY(f.waitForReports(1));
        const JobReport &report = f.reports.first();
        QCOMPARE(report.outcomes.first().status, Status::NotKept);
        // The PIN matches 1234 and is not listed. Port 9005 differs from the key's 9000, profile 4
        // does not exist, and profile 1 exists though expected absent. Profile 9 is absent as
        // expected, and active 0 holds.
        QCOMPARE(report.outcomes.first().notKept,
                 (QStringList{"cell", "options", "profile 0 VARN port", "profile 4",
                              "profile 1 (to be deleted)", "binary.bin", "lock.bmp"}));
        QVERIFY(report.filesRead);
        QCOMPARE(report.files.size(), 2);
        QVERIFY(report.state.profilesRead);
        // The report carries the key's profiles as read, including profile 1 that the expectation
        // wanted gone.
        QCOMPARE(report.state.profiles[1]->name, QStringLiteral("site"));
        QCOMPARE(f.commands().size(), 0);

        // The key as expected: done.
        expect = KeyExpectation();
        expect.info.pin = QStringLiteral("1234");
        expect.fields = keyfield::Pin;
        // Back to the key's own 9000, and binary.bin at its exact version satisfies AtLeast, so
        // every check holds.
        home.port = QStringLiteral("9000");
        expect.profiles << home;
        expect.absent << 9;
        expect.checkActive = true;
        expect.active = 0;
        expect.files << FileExpectation{"binary.bin", 0x0A0A01, FileExpectation::Rule::AtLeast};
        job.steps = {JobStep::verify(expect)};
        f.worker->runJob(job);
        QVERIFY(f.waitForReports(2));
        QCOMPARE(f.reports[1].outcomes.first().status, Status::Done);
    }

    void registrarRefusal_failsTheStep()
    {
        JobFixture f;
        QVERIFY(f.start());
        KeyJob job;
        job.name = QStringLiteral("register");
        job.steps << JobStep::registerKey() << JobStep::setActive(1);
        // A Refused answer fails the register step, and setActive(1) behind it never runs.
        job.registrar = std::make_shared<Registrar>(Status::Refused);
        f.worker->runJob(job);
        QVERIFY(f.waitForReports(1));
        QCOMPARE(statuses(f.reports.first()), (QVector<Status>{Status::Refused, Status::NotRun}));

        KeyJob unregistered;
        unregistered.name = QStringLiteral("no login");
        // This job has no registrar set, so its register step comes out Failed.
        unregistered.steps << JobStep::registerKey();
        f.worker->runJob(unregistered);
        QVERIFY(f.waitForReports(2));
        QCOMPARE(f.reports[1].outcomes.first().status, Status::Failed);
        // Neither job's setActive ran, so no command was sent.
        QCOMPARE(f.commands().size(), 0);
    }
};

QTEST_MAIN(JobRunnerTest)
#include "tst_jobrunner.moc"
