/*
 * Drives the real main window over a simulated key bus against a local simulated key-management
 * server. It checks the commissioning flow: the settings and login dialogs on a key's connection,
 * the login digest, and the system read that emits the key server's address. It also checks
 * registering a key by create or update, the firmware download, and how each failure shows as a
 * message box. Each test builds its own CommissionRig and queues the dialog answers in ModalBoxes
 * before the key is plugged, then waits for the form with QTRY or qWaitFor.
 */
#include "assetform.h"
#include "commissioningrecord.h"
#include "desktopfont.h"
#include "keyinfoform.h"
#include "logcapture.h"
#include "mainwindow.h"
#include "modalboxes.h"
#include "settingsstore.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "simulatedserver.h"
#include "stepper.h"
#include "tarbuilder.h"
#include "tempsettings.h"

#include <QAction>
#include <QCryptographicHash>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using Endpoint = SimulatedServer::Endpoint;
using Fault = SimulatedServer::Fault;
using Box = ModalBoxes::Box;

namespace {

// Key waits and server deadlines at 5 %: a 30 s server deadline lasts 1.5 s.
constexpr double kTimeScale = 0.05;

QString digestOf(const QString &password)
{
    // The digest is the upper-case hex MD5 of the password's UTF-8 bytes. The login bodies are
    // checked against it, and an empty password gives the digest of zero bytes.
    return QString::fromLatin1(
        QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
}

// The real window over a simulated key, commissioning against a simulated
// key-management server on 127.0.0.1.
struct CommissionRig
{
    SimulatedBus bus;
    SimulatedKey key;
    SimulatedServer server{kTimeScale};
    ModalBoxes boxes;
    std::unique_ptr<MainWindow> window;

    CommissionRig()
    {
        // The key's record is fixed before any test plugs it in. The serial shows as "0001E240" in
        // the commissioning record, and the box and version go to the server on registration.
        SimulatedKey::Info info = key.info();
        info.serial = 0x0001E240;
        info.softwareVersion = "9.1.0";
        info.box = "BOX-1";
        key.setInfo(info);
        // The server knows "tech" with "secret", and its system read answers locks.example.com on
        // port 9000, which the form emits once logged in.
        server.addUser(QStringLiteral("tech"), QStringLiteral("secret"));
        server.setSystem(QStringLiteral("locks.example.com"), 9000);
    }

    ~CommissionRig()
    {
        window.reset(); // the worker goes with it, before the bus it uses
        bus.unplug();
    }

    bool start()
    {
        // The server has to be listening before the window exists; if it does not start, no window
        // is built and the test stops at its QVERIFY.
        if (!server.start("127.0.0.1"))
            return false;
        window = std::make_unique<MainWindow>(bus, kTimeScale);
        window->show();
        return true;
    }

    void storeServer()
    {
        SettingsStore store;
        // A server, port and user are written as if stored by an earlier session. The connection
        // flow then skips the settings dialog and opens only the login, as the one-box tests show.
        store.writeText("jsonserver", server.serverText());
        store.writeInteger("jsonport", server.port());
        store.writeText("jsonuser", "tech");
    }

    AssetForm *form() const { return window->findChild<AssetForm *>("AssetWidget"); }
    QPushButton *addButton() const { return form()->findChild<QPushButton *>("addButton"); }
    QLineEdit *keyFormEdit(const char *name) const
    {
        return window->findChild<KeyInfoForm *>("keyInfoWidget")->findChild<QLineEdit *>(name);
    }

    bool plugAndWait()
    {
        bus.plug(&key);
        // The asset form is enabled once the window has taken the key. The 10 s limit is real time
        // and is not scaled.
        return QTest::qWaitFor([this] { return form()->isEnabled(); }, 10000);
    }
    bool unplugAndWait()
    {
        bus.unplug();
        return QTest::qWaitFor([this] { return !form()->isEnabled(); }, 10000);
    }

    // Queues the answers for a settings dialog.
    void fillSettings(const QString &serverText, const QString &portText, bool accept = true)
    {
        // The answer is copied into the callback because the dialog opens only later, once a key
        // is plugged. accept chooses between accepting and rejecting after the fields are set.
        boxes.answerDialog([=](QDialog *dialog) {
            dialog->findChild<QLineEdit *>("server")->setText(serverText);
            dialog->findChild<QLineEdit *>("port")->setText(portText);
            accept ? dialog->accept() : dialog->reject();
        });
    }
    void fillLogin(const QString &user, const QString &password, bool accept = true)
    {
        boxes.answerDialog([=](QDialog *dialog) {
            dialog->findChild<QLineEdit *>("username")->setText(user);
            dialog->findChild<QLineEdit *>("password")->setText(password);
            accept ? dialog->accept() : dialog->reject();
        });
    }

    QList<SimulatedServer::Request> requestsFor(Endpoint endpoint) const
    {
        QList<SimulatedServer::Request> found;
        // Only requests the server recognised and matched to this endpoint are kept.
        for (const auto &r : server.requests())
            if (r.known && r.endpoint == endpoint)
                found << r;
        return found;
    }

    // Logs in through the connection flow with the stored server.
    bool connectLoggedIn()
    {
        storeServer();
        fillLogin("tech", "secret");
        const int before = boxes.count();
        // Success needs all four in turn: the key taken, one more box (the login dialog), the add
        // button enabled, and at least one system read sent.
        return plugAndWait() && boxes.waitFor(before + 1) &&
               QTest::qWaitFor([this] { return addButton()->isEnabled(); }, 10000) &&
               !requestsFor(Endpoint::System).isEmpty();
    }
};

// The registrations in the commissioning record: serial, action, outcome.
QStringList registrations()
{
    QStringList found;
    // Every entry in the test folder's record is read and the "register" events are kept. Each
    // becomes serial, box, action and outcome, such as "0001E240 BOX-1 added ok".
    for (const QJsonObject &entry : CommissioningRecord(SettingsStore().folder()).read())
        if (entry.value("event").toString() == QLatin1String("register"))
            found << QStringLiteral("%1 %2 %3 %4")
                         .arg(entry.value("serial").toString(), entry.value("box").toString(),
                              entry.value("action").toString(), entry.value("outcome").toString());
    return found;
}

Box dialogBox(const char *className, const char *title)
{
    // A dialog is compared by class name and title alone, and the other fields stay at their
    // defaults.
    Box box;
    box.className = QString::fromLatin1(className);
    box.title = QString::fromLatin1(title);
    return box;
}

QStringList shapes(const QList<Box> &boxes)
{
    QStringList list;
    // Message boxes are listed by their text and dialogs by their class name. A run then reads as
    // one list, such as "AssetLoginDialog", "Login timed out", "AssetLoginDialog".
    for (const Box &b : boxes)
        list << (b.className == QLatin1String("QMessageBox") ? b.text : b.className);
    return list;
}

} // namespace

class CommissionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useDesktopFont(); }
    // Each test starts from fresh settings, so no stored server or user carries over.
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup() { settings.reset(); }

    void form_isBuiltAsDescribed()
    {
        CommissionRig rig;
        QVERIFY(rig.start());
        AssetForm *form = rig.form();
        QCOMPARE(form->geometry(), QRect(230, 460, 210, 80));
        QVERIFY(!form->isEnabled());
        QCOMPARE(rig.addButton()->text(), QStringLiteral("&Add key to System"));
        QCOMPARE(rig.addButton()->geometry(), QRect(25, 25, 155, 23));
        // isEnabledTo shows that the button itself is on; only the disabled form holds it off
        // until a key comes.
        QVERIFY(rig.addButton()->isEnabledTo(form));
        auto *bar = form->findChild<QProgressBar *>("progressBar");
        QCOMPARE(bar->parentWidget(), form);
        QCOMPARE(bar->geometry(), QRect(10, 50, 185, 23));
        QVERIFY(bar->isHidden());
        QVERIFY(rig.window->findChild<QAction *>("actionAsset_Settings")->isEnabled());
        QVERIFY(rig.window->findChild<QAction *>("actionProxy")->isEnabled());
    }

    // The busy bar shows while the server is called, not while a dialog waits
    // for the technician: animated behind the login dialog, it kept the idle
    // tool at 2.5 % of a core.
    void busyBar_onlyWhileTheServerIsCalled()
    {
        CommissionRig rig;
        QVERIFY(rig.start());
        rig.storeServer();
        auto *bar = rig.form()->findChild<QProgressBar *>("progressBar");
        bool hiddenWhileAsking = false;
        rig.boxes.answerDialog([&](QDialog *dialog) {
            // The bar's state is recorded at the moment the login dialog is open and waiting.
            hiddenWhileAsking = bar->isHidden();
            dialog->findChild<QLineEdit *>("username")->setText("tech");
            dialog->findChild<QLineEdit *>("password")->setText("secret");
            dialog->accept();
        });
        // The system read waits out its deadline, with the bar busy meanwhile.
        rig.server.setFault(Endpoint::System, Fault::Stall);
        Stepper steps;
        bool busyWhileCalling = false;
        // A QProgressBar whose maximum is 0 shows as busy, so this step notes that the bar was
        // busy while visible.
        steps.when([&] { return bar->isVisible() && bar->maximum() == 0; },
                   [&] { busyWhileCalling = true; });
        QVERIFY(rig.plugAndWait());
        QVERIFY(steps.waitDone(20000));
        QTRY_VERIFY(bar->isHidden());
        // The stalled system read adds no box: the login dialog is the only one.
        QCOMPARE(rig.boxes.count(), 1);
        QVERIFY(hiddenWhileAsking);
        QVERIFY(busyWhileCalling);
    }

    void firstConnection_asksForServerThenLogin_data()
    {
        QTest::addColumn<bool>("loginAccepted");
        QTest::newRow("login cancelled") << false;
        QTest::newRow("login given") << true;
    }

    void firstConnection_asksForServerThenLogin()
    {
        QFETCH(bool, loginAccepted);
        CommissionRig rig;
        QVERIFY(rig.start());
        QSignalSpy emitted(rig.form(), &AssetForm::setVARNserver);
        // Both answers are queued before the key is plugged: the settings dialog opens first, then
        // the login.
        rig.fillSettings("127.0.0.1", QString::number(rig.server.port()));
        rig.fillLogin("tech", "secret", loginAccepted);
        QVERIFY(rig.plugAndWait());
        QVERIFY(rig.boxes.waitFor(2));
        QTRY_VERIFY(rig.form()->findChild<QProgressBar *>("progressBar")->isHidden());

        QCOMPARE(rig.boxes.boxes(),
                 (QList<Box>{dialogBox("AssetSettingsDialog", "Asset server settings"),
                             dialogBox("AssetLoginDialog", "Asset server login")}));
        // Stored before the login, so kept when it is cancelled.
        const SettingsStore store;
        QCOMPARE(store.readText("jsonserver"), QStringLiteral("http://127.0.0.1"));
        QCOMPARE(store.readInteger("jsonport"), rig.server.port());
        if (!loginAccepted) {
            // A cancelled login leaves the server with no request at all.
            QVERIFY(rig.server.requests().isEmpty());
            QVERIFY(!rig.addButton()->isEnabled());
            QCOMPARE(emitted.size(), 0);
            QCOMPARE(store.readText("jsonuser"), QString());
            return;
        }
        const auto logins = rig.requestsFor(Endpoint::Login);
        QCOMPARE(logins.size(), 1);
        QCOMPARE(logins.at(0).body, "username=tech&password=" + digestOf("secret").toLatin1());
        QCOMPARE(store.readText("jsonuser"), QStringLiteral("tech"));
        QCOMPARE(emitted.size(), 1);
        // The signal carries host and port as text, both taken from the system read.
        QCOMPARE(emitted.at(0), (QList<QVariant>{"locks.example.com", "9000"}));
        QCOMPARE(rig.keyFormEdit("ServerLineEdit")->text(), QStringLiteral("locks.example.com"));
        QCOMPARE(rig.keyFormEdit("PortLineEdit")->text(), QStringLiteral("9000"));
        QVERIFY(rig.addButton()->isEnabled());
    }

    void settingsCancelled_disablesTheButton()
    {
        CommissionRig rig;
        QVERIFY(rig.start());
        // The settings dialog is rejected, so nothing is stored and the server is never called.
        rig.fillSettings("127.0.0.1", "1", false);
        QVERIFY(rig.plugAndWait());
        QVERIFY(rig.boxes.waitFor(1));
        QTRY_VERIFY(!rig.addButton()->isEnabled());
        QCOMPARE(rig.boxes.count(), 1);
        QCOMPARE(SettingsStore().readText("jsonserver"), QString());
        QVERIFY(rig.server.requests().isEmpty());
    }

    void connectionWhileLoggedIn_opensNothingAndRepeatsTheKeyServer()
    {
        CommissionRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectLoggedIn());
        QSignalSpy emitted(rig.form(), &AssetForm::setVARNserver);
        rig.server.clearRequests();
        // A second system read would emit other.example.com. Getting the old address with no
        // requests at all shows that the address comes from what the first connection kept.
        rig.server.setSystem("other.example.com", 1); // not asked again
        QVERIFY(rig.unplugAndWait());
        QVERIFY(rig.plugAndWait());
        QTRY_COMPARE(emitted.size(), 1);
        QCOMPARE(emitted.at(0), (QList<QVariant>{"locks.example.com", "9000"}));
        QVERIFY(rig.addButton()->isEnabled());
        QCOMPARE(rig.boxes.count(), 1); // only the first login
        QVERIFY(rig.server.requests().isEmpty());
    }

    void loginWithoutKeyAddress_emitsNothing()
    {
        CommissionRig rig;
        // An empty address with port 0: the system read is still made, but the form emits nothing
        // and keeps the button off.
        rig.server.setSystem(QString(), 0);
        QVERIFY(rig.start());
        QSignalSpy emitted(rig.form(), &AssetForm::setVARNserver);
        rig.storeServer();
        rig.fillLogin("tech", "secret");
        QVERIFY(rig.plugAndWait());
        QVERIFY(rig.boxes.waitFor(1));
        QTRY_COMPARE(rig.requestsFor(Endpoint::System).size(), 1);
        QTRY_VERIFY(rig.form()->findChild<QProgressBar *>("progressBar")->isHidden());
        QVERIFY(!rig.addButton()->isEnabled());
        // Logged in all the same: the next connection enables the button, still silent.
        QVERIFY(rig.unplugAndWait());
        QVERIFY(rig.plugAndWait());
        QTRY_VERIFY(rig.addButton()->isEnabled());
        QCOMPARE(emitted.size(), 0);
        QCOMPARE(rig.boxes.count(), 1);
    }

    void login_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("storedUser");
        QTest::newRow("same user") << "tech"
                                   << "secret"
                                   << "tech";
        QTest::newRow("other user") << "night"
                                    << "shift"
                                    << "night";
        // The digest of zero bytes.
        QTest::newRow("empty password") << "blank"
                                        << ""
                                        << "blank";
    }

    void login()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, storedUser);
        CommissionRig rig;
        rig.server.addUser("night", "shift");
        rig.server.addUser("blank", "");
        QVERIFY(rig.start());
        rig.storeServer();
        rig.fillLogin(user, password);
        QVERIFY(rig.plugAndWait());
        QTRY_VERIFY(rig.addButton()->isEnabled());
        const auto logins = rig.requestsFor(Endpoint::Login);
        QCOMPARE(logins.size(), 1);
        const QByteArray digest =
            logins.at(0).body.mid(logins.at(0).body.indexOf("&password=") + 10);
        QCOMPARE(digest, digestOf(password).toLatin1());
        // An MD5 digest is 16 bytes, so its hex form is 32 characters.
        QVERIFY(QRegularExpression("^[0-9A-F]{32}$").match(QString::fromLatin1(digest)).hasMatch());
        if (password.isEmpty())
            QCOMPARE(digest, QByteArray("D41D8CD98F00B204E9800998ECF8427E"));
        QCOMPARE(SettingsStore().readText("jsonuser"), storedUser);
    }

    void loginFailures_showLoginTimedOut_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<Fault>("fault");
        // A wrong password, a stalled server and a trickling server all end in the same "Login
        // timed out" box.
        QTest::newRow("wrong password") << "guess" << Fault::None;
        QTest::newRow("server stalls") << "secret" << Fault::Stall;
        QTest::newRow("server trickles") << "secret" << Fault::Trickle;
    }

    void loginFailures_showLoginTimedOut()
    {
        QFETCH(QString, password);
        QFETCH(Fault, fault);
        CommissionRig rig;
        rig.server.setFault(Endpoint::Login, fault);
        QVERIFY(rig.start());
        rig.storeServer();
        rig.fillLogin("tech", password);
        QVERIFY(rig.plugAndWait());
        QVERIFY(rig.boxes.waitFor(2));
        QCOMPARE(rig.boxes.boxes().at(1),
                 ModalBoxes::box(QString(), QMessageBox::Critical, "Login timed out"));
        QTRY_VERIFY(rig.form()->findChild<QProgressBar *>("progressBar")->isHidden());
        QVERIFY(!rig.addButton()->isEnabled());
        // The user typed in the dialog is stored even though the login failed.
        QCOMPARE(SettingsStore().readText("jsonuser"), QStringLiteral("tech"));
    }

    void sameKeyTwice_createsThenUpdates()
    {
        CommissionRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectLoggedIn());
        QTest::mouseClick(rig.addButton(), Qt::LeftButton);
        QTRY_COMPARE(rig.requestsFor(Endpoint::CreateKey).size(), 1);
        QTRY_VERIFY(rig.form()->findChild<QProgressBar *>("progressBar")->isHidden());
        // The check runs after the bar is hidden, so the registration has ended by then.
        QVERIFY(!rig.addButton()->isEnabled()); // success leaves it off until the next connection
        // The server keeps keys by serial: 123456 is 0x0001E240 in decimal.
        QCOMPARE(rig.server.keys().value(123456).value("boxNo").toString(),
                 QStringLiteral("BOX-1"));

        QVERIFY(rig.unplugAndWait());
        QVERIFY(rig.plugAndWait());
        QTRY_VERIFY(rig.addButton()->isEnabled());
        QTest::mouseClick(rig.addButton(), Qt::LeftButton);
        QTRY_COMPARE(rig.requestsFor(Endpoint::UpdateKey).size(), 1);
        QTRY_VERIFY(rig.form()->findChild<QProgressBar *>("progressBar")->isHidden());
        QCOMPARE(rig.requestsFor(Endpoint::CreateKey).size(), 1);
        // Each click looks the key up first: two finds, then one create and one update.
        QCOMPARE(rig.requestsFor(Endpoint::FindKey).size(), 2);
        QCOMPARE(rig.boxes.count(), 1); // the login dialog only
        QVERIFY(!rig.addButton()->isEnabled());
        QCOMPARE(registrations(),
                 (QStringList{"0001E240 BOX-1 added ok", "0001E240 BOX-1 updated ok"}));
        const QJsonObject last = CommissioningRecord(SettingsStore().folder()).read().last();
        // The last record entry names the server as address, colon and port.
        QCOMPARE(last.value("server").toString(),
                 rig.server.serverText() + ':' + QString::number(rig.server.port()));
    }

    void registrationFailures_showCouldNotAdd_data()
    {
        QTest::addColumn<Endpoint>("endpoint");
        QTest::addColumn<Fault>("fault");
        QTest::newRow("create answers 500") << Endpoint::CreateKey << Fault::ServerError;
        QTest::newRow("create stalls") << Endpoint::CreateKey << Fault::Stall;
        QTest::newRow("create resets") << Endpoint::CreateKey << Fault::Reset;
        // A find that times out counts as "not found": the create then fails too.
        QTest::newRow("find and create stall") << Endpoint::FindKey << Fault::Stall;
    }

    void registrationFailures_showCouldNotAdd()
    {
        QFETCH(Endpoint, endpoint);
        QFETCH(Fault, fault);
        CommissionRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectLoggedIn());
        rig.server.setFault(endpoint, fault);
        // When the find stalls, the create is stalled too, so the add fails after the key counts
        // as not found.
        if (endpoint == Endpoint::FindKey)
            rig.server.setFault(Endpoint::CreateKey, fault);
        LogCapture log;
        QTest::mouseClick(rig.addButton(), Qt::LeftButton);
        // The second box follows the login dialog. 20 s leaves room for stalled calls to wait out
        // their scaled deadlines.
        QVERIFY(rig.boxes.waitFor(2, 20000));
        QCOMPARE(rig.boxes.boxes().at(1),
                 ModalBoxes::box(QString(), QMessageBox::Critical, "Could NOT update / add key"));
        QTRY_VERIFY(rig.addButton()->isEnabled());
        QVERIFY(rig.form()->findChild<QProgressBar *>("progressBar")->isHidden());
        // In every row the find ran first and reported the key as not found before the create was
        // tried.
        QVERIFY(log.contains("Key not found, adding..."));
        QVERIFY(rig.server.keys().isEmpty());
        // A failed add still leaves one registration, marked as failed.
        QCOMPARE(registrations(), QStringList{"0001E240 BOX-1 added failed"});
    }

    void settingsMenu_logsOutAndConnectsToTheNewServer()
    {
        CommissionRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectLoggedIn());
        SimulatedServer other(kTimeScale);
        other.addUser("tech", "secret");
        other.setSystem("new.example.com", 7000);
        QVERIFY(other.start("127.0.0.1"));
        QSignalSpy emitted(rig.form(), &AssetForm::setVARNserver);

        rig.fillSettings("127.0.0.1", QString::number(other.port()));
        rig.fillLogin("tech", "secret");
        // The checks follow trigger() at once, so the logout, both dialogs and the new login have
        // all happened by the time it returns.
        rig.window->findChild<QAction *>("actionAsset_Settings")->trigger();
        QCOMPARE(rig.requestsFor(Endpoint::Logout).size(), 1);
        // The first login dialog comes from connectLoggedIn; the settings dialog and the second
        // login come from the menu.
        QCOMPARE(shapes(rig.boxes.boxes()),
                 (QStringList{"AssetLoginDialog", "AssetSettingsDialog", "AssetLoginDialog"}));
        QCOMPARE(SettingsStore().readInteger("jsonport"), other.port());
        // The new server sees exactly these three requests.
        QCOMPARE(other.requests().size(), 3); // login, ping, system
        QCOMPARE(emitted.size(), 1);
        QCOMPARE(emitted.at(0), (QList<QVariant>{"new.example.com", "7000"}));
        QVERIFY(rig.addButton()->isEnabled());
    }

    void downloadFirmware_data()
    {
        QTest::addColumn<Fault>("imagesFault");
        QTest::addColumn<int>("boxes");
        QTest::newRow("both archives") << Fault::None << 1;
        QTest::newRow("image archive fails") << Fault::ServerError << 2;
    }

    void downloadFirmware()
    {
        QFETCH(Fault, imagesFault);
        QFETCH(int, boxes);
        CommissionRig rig;
        rig.server.setArchive(Endpoint::Firmware, TarBuilder().file("key.bin", "FW").bytes());
        rig.server.setArchive(Endpoint::Images, TarBuilder().file("logo.bmp", "BM").bytes());
        rig.server.setFault(Endpoint::Images, imagesFault);
        QVERIFY(rig.start());
        QVERIFY(rig.connectLoggedIn());
        // The download is called directly, and the files are checked as soon as it returns.
        rig.form()->downloadFirmware();
        const QString binaries = SettingsStore().folder() + QStringLiteral("/binaries/");
        QVERIFY(QFile::exists(binaries + "key.bin"));
        // Neither archive stays behind as out.tar; only the files unpacked from them remain.
        QVERIFY(!QFile::exists(binaries + "out.tar"));
        QVERIFY(!QFile::exists(binaries + "images/out.tar"));
        // The logo arrives only when the image archive is served; the firmware arrives in both
        // rows.
        QCOMPARE(QFile::exists(binaries + "images/logo.bmp"), imagesFault == Fault::None);
        QCOMPARE(rig.boxes.count(), boxes); // the login dialog, and the failure
        if (boxes > 1)
            QCOMPARE(rig.boxes.boxes().last(),
                     ModalBoxes::box(QString(), QMessageBox::Critical, "Download timed out"));
        QVERIFY(rig.form()->findChild<QProgressBar *>("progressBar")->isHidden());
    }

    // Regression: the server dialogs were children of the form, which the
    // window disables when the key goes; an open dialog went dead with it,
    // modal and unanswerable, until a key came back. Neither depends on the key.
    void keyPulledWhileADialogIsOpen_dialogStaysUsable_data()
    {
        QTest::addColumn<bool>("stored"); // false: the settings dialog opens first
        QTest::newRow("server settings") << false;
        QTest::newRow("login") << true;
    }

    void keyPulledWhileADialogIsOpen_dialogStaysUsable()
    {
        QFETCH(bool, stored);
        CommissionRig rig;
        QVERIFY(rig.start());
        if (stored)
            rig.storeServer();
        // stored decides which dialog opens first: the login with its password field, or the
        // settings with its server field.
        const char *field = stored ? "password" : "server";
        const QString typed = stored ? QStringLiteral("secret") : QStringLiteral("127.0.0.1");
        QStringList seen; // what the technician met in the dialog, key gone
        rig.boxes.answerDialog([&](QDialog *dialog) {
            // The key is pulled from inside the answer, while the modal dialog is open.
            rig.bus.unplug();
            seen << (QTest::qWaitFor([&rig] { return !rig.form()->isEnabled(); }, 10000)
                         ? "key gone"
                         : "key still there");
            // The dialog stays enabled even though the form has been disabled with the key gone.
            seen << (dialog->isEnabled() ? "enabled" : "disabled");
            auto *edit = dialog->findChild<QLineEdit *>(field);
            edit->clear();
            QTest::keyClicks(edit, typed);
            seen << "typed " + edit->text();
            if (!stored) {
                auto *port = dialog->findChild<QLineEdit *>("port");
                port->clear();
                QTest::keyClicks(port, QString::number(rig.server.port()));
            }
            auto *buttons = dialog->findChild<QDialogButtonBox *>("buttonBox");
            QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
            seen << (dialog->isHidden() && dialog->result() == QDialog::Accepted ? "accepted"
                                                                                 : "still open");
            if (!dialog->isHidden())
                dialog->done(QDialog::Rejected); // the test goes on to fail, not hang
        });
        // The login that follows the settings is cancelled, so the "server settings" row sends no
        // login.
        rig.fillLogin("tech", "secret", false); // the login after the settings
        rig.bus.plug(&rig.key);
        QVERIFY(rig.boxes.waitFor(1, 20000));
        QCOMPARE(seen, (QStringList{"key gone", "enabled", "typed " + typed, "accepted"}));
        // A stored server opens only the login; otherwise the settings dialog and then the login
        // make two boxes.
        QVERIFY(rig.boxes.waitFor(stored ? 1 : 2, 20000));
        QTRY_VERIFY(rig.form()->findChild<QProgressBar *>("progressBar")->isHidden());

        const SettingsStore store;
        QCOMPARE(store.readText("jsonserver"), QStringLiteral("http://127.0.0.1"));
        QCOMPARE(store.readInteger("jsonport"), rig.server.port());
        const auto logins = rig.requestsFor(Endpoint::Login);
        // Only the "login" row answers a login dialog, so only it sends a login.
        QCOMPARE(logins.size(), stored ? 1 : 0);
        if (stored)
            QCOMPARE(logins.at(0).body, "username=tech&password=" + digestOf("secret").toLatin1());
    }

    // "Settings" is there with no key at all; its dialog answers too.
    void settingsMenuWithoutKey_dialogIsUsable()
    {
        CommissionRig rig;
        QVERIFY(rig.start());
        // With no key, the form is disabled, yet the settings action still opens a dialog that
        // works.
        QVERIFY(!rig.form()->isEnabled());
        QStringList seen;
        rig.boxes.answerDialog([&](QDialog *dialog) {
            seen << (dialog->isEnabled() ? "enabled" : "disabled");
            auto *server = dialog->findChild<QLineEdit *>("server");
            QTest::keyClicks(server, QStringLiteral("127.0.0.1"));
            auto *port = dialog->findChild<QLineEdit *>("port");
            port->clear();
            QTest::keyClicks(port, QString::number(rig.server.port()));
            auto *buttons = dialog->findChild<QDialogButtonBox *>("buttonBox");
            QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
            seen << (dialog->isHidden() && dialog->result() == QDialog::Accepted ? "accepted"
                                                                                 : "still open");
            if (!dialog->isHidden())
                dialog->done(QDialog::Rejected);
        });
        rig.fillLogin("tech", "secret");
        rig.window->findChild<QAction *>("actionAsset_Settings")->trigger();
        QVERIFY(rig.boxes.waitFor(1, 20000));
        QCOMPARE(seen, (QStringList{"enabled", "accepted"}));
        QVERIFY(rig.boxes.waitFor(2, 20000));
        QCOMPARE(SettingsStore().readText("jsonserver"), QStringLiteral("http://127.0.0.1"));
        // Accepted settings are followed by the queued login, which reaches the server once.
        QTRY_COMPARE(rig.requestsFor(Endpoint::Login).size(), 1);
    }

    void keyChangeDuringAWait_waitsForTheRunningCall()
    {
        CommissionRig rig;
        rig.server.setFault(Endpoint::Login, Fault::Stall);
        QVERIFY(rig.start());
        rig.storeServer();
        // While the login waits for the server, the key is pulled and plugged in again.
        rig.boxes.answerDialog([&rig](QDialog *dialog) {
            dialog->findChild<QLineEdit *>("password")->setText("secret");
            dialog->accept();
            rig.bus.unplug();
            // The key is plugged in again after 200 ms, while the stalled login is still waiting
            // for the server.
            QTimer::singleShot(200, [&rig] { rig.bus.plug(&rig.key); });
        });
        rig.fillLogin("tech", "secret", false);
        QVERIFY(rig.plugAndWait());
        QVERIFY(rig.boxes.waitFor(3, 20000));
        // The second connection's login comes after the first one ended, never inside it.
        QCOMPARE(shapes(rig.boxes.boxes()),
                 (QStringList{"AssetLoginDialog", "Login timed out", "AssetLoginDialog"}));
        // The second login dialog is cancelled, so the stalled login is the only one the server
        // saw.
        QCOMPARE(rig.requestsFor(Endpoint::Login).size(), 1);
    }

private:
    // The temporary settings are made in init() and dropped in cleanup() for each test.
    std::unique_ptr<TempSettings> settings;
};

QTEST_MAIN(CommissionTest)
#include "tst_commission.moc"
