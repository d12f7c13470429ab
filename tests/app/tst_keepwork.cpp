// The window never drops the technician's work unasked: edits when another
// profile is picked, the window closes or the key goes; a profile deleted;
// a logo of their own under a sync; the key's settings under a restore; work
// running when the window closes; and the last write, which can be undone.
// Every outcome is checked in the simulated key's store.
#include "keysettings.h"
#include "restoredialog.h"
#include "statusline.h"
#include "stepper.h"
#include "synciconsform.h"
#include "windowrig.h"

#include "../sync/assetstore.h"

#include <QApplication>
#include <QJsonObject>
#include <QTreeWidget>
#include <QtTest>

#include <functional>

namespace {

using Box = ModalBoxes::Box;

// A sync is many exchanges: a 10 s key time-out lasts 1 s.
constexpr double kTimeScale = 0.1;

// The real window over one simulated key with profiles "home" (slot 0) and
// "site" (slot 1, active), and an asset set in the test's settings folder. A
// key of software 10.10 keeps profiles, its SIM fields not editable; one of
// 9.8.7 (type 9) takes images and software, its settings all in its key info.
struct KeepRig : WindowOnBus
{
    SimulatedKey key;
    AssetStore store;

    explicit KeepRig(const QByteArray &software = "10.10.0") : WindowOnBus(kTimeScale)
    {
        SimulatedKey::Info info = key.info();
        info.serial = 0x0A0B0C0D;
        info.box = "BOX-0001";
        info.softwareVersion = software;
        info.cell = "+4711";
        info.pin = "2468";
        info.puk = "87654321";
        info.apn = "key.apn";
        info.password = "apn-secret";
        info.server = "locks.key";
        info.port = 7000;
        info.assetServer = "assets.key";
        info.assetPort = 7001;
        key.setInfo(info);
        key.setProfile(
            0, {"home", "home.apn", "me", "home-pw", "locks.home", 9000, "assets.home", 8088});
        key.setProfile(
            1, {"site", "site.apn", "", "site-pw", "locks.site", 9001, "assets.site", 8089});
        key.setActiveProfile(1);
    }

    ~KeepRig() { close(); }

    bool start()
    {
        open();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window.get()) && plug(key);
    }

    QLineEdit *edit(const char *name) const { return find<QLineEdit>(name); }
    QPushButton *button(const char *name) const { return find<QPushButton>(name); }
    QComboBox *profiles() const { return find<QComboBox>("profilesBox"); }
    KeyInfoForm *form() const { return find<KeyInfoForm>("keyInfoWidget"); }
    QPushButton *syncButton() const
    {
        return find<SyncIconsForm>("syncIconsWidget")->findChild<QPushButton *>("syncButton");
    }
    QLabel *syncLabel() const
    {
        return find<SyncIconsForm>("syncIconsWidget")->findChild<QLabel *>("label");
    }
    QList<QJsonObject> record() const
    {
        return CommissioningRecord(SettingsStore().folder()).read();
    }
    int commands() const { return WindowRig::commandCount(key); }

    // Types into a field as a technician does, without writing anything.
    void type(const char *field, const QString &text) const
    {
        WindowRig::retype(edit(field), text);
    }
    // "Update" with the PIN changed, and waits until the key holds it.
    bool writePin(const QString &pin)
    {
        type("PinLineEdit", pin);
        QTest::mouseClick(button("updateButton"), Qt::LeftButton);
        return QTest::qWaitFor([&] { return key.info().pin == pin.toUtf8(); }, 10000);
    }
    // "Save" of the shown profile with a new APN, and waits until slot holds it.
    bool writeApn(int slot, const QString &apn)
    {
        type("nameLineEdit", apn);
        QTest::mouseClick(button("setButton"), Qt::LeftButton);
        return QTest::qWaitFor(
            [&] { return key.profile(slot) && key.profile(slot)->apn == apn.toUtf8(); }, 10000);
    }
    bool syncAndWait()
    {
        if (!QTest::qWaitFor([this] { return syncButton()->isEnabled(); }, 10000))
            return false;
        QTest::mouseClick(syncButton(), Qt::LeftButton);
        return QTest::qWaitFor([this] { return syncLabel()->text() == "Up to date"; }, 30000);
    }
};

RestoreDialog *openRestoreDialog()
{
    return qobject_cast<RestoreDialog *>(QApplication::activeModalWidget());
}

// "Restore Settings…" with the newest snapshot chosen and "Restore" pressed;
// the boxes that follow are answered as queued.
bool restoreNewest(KeepRig &rig)
{
    rig.boxes.hold(true);
    Stepper stepper;
    stepper.when([] { return openRestoreDialog() != nullptr; },
                 [&rig] {
                     RestoreDialog *dialog = openRestoreDialog();
                     auto *list = dialog->findChild<QTreeWidget *>("snapshotList");
                     list->setCurrentItem(list->topLevelItem(0));
                     rig.boxes.hold(false);
                     dialog->findChild<QPushButton *>("restoreButton")->click();
                 });
    rig.action("actionRestore_Settings")->trigger();
    const bool done = stepper.waitDone();
    rig.boxes.hold(false);
    return done;
}

QString lastOwnLogo(const QList<QJsonObject> &record)
{
    for (int i = record.size() - 1; i >= 0; --i)
        if (record.at(i).value("event").toString() == QStringLiteral("sync icons"))
            return record.at(i).value("ownLogo").toString();
    return QStringLiteral("no sync");
}

} // namespace

class KeepWorkTest : public QObject
{
    Q_OBJECT

private slots:
    void switchProfile_withEdits_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QByteArray>("siteOnKey"); // the APN of "site" on the key after
        QTest::addColumn<int>("shown");            // the profile shown after
        QTest::addColumn<QString>("apnField");     // what the APN field shows after
        QTest::newRow("Save") << int(QMessageBox::Save) << QByteArray("site.edited") << 0
                              << "home.apn";
        QTest::newRow("Discard") << int(QMessageBox::Discard) << QByteArray("site.apn") << 0
                                 << "home.apn";
        QTest::newRow("Cancel") << int(QMessageBox::Cancel) << QByteArray("site.apn") << 1
                                << "site.edited";
    }

    void switchProfile_withEdits()
    {
        QFETCH(int, answer);
        QFETCH(QByteArray, siteOnKey);
        QFETCH(int, shown);
        QFETCH(QString, apnField);
        KeepRig rig;
        QVERIFY(rig.start());
        QTRY_COMPARE(rig.profiles()->currentText(), QStringLiteral("site"));
        const int commands = rig.commands();

        rig.type("nameLineEdit", QStringLiteral("site.edited"));
        rig.boxes.answer(QMessageBox::StandardButton(answer));
        rig.profiles()->setCurrentIndex(0);
        QCOMPARE(rig.boxes.boxes(),
                 QList<Box>{ModalBoxes::box("Unsaved profile", QMessageBox::Question,
                                            "Profile \"site\" has edits not yet saved to the key: "
                                            "APN.\nSave them first?")});
        QTRY_COMPARE_WITH_TIMEOUT(rig.key.profile(1)->apn, siteOnKey, 10000);
        QCOMPARE(rig.profiles()->currentIndex(), shown);
        QCOMPARE(rig.edit("nameLineEdit")->text(), apnField);
        QCOMPARE(rig.commands(), commands + (answer == QMessageBox::Save ? 1 : 0));
        QCOMPARE(rig.key.profile(0)->apn, QByteArray("home.apn"));
        if (answer == QMessageBox::Discard) {
            // Gone for good: back on "site", the key's value and no question.
            rig.profiles()->setCurrentIndex(1);
            QCOMPARE(rig.edit("nameLineEdit")->text(), QStringLiteral("site.apn"));
            QCOMPARE(rig.boxes.count(), 1);
        }
        QCOMPARE(rig.form()->unsavedEdits().isEmpty(), answer != QMessageBox::Cancel);
    }

    void deleteProfile_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<QString>("question");
        const QString home = QStringLiteral("Delete profile \"home\" from the key?");
        const QString site = QStringLiteral(
            "Delete profile \"site\" from the key?\nIt is the active profile: the key has no "
            "active profile until you set another.");
        QTest::newRow("declined") << 0 << false << home;
        QTest::newRow("confirmed") << 0 << true << home;
        QTest::newRow("active, declined") << 1 << false << site;
        QTest::newRow("active, confirmed") << 1 << true << site;
    }

    void deleteProfile()
    {
        QFETCH(int, position);
        QFETCH(bool, confirmed);
        QFETCH(QString, question);
        KeepRig rig;
        QVERIFY(rig.start());
        QTRY_COMPARE(rig.profiles()->currentText(), QStringLiteral("site"));
        rig.profiles()->setCurrentIndex(position);
        const QByteArray before = keySettings(rig.key);
        const int commands = rig.commands();

        rig.boxes.answer(confirmed ? QMessageBox::Yes : QMessageBox::No);
        rig.button("clearButton")->setFocus();
        QTest::mouseClick(rig.button("clearButton"), Qt::LeftButton);
        QCOMPARE(rig.boxes.boxes().value(0),
                 ModalBoxes::box("Delete profile", QMessageBox::Question, question));
        if (confirmed) {
            QTRY_VERIFY_WITH_TIMEOUT(!rig.key.profile(position), 10000);
            QCOMPARE(rig.key.profileCount(), 1);
            QCOMPARE(rig.profiles()->count(), 1);
        } else {
            QCOMPARE(rig.profiles()->count(), 2);
            QCOMPARE(rig.profiles()->currentIndex(), position);
            // Nothing went to the key, not even after its answer to the last read.
            QVERIFY(rig.key.waitForReceived(rig.key.receivedCount(), std::chrono::seconds(1)));
            QCOMPARE(rig.commands(), commands);
            QCOMPARE(keySettings(rig.key), before);
        }
        // Never on "Delete", where one more press would take the next profile.
        QCOMPARE(rig.window->focusWidget(), static_cast<QWidget *>(rig.profiles()));
    }

    void syncWithOwnLogo_data()
    {
        QTest::addColumn<uint32_t>("logoVersion"); // the logo the key lists
        QTest::addColumn<int>("answer");           // to the logo question; none when not asked
        QTest::addColumn<bool>("replaced");
        QTest::addColumn<QString>("recorded");
        QTest::newRow("\"Change Logo\" logo kept") << 1u << int(QMessageBox::No) << false << "kept";
        QTest::newRow("\"Change Logo\" logo replaced")
            << 1u << int(QMessageBox::Yes) << true << "replaced";
        QTest::newRow("a plan's logo kept")
            << 0x80001234u << int(QMessageBox::No) << false << "kept";
        QTest::newRow("the image set's older logo: not asked")
            << 2u << int(QMessageBox::NoButton) << true << "";
    }

    void syncWithOwnLogo()
    {
        QFETCH(uint32_t, logoVersion);
        QFETCH(int, answer);
        QFETCH(bool, replaced);
        QFETCH(QString, recorded);
        KeepRig rig("9.8.7");
        const QByteArray own = AssetStore::bitmap(61000, 'o');
        rig.key.setFile("logo.bmp", own, logoVersion);
        rig.store.addImages("images", {{"varn.bmp", AssetStore::bitmap(61000, 'v'), 3},
                                       {"lock.bmp", AssetStore::bitmap(200, 'l'), 2}});
        rig.store.addPackage("nine", "9.9.1");
        QVERIFY(rig.start());
        QTRY_COMPARE_WITH_TIMEOUT(rig.syncLabel()->text(),
                                  QStringLiteral("Update available - 9.9.1"), 10000);

        if (answer != QMessageBox::NoButton)
            rig.boxes.answer(QMessageBox::StandardButton(answer));
        QVERIFY(rig.syncAndWait());
        if (answer != QMessageBox::NoButton) {
            QCOMPARE(rig.boxes.count(), 1);
            const Box box = rig.boxes.boxes().at(0);
            QCOMPARE(box.title, QStringLiteral("Sync Key"));
            QVERIFY2(box.text.startsWith(QStringLiteral("Key 0A0B0C0D shows ")),
                     qPrintable(box.text));
            QVERIFY2(box.text.contains(logoVersion == 1 ? "\"Change Logo\"" : "commissioning plan"),
                     qPrintable(box.text));
        } else {
            QCOMPARE(rig.boxes.count(), 0);
        }

        // The rest is sent either way.
        const QMap<QByteArray, SimulatedKey::File> files = rig.key.files();
        QCOMPARE(files.value("lock.bmp").version, 2u);
        QCOMPARE(files.value("logo.bmp").version, replaced ? 3u : logoVersion);
        if (!replaced)
            QCOMPARE(files.value("logo.bmp").data, own);
        QCOMPARE(lastOwnLogo(rig.record()), recorded);
    }

    void restoreOnTheSameKey_data()
    {
        QTest::addColumn<bool>("agreed");
        QTest::newRow("agreed") << true;
        QTest::newRow("declined") << false;
    }

    // Lists only what differs from the key now, and writes only that.
    void restoreOnTheSameKey()
    {
        QFETCH(bool, agreed);
        KeepRig rig;
        const QByteArray original = keySettings(rig.key);
        QVERIFY(rig.start());
        // The snapshot is taken before the first of these writes.
        WindowRig::click(rig.find<QCheckBox>("manualModeCheck"));
        QTest::mouseClick(rig.button("updateButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(int(rig.key.info().options),
                                  int(keyoption::ManualTransactionDownload), 10000);
        QVERIFY(rig.writeApn(1, QStringLiteral("site.new")));
        const QByteArray changed = keySettings(rig.key);
        const int commands = rig.commands();

        rig.boxes.answer(agreed ? QMessageBox::Yes : QMessageBox::No);
        QVERIFY(restoreNewest(rig));
        QVERIFY(rig.boxes.waitFor(1));
        const Box question = rig.boxes.boxes().at(0);
        QCOMPARE(question.title, QStringLiteral("Restore Settings"));
        QVERIFY2(question.text.endsWith(
                     QStringLiteral("These change on the key:\n• options: Manual Transaction "
                                    "Download → none\n• Profile 1 (site): APN")),
                 qPrintable(question.text));
        if (agreed) {
            QVERIFY(rig.boxes.waitFor(2));
            QCOMPARE(rig.boxes.boxes().at(1),
                     ModalBoxes::box("Restore Settings", QMessageBox::Information,
                                     "The settings were restored."));
            QCOMPARE(keySettings(rig.key), original);
            // One key-info write and one profile write; nothing equal was sent.
            QCOMPARE(rig.commands(), commands + 2);
        } else {
            QVERIFY(rig.key.waitForReceived(rig.key.receivedCount(), std::chrono::seconds(1)));
            QCOMPARE(keySettings(rig.key), changed);
            QCOMPARE(rig.commands(), commands);
            QCOMPARE(rig.boxes.count(), 1);
        }
    }

    void closeDuringSync_data()
    {
        QTest::addColumn<bool>("stop");
        QTest::newRow("wait") << false;
        QTest::newRow("stop now") << true;
    }

    void closeDuringSync()
    {
        QFETCH(bool, stop);
        KeepRig rig("9.8.7");
        const QByteArray software(24000, '9');
        rig.store.addPackage("nine", "9.9.1", software);
        // Slow chunks: the sync is still running when the window is closed.
        rig.key.setFault(SimulatedKey::Request::FileChunk, SimulatedKey::Fault::Late, -1, 40);
        QVERIFY(rig.start());
        QTRY_COMPARE_WITH_TIMEOUT(rig.syncLabel()->text(),
                                  QStringLiteral("Update available - 9.9.1"), 10000);
        // Reports as the window gets them, on this thread: a spy on the worker
        // would write from the worker's thread.
        QList<JobReport> finished;
        QObject::connect(rig.worker(), &USBthread::jobFinished, rig.window.get(),
                         [&finished](const JobReport &report) { finished << report; });

        QTest::mouseClick(rig.syncButton(), Qt::LeftButton);
        QVERIFY(rig.worker()->busy());
        QVERIFY(QTest::qWaitFor(
            [&] { return !rig.key.files().isEmpty() || rig.key.receivedCount() > 20; }, 10000));
        rig.boxes.answer(stop ? QMessageBox::Abort : QMessageBox::Yes);
        rig.window->close();
        QCOMPARE(rig.boxes.count(), 1);
        const Box box = rig.boxes.boxes().at(0);
        QCOMPARE(box.title, QStringLiteral("Close"));
        QVERIFY2(box.text.startsWith(QStringLiteral("Work on key 0A0B0C0D is still running")),
                 qPrintable(box.text));
        QVERIFY(box.text.contains(QStringLiteral("the key may be left half-written, and the next "
                                                 "sync will finish it")));

        if (stop) {
            QVERIFY(!rig.window->isVisible());
            // The stopped job may already have reported while the box was open.
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
            const JobReport report = finished.at(0);
            QCOMPARE(report.endedBy(), StepOutcome::Status::Stopped);
            QVERIFY(rig.key.firmwareImage().isEmpty());
        } else {
            QVERIFY(rig.window->isVisible());
            // Closes by itself once the sync is done, the software whole on the key.
            QTRY_VERIFY_WITH_TIMEOUT(!rig.window->isVisible(), 60000);
            QCOMPARE(rig.key.firmwareImage(), software);
            QCOMPARE(finished.size(), 1);
            QVERIFY(finished.at(0).ok());
        }
        QCOMPARE(rig.boxes.count(), 1);
    }

    void closeWithEdits_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QByteArray>("pinOnKey");
        QTest::newRow("Save") << int(QMessageBox::Save) << true << QByteArray("1357");
        QTest::newRow("Discard") << int(QMessageBox::Discard) << true << QByteArray("2468");
        QTest::newRow("Cancel") << int(QMessageBox::Cancel) << false << QByteArray("2468");
    }

    void closeWithEdits()
    {
        QFETCH(int, answer);
        QFETCH(bool, closed);
        QFETCH(QByteArray, pinOnKey);
        KeepRig rig("9.8.7");
        QVERIFY(rig.start());
        rig.type("PinLineEdit", QStringLiteral("1357"));
        const int commands = rig.commands();

        rig.boxes.answer(QMessageBox::StandardButton(answer));
        rig.window->close();
        QCOMPARE(rig.boxes.boxes().value(0),
                 ModalBoxes::box("Close", QMessageBox::Question,
                                 "Key 0A0B0C0D has edits not yet written:\n• SIM PIN\nSave them "
                                 "before closing?"));
        QTRY_COMPARE_WITH_TIMEOUT(!rig.window->isVisible(), closed, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.key.info().pin, pinOnKey, 10000);
        QCOMPARE(rig.commands(), commands + (answer == QMessageBox::Save ? 1 : 0));
        if (!closed)
            QCOMPARE(rig.edit("PinLineEdit")->text(), QStringLiteral("1357"));
        QCOMPARE(rig.boxes.count(), 1);
    }

    // Edits belong to their key: none reaches the next one.
    void keyPulledWithEdits_dropsThem()
    {
        SimulatedKey other; // outlives the window that may still hold it
        KeepRig rig("9.8.7");
        SimulatedKey::Info info = other.info();
        info.serial = 0x00C0FFEE;
        info.softwareVersion = "9.8.7";
        info.pin = "0000";
        other.setInfo(info);
        QVERIFY(rig.start());
        rig.type("PinLineEdit", QStringLiteral("1357"));
        rig.type("nameLineEdit", QStringLiteral("edited.apn"));

        rig.bus.unplug();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.form()->isEnabled(), 10000);
        QTRY_COMPARE(
            rig.window->statusLine()->text(),
            QStringLiteral("The edits not yet written to key 0A0B0C0D went with the key."));
        QVERIFY(rig.plug(other));
        QCOMPARE(rig.edit("PinLineEdit")->text(), QStringLiteral("0000"));
        QVERIFY(rig.form()->unsavedEdits().isEmpty());
        const int commands = WindowRig::commandCount(other);
        rig.window->close(); // nothing to ask about
        QVERIFY(!rig.window->isVisible());
        QCOMPARE(rig.boxes.count(), 0);
        QCOMPARE(WindowRig::commandCount(other), commands);
        QCOMPARE(rig.key.info().pin, QByteArray("2468"));
        rig.close();
    }

    void undoLastWrite_data()
    {
        QTest::addColumn<bool>("profile"); // a profile write on a key of 10.10, else a PIN on 9.8.7
        QTest::addColumn<QString>("listed");
        QTest::newRow("after a key-info write") << false << "• SIM PIN";
        QTest::newRow("after a profile write") << true << "• Profile 1 (site): APN";
    }

    void undoLastWrite()
    {
        QFETCH(bool, profile);
        QFETCH(QString, listed);
        KeepRig rig(profile ? "10.10.0" : "9.8.7");
        const QByteArray original = keySettings(rig.key);
        QVERIFY(rig.start());
        QAction *undo = rig.action("actionUndo_Last_Write");
        QVERIFY(!undo->isEnabled()); // a read alone is nothing to undo
        if (profile)
            QVERIFY(rig.writeApn(1, QStringLiteral("site.new")));
        else
            QVERIFY(rig.writePin(QStringLiteral("1357")));
        QTRY_VERIFY_WITH_TIMEOUT(undo->isEnabled(), 10000);
        QVERIFY(keySettings(rig.key) != original);

        rig.boxes.answer({QMessageBox::Yes, QMessageBox::Ok});
        undo->trigger();
        QVERIFY(rig.boxes.waitFor(2));
        QCOMPARE(rig.boxes.boxes().at(0).title, QStringLiteral("Undo Last Write"));
        QVERIFY2(rig.boxes.boxes().at(0).text.endsWith(listed),
                 qPrintable(rig.boxes.boxes().at(0).text));
        QCOMPARE(rig.boxes.boxes().at(1),
                 ModalBoxes::box("Undo Last Write", QMessageBox::Information,
                                 "The last write was undone."));
        QCOMPARE(keySettings(rig.key), original);
        // The form shows what the key holds again; one step back only.
        QTRY_COMPARE(rig.edit(profile ? "nameLineEdit" : "PinLineEdit")->text(),
                     profile ? QStringLiteral("site.apn") : QStringLiteral("2468"));
        QVERIFY(!undo->isEnabled());

        // Another write can be undone again, but not once its key is gone.
        if (profile)
            QVERIFY(rig.writeApn(1, QStringLiteral("site.newer")));
        else
            QVERIFY(rig.writePin(QStringLiteral("9999")));
        QTRY_VERIFY_WITH_TIMEOUT(undo->isEnabled(), 10000);
        rig.bus.unplug();
        QTRY_VERIFY_WITH_TIMEOUT(!undo->isEnabled(), 10000);
    }
};

QTEST_MAIN(KeepWorkTest)
#include "tst_keepwork.moc"
