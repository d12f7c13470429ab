/*
 * Drives the restore path of the commissioning window from start to finish. A simulated key is
 * plugged into a WindowRig, its settings are changed through the form or directly on the key, and
 * the Restore Settings dialog is worked to put a stored snapshot back. Snapshots are found under
 * the rig's data folder with KeySnapshot::list and loaded so their contents can be checked. The
 * dialog steps run while the box helper holds boxes, and each step releases the hold before it
 * closes the dialog. Each test then checks the key's stored settings, the snapshots on disk, the
 * boxes shown and the last entry of the commissioning record.
 */
#include "keysettings.h"
#include "keysnapshot.h"
#include "plantedfiles.h"
#include "restoredialog.h"
#include "windowrig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTreeWidget>
#include <QtTest>

#include <functional>

namespace {

using Box = ModalBoxes::Box;

// Returns null unless the active modal widget is a RestoreDialog, so a stepper condition stays
// false until the dialog is really up.
RestoreDialog *openDialog()
{
    return qobject_cast<RestoreDialog *>(QApplication::activeModalWidget());
}

QTreeWidget *listOf(RestoreDialog *dialog)
{
    // Found by object name; if no child has that name this returns null.
    return dialog->findChild<QTreeWidget *>("snapshotList");
}

// Chooses "Restore Settings…" and lets act work the dialog. Boxes wait while
// the dialog is open (the box helper would close it); act frees them again
// before it closes the dialog.
bool inRestoreDialog(
    WindowRig &rig,
    const QList<std::pair<Stepper::Condition, std::function<void(RestoreDialog *)>>> &steps)
{
    // The hold is set before the action fires, so no box raised while the dialog opens is answered
    // behind it.
    rig.boxes.hold(true);
    Stepper stepper;
    for (const auto &step : steps) {
        const auto condition = step.first;
        const auto act = step.second;
        // Each condition is wrapped so it is tested only while the dialog is open, and each act
        // gets that dialog; steps are registered in list order.
        stepper.when([condition] { return openDialog() && condition(); },
                     [act] { act(openDialog()); });
    }
    // The stepper is armed before triggering, because the dialog may run its own event loop inside
    // trigger().
    rig.action("actionRestore_Settings")->trigger();
    // The hold is lifted whatever waitDone reports, so a failed wait cannot leave later boxes
    // held.
    const bool done = stepper.waitDone();
    rig.boxes.hold(false);
    return done;
}

// Restores from the first row of the list and returns false if the step never ran, for example
// when the dialog did not open.
bool restoreTop(WindowRig &rig)
{
    return inRestoreDialog(rig, {{[] { return true; },
                                  [&rig](RestoreDialog *dialog) {
                                      QTreeWidget *list = listOf(dialog);
                                      list->setCurrentItem(list->topLevelItem(0));
                                      // Released before the click because the click raises the
                                      // confirmation and outcome boxes, and the tests need those
                                      // boxes answered.
                                      rig.boxes.hold(false);
                                      dialog->findChild<QPushButton *>("restoreButton")->click();
                                  }}});
}

// Gathers the snapshots on disk for one serial and skips files that fail to load. They are sorted
// oldest first by their taken time, so after writes on two plugs, at(0) is from the first plug and
// at(1) from the second.
QList<KeySnapshot> snapshotsOf(const WindowRig &rig, const QString &serial)
{
    QList<KeySnapshot> found;
    for (const KeySnapshot::Listed &listed : KeySnapshot::list(rig.dataFolder())) {
        KeySnapshot snapshot;
        if (listed.serial == serial && KeySnapshot::load(listed.path, &snapshot, nullptr))
            found << snapshot;
    }
    std::sort(found.begin(), found.end(),
              [](const KeySnapshot &a, const KeySnapshot &b) { return a.taken < b.taken; });
    return found;
}

// Saves the selected profile with a new APN through the form.
void saveApn(WindowRig &rig, const QString &apn)
{
    WindowRig::retype(rig.edit("nameLineEdit"), apn);
    QTest::mouseClick(rig.button("setButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.isBlue(rig.edit("nameLineEdit")), 10000);
}

} // namespace

class RestoreTest : public QObject
{
    Q_OBJECT

private slots:
    void snapshot_takenBeforeTheFirstWrite_holdsWhatWasRead()
    {
        WindowRig rig;
        rig.open();
        QVERIFY(rig.plug(rig.withProfiles));
        QVERIFY(KeySnapshot::list(rig.dataFolder()).isEmpty()); // a read alone keeps none

        saveApn(rig, QStringLiteral("site.new"));
        QList<KeySnapshot> taken = snapshotsOf(rig, QStringLiteral("00C0FFEE"));
        QCOMPARE(taken.size(), 1);
        const KeySnapshot &first = taken.at(0);
        QCOMPARE(first.info.box, QStringLiteral("BOX-0002"));
        QCOMPARE(first.info.pin, QStringLiteral("2468"));
        QCOMPARE(first.info.password, QStringLiteral("apn-secret"));
        QCOMPARE(first.info.port, QStringLiteral("7000"));
        QCOMPARE(int(first.info.options), int(keyoption::ManualTransactionDownload));
        QVERIFY(first.profilesRead);
        QCOMPARE(first.profiles.size(), 2);
        QCOMPARE(first.profiles.at(1).apn, QStringLiteral("site.apn")); // as read, not as written
        QCOMPARE(first.profiles.at(1).password, QStringLiteral("site-pw"));
        QCOMPARE(int(first.active), 1);

        // Later writes to the same key take none; the next plug starts anew.
        rig.profiles()->setCurrentIndex(0);
        saveApn(rig, QStringLiteral("home.new"));
        QCOMPARE(snapshotsOf(rig, QStringLiteral("00C0FFEE")).size(), 1);
        QVERIFY(rig.pull());
        QVERIFY(rig.plug(rig.withProfiles));
        QCOMPARE(snapshotsOf(rig, QStringLiteral("00C0FFEE")).size(), 1);
        saveApn(rig, QStringLiteral("site.newer"));
        taken = snapshotsOf(rig, QStringLiteral("00C0FFEE"));
        QCOMPARE(taken.size(), 2);
        // The second snapshot holds what the first plug's writes left: site.new in slot 1 and
        // home.new in slot 0, not the values first read.
        QCOMPARE(taken.at(1).profiles.at(1).apn, QStringLiteral("site.new"));
        QCOMPARE(taken.at(1).profiles.at(0).apn, QStringLiteral("home.new"));
        // None of the writes or snapshots raised a box.
        QCOMPARE(rig.boxes.count(), 0);
    }

    void restore_toTheSameKey_bringsEverythingBack()
    {
        WindowRig rig;
        rig.open();
        // Taken before the key is plugged, as the reference that the restored key must match byte
        // for byte.
        const QByteArray original = keySettings(rig.withProfiles);
        QVERIFY(rig.plug(rig.withProfiles));

        // Changes through the window: an option, a profile, a deletion…
        WindowRig::click(rig.find<QCheckBox>("manualModeCheck"));
        QTest::mouseClick(rig.button("updateButton"), Qt::LeftButton);
        // Waits on the key itself rather than the form until the cleared option has landed.
        QTRY_COMPARE_WITH_TIMEOUT(int(rig.withProfiles.info().options), 0, 10000);
        saveApn(rig, QStringLiteral("site.new"));
        rig.profiles()->setCurrentIndex(0);
        // The answer is queued before the click, so the delete confirmation is accepted.
        rig.boxes.answer(QMessageBox::Yes); // "Delete profile"
        QTest::mouseClick(rig.button("clearButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.withProfiles.profile(0), 10000);
        // …and one behind the tool's back.
        rig.withProfiles.setProfile(3, {"extra", "x", "", "", "locks.x", 1, "assets.x", 2});
        rig.withProfiles.setActiveProfile(3);
        QVERIFY(keySettings(rig.withProfiles) != original);
        QCOMPARE(rig.boxes.count(), 1); // "Delete profile"
        // Cleared so that the restore's boxes are counted from index 0.
        rig.boxes.clear();

        rig.boxes.answer(QMessageBox::Yes); // what will change
        QVERIFY(restoreTop(rig));
        QVERIFY(rig.boxes.waitFor(2));
        QCOMPARE(rig.boxes.boxes().at(0).title, QStringLiteral("Restore Settings"));
        QCOMPARE(rig.boxes.boxes().at(0).icon, QMessageBox::Question);
        QCOMPARE(rig.boxes.boxes().at(1),
                 ModalBoxes::box("Restore Settings", QMessageBox::Information,
                                 "The settings were restored."));
        // Byte equality covers the option, the APN, the deleted slot 0, the extra slot 3 and the
        // active slot together.
        QCOMPARE(keySettings(rig.withProfiles), original);
        QCOMPARE(rig.withProfiles.info().serial, 0x00C0FFEEu);

        // The window shows the key as it is now.
        QTRY_COMPARE(rig.profiles()->count(), 2);
        QCOMPARE(rig.profiles()->itemText(0), QStringLiteral("home"));
        // The current entry follows the key's active slot after the restore, not the slot selected
        // before it.
        QCOMPARE(rig.profiles()->currentText(), QStringLiteral("site"));
        QCOMPARE(rig.edit("nameLineEdit")->text(), QStringLiteral("site.apn"));
        const QList<QJsonObject> record = rig.record();
        QCOMPARE(record.last().value("event").toString(), QStringLiteral("restore"));
        QCOMPARE(record.last().value("outcome").toString(), QStringLiteral("ok"));
    }

    // Prepare one key, keep a snapshot of it as prepared, then repeat its
    // settings on the next key: never its serial, box or display.
    void restore_toAnotherKey_keepsItsSerialAndBox_data()
    {
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("confirmed") << true;
        QTest::newRow("declined") << false;
    }

    void restore_toAnotherKey_keepsItsSerialAndBox()
    {
        QFETCH(bool, confirmed);
        WindowRig rig;
        rig.open();
        QVERIFY(rig.plug(rig.withProfiles));
        // This first write takes the snapshot of the key as read; the dialog below then saves a
        // second one as prepared.
        saveApn(rig, QStringLiteral("site.prepared"));
        QVERIFY(inRestoreDialog(
            rig, {{[] { return true; },
                   [](RestoreDialog *dialog) {
                       QCOMPARE(listOf(dialog)->topLevelItemCount(), 1);
                       dialog->findChild<QPushButton *>("saveSnapshotButton")->click();
                   }},
                  {[] { return listOf(openDialog())->topLevelItemCount() == 2; },
                   [&rig](RestoreDialog *dialog) {
                       rig.boxes.hold(false);
                       // Closing with reject restores nothing; the boxes are released first, as
                       // the helper requires.
                       dialog->reject();
                   }}}));
        // The settings that the fresh key must match when the copy is confirmed.
        const QByteArray prepared = keySettings(rig.withProfiles);
        QVERIFY(rig.pull());

        QVERIFY(rig.plug(rig.fresh));
        const QByteArray before = keySettings(rig.fresh);
        rig.boxes.answer(confirmed ? QMessageBox::Yes : QMessageBox::No);
        // Confirmed or declined, the first row must hold the prepared settings for the comparison
        // with prepared below to pass.
        QVERIFY(restoreTop(rig));
        QVERIFY(rig.boxes.waitFor(confirmed ? 2 : 1));
        QCOMPARE(rig.boxes.boxes().at(0).title, QStringLiteral("Restore Settings"));
        QCOMPARE(rig.boxes.boxes().at(0).icon, QMessageBox::Question);
        // On failure the whole box text is printed.
        QVERIFY2(rig.boxes.boxes().at(0).text.startsWith(
                     "These settings were taken from key 00C0FFEE.\nCopy them to key 0BADF00D?"),
                 qPrintable(rig.boxes.boxes().at(0).text));

        // Read in both cases: the fresh key's serial and box stay its own whether the copy ran or
        // not.
        const SimulatedKey::Info after = rig.fresh.info();
        QCOMPARE(after.serial, 0x0BADF00Du);
        QCOMPARE(after.box, QByteArray("BOX-0003"));
        QVERIFY(after.truly);
        if (!confirmed) {
            // Declining sends no command and takes no snapshot of the fresh key.
            QCOMPARE(WindowRig::commandCount(rig.fresh), 0);
            QCOMPARE(keySettings(rig.fresh), before);
            QVERIFY(snapshotsOf(rig, QStringLiteral("0BADF00D")).isEmpty());
            return;
        }
        QCOMPARE(rig.boxes.boxes().at(1).text, QStringLiteral("The settings were restored."));
        QCOMPARE(keySettings(rig.fresh), prepared);
        QCOMPARE(rig.fresh.profile(1)->apn, QByteArray("site.prepared"));
        // What the key held before is kept, so the copy can be undone.
        const QList<KeySnapshot> undo = snapshotsOf(rig, QStringLiteral("0BADF00D"));
        QCOMPARE(undo.size(), 1);
        // One profile named factory: the fresh key as it was before the copy.
        QCOMPARE(undo.at(0).profiles.size(), 1);
        QCOMPARE(undo.at(0).profiles.at(0).name, QStringLiteral("factory"));
    }

    // Profiles cannot go to a key that keeps none: its key info is copied,
    // and the restore says it could not bring everything.
    void restore_profilesOntoAKeyWithoutThem_isNotCalledDone()
    {
        WindowRig rig;
        rig.open();
        QVERIFY(rig.plug(rig.withProfiles));
        saveApn(rig, QStringLiteral("site.new"));
        QVERIFY(rig.pull());
        QVERIFY(rig.plug(rig.plain));
        rig.boxes.answer(QMessageBox::Yes);
        QVERIFY(restoreTop(rig));
        QVERIFY(rig.boxes.waitFor(2));
        QCOMPARE(rig.boxes.boxes().at(1), ModalBoxes::box("Error", QMessageBox::Critical,
                                                          "The settings could not be restored."));
        // The PIN comes from the snapshot, while the serial stays the plain key's own.
        QCOMPARE(rig.plain.info().pin, QByteArray("2468"));
        QCOMPARE(rig.plain.info().serial, 0x0A0B0C0Du);
        // The plain key still has no profiles, which is why the restore ends as failed.
        QCOMPARE(rig.plain.profileCount(), 0);
        const QJsonObject last = rig.record().last();
        QCOMPARE(last.value("event").toString(), QStringLiteral("restore"));
        QCOMPARE(last.value("reason").toString(), QStringLiteral("the key keeps no profiles"));
    }

    void restore_refusesABadSnapshot_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("problem");
        // A valid snapshot is built first. A second JSON is derived from it with its one profile
        // moved to slot 16 and the active slot set to 255. The expected text names only the slot.
        KeySnapshot snapshot;
        snapshot.taken = QDateTime::currentDateTimeUtc();
        snapshot.info.valid = true;
        snapshot.info.serial = QStringLiteral("0BADF00D");
        snapshot.profilesRead = true;
        NetProfile p;
        p.index = 2;
        snapshot.profiles << p;
        snapshot.active = 2;
        QJsonObject root = QJsonDocument::fromJson(snapshot.toJson()).object();
        QJsonObject profile = root.value("profiles").toArray().at(0).toObject();
        profile.insert("slot", 16);
        root.insert("profiles", QJsonArray{profile});
        root.insert("active", 255);

        // The first 40 bytes cut the JSON mid-document, so it no longer parses.
        QTest::newRow("not JSON") << snapshot.toJson().left(40) << "it is not valid JSON";
        QTest::newRow("slot 16") << QJsonDocument(root).toJson()
                                 << "it names profile slot 16; a key has slots 0 to 15.";
    }

    void restore_refusesABadSnapshot()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, problem);
        WindowRig rig;
        rig.open();
        // Made before the key is plugged, so the planted file is the only snapshot listed and
        // therefore the first row that restoreTop chooses.
        QVERIFY(QDir().mkpath(KeySnapshot::folder(rig.dataFolder())));
        const QString name = QStringLiteral("0BADF00D_2020-01-01_00-00-00-000.json");
        QFile file(KeySnapshot::folder(rig.dataFolder()) + '/' + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        QVERIFY(rig.plug(rig.fresh));
        const QByteArray before = keySettings(rig.fresh);

        QVERIFY(restoreTop(rig));
        QVERIFY(rig.boxes.waitFor(1));
        const Box box = rig.boxes.boxes().at(0);
        QCOMPARE(box.title, QStringLiteral("Error"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        const QString expected =
            QStringLiteral("The snapshot %1 cannot be restored: %2").arg(name, problem);
        QVERIFY2(box.text.startsWith(expected), qPrintable(box.text));
        // Refused before anything is sent: no command, and the settings are unchanged.
        QCOMPARE(WindowRig::commandCount(rig.fresh), 0);
        QCOMPARE(keySettings(rig.fresh), before);
        QCOMPARE(KeySnapshot::list(rig.dataFolder()).size(), 1); // none taken of the key
        // A single record entry, so neither a snapshot nor a write was attempted.
        QCOMPARE(rig.record().size(), 1);                        // its read, nothing written
    }

    // Regression: a link to a FIFO named like a snapshot froze the dialog's
    // list, and the window with it. It is listed with why it is refused, and
    // choosing it is refused with that reason, nothing written.
    void restore_listsARefusedFileWithItsReason()
    {
        WindowRig rig;
        rig.open();
        const QString name = QStringLiteral("0BADF00D_2020-01-01_00-00-00-000Z.json");
        const QString path = KeySnapshot::folder(rig.dataFolder()) + '/' + name;
        // plant makes a link at the snapshot's path that points to a FIFO; the guard below is
        // handed the FIFO's path.
        QVERIFY(plantedfiles::plant(plantedfiles::Kind::LinkToFifo, path));
        // The list is built in the window's thread: the guard lets it go,
        // should it hang on the FIFO, so the test fails instead.
        plantedfiles::FifoGuard guard({path + QStringLiteral(".fifo-target")});
        QVERIFY(rig.plug(rig.fresh));
        const QByteArray before = keySettings(rig.fresh);

        QStringList shown;
        QVERIFY(
            inRestoreDialog(rig, {{[] { return true; },
                                   [&rig, &shown, &name](RestoreDialog *dialog) {
                                       QTreeWidget *list = listOf(dialog);
                                       // Column 3 holds a row's file name and column 1 the text
                                       // shown for it; only the planted file's rows are gathered.
                                       for (int i = 0; i < list->topLevelItemCount(); ++i)
                                           if (list->topLevelItem(i)->text(3) == name)
                                               shown << list->topLevelItem(i)->text(1);
                                       list->setCurrentItem(list->topLevelItem(0));
                                       rig.boxes.hold(false);
                                       dialog->findChild<QPushButton *>("restoreButton")->click();
                                   }}}));
        // Exactly one row for the planted file, showing the reason in place of its contents.
        QCOMPARE(shown, QStringList{"(unreadable: it is a FIFO, not a regular file)"});
        QVERIFY(rig.boxes.waitFor(1));
        QCOMPARE(rig.boxes.boxes().at(0),
                 ModalBoxes::box("Error", QMessageBox::Critical,
                                 QStringLiteral("The snapshot %1 cannot be restored: it is a FIFO, "
                                                "not a regular file.")
                                     .arg(name)));
        // The refusal sends nothing to the fresh key.
        QCOMPARE(WindowRig::commandCount(rig.fresh), 0);
        QCOMPARE(keySettings(rig.fresh), before);
    }

    // A choice made for one key never reaches the next: pulled while the
    // dialog is open, the dialog closes and nothing is sent, then or later.
    void restore_keyPulledWhileChoosing_writesNothing()
    {
        WindowRig rig;
        rig.open();
        QVERIFY(rig.plug(rig.withProfiles));
        saveApn(rig, QStringLiteral("site.new"));
        // The baseline for proving later that the choice made in the dialog was never sent.
        const int commands = WindowRig::commandCount(rig.withProfiles);

        // Should the dialog stay open, this frees the test and says so.
        bool forced = false;
        // A single-shot timer closes the dialog after 10 s if it is still open, and it records
        // that it had to.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&forced] {
            if (RestoreDialog *dialog = openDialog()) {
                forced = true;
                dialog->reject();
            }
        });
        guard.start(10000);
        QVERIFY(inRestoreDialog(rig, {{[] { return true; },
                                       [&rig](RestoreDialog *dialog) {
                                           listOf(dialog)->setCurrentItem(
                                               listOf(dialog)->topLevelItem(0));
                                           // The key is unplugged from inside the step, with a row
                                           // chosen; the dialog is expected to close on its own.
                                           rig.bus.unplug();
                                       }}}));
        // False only if the dialog closed itself before the guard fired.
        QVERIFY(!forced);
        // With no key plugged, the form and the restore action are disabled.
        QVERIFY(!rig.form()->isEnabled());
        QVERIFY(!rig.action("actionRestore_Settings")->isEnabled());

        // Plugging the same key again only reads it, and the command count is unchanged from
        // before the dialog.
        QVERIFY(rig.plug(rig.withProfiles));
        QCOMPARE(rig.record().last().value("event").toString(), QStringLiteral("read"));
        QCOMPARE(WindowRig::commandCount(rig.withProfiles), commands);
        QCOMPARE(rig.boxes.count(), 0);
    }
};

// QTEST_MAIN builds a full application, which the window and its modal dialogs need.
QTEST_MAIN(RestoreTest)
#include "tst_restore.moc"
