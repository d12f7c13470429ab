#include "keytags.h"
#include "logcapture.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "usbthread.h"
#include "workerevents.h"

#include <QtTest>

#include <memory>

namespace {

constexpr double kTimeScale = 0.02; // a 1 s poll takes 20 ms, a 10 s wait 200 ms

// The worker on a simulated bus, its signals written down.
struct WorkerFixture : WorkerEvents
{
    SimulatedBus bus;
    SimulatedKey key;
    std::unique_ptr<USBthread> worker;

    WorkerFixture()
    {
        SimulatedKey::Info info = key.info();
        info.serial = 0x0A0B0C0D;
        info.pin = "1234";
        key.setInfo(info);
    }

    void start(bool plugged = true)
    {
        if (plugged)
            bus.plug(&key);
        worker = std::make_unique<USBthread>(nullptr, bus, kTimeScale);
        record(worker.get());
        worker->start();
    }

    ~WorkerFixture()
    {
        worker.reset();
        bus.unplug();
    }

    QString serial() const { return QStringLiteral("0A0B0C0D"); }
};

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
        QVERIFY(f.waitFor(expected.last()));
        QCOMPARE(f.events, expected);
        QCOMPARE(f.connectedInfo().serial, f.serial());
        QCOMPARE(f.connectedInfo().pin, QStringLiteral("1234"));
        if (expected.size() > 3)
            QCOMPARE(f.profiles.at(1).name, QStringLiteral("site"));
    }

    void readOnConnect_noProfilesStillEnablesThem()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        QCOMPARE(f.count(QStringLiteral("setActiveProfile(255)")), 1);
        QCOMPARE(f.count(QStringLiteral("profileError")), 0);
    }

    void profileRead_errorPaths()
    {
        LogCapture log;
        {
            WorkerFixture f;
            f.key.setFault(SimulatedKey::Request::ProfileCount, SimulatedKey::Fault::Silent);
            f.start();
            QVERIFY(f.waitFor(QStringLiteral("profileError")));
            QCOMPARE(f.count(QStringLiteral("enableProfiles(true)")), 0);
            QVERIFY(log.contains(QStringLiteral("usbThread: Read Profiles error")));
        }
        {
            WorkerFixture f;
            f.key.setProfile(0, {"home", "apn", "", "", "locks", 9000, "assets", 8088});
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
        QCOMPARE(f.key.received().last().tags(), (QVector<uint8_t>{15, 0, 3, 35}));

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

        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(true)"), 3));
        const auto received = f.key.received().mid(before);
        QCOMPARE(received.size(), 3);
        QCOMPARE(received.at(1).tags().value(2), uint8_t(keytag::ProfileIndex));
        QCOMPARE(received.at(2).tags().value(2), uint8_t(keytag::ActiveProfile));
        QCOMPARE(int(f.key.activeProfile()), 3);
        const QStringList lines = log.lines();
        QVERIFY(lines.indexOf(QStringLiteral("Worker: syncProfile")) <
                lines.indexOf(QStringLiteral("Worker: syncActiveProfile")));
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
        QCOMPARE(serial->value.toHex(), QByteArray("0a0b0c0d"));
    }

    void unplugWhileIdle_thenPlugAgain()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        f.bus.unplug();
        QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));
        const QStringList tail =
            f.events.mid(f.events.indexOf(QStringLiteral("usbConnectionChanged(false)")));
        QCOMPARE(tail, (QStringList{QStringLiteral("usbConnectionChanged(false)"),
                                    QStringLiteral("deleteProfilesBox")}));

        f.bus.plug(&f.key);
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(true)"), 2));
        QCOMPARE(f.count(QStringLiteral("updateKeyInfo")), 2);
    }

    void unplugDuringASession_failsItAndRecovers()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold);
        const int before = f.key.receivedCount();
        KeyInfo info = f.connectedInfo();
        info.changed = keyfield::Pin;
        f.worker->writeInfo(info);
        QVERIFY(f.key.waitForReceived(before + 1, std::chrono::seconds(10)));
        f.bus.unplug();
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(false)")));
        QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));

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
        QCOMPARE(f.connectedInfo().serial, QStringLiteral("00C0FFEE"));
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(false)")));
        f.worker.reset();
        f.bus.unplug();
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
        QCOMPARE(int(last.code), 1);
        QCOMPARE(last.tags(), QVector<uint8_t>{keytag::Closing});
        QCOMPARE(last.items.first().value, QByteArray(1, '\0'));
    }

    void destructionWhilePolling_endsWithoutKeyTraffic()
    {
        WorkerFixture f;
        f.start(false);
        QTRY_VERIFY(f.worker->isRunning());
        f.worker.reset();
        QVERIFY(f.events.isEmpty());
        QCOMPARE(f.bus.openHandles(), 0);
    }
};

QTEST_GUILESS_MAIN(UsbThreadTest)
#include "tst_usbthread.moc"
