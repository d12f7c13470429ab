// A key that the user running the tool may not open, on the real USB stack:
// the window's status bar says why the key does not show up, and the line
// names the key once its udev rule is in place and it is plugged in again.
// Runs only inside the guest that tests/usb-vm/run boots, as a user without
// privileges. The guest's root installs the rule when this test creates the
// file USBVM_RULE_REQUEST, and answers by creating USBVM_RULE_DONE.

#include "keycontrol.h"
#include "keyinfoform.h"
#include "mainwindow.h"
#include "modalboxes.h"
#include "statusline.h"
#include "tempsettings.h"
#include "usbbackend.h"

#include <QFile>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {

constexpr double kTimeScale = 0.1;
constexpr int kLongWaitMs = 20000;
// A plug is seen, and a rule takes hold, once udevd has handled what came
// before, which on a loaded machine under emulation takes its time.
constexpr int kReplugWaitMs = 60000;

QString statusOf(MainWindow &window)
{
    return window.statusLine()->text();
}

} // namespace

class UsbVmAccessTest : public QObject
{
    Q_OBJECT

private slots:
    void keyWithoutPermission_isExplainedUntilTheRuleIsInstalled()
    {
        if (qgetenv("USBVM_FAIL") == QTest::currentTestFunction())
            QFAIL("failed on purpose (tests/usb-vm/run --fail)");
        QVERIFY2(::geteuid() != 0, "runs as a user without privileges, or it proves nothing");
        KeyControl control;
        QVERIFY2(control.connectTo(qgetenv("USBVM_CONTROL"), kLongWaitMs),
                 "the key program's control socket did not open");
        QVERIFY(control.ok("clear-faults"));
        QVERIFY(control.ok("replug"));

        TempSettings settings;
        ModalBoxes boxes;
        // With no server stored, the commissioning form asks for one on every connection.
        boxes.dismiss(QStringLiteral("AssetSettingsDialog"));
        LibusbBackend usb;
        auto window = std::make_unique<MainWindow>(usb, kTimeScale);
        window->show();
        auto *form = window->findChild<KeyInfoForm *>(QStringLiteral("keyInfoWidget"));
        QVERIFY(form);

        const QString noPermission = QStringLiteral("this user may not open it");
        QTRY_VERIFY_WITH_TIMEOUT(statusOf(*window).contains(noPermission), kLongWaitMs);
        QVERIFY(statusOf(*window).contains(QStringLiteral("udev rule")));
        QVERIFY(!form->isEnabled());
        QCOMPARE(boxes.count(), 0); // a line, not a box in the technician's way

        // The fix a technician makes: the rule, then a replug. The line stays
        // until the key is plugged in again under the new rule.
        QFile request(QString::fromLocal8Bit(qgetenv("USBVM_RULE_REQUEST")));
        QVERIFY(request.open(QIODevice::WriteOnly));
        request.close();
        const QString done = QString::fromLocal8Bit(qgetenv("USBVM_RULE_DONE"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(done), kReplugWaitMs);
        QVERIFY(statusOf(*window).contains(noPermission));

        // As a technician does it: pull, see the window say so, plug in again.
        QVERIFY(control.ok("pull"));
        QTRY_COMPARE_WITH_TIMEOUT(window->statusLine()->state(), StatusLine::State::NoKey,
                                  kReplugWaitMs);
        QVERIFY(control.ok("replug"));
        QTRY_VERIFY2_WITH_TIMEOUT(form->isEnabled(),
                                  qPrintable(QStringLiteral("status line: ") + statusOf(*window)),
                                  kReplugWaitMs);
        QCOMPARE(window->statusLine()->state(), StatusLine::State::Ready);
        QVERIFY(!statusOf(*window).contains(noPermission));

        window.reset(); // the worker sends its closing message while the key is there
    }
};

QTEST_MAIN(UsbVmAccessTest)
#include "tst_usbvm_access.moc"
