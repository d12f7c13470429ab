// Every text of the window and its dialogs whole, every widget inside its
// window, at the desktop's default font and at 125 %. Regression: at the
// window's 450x593 the server field showed "cks.example.com", "Manual
// Transaction Do…" and "Active prof…" were cut, and the menu bar, an empty
// tool bar and the status bar pushed the lower band out at the bottom.
// ctest runs this once more with QT_SCALE_FACTOR=1.25.
#include "desktopfont.h"
#include "tooldialogs.h"
#include "widgetchecks.h"
#include "windowrig.h"

#include "../sync/assetstore.h"

#include <QApplication>
#include <QMenuBar>
#include <QProgressBar>
#include <QStatusBar>
#include <QToolBar>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

using tooldialogs::longHost;
using tooldialogs::longText;
using widgetchecks::fitProblems;

// A key of type 35 (profiles, flip screen) whose texts are as long as the
// key keeps them: 31 characters, 63 for the servers. The network fields show
// the profile, whose reply has room for all its texts at their longest; the
// key's own reply holds 256 bytes, so of its own texts the cell number and
// the PIN are at their longest and the rest short. Its identity is as long
// as keys have it: a serial of 8 hex digits, versions of three 8-bit parts,
// a box number of 12 characters.
void fillLong(SimulatedKey &key)
{
    SimulatedKey::Info info = key.info();
    info.serial = 0xDEADBEEF;
    info.box = "BOX-12345678";
    info.softwareVersion = "35.255.254";
    info.hardwareVersion = "255.255.255";
    info.cell = "+" + longText("4917012345678", 30);
    info.pin = longText("1234567890", 31);
    info.puk = longText("8765432109", 8);
    info.apn = "internet";
    info.server = "locks.example.com";
    info.port = 9000;
    info.assetServer = "assets.example.com";
    info.assetPort = 8088;
    info.options = 3; // manual transaction download, flip screen
    key.setInfo(info);
    for (int slot = 0; slot < 2; ++slot) {
        SimulatedKey::Profile profile;
        profile.name = longText("Site profile " + QByteArray::number(slot + 1) + " ", 63);
        profile.apn = longText("internet.operator.", 31);
        profile.user = longText("technician-", 31);
        profile.password = longText("secret-", 31);
        profile.server = longHost("locks");
        profile.port = 65535;
        profile.assetServer = longHost("assets");
        profile.assetPort = 65535;
        key.setProfile(slot, profile);
    }
    key.setActiveProfile(0);
}

// Writes each fault on its own line (a failure message is cut short) and
// says how many there are.
QByteArray report(const QStringList &problems)
{
    for (const QString &problem : problems)
        qWarning().noquote() << problem;
    return QByteArray::number(problems.size()) + " faults, each in a warning above";
}

} // namespace

class FitTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup()
    {
        settings.reset();
        QApplication::setFont(desktopFont());
    }

    void mainWindow_data()
    {
        QTest::addColumn<double>("scale");
        QTest::newRow("default font") << 1.0;
        QTest::newRow("font at 125 %") << 1.25;
    }

    // With a key plugged in: its record and profiles shown, an update
    // offered; then a name being edited ("Save name"); then a sync under way.
    void mainWindow()
    {
        QFETCH(double, scale);
        QApplication::setFont(desktopFont(scale));
        SimulatedKey key; // outlives the window's worker
        fillLong(key);
        WindowOnBus rig(0.02);
        AssetStore store;
        store.addPackage(QStringLiteral("update"), QStringLiteral("35.255.255"));
        rig.open();
        QVERIFY(rig.plug(key));
        MainWindow *window = rig.window.get();
        QTRY_COMPARE(rig.find<QComboBox>("profilesBox")->count(), 2);
        auto *offer = rig.find<QLabel>("label");
        QTRY_VERIFY(offer->isVisible());
        QCOMPARE(offer->text(), QStringLiteral("Update available - 35.255.255"));
        // The offer arrives from a check on another thread: let the window lay
        // itself out around it before measuring.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (scale == 1.0)
            QCOMPARE(window->size(), QSize(450, 593));
        QVERIFY(!rig.find<QToolBar>("mainToolBar")->isVisibleTo(window));
        // The lower band sits above the status bar, whole.
        QWidget *band = rig.find<QWidget>("AssetWidget");
        QVERIFY(band->mapTo(window, QPoint(0, band->height())).y() <=
                window->statusBar()->geometry().top());
        QStringList problems = fitProblems(window);
        QVERIFY2(problems.isEmpty(), report(problems).constData());

        rig.find<QPushButton>("editNameButton")->click();
        QCOMPARE(rig.find<QPushButton>("editNameButton")->text(), QStringLiteral("Save &name"));
        problems = fitProblems(window);
        QVERIFY2(problems.isEmpty(), report(problems).constData());

        // The panel's own words while a sync runs, and the busy bar of a write.
        auto *panel = rig.find<QWidget>("syncIconsWidget");
        QVERIFY(QMetaObject::invokeMethod(panel, "progress", Q_ARG(int, 40)));
        QVERIFY(QMetaObject::invokeMethod(panel, "currentFile",
                                          Q_ARG(QString, QStringLiteral("Synchronizing Icons"))));
        rig.find<QProgressBar>("infoProgressBar")->show();
        QVERIFY(rig.find<QProgressBar>("progressBar")->isVisible());
        problems = fitProblems(window);
        QVERIFY2(problems.isEmpty(), report(problems).constData());
    }

    void dialogs_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<double>("scale");
        for (const QString &dialog : tooldialogs::names()) {
            QTest::addRow("%s, default font", qPrintable(dialog)) << dialog << 1.0;
            QTest::addRow("%s, font at 125 %%", qPrintable(dialog)) << dialog << 1.25;
        }
    }

    void dialogs()
    {
        QFETCH(QString, dialog);
        QFETCH(double, scale);
        QApplication::setFont(desktopFont(scale));
        const std::unique_ptr<QDialog> shown = tooldialogs::make(dialog);
        QVERIFY(shown);
        shown->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
        const QStringList problems = fitProblems(shown.get());
        QVERIFY2(problems.isEmpty(), report(problems).constData());
    }

private:
    std::unique_ptr<TempSettings> settings;
};

QTEST_MAIN(FitTest)
#include "tst_fit.moc"
