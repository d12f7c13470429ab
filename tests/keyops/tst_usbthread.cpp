/*
 * Runs USBthread, the worker, on a simulated bus with simulated keys. Its signals are recorded
 * through WorkerEvents, so each test can wait for and compare the sequence the window would see.
 * WorkerFixture plugs the key, builds and starts the worker, and on destruction destroys the
 * worker before unplugging. Helpers count a key's info reads, commands and firmware notices from
 * the messages it received. ScriptedFileSession and ScriptedFileSessions make file transfers emit
 * fixed progress and report a set result, noting each session requested. The tests cover the read
 * on connect, writes and read-backs, queuing of requests posted while busy, hotplug and polling,
 * key swaps where requests for the old key must be dropped, and shutdown.
 */
#include "filesessions.h"
#include "keytags.h"
#include "logcapture.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "usbthread.h"
#include "workerevents.h"

#include <QtTest>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr double kTimeScale = 0.02; // a 1 s poll takes 20 ms, a 10 s wait 200 ms
// A 1 s poll takes 1000 s: within a test, only a hotplug event finds a key
// plugged in after the start.
constexpr double kHotplugOnly = 1000;

// The worker on a simulated bus, its signals written down.
struct WorkerFixture : WorkerEvents
{
    SimulatedBus bus;
    SimulatedKey key;
    std::unique_ptr<USBthread> worker;

    // Gives the key a fixed serial and pin, so serial() and the pin checks can compare against
    // constants.
    WorkerFixture()
    {
        SimulatedKey::Info info = key.info();
        // Shown by the worker as the text "0A0B0C0D", which is what serial() returns.
        info.serial = 0x0A0B0C0D;
        info.pin = "1234";
        key.setInfo(info);
    }

    // The key is plugged before the worker exists, so it is present from the first look. The
    // signals are recorded before start, so none emitted at start-up are missed.
    void start(bool plugged = true, double timeScale = kTimeScale,
               std::unique_ptr<FileSessions> fileSessions = nullptr)
    {
        if (plugged)
            bus.plug(&key);
        // The worker takes ownership of fileSessions. Without one, icon, logo and vocabulary
        // requests have no session maker (see iconRequest_withoutSessionMakerFails).
        worker = std::make_unique<USBthread>(nullptr, bus, timeScale, std::move(fileSessions));
        record(worker.get());
        worker->start();
    }

    ~WorkerFixture()
    {
        // The worker goes first, while the key is still on the bus, so its closing message can
        // still reach the key (see destruction_sendsClosingMessage). Only then is the key
        // unplugged.
        worker.reset();
        bus.unplug();
    }

    QString serial() const { return QStringLiteral("0A0B0C0D"); }
};

// Waits (bounded) for a condition without running the GUI thread's events, so
// the window, as far as the worker's signals go, stays where it was.
bool waitWithoutEvents(const std::function<bool()> &condition)
{
    // A 10 s bound, polled every millisecond, so a condition that never comes fails the check
    // instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A second key with two profiles of its own, to swap in.
void makeSecondKey(SimulatedKey &other)
{
    SimulatedKey::Info info = other.info();
    // Shown as "00C0FFEE", which is what the swap tests compare connectedInfo().serial against.
    info.serial = 0x00C0FFEE;
    other.setInfo(info);
    other.setProfile(0, {"b-home", "apn-b", "", "", "locks-b", 9100, "assets", 8088});
    other.setProfile(1, {"b-site", "apn-b", "", "", "locks-b", 9101, "assets", 8088});
    // Slot 1 is active, so a correct read of this key ends with setActiveProfile(1).
    other.setActiveProfile(1);
}

// How often the key was asked for its key info: once per read on connect.
int keyInfoReads(const SimulatedKey &key)
{
    int reads = 0;
    for (const auto &message : key.received())
        if (message.code == keycode::Request && message.find(keytag::KeyInfoRequest))
            ++reads;
    return reads;
}

// Only command messages count. An empty result shows that nothing was written to the key, whatever
// it was asked to read.
QVector<SimulatedKey::Received> commandsOf(const SimulatedKey &key)
{
    QVector<SimulatedKey::Received> out;
    for (const auto &message : key.received())
        if (message.code == keycode::Command)
            out << message;
    return out;
}

// A file session that reports as told, for the worker's side of file requests.
class ScriptedFileSession : public cFileSession
{
public:
    ScriptedFileSession(duplexInterface *link, bool result, bool binary, const QString &file)
        : cFileSession(link), result(result), binary(binary), file(file)
    {
    }

    // Emits a fixed sequence (progress 10, the file name, progress 55), so tests can compare the
    // relayed signals exactly.
    bool execute() override
    {
        emit progress(10);
        emit currentFile(file);
        emit progress(55);
        return result;
    }
    // Lets a test choose whether the worker treats the session as having sent firmware, which
    // decides the firmware notice.
    bool binarySent() const override { return binary; }

private:
    bool result;
    bool binary;
    QString file;
};

// Makes scripted sessions and notes what each was made for.
class ScriptedFileSessions : public FileSessions
{
public:
    ScriptedFileSessions(bool result, bool binary) : result(result), binary(binary) {}

    // Notes the serial and the package path, so a test can see which key the sync was meant for.
    std::unique_ptr<cFileSession> writeIcons(duplexInterface *link, const KeyInfo &info,
                                             const FileVersionMeta &package, bool) override
    {
        note(info.serial + QLatin1Char(' ') + package.path);
        return std::make_unique<ScriptedFileSession>(link, result, binary, QStringLiteral("varn"));
    }

    // Notes the key type, the path, and "truly" or "-", giving strings such as "logo 10
    // /pictures/logo.bmp -".
    std::unique_ptr<cFileSession> changeLogo(duplexInterface *link, uint32_t keyType,
                                             const QString &path, bool truly) override
    {
        note(QStringLiteral("logo %1 %2 %3").arg(keyType).arg(path).arg(truly ? "truly" : "-"));
        return std::make_unique<ScriptedFileSession>(link, result, false, QStringLiteral("Logo"));
    }

    std::unique_ptr<cFileSession> setVocabulary(duplexInterface *link, uint32_t keyType,
                                                const QString &path) override
    {
        note(QStringLiteral("vocabulary %1 %2").arg(keyType).arg(path));
        return std::make_unique<ScriptedFileSession>(link, result, false,
                                                     QStringLiteral("Vocabulary"));
    }

    // The worker may note a session while the test thread reads the list, so both go through the
    // same mutex.
    QStringList sessionsMade() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return made;
    }

private:
    void note(const QString &what)
    {
        std::lock_guard<std::mutex> guard(lock);
        made << what;
    }

    const bool result;
    const bool binary;
    // mutable so the const sessionsMade can lock it.
    mutable std::mutex lock;
    QStringList made;
};

// Whether the key was told a firmware image arrived: code 1, tag 8 empty.
int firmwareNotices(const SimulatedKey &key)
{
    int notices = 0;
    for (const auto &message : key.received())
        if (message.code == keycode::Request && message.tags() == QVector<uint8_t>{8} &&
            message.items.first().value == QByteArray(1, '\0'))
            ++notices;
    return notices;
}

} // namespace

class UsbThreadTest : public QObject
{
    Q_OBJECT

private slots:
    void readOnConnect_followsSoftwareVersion_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QStringList>("expected");
        const QStringList withProfiles{
            QStringLiteral("updateKeyInfo"),       QStringLiteral("usbConnectionChanged(true)"),
            QStringLiteral("addProfile(0)"),       QStringLiteral("addProfile(4)"),
            QStringLiteral("setActiveProfile(4)"), QStringLiteral("enableProfiles(true)")};
        const QStringList without{QStringLiteral("updateKeyInfo"),
                                  QStringLiteral("usbConnectionChanged(true)"),
                                  QStringLiteral("enableProfiles(false)")};
        QTest::newRow("10.10.0") << QByteArray("10.10.0") << withProfiles;
        QTest::newRow("35.0.0") << QByteArray("35.0.0") << withProfiles;
        QTest::newRow("10.9.0") << QByteArray("10.9.0") << without;
        QTest::newRow("12.0.0") << QByteArray("12.0.0") << without;
    }

    void readOnConnect_followsSoftwareVersion()
    {
        QFETCH(QByteArray, version);
        QFETCH(QStringList, expected);
        WorkerFixture f;
        SimulatedKey::Info info = f.key.info();
        info.softwareVersion = version;
        f.key.setInfo(info);
        f.key.setProfile(0, {"home", "apn", "", "", "locks", 9000, "assets", 8088});
        f.key.setProfile(4, {"site", "apn4", "", "", "locks4", 9004, "assets", 8088});
        f.key.setActiveProfile(4);
        f.start();
        // Waits for the last expected signal, then compares the whole list, so an extra or
        // misplaced signal also fails.
        QVERIFY(f.waitFor(expected.last()));
        QCOMPARE(f.events, expected);
        QCOMPARE(f.connectedInfo().serial, f.serial());
        QCOMPARE(f.connectedInfo().pin, QStringLiteral("1234"));
        // profiles is dense, so position 1 holds the key's slot 4.
        if (expected.size() > 3)
            QCOMPARE(f.profiles.at(1).name, QStringLiteral("site"));
    }

    void readOnConnect_noProfilesStillEnablesThem()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        // With no profiles, the active index reported is 255, once, and no profileError follows.
        QCOMPARE(f.count(QStringLiteral("setActiveProfile(255)")), 1);
        QCOMPARE(f.count(QStringLiteral("profileError")), 0);
    }

    void profileRead_errorPaths()
    {
        LogCapture log;
        {
            WorkerFixture f;
            // No answer to the count gives profileError and profiles stay disabled.
            f.key.setFault(SimulatedKey::Request::ProfileCount, SimulatedKey::Fault::Silent);
            f.start();
            QVERIFY(f.waitFor(QStringLiteral("profileError")));
            QCOMPARE(f.count(QStringLiteral("enableProfiles(true)")), 0);
            QVERIFY(log.contains(QStringLiteral("usbThread: Read Profiles error")));
        }
        {
            WorkerFixture f;
            f.key.setProfile(0, {"home", "apn", "", "", "locks", 9000, "assets", 8088});
            // A profile that the key returns broken also ends in profileError.
            f.key.setFault(SimulatedKey::Request::Profile, SimulatedKey::Fault::BrokenProfile);
            f.start();
            QVERIFY(f.waitFor(QStringLiteral("profileError")));
        }
        {
            // The key answers the first profile and is pulled before the second:
            // it did deliver a valid profile, so there is nothing to repair.
            WorkerFixture f;
            f.key.setProfile(0, {"home", "apn", "", "", "locks", 9000, "assets", 8088});
            f.key.setProfile(1, {"site", "apn", "", "", "locks", 9000, "assets", 8088});
            f.key.pullAfterPackets(5); // pulled as the second profile request arrives
            f.start();
            // The pull still ends in deleteProfilesBox. Neither an error nor a partial list
            // reaches the window.
            QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));
            QCOMPARE(f.count(QStringLiteral("profileError")), 0);
            QCOMPARE(f.count(QStringLiteral("addProfile(0)")), 0);
        }
    }

    void writeInfo_storesOnKeyAndReadsBack()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        KeyInfo info = f.connectedInfo();
        info.pin = QStringLiteral("4321");
        info.server = QStringLiteral("Z\u00FCrich-Stra\u00DFe");
        info.changed = keyfield::Pin | keyfield::Server;
        f.worker->writeInfo(info);
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(true)")));
        QCOMPARE(f.key.info().pin, QByteArray("4321"));
        // Pin and Server give tags 3 and 35 after the leading 15 and 0.
        QCOMPARE(commandsOf(f.key).last().tags(), (QVector<uint8_t>{15, 0, 3, 35}));
        // The write was read back before its result went out.
        QCOMPARE(f.key.received().last().tags(), QVector<uint8_t>{keytag::KeyInfoRequest});

        // A second read of the key; waitFor's count of 2 waits for the second updateKeyInfo, the
        // one this read produces.
        f.worker->connectUnit();
        QVERIFY(f.waitFor(QStringLiteral("updateKeyInfo"), 2));
        QCOMPARE(f.connectedInfo().pin, QStringLiteral("4321"));
        QCOMPARE(f.connectedInfo().server, info.server);
    }

    void requestsPostedDuringASession_runInOnePassInOrder()
    {
        LogCapture log;
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        const int before = f.key.receivedCount();

        // The key holds its answer to the key-info write, so the worker is busy in it.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold, 1);
        KeyInfo info = f.connectedInfo();
        info.changed = 0;
        f.worker->writeInfo(info);
        // The write has reached the key; from here the worker is waiting for its reply.
        QVERIFY(f.key.waitForReceived(before + 1, std::chrono::seconds(10)));

        NetProfile profile;
        profile.index = 3;
        profile.name = QStringLiteral("depot");
        profile.port = QStringLiteral("9000");
        f.worker->writeProfile(profile);
        f.worker->writeActive(3);
        // Posting returned while the key still holds its reply.
        QCOMPARE(f.key.heldCount(), 1);
        f.key.releaseHeld();

        // Three writes each report one result, so the third writeInfoResult(true) means all have
        // run.
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(true)"), 3));
        const auto received = commandsOf(f.key);
        QCOMPARE(received.size(), 3);
        // The tag at position 2 tells the profile write (ProfileIndex) from the set-active command
        // (ActiveProfile).
        QCOMPARE(received.at(1).tags().value(2), uint8_t(keytag::ProfileIndex));
        QCOMPARE(received.at(2).tags().value(2), uint8_t(keytag::ActiveProfile));
        QCOMPARE(int(f.key.activeProfile()), 3);
        const QStringList lines = log.lines();
        // The log order shows the profile was written before the active index was set.
        QVERIFY(lines.indexOf(QStringLiteral("Worker: syncProfile")) <
                lines.indexOf(QStringLiteral("Worker: syncActiveProfile")));
    }

    // A profile is read back from where the profiles below its slot put it;
    // a field the key did not keep comes back named, in place of a result.
    void writeProfile_isReadBackFromItsSlot()
    {
        WorkerFixture f;
        f.key.setProfile(0, {"home", "apn", "", "", "locks", 9000, "assets", 8088});
        f.key.setProfile(2, {"site", "apn", "", "", "locks", 9000, "assets", 8088});
        f.key.setProfile(5, {"depot", "apn", "", "", "locks", 9000, "assets", 8088});
        f.start();
        uint16_t notKept = 0;
        int notKeptSlot = -1;
        QObject::connect(f.worker.get(), &USBthread::writeNotKept, f.worker.get(),
                         [&](uint16_t fields, uint8_t slot) {
                             notKept = fields;
                             notKeptSlot = slot;
                         });
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        const int before = f.key.receivedCount();
        // profiles is dense: with slots 0, 2 and 5 filled, position 2 holds slot 5.
        NetProfile profile = f.profiles.at(2);
        QCOMPARE(int(profile.index), 5);
        profile.apn = QStringLiteral("apn-new");
        f.worker->writeProfile(profile);
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(true)")));
        // After the write come a count request and one profile request. The request asks for
        // position 2, because slots 0 and 2 are below slot 5.
        const auto sent = f.key.received().mid(before);
        QCOMPARE(sent.size(), 3);
        QCOMPARE(sent.at(1).tags(), QVector<uint8_t>{keytag::ProfileCount});
        QCOMPARE(sent.at(2).tags(), QVector<uint8_t>{keytag::ProfileIndex});
        QCOMPARE(sent.at(2).items.at(0).value, QByteArray(1, 2));

        // For one command, the key keeps its old APN and stores the other fields.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::KeepsOld, 1,
                       keytag::Apn);
        profile.apn = QStringLiteral("apn-newer");
        profile.port = QStringLiteral("9100");
        f.worker->writeProfile(profile);
        // The worker reports the APN bit and slot 5 through writeNotKept; the port, which the key
        // did keep, is not in the mask.
        QTRY_COMPARE_WITH_TIMEOUT(int(notKept), int(keyfield::Apn), 10000);
        QCOMPARE(notKeptSlot, 5);
        QCOMPARE(f.key.profile(5)->apn, QByteArray("apn-new"));
        QCOMPARE(int(f.key.profile(5)->port), 9100);
        // Only the first write produced a writeInfoResult; the one that was not fully kept is
        // reported through writeNotKept instead.
        QCOMPARE(f.events.filter(QStringLiteral("writeInfoResult")).size(), 1);
    }

    void deleteRequest_runsWithTheKeySerial()
    {
        WorkerFixture f;
        f.key.setProfile(5, {"old", "apn", "", "", "locks", 9000, "assets", 8088});
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        f.worker->writeDeleteProfile(5);
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(true)")));
        QVERIFY(!f.key.profile(5).has_value());
        const auto *serial = f.key.received().last().find(keytag::Serial);
        QVERIFY(serial);
        // The delete carries the key's serial as four raw bytes.
        QCOMPARE(serial->value.toHex(), QByteArray("0a0b0c0d"));
    }

    void unplugWhileIdle_thenPlugAgain()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        f.bus.unplug();
        QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));
        // After the pull, exactly two signals follow: the disconnect, then the request to clear
        // the profile list.
        const QStringList tail =
            f.events.mid(f.events.indexOf(QStringLiteral("usbConnectionChanged(false)")));
        QCOMPARE(tail, (QStringList{QStringLiteral("usbConnectionChanged(false)"),
                                    QStringLiteral("deleteProfilesBox")}));

        f.bus.plug(&f.key);
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(true)"), 2));
        // The replug produces a second full read of the key.
        QCOMPARE(f.count(QStringLiteral("updateKeyInfo")), 2);
    }

    void unplugDuringASession_failsItAndRecovers()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        // Without a count, the hold is never used up, so every command reply is withheld until the
        // key is pulled.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold);
        const int before = f.key.receivedCount();
        KeyInfo info = f.connectedInfo();
        info.changed = keyfield::Pin;
        f.worker->writeInfo(info);
        QVERIFY(f.key.waitForReceived(before + 1, std::chrono::seconds(10)));
        f.bus.unplug();
        // The pending write fails instead of waiting out its attempts, and the usual disconnect
        // follows.
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(false)")));
        QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));

        // Faults are cleared, so the read on replug is answered.
        f.key.clearFaults();
        f.bus.plug(&f.key);
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(true)"), 2));
    }

    void differentKey_isReadAfterTheSwap()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(true)")));
        f.bus.unplug();
        SimulatedKey other(0x1F00, 0x2012);
        SimulatedKey::Info info = other.info();
        info.serial = 0x00C0FFEE;
        info.softwareVersion = "9.1.0";
        other.setInfo(info);
        f.bus.plug(&other);
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(true)"), 2));
        // The worker reads the new key; the old key's info does not carry over.
        QCOMPARE(f.connectedInfo().serial, QStringLiteral("00C0FFEE"));
        // Software version 9.1.0 does not support profiles, so they are disabled.
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(false)")));
        // other was declared after f and is destroyed first; the worker is stopped and the bus
        // unplugged here, while the key still exists.
        f.worker.reset();
        f.bus.unplug();
    }

    // The bus reports a key arriving and leaving; the worker reads it at once
    // and lets it go at once, each exactly once.
    void hotplug_plugAndPull_eachSeenOnce()
    {
        LogCapture log;
        WorkerFixture f;
        f.start(false, kHotplugOnly);
        QTRY_COMPARE(f.bus.hotplugCallbacks(), 2); // one per vendor/product pair
        f.bus.plug(&f.key);
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        QCOMPARE(f.events.mid(0, 2), (QStringList{QStringLiteral("updateKeyInfo"),
                                                  QStringLiteral("usbConnectionChanged(true)")}));
        QCOMPARE(f.connectedInfo().serial, f.serial());
        QVERIFY(log.contains(QStringLiteral("USB key arrived")));

        f.bus.unplug();
        // The replug waits until the worker has closed its handle to the pulled device, so the
        // next plug is a fresh arrival.
        QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));
        QVERIFY(waitWithoutEvents([&] { return f.bus.openHandles() == 0; }));
        f.bus.plug(&f.key);
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(true)"), 2));
        QCOMPARE(f.count(QStringLiteral("usbConnectionChanged(false)")), 1);
        QCOMPARE(f.count(QStringLiteral("deleteProfilesBox")), 1);
        // One read per arrival: two plugs, two key-info requests.
        QCOMPARE(keyInfoReads(f.key), 2);
    }

    // A technician swaps keys faster than the worker polls: the first key's
    // disconnect is still reported, and the second key is read once.
    void hotplug_swapWithinAPollInterval_readsTheNewKeyOnce_data()
    {
        QTest::addColumn<bool>("afterTheWindowSawThePull");
        QTest::newRow("plugged at once") << false;
        QTest::newRow("plugged after the window showed the pull") << true;
    }

    void hotplug_swapWithinAPollInterval_readsTheNewKeyOnce()
    {
        QFETCH(bool, afterTheWindowSawThePull);
        SimulatedKey other(0x1F00, 0x2012); // outlives the bus it is plugged into
        makeSecondKey(other);
        WorkerFixture f;
        f.start(true, kHotplugOnly);
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        // Marks where the swap's signals start, so the comparison below covers only those.
        const int before = int(f.events.size());

        f.bus.unplug();
        if (afterTheWindowSawThePull)
            QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));
        f.bus.plug(&other);
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)"), 2));
        // The window hears the disconnect before anything about the new key, and the new key's
        // read runs once, in full.
        QCOMPARE(f.events.mid(before),
                 (QStringList{QStringLiteral("usbConnectionChanged(false)"),
                              QStringLiteral("deleteProfilesBox"), QStringLiteral("updateKeyInfo"),
                              QStringLiteral("usbConnectionChanged(true)"),
                              QStringLiteral("addProfile(0)"), QStringLiteral("addProfile(1)"),
                              QStringLiteral("setActiveProfile(1)"),
                              QStringLiteral("enableProfiles(true)")}));
        QCOMPARE(f.connectedInfo().serial, QStringLiteral("00C0FFEE"));
        // The old key was not read again, and the new key was read exactly once.
        QCOMPARE(keyInfoReads(f.key), 1);
        QCOMPARE(keyInfoReads(other), 1);

        // The worker is on the new key: a request reaches it.
        f.worker->writeActive(0);
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(true)")));
        // The request changed the active profile on the new key.
        QCOMPARE(int(other.activeProfile()), 0);
        f.worker.reset();
        f.bus.unplug();
    }

    // Pulled while the key's info is being read: the read fails, the window
    // hears of no connection but of the disconnect, and the key is read anew
    // when it comes back.
    void hotplug_pullDuringTheReadOnConnect_endsDisconnected()
    {
        WorkerFixture f;
        f.start(false, kHotplugOnly);
        QTRY_COMPARE(f.bus.hotplugCallbacks(), 2);
        // The hold covers one key-info request, so only the first read stalls and the read after
        // replug is answered.
        f.key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Hold, 1);
        f.bus.plug(&f.key);
        QVERIFY(waitWithoutEvents([&] { return f.key.heldCount() == 1; }));
        f.bus.unplug();
        QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));
        // The read never finished, so no connection was reported, but the disconnect still was.
        QCOMPARE(f.count(QStringLiteral("usbConnectionChanged(true)")), 0);
        QCOMPARE(f.count(QStringLiteral("usbConnectionChanged(false)")), 1);
        QCOMPARE(keyInfoReads(f.key), 1);

        f.bus.plug(&f.key);
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        QCOMPARE(f.count(QStringLiteral("usbConnectionChanged(true)")), 1);
        // Plugging the key back in triggers a fresh read, which is the second key-info request
        // overall.
        QCOMPARE(keyInfoReads(f.key), 2);
    }

    // Where the bus cannot report hotplug, the poll still finds the key.
    void withoutHotplug_pollingFindsTheKey()
    {
        LogCapture log;
        WorkerFixture f;
        f.bus.setHotplugSupported(false);
        f.start(false);
        // The default time scale keeps the poll short; QTRY waits until the worker has logged that
        // it polls.
        QTRY_VERIFY(log.contains(QStringLiteral("Worker: looking for the key once a second")));
        QVERIFY(log.contains(QStringLiteral("USB hotplug not supported")));
        f.bus.plug(&f.key);
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        f.bus.unplug();
        QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));
        // No hotplug callback was registered on a bus without hotplug, and one poll found the key
        // once.
        QCOMPARE(f.bus.hotplugCallbacks(), 0);
        QCOMPARE(keyInfoReads(f.key), 1);
    }

    // A technician's click can land at any point of a key swap. Whatever point
    // it lands at, the request was meant for the key the window showed and
    // must never run on the key plugged in next: a repair (delete of slot 255)
    // would wipe that key's profiles.
    void requestPostedAroundASwap_neverReachesTheNextKey_data()
    {
        QTest::addColumn<bool>("windowToldOfPull");
        QTest::addColumn<QString>("when");
        QTest::newRow("pulled, window not told yet") << false << "before plug";
        QTest::newRow("pulled, window told") << true << "before plug";
        QTest::newRow("next key being read") << false << "during read";
        QTest::newRow("next key read, window not told yet") << false << "after read";
        QTest::newRow("queued behind a write, then pulled") << false << "queued";
    }

    void requestPostedAroundASwap_neverReachesTheNextKey()
    {
        QFETCH(bool, windowToldOfPull);
        QFETCH(QString, when);
        LogCapture log;
        SimulatedKey other(0x1F00, 0x2012); // outlives the bus it is plugged into
        makeSecondKey(other);
        WorkerFixture f;
        f.key.setProfile(0, {"home", "apn", "", "", "locks", 9000, "assets", 8088});
        // Ownership moves into the worker; made remains usable only while f.worker lives.
        auto sessions = std::make_unique<ScriptedFileSessions>(true, false);
        ScriptedFileSessions *made = sessions.get();
        f.start(true, kTimeScale, std::move(sessions));
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));

        // A repair, a logo and a language pack, all for the key shown.
        auto post = [&] {
            f.worker->writeDeleteProfile(255);
            f.worker->changeKeyLogo(QStringLiteral("/pictures/logo.bmp"));
            f.worker->changeKeyVocabulary(QStringLiteral("delete"));
        };
        // The requests are posted while the worker is stuck in a held write to the old key, before
        // the pull.
        if (when == "queued") {
            // The key holds the reply to a write; the repair waits behind it.
            f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold);
            KeyInfo info = f.connectedInfo();
            info.changed = keyfield::Pin;
            const int before = f.key.receivedCount();
            f.worker->writeInfo(info);
            QVERIFY(f.key.waitForReceived(before + 1, std::chrono::seconds(10)));
            post();
        }
        f.bus.unplug();
        // The pull has been handled once the worker has closed its handle.
        QVERIFY(waitWithoutEvents([&] { return f.bus.openHandles() == 0; }));
        if (windowToldOfPull)
            QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));

        // Posted with no key plugged, after the window has or has not seen the pull.
        if (when == "before plug") {
            post();
            f.bus.plug(&other);
        } else if (when == "during read") {
            // The new key's info read is held, so the requests are posted while the worker is
            // reading it.
            other.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Hold, 1);
            f.bus.plug(&other);
            QVERIFY(waitWithoutEvents([&] { return other.heldCount() == 1; }));
            post();
            other.releaseHeld();
        } else if (when == "queued") {
            f.bus.plug(&other);
        } else {
            f.bus.plug(&other);
            // Key info, count, active index and the two profiles.
            QVERIFY(waitWithoutEvents([&] { return other.receivedCount() >= 5; }));
            post();
        }

        // The new key's read on connect has finished, which is the second enableProfiles(true)
        // overall.
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)"), 2));
        // Two full passes of the worker: whatever was pending has run.
        for (int pass = 1; pass <= 2; ++pass) {
            f.worker->connectUnit();
            QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)"), 2 + pass));
        }
        // Whatever the timing, the new key received no command, kept both profiles, and no file
        // session was made.
        QVERIFY(commandsOf(other).isEmpty());
        QCOMPARE(other.profileCount(), 2);
        QVERIFY(made->sessionsMade().isEmpty());
        // Three log lines mark a dropped request, one for each way it can be caught.
        QVERIFY(log.containsPart(QStringLiteral("request was meant for another key")) ||
                log.containsPart(QStringLiteral("request without a key")) ||
                log.containsPart(QStringLiteral("requests meant for the key that went")));
    }

    void requestPostedWithoutAKey_isDropped()
    {
        LogCapture log;
        WorkerFixture f;
        f.start(false);
        // The worker is up with no key; the request is posted into that state.
        QTRY_VERIFY(f.worker->isRunning());
        f.worker->writeDeleteProfile(255);
        f.key.setProfile(0, {"home", "apn", "", "", "locks", 9000, "assets", 8088});
        f.bus.plug(&f.key);
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        // A full pass after the read on connect, so a request kept pending would have run by now.
        f.worker->connectUnit(); // a full pass after the read on connect
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)"), 2));
        // The request was dropped at posting and never ran on the key plugged in afterwards.
        QVERIFY(commandsOf(f.key).isEmpty());
        QCOMPARE(f.key.profileCount(), 1);
        QVERIFY(
            log.contains(QStringLiteral("Worker: delete profile request without a key, dropped")));
    }

    // The worker's profile records outlived a key, and a profile reply that
    // did not parse left the earlier record in place: key B listed key A's
    // profile, and a "Save" would have written it into B.
    void profilesOfAnEarlierKey_areNeverListedForTheNext()
    {
        SimulatedKey other(0x1F00, 0x2012); // outlives the bus it is plugged into
        makeSecondKey(other);
        WorkerFixture f;
        f.key.setProfile(0, {"a-home", "apn-a", "", "", "locks-a", 9000, "assets", 8088});
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        QCOMPARE(f.profiles.size(), 1);

        // Every profile reply from key B fails to parse.
        other.setFault(SimulatedKey::Request::Profile, SimulatedKey::Fault::Malformed);
        f.bus.unplug();
        f.bus.plug(&other);
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(true)"), 2));
        QVERIFY(f.waitFor(QStringLiteral("profileError")));
        // No profile of B was added to the list, and A's single record was not listed again for B.
        // Profiles stay disabled for B.
        QCOMPARE(f.profiles.size(), 1);
        QCOMPARE(f.count(QStringLiteral("enableProfiles(true)")), 1);
    }

    // At the real time scale: the listener sees the key go and the waiting
    // exchange ends then, instead of waiting out three 10 s attempts.
    void pullDuringAWrite_endsTheExchangeAtOnce()
    {
        LogCapture log;
        WorkerFixture f;
        // Time scale 1.0 makes an attempt last its full 10 s, so an exchange that waited would be
        // visible.
        f.start(true, 1.0);
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold);
        const int before = f.key.receivedCount();
        KeyInfo info = f.connectedInfo();
        info.changed = keyfield::Pin;
        f.worker->writeInfo(info);
        QVERIFY(f.key.waitForReceived(before + 1, std::chrono::seconds(10)));
        // Only lines from the pull onward count.
        log.clear();
        f.bus.unplug();
        // The third argument gives 5000, shorter than one 10 s attempt at this scale, so a
        // wait-out would fail this check.
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(false)"), 1, 5000));
        // Pulled while waiting for the reply, or (a race the bus allows, as a
        // real one does) just as the last packet went out.
        QVERIFY(log.contains(QStringLiteral("No reply: the key is gone")) ||
                log.containsPart(QStringLiteral("libusb_bulk_transfer err")));
        // Neither a timeout nor a retry may appear: the exchange must end on the pull itself.
        QVERIFY(!log.containsPart(QStringLiteral("Timed out after")));
        QVERIFY(!log.containsPart(QStringLiteral("TRANSACTION retry")));
        QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));
    }

    // Closing the window while a silent key holds an exchange used to hold
    // the GUI thread for three 10 s attempts; now it cancels the exchange and
    // still says goodbye to the key.
    void destructionDuringASilentExchange_cancelsItAndSendsClosing()
    {
        LogCapture log;
        WorkerFixture f;
        f.start(true, 1.0);
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Silent);
        const int before = f.key.receivedCount();
        KeyInfo info = f.connectedInfo();
        info.changed = keyfield::Pin;
        f.worker->writeInfo(info);
        QVERIFY(f.key.waitForReceived(before + 1, std::chrono::seconds(10)));
        f.worker.reset();
        // Destroying the worker cancels the pending exchange instead of letting it retry.
        QVERIFY(log.contains(QStringLiteral("No reply: the exchange was cancelled")));
        QVERIFY(!log.containsPart(QStringLiteral("TRANSACTION retry")));
        // One more message reaches the key after the cancelled one, and it is the closing message.
        QVERIFY(f.key.waitForReceived(before + 2, std::chrono::seconds(1)));
        QCOMPARE(f.key.received().last().tags(), QVector<uint8_t>{keytag::Closing});
    }

    void destruction_sendsClosingMessage()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        const int before = f.key.receivedCount();
        f.worker.reset();
        QVERIFY(f.key.waitForReceived(before + 1, std::chrono::seconds(5)));
        const auto last = f.key.received().last();
        // The closing message uses code 1 with a single tag holding one zero byte.
        QCOMPARE(int(last.code), 1);
        QCOMPARE(last.tags(), QVector<uint8_t>{keytag::Closing});
        QCOMPARE(last.items.first().value, QByteArray(1, '\0'));
    }

    void iconRequest_runsItsSessionAndRelaysIt_data()
    {
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<int>("notices");
        // A notice goes to the key only when the session succeeded and reported that firmware was
        // sent.
        QTest::newRow("images only") << true << false << 0;
        QTest::newRow("with firmware") << true << true << 1;
        QTest::newRow("failed after firmware") << false << true << 0;
    }

    void iconRequest_runsItsSessionAndRelaysIt()
    {
        QFETCH(bool, result);
        QFETCH(bool, binary);
        QFETCH(int, notices);
        LogCapture log;
        WorkerFixture f;
        auto sessions = std::make_unique<ScriptedFileSessions>(result, binary);
        ScriptedFileSessions *made = sessions.get();
        f.start(true, kTimeScale, std::move(sessions));
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));

        f.worker->syncIcons({QStringLiteral("/store/share/pkg/binary.bin"), 0x0A0A02,
                             QStringLiteral("10.10.2"), 10});
        const QString outcome =
            QStringLiteral("syncIconsResult(%1)").arg(result ? "true" : "false");
        QVERIFY(f.waitFor(outcome));
        // Only these three kinds of signal are compared: the session's emissions in order, then
        // the result.
        QCOMPARE(f.only({"progress", "currentFile", "syncIconsResult"}),
                 (QStringList{"progress(10)", "currentFile(varn)", "progress(55)", outcome}));
        // The session was made for the connected key's serial with the package's path.
        QCOMPARE(made->sessionsMade(),
                 QStringList{f.serial() + QStringLiteral(" /store/share/pkg/binary.bin")});
        QVERIFY(log.contains(
            QStringLiteral("USBthread: Key version 10 update to /store/share/pkg/binary.bin")));
        // The failed result is logged as a timeout, and the successful one as write done.
        QVERIFY(log.contains(result ? QStringLiteral("usbThread: Write done")
                                    : QStringLiteral("usbThread: Write Icons timed out")));

        // The notice goes out before the worker takes the next request.
        f.worker->connectUnit();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)"), 2));
        // A further pass of the worker ensures that any notice due has gone out before counting.
        QCOMPARE(firmwareNotices(f.key), notices);
    }

    void logoAndVocabularyRequests_runTheirSessions_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("truly");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("made");
        QTest::addColumn<QString>("logLine");
        // The key type handed to the maker is 10 for the fixture's key, and the maker notes "-"
        // when the key is not truly.
        QTest::newRow("logo") << "logo"
                              << "/pictures/logo.bmp" << false << true
                              << "logo 10 /pictures/logo.bmp -"
                              << "usbThread: logo chane done";
        QTest::newRow("logo, TRULY display")
            << "logo"
            << "/pictures/logo.bmp" << true << true << "logo 10 /pictures/logo.bmp truly"
            << "usbThread: logo chane done";
        QTest::newRow("logo failed")
            << "logo"
            << "/pictures/logo.bmp" << false << false << "logo 10 /pictures/logo.bmp -"
            << "usbThread: Change Logo timed out";
        QTest::newRow("language pack")
            << "vocabulary"
            << "/settings/lang.klp" << false << true << "vocabulary 10 /settings/lang.klp"
            << "usbThread: Vocabulary chane done";
        // "delete" goes to the vocabulary maker as the path, like any file.
        QTest::newRow("removal failed") << "vocabulary"
                                        << "delete" << false << false << "vocabulary 10 delete"
                                        << "usbThread: Change Vocabulary timed out";
    }

    void logoAndVocabularyRequests_runTheirSessions()
    {
        QFETCH(QString, kind);
        QFETCH(QString, path);
        QFETCH(bool, truly);
        QFETCH(bool, result);
        QFETCH(QString, made);
        QFETCH(QString, logLine);
        LogCapture log;
        WorkerFixture f;
        SimulatedKey::Info info = f.key.info();
        // The key's truly flag is passed on to the logo maker.
        info.truly = truly;
        f.key.setInfo(info);
        auto sessions = std::make_unique<ScriptedFileSessions>(result, false);
        ScriptedFileSessions *maker = sessions.get();
        f.start(true, kTimeScale, std::move(sessions));
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));

        if (kind == "logo")
            f.worker->changeKeyLogo(path);
        else
            f.worker->changeKeyVocabulary(path);
        const QString outcome =
            QStringLiteral("syncIconsResult(%1)").arg(result ? "true" : "false");
        QVERIFY(f.waitFor(outcome));
        const QString file = kind == "logo" ? "Logo" : "Vocabulary";
        QCOMPARE(
            f.only({"progress", "currentFile", "syncIconsResult"}),
            (QStringList{"progress(10)", "currentFile(" + file + ")", "progress(55)", outcome}));
        // Exactly one session was made, and it was made with the expected key type and path.
        QCOMPARE(maker->sessionsMade(), QStringList{made});
        QVERIFY(log.contains(logLine));
    }

    // Posted while the worker is busy, both are taken in one pass, which runs
    // the logo first whatever the order of posting.
    void logoAndVocabularyPostedTogether_runInOnePassLogoFirst()
    {
        LogCapture log;
        WorkerFixture f;
        auto sessions = std::make_unique<ScriptedFileSessions>(true, false);
        ScriptedFileSessions *maker = sessions.get();
        f.start(true, kTimeScale, std::move(sessions));
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));

        // Holding one command keeps the worker busy in the write, so the next requests queue up.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold, 1);
        KeyInfo info = f.connectedInfo();
        info.pin = QStringLiteral("4321");
        info.changed = keyfield::Pin;
        const int before = f.key.receivedCount();
        f.worker->writeInfo(info);
        QVERIFY(f.key.waitForReceived(before + 1, std::chrono::seconds(10)));
        // The vocabulary is posted before the logo, to show that the order of posting does not
        // decide the order of running.
        f.worker->changeKeyVocabulary(QStringLiteral("/settings/lang.klp"));
        f.worker->changeKeyLogo(QStringLiteral("/pictures/logo.bmp"));
        // Asks for nothing: the logo asked for stays.
        f.worker->changeKeyLogo(QString());
        f.key.releaseHeld();

        QVERIFY(f.waitFor(QStringLiteral("syncIconsResult(true)"), 2));
        // The logo ran first, and the empty logo request did not replace the real one.
        QCOMPARE(maker->sessionsMade(),
                 (QStringList{"logo 10 /pictures/logo.bmp -", "vocabulary 10 /settings/lang.klp"}));
        // The held write finished first, then each file session reported its own file and result.
        QCOMPARE(f.only({"writeInfoResult", "currentFile", "syncIconsResult"}),
                 (QStringList{"writeInfoResult(true)", "currentFile(Logo)", "syncIconsResult(true)",
                              "currentFile(Vocabulary)", "syncIconsResult(true)"}));
        QVERIFY(log.contains(QStringLiteral("Worker: logo request without a file, ignored")));

        // Empty requests alone run nothing.
        f.worker->changeKeyLogo(QString());
        f.worker->changeKeyVocabulary(QString());
        f.worker->connectUnit();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)"), 2));
        // No new session was made, and no new result was reported.
        QCOMPARE(maker->sessionsMade().size(), 2);
        QCOMPARE(f.count(QStringLiteral("syncIconsResult(true)")), 2);
    }

    // Like every request, a sync, a logo and a language pack are meant for
    // the key the window showed.
    void fileRequests_neverReachAnotherKey()
    {
        LogCapture log;
        SimulatedKey other(0x1F00, 0x2012); // outlives the bus it is plugged into
        makeSecondKey(other);
        WorkerFixture f;
        auto sessions = std::make_unique<ScriptedFileSessions>(true, true);
        ScriptedFileSessions *made = sessions.get();
        f.start(true, kTimeScale, std::move(sessions));
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));

        // Queued behind a write the key holds, then the key is pulled.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold);
        KeyInfo info = f.connectedInfo();
        info.changed = keyfield::Pin;
        const int before = f.key.receivedCount();
        f.worker->writeInfo(info);
        QVERIFY(f.key.waitForReceived(before + 1, std::chrono::seconds(10)));
        // All three file requests are queued behind the held write before the key is pulled.
        f.worker->syncIcons({QStringLiteral("/store/share/pkg/binary.bin"), 0x0A0A02,
                             QStringLiteral("10.10.2"), 10});
        f.worker->changeKeyLogo(QStringLiteral("/pictures/logo.bmp"));
        f.worker->changeKeyVocabulary(QStringLiteral("/settings/lang.klp"));
        f.bus.unplug();
        f.bus.plug(&other);
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)"), 2));
        // Two extra passes, so anything still queued would have run on the new key.
        for (int pass = 1; pass <= 2; ++pass) {
            f.worker->connectUnit();
            QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)"), 2 + pass));
        }
        // No session was made and no firmware notice reached the new key.
        QVERIFY(made->sessionsMade().isEmpty());
        QCOMPARE(firmwareNotices(other), 0);
        QCOMPARE(f.count(QStringLiteral("syncIconsResult(true)")), 0);

        // Posted with no key shown, it is dropped at once.
        f.bus.unplug();
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(false)"), 2));
        // With no key connected, each file request is refused at once and logged.
        f.worker->syncIcons({});
        f.worker->changeKeyLogo(QStringLiteral("/pictures/logo.bmp"));
        f.worker->changeKeyVocabulary(QStringLiteral("delete"));
        QVERIFY(log.contains(QStringLiteral("Worker: icon sync request without a key, dropped")));
        QVERIFY(log.contains(QStringLiteral("Worker: logo request without a key, dropped")));
        QVERIFY(log.contains(QStringLiteral("Worker: vocabulary request without a key, dropped")));
    }

    void iconRequest_withoutSessionMakerFails()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        f.worker->syncIcons({});
        // The fixture was started without a session maker, so the sync fails instead of running.
        QVERIFY(f.waitFor(QStringLiteral("syncIconsResult(false)")));
    }

    void destructionWhilePolling_endsWithoutKeyTraffic()
    {
        WorkerFixture f;
        f.start(false);
        QTRY_VERIFY(f.worker->isRunning());
        // Both hotplug callbacks are registered, so destruction has to remove them.
        QTRY_COMPARE(f.bus.hotplugCallbacks(), 2);
        f.worker.reset();
        // No key was ever seen, so destruction emits no signal and sends nothing.
        QVERIFY(f.events.isEmpty());
        QCOMPARE(f.bus.openHandles(), 0);
        // Destruction leaves no open handle and no registered hotplug callback.
        QCOMPARE(f.bus.hotplugCallbacks(), 0);
    }
};

QTEST_GUILESS_MAIN(UsbThreadTest)
#include "tst_usbthread.moc"
