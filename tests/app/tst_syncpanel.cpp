#include "desktopfont.h"
#include "keytags.h"
#include "logcapture.h"
#include "mainwindow.h"
#include "modalboxes.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "synciconsform.h"
#include "tempsettings.h"
#include "usbthread.h"

#include "../sync/assetstore.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

// A 10 s key time-out lasts 1 s: a sync is many exchanges, and a busy machine
// must not turn a slow reply into a retry.
constexpr double kTimeScale = 0.1;

// The real window over a simulated bus, with a key of type 9 and one of type 8
// to swap, and an asset set under the test's own settings folder.
struct PanelRig
{
    SimulatedBus bus;
    SimulatedKey nine;
    SimulatedKey eight{0x1F00, 0x2012};
    AssetStore store;
    // The commissioning form asks for its server when a key arrives; the
    // helper closes that dialog.
    ModalBoxes boxes;
    std::unique_ptr<MainWindow> window;
    QStringList shown; // what the bar showed at each progress or file name

    PanelRig()
    {
        SimulatedKey::Info info = nine.info();
        info.serial = 0x0A0B0C0D;
        info.softwareVersion = "9.8.7";
        nine.setInfo(info);
        info = eight.info();
        info.serial = 0x00C0FFEE;
        info.softwareVersion = "8.9.0";
        eight.setInfo(info);
    }

    ~PanelRig()
    {
        window.reset(); // the worker goes with it, before the bus it uses
        bus.unplug();
    }

    void open()
    {
        window = std::make_unique<MainWindow>(bus, kTimeScale);
        window->show();
        // After the window's own connections, so the form has shown it.
        auto *worker = window->findChild<USBthread *>();
        QObject::connect(worker, &USBthread::progress, window.get(), [this] { note(); });
        QObject::connect(worker, &USBthread::currentFile, window.get(), [this] { note(); });
    }

    void note()
    {
        shown << QStringLiteral("%1 %2%3")
                     .arg(bar()->text())
                     .arg(bar()->value())
                     .arg(bar()->isVisible() ? "" : " hidden");
    }

    SyncIconsForm *panel() const
    {
        return window->findChild<SyncIconsForm *>(QStringLiteral("syncIconsWidget"));
    }
    QLabel *label() const { return panel()->findChild<QLabel *>(QStringLiteral("label")); }
    QProgressBar *bar() const
    {
        return panel()->findChild<QProgressBar *>(QStringLiteral("progressBar"));
    }
    QPushButton *button() const
    {
        return panel()->findChild<QPushButton *>(QStringLiteral("syncButton"));
    }

    bool plug(SimulatedKey &key)
    {
        bus.plug(&key);
        return QTest::qWaitFor([this] { return panel()->isEnabled(); }, 10000);
    }
    bool pull()
    {
        bus.unplug();
        return QTest::qWaitFor([this] { return !panel()->isEnabled(); }, 10000);
    }
    bool syncAndWait()
    {
        QTest::mouseClick(button(), Qt::LeftButton);
        return QTest::qWaitFor(
            [this] {
                return label()->isVisible() &&
                       (label()->text() == "Up to date" || label()->text() == "Synchronize FAILED");
            },
            20000);
    }

    static QStringList starts(const SimulatedKey &key)
    {
        QStringList names;
        for (const auto &m : key.received())
            if (m.find(keytag::FileSize))
                names << QString::fromUtf8(m.find(keytag::FileName)->value).remove(QChar(0));
        return names;
    }
};

} // namespace

class SyncPanelTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useDesktopFont(); }
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup() { settings.reset(); }

    void placedInTheLowerBand_andFollowsTheKey()
    {
        PanelRig rig;
        rig.open();
        SyncIconsForm *panel = rig.panel();
        QVERIFY(panel);
        QCOMPARE(panel->parentWidget()->objectName(), QStringLiteral("centralWidget"));
        QCOMPARE(panel->geometry(), QRect(10, 460, 210, 80));
        QVERIFY(!panel->isEnabled());
        QVERIFY(rig.plug(rig.nine));
        QVERIFY(rig.pull());
    }

    void offer_isTheNewestWhateverTheFolders_data()
    {
        QTest::addColumn<QString>("folderOf989");
        QTest::addColumn<QString>("folderOf991");
        QTest::newRow("folders in version order") << "a"
                                                  << "b";
        QTest::newRow("folders the other way round") << "b"
                                                     << "a";
    }

    void offer_isTheNewestWhateverTheFolders()
    {
        QFETCH(QString, folderOf989);
        QFETCH(QString, folderOf991);
        PanelRig rig;
        rig.store.addPackage(folderOf989, "9.8.9", QByteArray(500, '8'));
        const QByteArray newest(600, '9');
        rig.store.addPackage(folderOf991, "9.9.1", newest);
        rig.open();
        QVERIFY(rig.plug(rig.nine));
        QTRY_COMPARE(rig.label()->text(), QStringLiteral("Update available - 9.9.1"));
        QVERIFY(rig.label()->isVisible());

        QVERIFY(rig.syncAndWait());
        QCOMPARE(rig.label()->text(), QStringLiteral("Up to date"));
        QVERIFY(!rig.button()->isEnabled());
        QCOMPARE(rig.nine.firmwareImage(), newest);
    }

    // Regression: the package found for a type-9 key stayed pending after the
    // key was pulled, and "Sync Key" sent it to the type-8 key plugged in next.
    void nextKey_neverGetsTheSoftwareOfferedToTheLast()
    {
        PanelRig rig;
        rig.store.addPackage("nine", "9.9.1");
        rig.open();
        QVERIFY(rig.plug(rig.nine));
        QTRY_COMPARE(rig.label()->text(), QStringLiteral("Update available - 9.9.1"));
        QVERIFY(rig.pull());
        QVERIFY(rig.plug(rig.eight));
        QVERIFY(rig.button()->isEnabled());

        QVERIFY(rig.syncAndWait());
        QCOMPARE(rig.label()->text(), QStringLiteral("Up to date"));
        QCOMPARE(PanelRig::starts(rig.eight), QStringList());
        QVERIFY(rig.eight.firmwareImage().isEmpty());
        QVERIFY(!rig.eight.files().contains("binary.bin"));
        QCOMPARE(rig.eight.info().softwareVersion, QByteArray("8.9.0"));
    }

    void sync_showsProgressAndFileNames()
    {
        PanelRig rig;
        rig.store.addImages("images", {{"varn.bmp", AssetStore::bitmap(300, 'v'), 3},
                                       {"lock.bmp", AssetStore::bitmap(200, 'l'), 2},
                                       {"signal.bmp", AssetStore::bitmap(200, 's'), 1}});
        rig.store.addPackage("nine", "9.9.1");
        rig.open();
        QVERIFY(rig.plug(rig.nine));
        QTRY_COMPARE(rig.label()->text(), QStringLiteral("Update available - 9.9.1"));

        QVERIFY(rig.syncAndWait());
        QCOMPARE(rig.label()->text(), QStringLiteral("Up to date"));
        QVERIFY(rig.bar()->isHidden());
        // Three images and the software: steps of 22, each file's name on the bar.
        QCOMPARE(rig.shown, (QStringList{"Synchronizing Icons 10", "Synchronizing Icons 32",
                                         "varn 32", "varn 54", "lock 54", "lock 76", "signal 76",
                                         "signal 98", "binary 98"}));
        QCOMPARE(PanelRig::starts(rig.nine),
                 (QStringList{"varn.bmp", "lock.bmp", "signal.bmp", "binary.bin"}));
    }

    void failedSync_canBeTriedAgain()
    {
        PanelRig rig;
        rig.store.addPackage("nine", "9.9.1");
        rig.nine.setFault(SimulatedKey::Request::FileStart, SimulatedKey::Fault::Refuse, 1);
        rig.open();
        QVERIFY(rig.plug(rig.nine));
        QTRY_COMPARE(rig.label()->text(), QStringLiteral("Update available - 9.9.1"));

        QVERIFY(rig.syncAndWait());
        QCOMPARE(rig.label()->text(), QStringLiteral("Synchronize FAILED"));
        QVERIFY(rig.bar()->isHidden());
        QVERIFY(rig.button()->isEnabled());
        QVERIFY(rig.nine.firmwareImage().isEmpty());

        QVERIFY(rig.syncAndWait());
        QCOMPARE(rig.label()->text(), QStringLiteral("Up to date"));
        QVERIFY(!rig.button()->isEnabled());
        QVERIFY(!rig.nine.firmwareImage().isEmpty());

        // A pulled key frees the button again, for the next key.
        QVERIFY(rig.pull());
        QVERIFY(rig.button()->isEnabledTo(rig.panel()));
        QCOMPARE(rig.label()->text(), QString());
    }

    // Regression: a new logo made the panel say "Up to date" while the
    // software update it had offered was still to be sent.
    void logo_leavesTheOfferStanding()
    {
        PanelRig rig;
        const QByteArray software(700, '9');
        rig.store.addPackage("nine", "9.9.1", software);
        const QString logo = SettingsStore().folder() + QStringLiteral("/chosen.bmp");
        QFile file(logo);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(AssetStore::bitmap(1000, 'c')) == 1000);
        file.close();
        rig.open();
        QVERIFY(rig.plug(rig.nine));
        QTRY_COMPARE(rig.label()->text(), QStringLiteral("Update available - 9.9.1"));

        // Received in the window's thread, after the panel had its turn.
        QList<bool> results;
        QObject::connect(rig.window->findChild<USBthread *>(), &USBthread::syncIconsResult,
                         rig.window.get(), [&results](bool ok) { results << ok; });
        emit rig.window->changeKeyLogo(logo);
        QTRY_COMPARE_WITH_TIMEOUT(results, QList<bool>{true}, 20000);
        QVERIFY(rig.label()->isVisible());
        QVERIFY(rig.bar()->isHidden());
        QCOMPARE(rig.label()->text(), QStringLiteral("Update available - 9.9.1"));
        QCOMPARE(PanelRig::starts(rig.nine), QStringList{"logo.bmp"});

        // The offer is still what "Sync Key" sends.
        QVERIFY(rig.syncAndWait());
        QCOMPARE(rig.label()->text(), QStringLiteral("Up to date"));
        QCOMPARE(rig.nine.firmwareImage(), software);
    }

    // Regression: a sync that never ran, because its key went away while the
    // worker was busy, left "Synchronizing Icons" at 0 % on the panel of every
    // key plugged in after it.
    void droppedSync_leavesNothingOnTheNextKeysPanel()
    {
        LogCapture log;
        PanelRig rig;
        rig.open();
        QVERIFY(rig.plug(rig.nine));

        // The worker writes a PIN the key does not answer yet...
        rig.nine.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold);
        auto *pin = rig.window->findChild<QLineEdit *>(QStringLiteral("PinLineEdit"));
        pin->setFocus();
        pin->selectAll();
        QTest::keyClick(pin, Qt::Key_Backspace);
        QTest::keyClicks(pin, QStringLiteral("6813"));
        const int before = rig.nine.receivedCount();
        QTest::mouseClick(rig.window->findChild<QPushButton *>(QStringLiteral("updateButton")),
                          Qt::LeftButton);
        QVERIFY(rig.nine.waitForReceived(before + 1, std::chrono::seconds(10)));
        // ...when Sync Key is clicked, so the sync waits behind the write.
        QTest::mouseClick(rig.button(), Qt::LeftButton);
        QVERIFY(rig.bar()->isVisible());
        QCOMPARE(rig.bar()->format(), QStringLiteral("Synchronizing Icons"));

        // The key goes before the worker gets to the sync.
        QVERIFY(rig.pull());
        QVERIFY(rig.boxes.waitFor(1));
        QTRY_VERIFY(
            log.contains(QStringLiteral("Worker: requests meant for the key that went, dropped")));

        QVERIFY(rig.plug(rig.eight));
        QVERIFY(rig.bar()->isHidden());
        QVERIFY(rig.button()->isEnabled());
        QVERIFY(rig.label()->text().isEmpty());
        QCOMPARE(PanelRig::starts(rig.eight), QStringList());
        QVERIFY(rig.boxes.boxes().contains(
            ModalBoxes::box(QString(), QMessageBox::Critical, QStringLiteral("Update timed out"))));

        // The next key's own sync shows and ends as usual.
        QVERIFY(rig.syncAndWait());
        QCOMPARE(rig.label()->text(), QStringLiteral("Up to date"));
        QVERIFY(rig.bar()->isHidden());
    }

private:
    std::unique_ptr<TempSettings> settings;
};

QTEST_MAIN(SyncPanelTest)
#include "tst_syncpanel.moc"
