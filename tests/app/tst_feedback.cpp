// What the technician is told: the status line about the key in hand, the
// reason beside each failure box (whose own text stays as it always was),
// how far a sync is, and why a greyed control is greyed. The real window over
// the simulated key and the simulated key-management server on 127.0.0.1.

#include "keyinfoform.h"
#include "keytags.h"
#include "mainwindow.h"
#include "modalboxes.h"
#include "settingsstore.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "simulatedserver.h"
#include "statusline.h"
#include "synciconsform.h"
#include "tempsettings.h"
#include "usbthread.h"

#include "../sync/assetstore.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using Box = ModalBoxes::Box;
using State = StatusLine::State;
using Fault = SimulatedKey::Fault;
using Request = SimulatedKey::Request;

namespace {

// Key waits and server deadlines at 5 %: a 10 s key wait lasts 500 ms, a 30 s
// server deadline 1.5 s.
constexpr double kTimeScale = 0.05;
// Upper bound for every poll and QTRY wait in this file, not a delay: each wait ends as soon as
// its condition holds. It is not multiplied by kTimeScale, so a slow machine still has the full 30
// s before a check fails.
constexpr int kWaitMs = 30000;

// A loopback port nothing listens on once this returns.
int closedLoopbackPort()
{
    // Listening on port 0 lets the system choose a free port. The probe server closes when it goes
    // out of scope at the return, so connecting to that port is refused. If listening fails, 0 is
    // returned, and the caller's QVERIFY(closedPort > 0) stops the row.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Each value picks one setup branch and one action branch in situation_isTold. A row of
// situation_isTold_data pairs it with the expected state, status text, box and tooltips.
enum class Situation
{
    NoKey,
    SilentKey,
    PulledAtFile3Of5,
    WrongPassword,
    UnreachableServer,
    RefusedCommand,
    NotKept,
    Registration,
    SyncWithNewSoftware,
    KeyWithoutProfiles,
    BrokenProfile,
};

// The real window over a simulated bus, a key 0A0B0C0D of software 9.8.7, and
// a simulated server with the user "tech" (password "secret").
struct FeedbackRig
{
    // Members are destroyed in reverse order, so key goes before bus. The destructor therefore
    // unplugs first, because plug handed the bus the key's address.
    SimulatedBus bus;
    SimulatedKey key;
    // Built with the same kTimeScale as the window, so the server deadlines shrink by the same
    // factor as the key waits.
    SimulatedServer server{kTimeScale};
    AssetStore store;
    ModalBoxes boxes;
    // Created only in open, so a test can store settings and queue box answers before the window
    // exists.
    std::unique_ptr<MainWindow> window;
    // Set from server.start; open refuses to build the window when the server did not start.
    bool serverUp = false;

    // The key gets serial 0A0B0C0D (the status lines expect that text), software 9.8.7 and PIN
    // "1111", which editPinAndUpdate overwrites. The server gets the user "tech", the same name
    // storeServer writes as jsonuser.
    FeedbackRig()
    {
        SimulatedKey::Info info = key.info();
        info.serial = 0x0A0B0C0D;
        info.softwareVersion = "9.8.7";
        info.pin = "1111";
        key.setInfo(info);
        server.addUser(QStringLiteral("tech"), QStringLiteral("secret"));
        server.setSystem(QStringLiteral("locks.example.com"), 9000);
        serverUp = server.start("127.0.0.1");
    }

    ~FeedbackRig()
    {
        window.reset(); // the worker goes with it, before the bus it uses
        // Runs after the window, and so its worker, is gone, and before key is destroyed.
        bus.unplug();
    }

    // Returns false without building a window if the simulated server did not start, so a row
    // fails at QVERIFY(rig.open()) instead of waiting on a dead server.
    bool open()
    {
        if (!serverUp)
            return false;
        window = std::make_unique<MainWindow>(bus, kTimeScale);
        window->show();
        return QTest::qWaitForWindowExposed(window.get());
    }

    // The server the commissioning form logs in to when a key comes.
    void storeServer(const QString &serverText, int port)
    {
        // This local SettingsStore hides the AssetStore member of the same name. The writes go to
        // settings, and only the user name is stored, never the password, so the login dialog
        // still has to be answered by fillLogin.
        SettingsStore store;
        store.writeText("jsonserver", serverText);
        store.writeInteger("jsonport", port);
        store.writeText("jsonuser", "tech");
    }
    // Points the settings at the rig's own simulated server, at the address and port it is
    // listening on.
    void storeOwnServer() { storeServer(server.serverText(), server.port()); }
    // No server stored: its settings dialog, when a key comes, is closed.
    void noServer() { boxes.dismiss(QStringLiteral("AssetSettingsDialog")); }

    // Queues an answer for the next dialog ModalBoxes sees. The lambda copies user, password and
    // accept because it runs later, after this call has returned. Passing accept = false rejects
    // the dialog, which is how loginAgain_fromTheMenu models a cancelled login.
    void fillLogin(const QString &user, const QString &password, bool accept = true)
    {
        boxes.answerDialog([=](QDialog *dialog) {
            dialog->findChild<QLineEdit *>("username")->setText(user);
            dialog->findChild<QLineEdit *>("password")->setText(password);
            accept ? dialog->accept() : dialog->reject();
        });
    }

    const StatusLine *status() const { return window->statusLine(); }
    // Polls the state until it matches or kWaitMs pass, and returns false on timeout so callers
    // can wrap it in QVERIFY.
    bool statusIs(State state) const
    {
        return QTest::qWaitFor([&] { return status()->state() == state; }, kWaitMs);
    }
    // An enabled key form is taken as the sign that the key has been read. A key that never
    // answers keeps the form greyed, so the silent-key case plugs through bus directly instead.
    bool plug()
    {
        bus.plug(&key);
        return QTest::qWaitFor([this] { return keyForm()->isEnabled(); }, kWaitMs);
    }

    // Searches the whole window tree by object name and returns null when nothing matches.
    template <typename T> T *find(const char *name) const
    {
        return window->findChild<T *>(QLatin1String(name));
    }
    KeyInfoForm *keyForm() const { return find<KeyInfoForm>("keyInfoWidget"); }
    SyncIconsForm *panel() const { return find<SyncIconsForm>("syncIconsWidget"); }
    QPushButton *syncButton() const { return panel()->findChild<QPushButton *>("syncButton"); }
    QLabel *panelLabel() const { return panel()->findChild<QLabel *>("label"); }
    QProgressBar *panelBar() const { return panel()->findChild<QProgressBar *>("progressBar"); }
    // The search is scoped to AssetWidget because another "addButton" exists under keyInfoWidget,
    // as the tooltip rows show.
    QPushButton *addKeyButton() const
    {
        return find<QWidget>("AssetWidget")->findChild<QPushButton *>("addButton");
    }

    // The tooltip of "parent/child" (a widget within a widget) or of a
    // window widget or action named alone.
    QString toolTipOf(const QString &path) const
    {
        // For example, "AssetWidget/addButton" finds AssetWidget under the window, then addButton
        // under AssetWidget. Each findChild is recursive, so a segment may sit at any depth below
        // the previous one.
        const QStringList names = path.split(QLatin1Char('/'));
        QObject *scope = window.get();
        for (const QString &name : names) {
            QObject *found = scope->findChild<QObject *>(name);
            if (!found)
                return QStringLiteral("<no %1>").arg(path);
            scope = found;
        }
        // Widgets are tried first, then actions: names like actionChange_Logo are QActions, which
        // are not widgets.
        if (auto *widget = qobject_cast<QWidget *>(scope))
            return widget->toolTip();
        if (auto *action = qobject_cast<QAction *>(scope))
            return action->toolTip();
        return QStringLiteral("<%1 has no tooltip>").arg(path);
    }

    // ModalBoxes records every modal it sees, login and settings dialogs included. Only
    // QMessageBox entries count as the user-visible boxes the tests compare.
    QList<Box> messageBoxes() const
    {
        QList<Box> found;
        for (const Box &box : boxes.boxes())
            if (box.className == QLatin1String("QMessageBox"))
                found << box;
        return found;
    }

    // Four images of size bytes and a package 9.9.1: five files for the key.
    void fiveFiles(int size = 200)
    {
        // Four images plus one package make the five files a sync sends. The names must match the
        // order checked in syncProgress_saysHowFar ("varn.bmp" first, the package last as
        // "binary.bin").
        store.addImages("images", {{"varn.bmp", AssetStore::bitmap(size, 'v'), 3},
                                   {"lock.bmp", AssetStore::bitmap(size, 'l'), 2},
                                   {"signal.bmp", AssetStore::bitmap(size, 's'), 1},
                                   {"icon_07.bmp", AssetStore::bitmap(size, 'i'), 1}});
        // The package body is size bytes, so it is split into chunks like the images are.
        store.addPackage("nine", "9.9.1", QByteArray(size, '9'));
    }

    void clickSync()
    {
        // The button can be greyed while the key is still being read. Clicking a disabled button
        // would do nothing, so the click waits until it is usable.
        QTRY_VERIFY_WITH_TIMEOUT(syncButton()->isEnabled(), kWaitMs);
        QTest::mouseClick(syncButton(), Qt::LeftButton);
    }

    // Select-all followed by Backspace empties the field, so the new PIN replaces "1111" instead
    // of being appended to it. The Update click then sends the write that the fault cases act on.
    void editPinAndUpdate(const QString &pin)
    {
        auto *edit = find<QLineEdit>("PinLineEdit");
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, pin);
        QTest::mouseClick(find<QPushButton>("updateButton"), Qt::LeftButton);
    }
};

} // namespace

// Needed so Situation can be a QTest column type and be read back with QFETCH.
Q_DECLARE_METATYPE(Situation)

class FeedbackTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before each run of a test function, each data row included, and cleanup
    // after it. Each row therefore gets its own TempSettings, and the settings written by
    // storeServer last only for that row.
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup() { settings.reset(); }

    // One row per situation: what the status line says, the box shown (its
    // text as it always was, and the reason beside it; no box: empty), and
    // the tooltips of controls greyed by it ("parent/child|words").
    void situation_isTold_data()
    {
        QTest::addColumn<Situation>("situation");
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("boxText");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("tips");

        // The same words are expected on every control greyed because no key is plugged in.
        const QString plugIn = QStringLiteral("Plug in a key.");
        // An empty box text and reason mean the row expects no QMessageBox at all.
        QTest::newRow("no key") << Situation::NoKey << State::NoKey << "Plug in a key"
                                << ""
                                << ""
                                << QStringList{"keyInfoWidget|" + plugIn,
                                               "syncIconsWidget|" + plugIn, "AssetWidget|" + plugIn,
                                               "actionChange_Logo|" + plugIn,
                                               "actionRestore_Settings|" + plugIn};
        // Taken from StatusLine itself, so the row follows whatever wording the status line uses
        // for a key that does not answer.
        const QString silent = StatusLine::notAnswering();
        QTest::newRow("silent key")
            << Situation::SilentKey << State::NotAnswering << silent << ""
            << "" << QStringList{"keyInfoWidget|" + silent, "actionChange_Vocabulary|" + silent};
        // The held start is the third file's, so only two files are counted as sent.
        QTest::newRow("pulled at file 3 of 5")
            << Situation::PulledAtFile3Of5 << State::Pulled
            << "Key 0A0B0C0D was pulled during the sync: 2 of 5 files sent; plug it in again to "
               "finish"
            << ""
            << "" << QStringList{"syncIconsWidget|" + plugIn};
        // The box keeps its old text, "Login timed out", while the informative text carries the
        // HTTP status the server returned.
        QTest::newRow("wrong password")
            << Situation::WrongPassword << State::Ready << "Key 0A0B0C0D, type 9, software 9.8.7"
            << "Login timed out"
            << "The server refused the user name or password (HTTP 401)."
            << QStringList{"AssetWidget/addButton|Not logged in to the key-management server. "
                           "The server refused the user name or password (HTTP 401).\nLog in "
                           "with File > Log in\u2026"};
        // The port is only known at run time, so %port is replaced in situation_isTold once the
        // closed port has been chosen.
        QTest::newRow("unreachable server")
            << Situation::UnreachableServer << State::Ready
            << "Key 0A0B0C0D, type 9, software 9.8.7"
            << "Login timed out"
            << "The server at http://127.0.0.1:%port could not be reached (Connection refused)."
            << QStringList{"AssetWidget/addButton|could not be reached"};
        // Code 7 is the value the action branch passes to the Refuse fault, and it shows up in
        // both the status line and the reason.
        QTest::newRow("refused command")
            << Situation::RefusedCommand << State::Failed
            << "Key 0A0B0C0D: the key info write failed: the key refused the command (code 7)"
            << "Update timed out"
            << "The key refused the command (code 7)."
            << QStringList{"keyInfoWidget/setButton|This key type keeps no network profiles: "
                           "its network settings are written with Update."};
        QTest::newRow("acknowledged but not kept")
            << Situation::NotKept << State::Failed
            << "Key 0A0B0C0D: the key info write failed: the key acknowledged but did not keep: "
               "SIM PIN"
            << "The key did not keep: SIM PIN"
            << "The key acknowledged the write, but reading it back gave other values."
            << QStringList{"keyInfoWidget/addButton|This key type keeps no network profiles."};
        // Two boxes empty: registering succeeds without any message box.
        QTest::newRow("successful registration")
            << Situation::Registration << State::Done
            << "Key 0A0B0C0D added to the key-management server"
            << ""
            << ""
            << QStringList{"AssetWidget/addButton|Key 0A0B0C0D is on the key-management server",
                           "keyInfoWidget/updateButton|Nothing edited to write"};
        // "1 file sent": in this case only the package is stored, with no images.
        QTest::newRow("sync with new software")
            << Situation::SyncWithNewSoftware << State::Done
            << "Key 0A0B0C0D: sync finished, 1 file sent; it now runs software 9.9.1"
            << ""
            << "" << QStringList{"syncIconsWidget/syncButton|The key is up to date."};
        // The reason is empty, so the Critical icon check is skipped for this row's box.
        QTest::newRow("key without profiles")
            << Situation::KeyWithoutProfiles << State::Ready
            << "Key 0A0B0C0D, type 10, software 10.10.0"
            << "No network profiles received.\nIf there are network profiles stored on the key, "
               "please disconnect and reconnect."
            << ""
            << QStringList{"activeProfileCheckBox|The key holds no profiles, so none can be "
                           "active: add one with +.",
                           "keyInfoWidget/clearButton|The key holds no profiles: add one with +.",
                           "SIMgroupBox|A key with network profiles keeps its SIM data"};
        // Answered with OK: the repair goes to the key.
        QTest::newRow("broken profile")
            << Situation::BrokenProfile << State::Done << "Key 0A0B0C0D: every profile deleted"
            << "Click Ok to repair the profile error on the key.\n Then disconnect and reconnect "
               "the key"
            << "A profile the key sent named no valid slot." << QStringList{};
    }

    // The first switch arranges server settings and login answers, which must be in place before
    // open builds the window. The second switch plugs the key and drives the situation. The shared
    // checks at the end compare the status line, the boxes and the tooltips.
    void situation_isTold()
    {
        QFETCH(Situation, situation);
        QFETCH(State, state);
        QFETCH(QString, line);
        QFETCH(QString, boxText);
        QFETCH(QString, reason);
        QFETCH(QStringList, tips);

        FeedbackRig rig;
        int closedPort = 0;
        switch (situation) {
        case Situation::WrongPassword:
            rig.storeOwnServer();
            rig.fillLogin("tech", "wrong");
            break;
        case Situation::UnreachableServer:
            closedPort = closedLoopbackPort();
            QVERIFY(closedPort > 0);
            rig.storeServer(QStringLiteral("http://127.0.0.1"), closedPort);
            rig.fillLogin("tech", "secret");
            // Turns the row's "%port" placeholder into the actual closed port, e.g. ":%port"
            // becomes ":54321" when that port was chosen.
            reason.replace(QStringLiteral("%port"), QString::number(closedPort));
            break;
        case Situation::Registration:
            rig.storeOwnServer();
            rig.fillLogin("tech", "secret");
            break;
        // Every other situation runs without a stored server, so the settings dialog shown when a
        // key comes is closed instead of blocking the row.
        default:
            rig.noServer();
            break;
        }
        QVERIFY(rig.open());
        // Nothing is plugged in yet, so the status line must start in NoKey.
        QCOMPARE(rig.status()->state(), State::NoKey);

        switch (situation) {
        case Situation::NoKey:
            break;
        case Situation::SilentKey:
            // Plugged through the bus directly, because rig.plug would wait for a key form that a
            // silent key never enables.
            rig.key.setFault(Request::KeyInfo, Fault::Silent);
            rig.bus.plug(&rig.key);
            QVERIFY(rig.statusIs(State::NotAnswering));
            QVERIFY(!rig.keyForm()->isEnabled());
            break;
        case Situation::PulledAtFile3Of5: {
            rig.fiveFiles();
            QVERIFY(rig.plug());
            // The third file's start is taken, but its answer held: the key
            // is pulled with two files on it.
            rig.key.setFault(Request::FileStart, Fault::Hold, 1, 0, 2);
            rig.clickSync();
            // Once the held request is counted, exactly two files are on the key. Unplugging then
            // interrupts the third file.
            QVERIFY(QTest::qWaitFor([&] { return rig.key.heldCount() == 1; }, kWaitMs));
            QCOMPARE(rig.key.files().size(), 2);
            rig.bus.unplug();
            QVERIFY(rig.statusIs(State::Pulled));
            QTRY_VERIFY_WITH_TIMEOUT(!rig.keyForm()->isEnabled(), kWaitMs);
            break;
        }
        case Situation::WrongPassword:
        case Situation::UnreachableServer:
            QVERIFY(rig.plug());
            // The failed login shows its box first, and only then is the add button expected to
            // grey.
            QVERIFY(QTest::qWaitFor([&] { return !rig.messageBoxes().isEmpty(); }, kWaitMs));
            QTRY_VERIFY_WITH_TIMEOUT(!rig.addKeyButton()->isEnabled(), kWaitMs);
            break;
        case Situation::RefusedCommand:
            QVERIFY(rig.plug());
            // The fault is set after plug, so reading the key succeeds and only the PIN write is
            // refused.
            rig.key.setFault(Request::Command, Fault::Refuse, 1, 7);
            rig.editPinAndUpdate(QStringLiteral("2222"));
            QVERIFY(rig.statusIs(State::Failed));
            break;
        case Situation::NotKept:
            QVERIFY(rig.plug());
            // The command is acknowledged, but the PIN reads back unchanged, which the code
            // reports as "did not keep".
            rig.key.setFault(Request::Command, Fault::KeepsOld, 1, keytag::Pin);
            rig.editPinAndUpdate(QStringLiteral("2222"));
            QVERIFY(rig.statusIs(State::Failed));
            break;
        case Situation::Registration:
            QVERIFY(rig.plug());
            QTRY_VERIFY_WITH_TIMEOUT(rig.addKeyButton()->isEnabled(), kWaitMs);
            QTest::mouseClick(rig.addKeyButton(), Qt::LeftButton);
            QVERIFY(rig.statusIs(State::Done));
            QVERIFY(rig.server.keys().contains(0x0A0B0C0D));
            break;
        case Situation::SyncWithNewSoftware: {
            // With only a newer package stored, the panel offers 9.9.1. The sync therefore sends a
            // single file.
            rig.store.addPackage("nine", "9.9.1");
            QVERIFY(rig.plug());
            QTRY_COMPARE_WITH_TIMEOUT(rig.panelLabel()->text(),
                                      QStringLiteral("Update available - 9.9.1"), kWaitMs);
            rig.clickSync();
            QVERIFY(rig.statusIs(State::Done));
            // The panel checks its offer again on a thread of its own.
            QTRY_COMPARE_WITH_TIMEOUT(rig.panelLabel()->text(), QStringLiteral("Up to date"),
                                      kWaitMs);
            // Key Details show the software the key runs now.
            QCOMPARE(rig.find<QLabel>("label_software")->text(), QStringLiteral("9.9.1"));
            break;
        }
        case Situation::BrokenProfile: {
            // Software 10.10.0 makes a profile-keeping key. One profile is put in slot 0 and its
            // answer is broken by the fault, so a profile count of 0 afterwards shows the repair
            // reached the key.
            SimulatedKey::Info info = rig.key.info();
            info.softwareVersion = "10.10.0";
            rig.key.setInfo(info);
            rig.key.setProfile(0, SimulatedKey::Profile::example(0));
            rig.key.setFault(Request::Profile, Fault::BrokenProfile, 1);
            QVERIFY(rig.plug());
            QVERIFY(rig.statusIs(State::Done));
            QCOMPARE(rig.key.profileCount(), 0);
            break;
        }
        case Situation::KeyWithoutProfiles: {
            SimulatedKey::Info info = rig.key.info();
            info.softwareVersion = "10.10.0";
            rig.key.setInfo(info);
            QVERIFY(rig.plug());
            QVERIFY(QTest::qWaitFor([&] { return !rig.messageBoxes().isEmpty(); }, kWaitMs));
            auto *active = rig.find<QCheckBox>("activeProfileCheckBox");
            QVERIFY(!active->isEnabled());
            // Adding a profile stays possible; it is the way out the tooltips point to.
            QVERIFY(rig.keyForm()->findChild<QPushButton *>("addButton")->isEnabled());
            break;
        }
        }

        // The status text is polled because it may still change after the state has already
        // matched.
        QTRY_COMPARE_WITH_TIMEOUT(rig.status()->text(), line, kWaitMs);
        QCOMPARE(rig.status()->state(), state);
        const QList<Box> shown = rig.messageBoxes();
        // Exactly one QMessageBox is allowed whenever a box is expected. The Critical icon is
        // required only when there is a failure reason.
        if (boxText.isEmpty()) {
            QCOMPARE(shown, QList<Box>());
        } else {
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown.first().text, boxText);
            QCOMPARE(shown.first().informative, reason);
            if (!reason.isEmpty())
                QCOMPARE(shown.first().icon, QMessageBox::Critical);
        }
        for (const QString &tip : tips) {
            // Splits at the first '|': section 0 is the object path, and section 1 is everything
            // after it, so the words themselves may contain '|'. The words only need to appear
            // within the tooltip, not equal it.
            const QString path = tip.section(QLatin1Char('|'), 0, 0);
            const QString words = tip.section(QLatin1Char('|'), 1);
            const QString shownTip = rig.toolTipOf(path);
            QVERIFY2(shownTip.contains(words),
                     qPrintable(QStringLiteral("%1: \"%2\"").arg(path, shownTip)));
        }
    }

    // During a five-file sync the bar rises within each file as the key
    // acknowledges its chunks, names each file with its number, and ends at
    // 100; a file the key refuses leaves the bar where it stopped, naming it.
    void syncProgress_saysHowFar_data()
    {
        QTest::addColumn<bool>("refuseThird");
        QTest::newRow("all five go") << false;
        QTest::newRow("the third is refused at its second chunk") << true;
    }

    // Bar snapshots are taken on every fileProgress signal. They are reduced to the distinct bar
    // texts in first-seen order, and each text must name its file number and name. The values must
    // never fall, and each completed file must end on its fifth of 100.
    void syncProgress_saysHowFar()
    {
        QFETCH(bool, refuseThird);
        FeedbackRig rig;
        rig.noServer();
        // 3000-byte files: three chunks of 1000 bytes each (the software's
        // blocks make four).
        rig.fiveFiles(3000);
        QVERIFY(rig.open());
        QVERIFY(rig.plug());
        if (refuseThird) {
            // Each image before it has three chunks: the eighth chunk is the
            // third file's second.
            rig.key.setFault(Request::FileChunk, Fault::Refuse, 1, 0, 7);
        }

        // One snapshot of the bar: its text and its value at one progress signal.
        struct Seen
        {
            QString text;
            int value;
        };
        QList<Seen> seen;
        // After the panel's own slot, so what it shows is what is written down.
        QObject::connect(rig.window->findChild<USBthread *>(), &USBthread::fileProgress,
                         rig.window.get(), [&] {
                             // The lambda captures seen by reference. It is a local list that
                             // outlives the sync it records.
                             seen.append({rig.panelBar()->text(), rig.panelBar()->value()});
                         });
        rig.clickSync();
        QVERIFY(rig.statusIs(refuseThird ? State::Failed : State::Done));

        // Distinct texts, kept in the order first seen, give one entry per file that started. When
        // the third file is refused, it still shows "File 3 of 5", so three entries are expected.
        QStringList texts;
        for (const Seen &s : seen)
            if (!texts.contains(s.text))
                texts << s.text;
        const QStringList names{"varn.bmp", "lock.bmp", "signal.bmp", "icon_07.bmp", "binary.bin"};
        const int reached = refuseThird ? 3 : 5;
        QVERIFY2(texts.size() == reached, qPrintable(texts.join(QLatin1Char('|'))));
        for (int n = 1; n <= reached; ++n)
            QCOMPARE(texts.at(n - 1),
                     QStringLiteral("File %1 of 5: %2").arg(n).arg(names.at(n - 1)));

        // Never back, and within each file more than once forward.
        for (int i = 1; i < seen.size(); ++i)
            QVERIFY2(
                seen.at(i).value >= seen.at(i - 1).value,
                qPrintable(
                    QStringLiteral("%1 after %2").arg(seen.at(i).value).arg(seen.at(i - 1).value)));
        // The refused third file is left out because it never completes. Each file is 20 of the
        // bar: for example, the second file's last value must be 40. With three chunks per file,
        // at least three distinct values are expected within it.
        for (int n = 0; n < reached - (refuseThird ? 1 : 0); ++n) {
            QList<int> values;
            for (const Seen &s : seen)
                if (s.text == texts.at(n) && !values.contains(s.value))
                    values << s.value;
            QVERIFY2(values.size() >= 3, qPrintable(texts.at(n)));
            QCOMPARE(values.last(), (n + 1) * 20);
        }

        if (!refuseThird) {
            QCOMPARE(seen.last().value, 100);
            QTRY_VERIFY(rig.panelBar()->isHidden());
            QCOMPARE(rig.panelLabel()->text(), QStringLiteral("Up to date"));
            QCOMPARE(rig.status()->text(),
                     QStringLiteral("Key 0A0B0C0D: sync finished, 5 files sent; it now runs "
                                    "software 9.9.1"));
            return;
        }
        // One chunk of the third file was acknowledged: the bar stays there.
        const int stopped = seen.last().value;
        // File 3 covers 40 to 60 on the bar. One of its three chunks was acknowledged, so the bar
        // must sit strictly inside that span.
        QVERIFY(stopped > 40 && stopped < 60);
        // The failure format is set after the last progress signal, so it is polled for.
        QTRY_VERIFY(rig.panelBar()->format().startsWith("Synchronize FAILED"));
        QVERIFY(rig.panelBar()->isVisible());
        QCOMPARE(rig.panelBar()->value(), stopped);
        QCOMPARE(rig.panelBar()->format(), QStringLiteral("Synchronize FAILED: signal.bmp"));
        QCOMPARE(rig.panelBar()->toolTip(),
                 QStringLiteral("Synchronize FAILED at file 3 of 5 (signal.bmp): the key refused "
                                "the command (code 5)."));
        // The button is usable again, so the sync can be retried.
        QVERIFY(rig.syncButton()->isEnabled());
        QCOMPARE(rig.status()->text(),
                 QStringLiteral("Key 0A0B0C0D: the sync failed: the key refused the command (code "
                                "5): file 3 of 5 (signal.bmp) did not arrive"));
        // A failed sync is reported only on the bar and the status line; no message box appears.
        QCOMPARE(rig.messageBoxes(), QList<Box>());
    }

    // "Add key to System" greyed after a failed or cancelled login says why
    // and how to log in again; logging in from the menu makes it usable
    // without plugging the key in again.
    void loginAgain_fromTheMenu_data()
    {
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QString>("why");
        QTest::newRow("wrong password")
            << false << "The server refused the user name or password (HTTP 401).";
        QTest::newRow("login cancelled") << true << "The login was cancelled.";
    }

    void loginAgain_fromTheMenu()
    {
        // The same queued answer either submits the wrong password or cancels the dialog,
        // depending on the row.
        QFETCH(bool, cancelled);
        QFETCH(QString, why);
        FeedbackRig rig;
        rig.storeOwnServer();
        rig.fillLogin("tech", "wrong", !cancelled);
        QVERIFY(rig.open());
        QVERIFY(rig.plug());
        // ModalBoxes counts every modal. A cancelled login shows only the login dialog; a wrong
        // password shows the dialog plus the error box, hence 2.
        QVERIFY(rig.boxes.waitFor(cancelled ? 1 : 2));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.addKeyButton()->isEnabled(), kWaitMs);
        QCOMPARE(rig.addKeyButton()->toolTip(),
                 QStringLiteral("Not logged in to the key-management server. %1\nLog in with "
                                "File > Log in\u2026 (or choose the server under File > "
                                "Settings).")
                     .arg(why));

        auto *logIn = rig.find<QAction>("actionLog_In");
        QVERIFY(logIn);
        QVERIFY(logIn->isEnabled());
        // Counts what the key has received so far. An unchanged count after logging in proves the
        // key was not read again.
        const int keyReads = rig.key.receivedCount();
        // The answer is queued before triggering the action, so it is ready when the login dialog
        // opens.
        rig.fillLogin("tech", "secret");
        logIn->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(rig.addKeyButton()->isEnabled(), kWaitMs);
        QVERIFY(rig.addKeyButton()->toolTip().isEmpty());
        // The same key, never read again: no replug was needed.
        QCOMPARE(rig.key.receivedCount(), keyReads);

        QTest::mouseClick(rig.addKeyButton(), Qt::LeftButton);
        QVERIFY(rig.statusIs(State::Done));
        QCOMPARE(rig.status()->text(),
                 QStringLiteral("Key 0A0B0C0D added to the key-management server"));

        // Plugged in again while logged in, the key is known: updated.
        rig.bus.unplug();
        // The status must return to NoKey before plugging in again, so the next plug reads the key
        // afresh.
        QVERIFY(rig.statusIs(State::NoKey));
        QVERIFY(rig.plug());
        QTRY_VERIFY_WITH_TIMEOUT(rig.addKeyButton()->isEnabled(), kWaitMs);
        QTest::mouseClick(rig.addKeyButton(), Qt::LeftButton);
        // The server already holds 0A0B0C0D from the first click, so this click is reported as an
        // update rather than an addition.
        QTRY_COMPARE_WITH_TIMEOUT(
            rig.status()->text(),
            QStringLiteral("Key 0A0B0C0D updated on the key-management server"), kWaitMs);
        // The only message box in the whole run is the wrong-password one. The cancelled path
        // shows none, and the logins and server writes after it add none.
        QCOMPARE(rig.messageBoxes().size(), cancelled ? 0 : 1);
    }

private:
    // Owned by the test object. It is replaced in init and dropped in cleanup for every run.
    std::unique_ptr<TempSettings> settings;
};

// Builds the application object and runs every private slot. The moc include is needed because a
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(FeedbackTest)
#include "tst_feedback.moc"
