#pragma once

#include "keyinfoform.h"
#include "keytags.h"
#include "modalboxes.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "usbthread.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QtTest>

#include <memory>

// The key details form wired to a real worker on a simulated bus, the way the
// main window wires them, with the modal boxes answered and the worker's
// signals written down as they reach the GUI thread (after the form's slots).
struct FormRig
{
    static constexpr double kTimeScale = 0.02; // a 10 s key time-out lasts 200 ms

    SimulatedBus bus;
    SimulatedKey key;
    KeyInfoForm form;
    ModalBoxes boxes;
    std::unique_ptr<USBthread> worker;
    QStringList events;

    explicit FormRig(const QByteArray &version = "10.10.0")
    {
        SimulatedKey::Info info = key.info();
        info.serial = 0x0A0B0C0D;
        info.softwareVersion = version;
        info.pin = "1234";
        info.cell = "+4711";
        info.puk = "87654321";
        info.apn = "plain.apn";
        info.server = "locks.plain";
        info.port = 7000;
        info.assetServer = "assets.plain";
        info.assetPort = 7001;
        key.setInfo(info);
        form.show();
    }

    ~FormRig()
    {
        worker.reset();
        bus.unplug();
    }

    void start()
    {
        bus.plug(&key);
        worker = std::make_unique<USBthread>(nullptr, bus, kTimeScale);
        USBthread *w = worker.get();
        KeyInfoForm *f = &form;
        QObject::connect(w, SIGNAL(usbConnectionChanged(bool)), f, SLOT(usbConnectionChanged(bool)));
        QObject::connect(w, SIGNAL(updateKeyInfo(KeyInfo)), f, SLOT(updateKeyInfo(KeyInfo)));
        QObject::connect(f, SIGNAL(writeKeyInfo(KeyInfo)), w, SLOT(writeInfo(KeyInfo)));
        QObject::connect(w, SIGNAL(writeInfoResult(bool)), f, SLOT(writeInfoResult(bool)));
        QObject::connect(w, SIGNAL(addProfile(NetProfile)), f, SLOT(addProfile(NetProfile)));
        QObject::connect(w, SIGNAL(deleteProfilesBox()), f, SLOT(deleteProfilesBox()));
        QObject::connect(w, SIGNAL(setActiveProfile(uint8_t)), f, SLOT(setActiveProfile(uint8_t)));
        QObject::connect(w, SIGNAL(enableProfiles(bool)), f, SLOT(enableProfiles(bool)));
        QObject::connect(w, SIGNAL(profileError()), f, SLOT(profileError()));
        QObject::connect(f, SIGNAL(writeProfile(NetProfile)), w, SLOT(writeProfile(NetProfile)));
        QObject::connect(f, SIGNAL(writeActive(uint8_t)), w, SLOT(writeActive(uint8_t)));
        QObject::connect(f, SIGNAL(writeDeleteProfile(uint8_t)), w, SLOT(writeDeleteProfile(uint8_t)));
        QObject::connect(w, SIGNAL(writeNotKept(uint16_t, uint8_t)), f,
                         SLOT(writeNotKept(uint16_t, uint8_t)));

        auto note = [this](const QString &event) { events << event; };
        QObject::connect(w, &USBthread::usbConnectionChanged, f,
                         [note](bool s) { note(s ? "connected" : "disconnected"); });
        QObject::connect(w, &USBthread::writeInfoResult, f,
                         [note](bool s) { note(s ? "result(true)" : "result(false)"); });
        QObject::connect(w, &USBthread::enableProfiles, f,
                         [note](bool s) { note(s ? "profiles(true)" : "profiles(false)"); });
        QObject::connect(w, &USBthread::deleteProfilesBox, f, [note] { note("deleteProfilesBox"); });
        QObject::connect(w, &USBthread::profileError, f, [note] { note("profileError"); });
        w->start();
    }

    // Starts and waits until the read on connect has reached the form.
    bool startAndSettle()
    {
        start();
        return QTest::qWaitFor(
            [this] { return count("profiles(true)") + count("profiles(false)") > 0; }, 10000);
    }

    int count(const QString &event) const { return int(events.count(event)); }

    bool waitFor(const QString &event, int n = 1, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return count(event) >= n; }, timeoutMs);
    }

    // Code-0 messages (writes of any kind) the key received from index on.
    QVector<SimulatedKey::Received> commandsSince(int from) const
    {
        QVector<SimulatedKey::Received> out;
        const auto all = key.received();
        for (int i = from; i < all.size(); ++i)
            if (all.at(i).code == keycode::Command)
                out << all.at(i);
        return out;
    }

    // --- the form's widgets, found as a test finds them ---------------------
    QLineEdit *edit(const char *name) const { return form.findChild<QLineEdit *>(name); }
    QLabel *label(const char *name) const { return form.findChild<QLabel *>(name); }
    QAbstractButton *button(const char *name) const
    {
        return form.findChild<QAbstractButton *>(name);
    }
    QCheckBox *check(const char *name) const { return form.findChild<QCheckBox *>(name); }
    QComboBox *profiles() const { return form.findChild<QComboBox *>("profilesBox"); }
    QProgressBar *busyBar() const { return form.findChild<QProgressBar *>("infoProgressBar"); }

    NetProfile entry(int i) const { return profiles()->itemData(i).value<NetProfile>(); }

    bool isBlue(const QLineEdit *e) const
    {
        return e->palette().color(QPalette::Active, QPalette::Text) == QColor(Qt::blue) &&
               e->palette().color(QPalette::Inactive, QPalette::Text) == QColor(Qt::blue) &&
               e->palette().color(QPalette::Disabled, QPalette::Text) == QColor(Qt::blue);
    }
    bool isNormal(const QLineEdit *e) const
    {
        return e->palette().color(QPalette::Active, QPalette::Text) ==
               form.palette().color(QPalette::Active, QPalette::Text);
    }

    static const QStringList &lineEditNames()
    {
        static const QStringList names{"CellLineEdit",   "PinLineEdit",  "PukLineEdit",
                                       "nameLineEdit",   "UserLineEdit", "PassLineEdit",
                                       "ServerLineEdit", "PortLineEdit", "JServerLineEdit",
                                       "JPortLineEdit"};
        return names;
    }

    // Replaces the text as a technician would: select all, erase, type.
    // Characters beyond ASCII come in through the input method, as they do
    // from a keyboard layout or a compose key.
    static void retype(QLineEdit *e, const QString &text)
    {
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Backspace);
        for (QChar c : text) {
            if (c.unicode() < 0x80) {
                QTest::keyClick(e, c.toLatin1());
            } else {
                QInputMethodEvent event;
                event.setCommitString(QString(c));
                QApplication::sendEvent(e, &event);
            }
        }
    }

    // Check boxes are clicked on their indicator: the middle of a wide box
    // with a short label is outside its click area.
    static void click(QAbstractButton *b)
    {
        if (qobject_cast<QCheckBox *>(b))
            QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, QPoint(6, b->height() / 2));
        else
            QTest::mouseClick(b, Qt::LeftButton);
    }
};

// A key info record as the worker delivers it.
inline KeyInfo keyRecord(const QString &version, uint8_t options = 0)
{
    KeyInfo info;
    info.valid = true;
    info.serial = QStringLiteral("0A0B0C0D");
    info.box = QStringLiteral("BOX-0001");
    info.softwareVersion = version;
    info.hardwareVersion = QStringLiteral("2.1");
    info.cell = QStringLiteral("+4711");
    info.pin = QStringLiteral("1234");
    info.puk = QStringLiteral("87654321");
    info.apn = QStringLiteral("plain.apn");
    info.server = QStringLiteral("locks.plain");
    info.port = QStringLiteral("7000");
    info.assetServer = QStringLiteral("assets.plain");
    info.assetPort = QStringLiteral("7001");
    info.options = options;
    return info;
}
