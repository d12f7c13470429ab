#pragma once

#include "commissioningrecord.h"
#include "keyinfoform.h"
#include "keytags.h"
#include "mainwindow.h"
#include "modalboxes.h"
#include "settingsstore.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "stepper.h"
#include "tempsettings.h"
#include "usbthread.h"
#include "workerevents.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

// The real main window over a simulated bus, in a settings folder of its own,
// its waits scaled by timeScale; the keys to plug are the test's.
struct WindowOnBus
{
    TempSettings settings;
    SimulatedBus bus;
    ModalBoxes boxes;
    std::unique_ptr<MainWindow> window;
    // Reads on connect that reached the window (counted there, after the
    // window's own receivers).
    int reads = 0;

    explicit WindowOnBus(double timeScale) : timeScale(timeScale)
    {
        // No server is set up: the commissioning form's question for one is
        // not what these tests are about.
        boxes.dismiss(QStringLiteral("AssetSettingsDialog"));
    }

    ~WindowOnBus() { close(); }

    // A rig with keys of its own calls this from its destructor: its keys go
    // before this part of it does, and the worker must not outlive them.
    void close()
    {
        window.reset(); // the worker goes with it, before the bus it uses
        bus.unplug();
    }

    // events, when given, writes down the worker's signals, each before the
    // read it ends is counted.
    void open(WorkerEvents *events = nullptr)
    {
        window = std::make_unique<MainWindow>(bus, timeScale);
        if (events)
            events->record(worker());
        QObject::connect(worker(), &USBthread::enableProfiles, window.get(), [this] { ++reads; });
        QObject::connect(worker(), &USBthread::profileError, window.get(), [this] { ++reads; });
        window->show();
    }

    // Plugs the key in and waits until its read on connect reached the window.
    bool plug(SimulatedKey &key)
    {
        const int before = reads;
        bus.plug(&key);
        return QTest::qWaitFor([&] { return reads > before; }, 10000);
    }

    template <typename T> T *find(const char *name) const
    {
        return window->findChild<T *>(QLatin1String(name));
    }
    USBthread *worker() const { return window->findChild<USBthread *>(); }
    QAction *action(const char *name) const { return find<QAction>(name); }

private:
    const double timeScale;
};

// The main window with three keys to plug one at a time: one without
// profiles, two with.
struct WindowRig : WindowOnBus
{
    static constexpr double kTimeScale = 0.02; // a 10 s key time-out lasts 200 ms

    SimulatedKey plain;                        // 9.1.0, no profiles
    SimulatedKey withProfiles{0x1F00, 0x2012}; // 10.10.0, profiles 0 and 1, 1 active
    SimulatedKey fresh;                        // 10.10.0, another serial and box, one profile

    WindowRig() : WindowOnBus(kTimeScale)
    {
        SimulatedKey::Info info = plain.info();
        info.serial = 0x0A0B0C0D;
        info.box = "BOX-0001";
        info.softwareVersion = "9.1.0";
        info.cell = "+4711";
        info.pin = "5790";
        info.puk = "87654321";
        info.apn = "plain.apn";
        info.password = "apn-secret";
        info.server = "locks.plain";
        info.port = 7000;
        info.assetServer = "assets.plain";
        info.assetPort = 7001;
        plain.setInfo(info);

        info.serial = 0x00C0FFEE;
        info.box = "BOX-0002";
        info.softwareVersion = "10.10.0";
        info.pin = "2468";
        info.options = keyoption::ManualTransactionDownload;
        withProfiles.setInfo(info);
        withProfiles.setProfile(
            0, {"home", "home.apn", "me", "home-pw", "locks.home", 9000, "assets.home", 8088});
        withProfiles.setProfile(
            1, {"site", "site.apn", "", "site-pw", "locks.site", 9001, "assets.site", 8089});
        withProfiles.setActiveProfile(1);

        info.serial = 0x0BADF00D;
        info.box = "BOX-0003";
        info.cell = "+4999";
        info.pin = "0000";
        info.puk = "00000000";
        info.apn = "fresh.apn";
        info.options = 0;
        info.truly = true;
        fresh.setInfo(info);
        fresh.setProfile(
            4, {"factory", "internet", "", "", "locks.factory", 9500, "assets.factory", 8088});
        fresh.setActiveProfile(4);
    }

    ~WindowRig() { close(); }

    bool pull()
    {
        bus.unplug();
        return QTest::qWaitFor([this] { return !form()->isEnabled(); }, 10000);
    }

    QString dataFolder() const { return SettingsStore().folder(); }
    QList<QJsonObject> record() const { return CommissioningRecord(dataFolder()).read(); }

    KeyInfoForm *form() const { return find<KeyInfoForm>("keyInfoWidget"); }
    QLineEdit *edit(const char *name) const { return find<QLineEdit>(name); }
    QPushButton *button(const char *name) const { return find<QPushButton>(name); }
    QComboBox *profiles() const { return find<QComboBox>("profilesBox"); }

    bool isBlue(const QLineEdit *e) const
    {
        return e->palette().color(QPalette::Text) == QColor(Qt::blue);
    }

    // Code-0 messages (writes of any kind) the key received.
    static int commandCount(const SimulatedKey &key)
    {
        int n = 0;
        for (const auto &message : key.received())
            n += message.code == keycode::Command;
        return n;
    }

    static void retype(QLineEdit *e, const QString &text)
    {
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Backspace);
        QTest::keyClicks(e, text);
    }

    static void click(QAbstractButton *b)
    {
        if (qobject_cast<QCheckBox *>(b))
            QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, QPoint(6, b->height() / 2));
        else
            QTest::mouseClick(b, Qt::LeftButton);
    }
};
