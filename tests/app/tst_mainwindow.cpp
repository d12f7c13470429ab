/*
 * Tests the commissioning tool's main window against a simulated bus and simulated keys, driving
 * it through real widgets, clicks and key presses. WindowRig owns the bus, two keys, a message-box
 * recorder and the window. Each test plugs keys or sets faults first, then calls open(), and waits
 * with QTRY for the key form to enable. It then edits fields, presses Update or triggers actions,
 * and checks both the widgets and the frames the key received. Most tests end by checking the
 * recorder's box count, so an unexpected message box fails them.
 */
#include "desktopfont.h"
#include "keyinfoform.h"
#include "keytags.h"
#include "mainwindow.h"
#include "modalboxes.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "statusline.h"
#include "stepper.h"
#include "tempsettings.h"

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QtTest>

#include <memory>

namespace {

// Passed to every MainWindow in open(), so the silent and held write cases run out in
// milliseconds, while the 10000 ms QTRY limits still leave room for normal reads.
constexpr double kTimeScale = 0.02; // a 10 s key time-out lasts 200 ms

using Box = ModalBoxes::Box;

// The real window over a simulated bus with two keys to plug: one of the
// first product id, one of the second.
struct WindowRig
{
    SimulatedBus bus;
    SimulatedKey key;
    // Built with explicit ids, unlike key. truly_followsTheKey plugs it after key to show a
    // second, different key.
    SimulatedKey other{0x1F00, 0x2012};
    // Records the message boxes shown while the rig lives; the tests compare its count and
    // contents.
    ModalBoxes boxes;
    // Created only by open(), so a test can plug keys or set faults before the window first looks
    // at the bus.
    std::unique_ptr<MainWindow> window;

    // Gives the two keys different serials, so serialShown() tells which one is read. 0x0A0B0C0D
    // is shown as "0A0B0C0D" and 0x00C0FFEE as "00C0FFEE", with zero padding to eight digits.
    // key's pin "1234" is the value pinEdit_travelsToTheKey expects to find shown.
    WindowRig()
    {
        // With no server stored, the commissioning form asks for one on every connection.
        boxes.dismiss(QStringLiteral("AssetSettingsDialog"));
        SimulatedKey::Info info = key.info();
        info.serial = 0x0A0B0C0D;
        info.softwareVersion = "9.1.0";
        info.pin = "1234";
        key.setInfo(info);
        info = other.info();
        info.serial = 0x00C0FFEE;
        info.softwareVersion = "9.1.0";
        other.setInfo(info);
    }

    // Tears down in a fixed order: the window first, then an unplug, so no key is left on the bus
    // when the rig ends.
    ~WindowRig()
    {
        window.reset(); // the worker goes with it, before the bus it uses
        bus.unplug();
    }

    void open()
    {
        window = std::make_unique<MainWindow>(bus, kTimeScale);
        window->show();
    }

    // findChild searches all descendants by object name and yields null for an unknown name. The
    // helpers below use the result directly, so each name must exist in the window.
    template <typename T> T *find(const char *name) const
    {
        return window->findChild<T *>(QLatin1String(name));
    }
    KeyInfoForm *form() const { return find<KeyInfoForm>("keyInfoWidget"); }
    QLineEdit *edit(const char *name) const { return find<QLineEdit>(name); }
    QPushButton *update() const { return find<QPushButton>("updateButton"); }
    QAction *truly() const { return find<QAction>("actionTRULY"); }
    QString serialShown() const { return find<QLabel>("label_serial")->text(); }

    // Pending, unwritten edits show blue text: the field turns blue after retype and returns to
    // the default colour once a write is read back.
    bool isBlue(const QLineEdit *e) const
    {
        return e->palette().color(QPalette::Text) == QColor(Qt::blue);
    }

    // Walks received() from newest to oldest and returns the latest Command frame, or a default
    // Received if there is none. It is needed because a key-info request follows each write, so
    // last() is not the write.
    SimulatedKey::Received lastCommand(const SimulatedKey &k) const
    {
        const auto all = k.received();
        for (int i = all.size() - 1; i >= 0; --i)
            if (all.at(i).code == keycode::Command)
                return all.at(i);
        return {};
    }

    // Clears and types through key events so the edit reacts as it would to a user, rather than
    // through setText. Select-all followed by Backspace empties any previous text.
    static void retype(QLineEdit *e, const QString &text)
    {
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Backspace);
        QTest::keyClicks(e, text);
    }
};

} // namespace

// Each slot builds its own WindowRig, so the only state that lasts between tests is the settings
// object made once in initTestCase.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        useDesktopFont();
        // Held for the whole run in the settings member below.
        settings = std::make_unique<TempSettings>();
    }

    // With no key on the bus, checks the fixed window size, the centring, the disabled key panels
    // and the exact menu layout.
    void startsWithoutAKey()
    {
        WindowRig rig;
        rig.open();
        MainWindow &w = *rig.window;
        QCOMPARE(w.windowTitle(), QStringLiteral("Commission Tool - 3.2.10"));
        QCOMPARE(w.size(), QSize(450, 593));
        QCOMPARE(w.minimumSize(), QSize(450, 593));
        QCOMPARE(w.maximumSize(), QSize(450, 593));

        const QRect area = w.screen()->availableGeometry();
        // Centre of the available area less half the window. For an area from 0 to 1919 wide and a
        // 450-wide window: (0 + 1919) / 2 = 959 by integer division, then 959 - 225 = 734.
        const QPoint centred(int((area.left() + area.right()) / 2 - w.width() * 0.5),
                             int((area.top() + area.bottom()) / 2 - w.height() * 0.5));
        QCOMPARE(w.pos(), centred);

        QVERIFY(!rig.form()->isEnabled());
        QVERIFY(!rig.find<QWidget>("syncIconsWidget")->isEnabled());
        QVERIFY(!rig.find<QWidget>("AssetWidget")->isEnabled());

        const QList<QAction *> menus = rig.find<QMenuBar>("menuBar")->actions();
        QCOMPARE(menus.size(), 3);
        QCOMPARE(menus.at(0)->menu()->objectName(), QStringLiteral("menuFile"));
        QCOMPARE(menus.at(0)->text(), QStringLiteral("&File"));
        QCOMPARE(menus.at(1)->menu()->objectName(), QStringLiteral("menuEdit"));
        QCOMPARE(menus.at(1)->text(), QStringLiteral("&Edit"));
        QCOMPARE(menus.at(2)->menu()->objectName(), QStringLiteral("menuHelp"));
        QCOMPARE(menus.at(2)->text(), QStringLiteral("&Help"));
        QStringList file;
        // Renders each action as "name text on/off" and each separator as "-", so one comparison
        // checks order, mnemonics and enabled state together.
        for (QAction *a : menus.at(0)->menu()->actions())
            file << (a->isSeparator() ? QStringLiteral("-")
                                      : QStringLiteral("%1 %2 %3")
                                            .arg(a->objectName(), a->text())
                                            .arg(a->isEnabled() ? "on" : "off"));
        QCOMPARE(file, (QStringList{"actionAsset_Settings &Settings on", "actionProxy &Proxy on",
                                    "actionLog_In Log &in\u2026 on", "-", "actionTRULY &TRULY off",
                                    "actionChange_Vocabulary Change &Vocabulary off",
                                    "actionChange_Logo Change &Logo off", "-",
                                    "actionHistory &History on",
                                    "actionRestore_Settings &Restore Settings\u2026 off", "-",
                                    "actionSave_Plan Save Plan from This &Key\u2026 off",
                                    "actionStation_Mode Statio&n Mode\u2026 on", "-",
                                    "actionQuit &Quit on"}));
        // No empty tool bar takes room from the form.
        QVERIFY(!rig.find<QToolBar>("mainToolBar")->isVisible());
        QVERIFY(rig.truly()->isCheckable());
        QVERIFY(!rig.truly()->isChecked());
        QAction *undo = rig.find<QAction>("actionUndo_Last_Write");
        QCOMPARE(menus.at(1)->menu()->actions(), QList<QAction *>{undo});
        QCOMPARE(undo->text(), QStringLiteral("&Undo Last Write"));
        QVERIFY(!undo->isEnabled());

        // "About" works without a key.
        QAction *about = rig.find<QAction>("actionAbout");
        QCOMPARE(menus.at(2)->menu()->actions(), QList<QAction *>{about});
        QVERIFY(about->isEnabled());
        about->trigger();
        QCOMPARE(rig.boxes.count(), 1);
        const Box box = rig.boxes.boxes().at(0);
        QCOMPARE(box.title, QStringLiteral("About"));
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.pressed, QMessageBox::Ok);
        // Requires the exact version line, then a build date and time. Single-digit days carry a
        // leading space, which is why the day alternative begins with " [1-9]".
        const QRegularExpression shape(QStringLiteral(
            "^Version: 3\\.2\\.10\\nBuild date: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
            "( [1-9]|[12][0-9]|3[01]) \\d{4} ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$"));
        QVERIFY2(shape.match(box.text).hasMatch(), qPrintable(box.text));
    }

    // Checks the full path of a pin edit: the field turns blue, Update enables, one write goes
    // out, and the read-back clears both.
    void pinEdit_travelsToTheKey()
    {
        WindowRig rig;
        rig.bus.plug(&rig.key);
        rig.open();
        QTRY_VERIFY_WITH_TIMEOUT(rig.form()->isEnabled(), 10000);
        QCOMPARE(rig.serialShown(), QStringLiteral("0A0B0C0D"));
        QLineEdit *pin = rig.edit("PinLineEdit");
        QCOMPARE(pin->text(), QStringLiteral("1234"));
        QVERIFY(!rig.isBlue(pin));
        QVERIFY(!rig.update()->isEnabled());

        WindowRig::retype(pin, QStringLiteral("4321"));
        QVERIFY(rig.isBlue(pin));
        QVERIFY(rig.update()->isEnabled());
        const int before = rig.key.receivedCount();
        QTest::mouseClick(rig.update(), Qt::LeftButton);
        // The changed mask must hold only the pin bit, so untouched fields are not written.
        QCOMPARE(int(rig.form()->getKeyInfo().changed), int(keyfield::Pin));

        QTRY_VERIFY_WITH_TIMEOUT(!rig.update()->isEnabled(), 10000);
        QVERIFY(!rig.isBlue(pin));
        QCOMPARE(rig.key.info().pin, QByteArray("4321"));
        // The write, then its read-back.
        QCOMPARE(rig.key.receivedCount(), before + 2);
        QCOMPARE(rig.key.received().last().tags(), QVector<uint8_t>{keytag::KeyInfoRequest});
        const SimulatedKey::Received sent = rig.lastCommand(rig.key);
        QCOMPARE(int(sent.code), int(keycode::Command));
        QCOMPARE(sent.tags(), (QVector<uint8_t>{keytag::Sequence, keytag::Serial, keytag::Pin}));
        QCOMPARE(sent.find(keytag::Pin)->value, QByteArray("4321", 5)); // sent with its NUL
        QCOMPARE(rig.boxes.count(), 0);
    }

    // The key ignores Command requests, so the write runs out the scaled time-out. The edit must
    // survive the failure and be sent again unchanged.
    void silentKey_timesOutAndKeepsTheEdit()
    {
        WindowRig rig;
        rig.bus.plug(&rig.key);
        rig.open();
        QTRY_VERIFY_WITH_TIMEOUT(rig.form()->isEnabled(), 10000);
        rig.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Silent, 3);
        QLineEdit *pin = rig.edit("PinLineEdit");
        WindowRig::retype(pin, QStringLiteral("4321"));
        QTest::mouseClick(rig.update(), Qt::LeftButton);

        QVERIFY(rig.boxes.waitFor(1));
        QCOMPARE(rig.boxes.boxes(),
                 QList<Box>{ModalBoxes::box(QString(), QMessageBox::Critical, "Update timed out")});
        QCOMPARE(rig.key.info().pin, QByteArray("1234"));
        QCOMPARE(pin->text(), QStringLiteral("4321"));
        QVERIFY(rig.isBlue(pin));
        QVERIFY(rig.update()->isEnabled());

        // The kept edit goes out whole on the next try.
        QTest::mouseClick(rig.update(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.update()->isEnabled(), 10000);
        QCOMPARE(rig.key.info().pin, QByteArray("4321"));
        QCOMPARE(rig.lastCommand(rig.key).tags(),
                 (QVector<uint8_t>{keytag::Sequence, keytag::Serial, keytag::Pin}));
        // Still 1: the time-out box from the first try stays in the record, and the successful
        // retry adds none.
        QCOMPARE(rig.boxes.count(), 1);
    }

    // Pulled during a write: "Update timed out" opened, then the lost key
    // disabled the key form and with it the box, its child. OK, Return and
    // Escape did nothing, and the box blocked the tool until a key came back.
    void timedOutBox_staysAnswerableWhenTheKeyGoes()
    {
        WindowRig rig;
        rig.bus.plug(&rig.key);
        rig.open();
        QTRY_VERIFY_WITH_TIMEOUT(rig.form()->isEnabled(), 10000);
        // Leaves the write unanswered, so the unplug below lands while the write is still pending.
        rig.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold);
        WindowRig::retype(rig.edit("PinLineEdit"), QStringLiteral("4321"));
        // Keeps boxes open so the test itself can inspect and answer the time-out box.
        rig.boxes.hold(true);
        const int before = rig.key.receivedCount();
        QTest::mouseClick(rig.update(), Qt::LeftButton);
        // Waits until the write frame has reached the key before unplugging; otherwise the pull
        // could come before the write and no time-out would follow.
        QVERIFY(rig.key.waitForReceived(before + 1, std::chrono::seconds(10)));
        rig.bus.unplug();

        bool answerable = false;
        QString text;
        Stepper steps;
        // Runs only once both conditions hold, the box is open and the form is disabled, which is
        // the state the comment above describes.
        steps.when([&] { return ModalBoxes::open() && !rig.form()->isEnabled(); },
                   [&] {
                       QMessageBox *box = ModalBoxes::open();
                       text = box->text();
                       answerable = box->isEnabled() && box->button(QMessageBox::Ok)->isEnabled();
                       QTest::keyClick(box, Qt::Key_Escape);
                   });
        // Frees the test whether or not the key press got through.
        steps.then([&] {
            if (QMessageBox *box = ModalBoxes::open())
                box->done(QMessageBox::Ok);
        });
        QVERIFY(steps.waitDone());
        QCOMPARE(text, QStringLiteral("Update timed out"));
        QVERIFY(answerable);
        QTRY_VERIFY(!ModalBoxes::open());
        QCOMPARE(rig.boxes.count(), 0); // closed by the key press, not by the helper
    }

    // A key on the bus that this user may not open, or that another program
    // holds, is explained in the status bar (not in a box); the line says
    // what the key is as soon as it opens after the fix and a replug.
    void keyThatCannotBeOpened_isExplainedInTheStatusBar_data()
    {
        // denied picks which refusal the key makes, words is text the status line must contain,
        // and state is the status state expected for it.
        QTest::addColumn<bool>("denied");
        QTest::addColumn<QString>("words");
        QTest::addColumn<StatusLine::State>("state");
        QTest::newRow("no permission")
            << true << "this user may not open it" << StatusLine::State::NoPermission;
        QTest::newRow("held by another program")
            << false << "another program is using it" << StatusLine::State::InUse;
    }

    void keyThatCannotBeOpened_isExplainedInTheStatusBar()
    {
        QFETCH(bool, denied);
        QFETCH(QString, words);
        QFETCH(StatusLine::State, state);
        WindowRig rig;
        // Exactly one kind of refusal is set per row. Both are cleared below whichever row runs.
        if (denied)
            rig.key.setAccessDenied(true);
        else
            rig.key.setClaimRefused(0, true);
        rig.bus.plug(&rig.key);
        rig.open();
        const StatusLine *status = rig.window->statusLine();
        QVERIFY(status->isVisibleTo(rig.window->statusBar()));
        // The window may not have tried the key yet, so NoKey is also accepted before the wait.
        QVERIFY(status->state() == StatusLine::State::NoKey || status->state() == state);
        QTRY_VERIFY_WITH_TIMEOUT(status->text().contains(words), 10000);
        QCOMPARE(status->state(), state);
        QVERIFY(!rig.form()->isEnabled());

        rig.key.setAccessDenied(false);
        rig.key.setClaimRefused(0, false);
        rig.bus.unplug();
        // A replug is needed so the window tries to open the key again now that the refusal is
        // gone.
        rig.bus.plug(&rig.key);
        QTRY_VERIFY_WITH_TIMEOUT(rig.form()->isEnabled(), 10000);
        QCOMPARE(status->state(), StatusLine::State::Ready);
        QCOMPARE(status->text(), QStringLiteral("Key 0A0B0C0D, type 9, software 9.1.0"));
        QCOMPARE(rig.boxes.count(), 0);
    }

    // The TRULY action mirrors the key's flag and is disabled while the key reports it set. A key
    // without the flag enables the action, and choosing it queues the flag for the next write.
    void truly_followsTheKey()
    {
        WindowRig rig;
        SimulatedKey::Info info = rig.key.info();
        info.truly = true;
        rig.key.setInfo(info);
        rig.bus.plug(&rig.key);
        rig.open();
        // Still disabled before any key record arrives.
        QVERIFY(!rig.truly()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(rig.form()->isEnabled(), 10000);
        QVERIFY(rig.truly()->isChecked());
        QVERIFY(!rig.truly()->isEnabled());

        rig.bus.unplug();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.form()->isEnabled(), 10000);
        QVERIFY(rig.serialShown().isEmpty());
        QVERIFY(rig.edit("PinLineEdit")->text().isEmpty());
        QVERIFY(!rig.find<QWidget>("syncIconsWidget")->isEnabled());
        QVERIFY(!rig.find<QWidget>("AssetWidget")->isEnabled());
        // Unplugging clears the form but leaves the action checked and disabled.
        QVERIFY(rig.truly()->isChecked());
        QVERIFY(!rig.truly()->isEnabled());

        // A key without the display frees the action once its record is in.
        rig.bus.plug(&rig.other);
        QTRY_VERIFY_WITH_TIMEOUT(rig.form()->isEnabled(), 10000);
        QCOMPARE(rig.serialShown(), QStringLiteral("00C0FFEE"));
        QVERIFY(!rig.truly()->isChecked());
        QVERIFY(rig.truly()->isEnabled());

        // Choosing it marks the flag for the next write.
        QVERIFY(!rig.update()->isEnabled());
        // Toggling the action counts as an edit, so it enables Update, just as a typed field does.
        rig.truly()->trigger();
        QVERIFY(rig.truly()->isChecked());
        QVERIFY(rig.update()->isEnabled());
        QTest::mouseClick(rig.update(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.update()->isEnabled(), 10000);
        QVERIFY(rig.other.info().truly);
        // Only the flag travels, alongside the sequence and serial that every write carries in
        // these tests.
        QCOMPARE(rig.lastCommand(rig.other).tags(),
                 (QVector<uint8_t>{keytag::Sequence, keytag::Serial, keytag::Truly}));
        QVERIFY(rig.truly()->isChecked());
        QVERIFY(rig.truly()->isEnabled());
        QCOMPARE(rig.boxes.count(), 0);
    }

private:
    std::unique_ptr<TempSettings> settings;
};

// Creates the application object and runs the private slots in declaration order; the _data slot
// supplies rows to the test of the same name. The moc include is needed because the Q_OBJECT class
// lives in this .cpp file.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
