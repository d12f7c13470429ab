#include "assetstore.h"
#include "desktopfont.h"
#include "logcapture.h"
#include "synciconsform.h"
#include "tempsettings.h"

#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// The form alone, fed the way the main window feeds it: a key record to read
// and the worker's signals, here invoked directly.
struct Panel
{
    SyncIconsForm form;
    KeyInfo key;
    QSignalSpy sent{&form, &SyncIconsForm::syncIcons};

    Panel()
    {
        form.setKeyInfoSource([this] { return key; });
        form.show();
    }

    void plug(const QString &software)
    {
        key = KeyInfo();
        key.valid = true;
        key.softwareVersion = software;
        call("usbConnectionChanged", Q_ARG(bool, true));
    }
    void pull()
    {
        key = KeyInfo();
        call("usbConnectionChanged", Q_ARG(bool, false));
    }
    template <typename... Args> void call(const char *slot, Args... args)
    {
        QVERIFY(QMetaObject::invokeMethod(&form, slot, args...));
    }

    QLabel *label() const { return form.findChild<QLabel *>("label"); }
    QProgressBar *bar() const { return form.findChild<QProgressBar *>("progressBar"); }
    QPushButton *button() const { return form.findChild<QPushButton *>("syncButton"); }

    // What "Sync Key" sends, once the package for the key has been looked
    // for; nothing when it sends nothing.
    AssetFileVersion::meta clickSync()
    {
        const int before = sent.size();
        QTest::mouseClick(button(), Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return sent.size() > before; }, 10000))
            return {QStringLiteral("(nothing sent)"), 0, QString(), 0};
        return sent.takeLast().at(0).value<AssetFileVersion::meta>();
    }
};

} // namespace

class SyncIconsFormTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useDesktopFont(); }
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup() { settings.reset(); }

    void widgetTree()
    {
        SyncIconsForm form;
        QCOMPARE(form.objectName(), QStringLiteral("SyncIconsForm"));
        QCOMPARE(form.windowTitle(), QStringLiteral("Form"));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.size(), QSize(205, 80));
        auto *box = form.findChild<QGroupBox *>("softwareGroupBox");
        QVERIFY(box);
        QCOMPARE(box->title(), QStringLiteral("Software updates"));
        QCOMPARE(box->geometry(), QRect(0, 0, 205, 80));
        // Laid out to fit any font: the button centred at its width of 150,
        // the bar and the label in one place below it, all inside the box.
        auto *button = box->findChild<QPushButton *>("syncButton");
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Sync &Key"));
        QCOMPARE(button->width(), 150);
        QVERIFY(qAbs(button->geometry().center().x() - box->width() / 2) <= 1);
        QVERIFY(button->isEnabled());
        auto *bar = box->findChild<QProgressBar *>("progressBar");
        QVERIFY(bar);
        QCOMPARE(bar->value(), 24);
        QCOMPARE(bar->alignment(), Qt::AlignCenter);
        QVERIFY(bar->isHidden());
        auto *label = box->findChild<QLabel *>("label");
        QVERIFY(label);
        QCOMPARE(label->geometry(), bar->geometry());
        QVERIFY(bar->y() >= button->geometry().bottom());
        QVERIFY(box->rect().contains(bar->geometry()));
        QVERIFY(box->rect().contains(button->geometry()));
        QCOMPARE(label->text(), QStringLiteral("Up to date"));
        QCOMPARE(label->alignment(), Qt::AlignCenter);
        QVERIFY(label->isHidden());
    }

    void offer_data()
    {
        QTest::addColumn<QString>("keySoftware");
        QTest::addColumn<QStringList>("packages"); // "folder=version"
        QTest::addColumn<QString>("offered");      // empty: none
        QTest::addColumn<QString>("folder");       // the folder of the one sent

        QTest::newRow("newest, folders in version order")
            << "9.8.7" << QStringList{"a=9.8.9", "b=9.9.1"} << "9.9.1"
            << "b";
        QTest::newRow("newest, folders the other way round")
            << "9.8.7" << QStringList{"a=9.9.1", "b=9.8.9"} << "9.9.1"
            << "a";
        QTest::newRow("a tie goes to the later folder")
            << "9.8.7" << QStringList{"a=9.9.1", "b=9.9.1"} << "9.9.1"
            << "b";
        QTest::newRow("same version is not offered") << "9.8.7" << QStringList{"a=9.8.7"} << ""
                                                     << "";
        QTest::newRow("older is not offered") << "9.9.0" << QStringList{"a=9.8.9"} << ""
                                              << "";
        QTest::newRow("another type is not offered")
            << "9.8.7" << QStringList{"a=8.9.9", "b=10.10.5"} << ""
            << "";
        QTest::newRow("only the key's type")
            << "10.10.0" << QStringList{"a=9.9.9", "b=10.10.2"} << "10.10.2"
            << "b";
    }

    void offer()
    {
        QFETCH(QString, keySoftware);
        QFETCH(QStringList, packages);
        QFETCH(QString, offered);
        QFETCH(QString, folder);

        AssetStore store;
        for (const QString &p : packages) {
            const QStringList parts = p.split('=');
            store.addPackage(parts.at(0), parts.at(1),
                             QByteArray(400, parts.at(0).at(0).toLatin1()));
        }
        Panel panel;
        panel.plug(keySoftware);
        if (!offered.isEmpty()) {
            QTRY_VERIFY(panel.label()->isVisible());
            QCOMPARE(panel.label()->text(), "Update available - " + offered);
        }

        const AssetFileVersion::meta package = panel.clickSync();
        QCOMPARE(package.versionText, offered);
        // The store has been looked at by now: no offer was shown meanwhile.
        if (offered.isEmpty())
            QCOMPARE(panel.label()->text(), QStringLiteral("Up to date"));
        QCOMPARE(package.path,
                 folder.isEmpty() ? QString() : store.share() + folder + "/binary.bin");
    }

    // Regression: the package found for a type-9 key stayed pending after that
    // key was pulled, and "Sync Key" on a type-8 key plugged in next sent it the
    // type-9 software.
    void offer_diesWithItsKey()
    {
        AssetStore store;
        store.addPackage("nine", "9.9.1");
        Panel panel;
        panel.plug("9.8.7");
        QTRY_COMPARE(panel.label()->text(), QStringLiteral("Update available - 9.9.1"));
        panel.pull();
        QCOMPARE(panel.label()->text(), QString());
        panel.plug("8.9.0");
        QCOMPARE(panel.clickSync(), AssetFileVersion::meta());

        // The same key plugged in again is offered its package again.
        panel.pull();
        panel.plug("9.8.7");
        QCOMPARE(panel.clickSync().versionText, QStringLiteral("9.9.1"));
    }

    // The store is read on a thread of its own. A look that has found the
    // package, but is not yet heard of when the key is swapped, belongs to
    // the key that went: the next key is never offered, nor sent, that key's
    // package. A sync pressed while the store is read goes when the look is
    // done, with what it found for this key.
    void offer_ofASwappedKeyIsDropped()
    {
        AssetStore store;
        store.addPackage("nine", "9.9.1");
        Panel panel;
        LogCapture log;
        panel.plug("9.8.7");
        // Found, and on its way; the event loop has not run since the plug.
        QVERIFY(log.waitForPart(QStringLiteral("Found version: 9.9.1 9.8.7")));
        panel.pull();
        panel.plug("8.9.0");
        QCOMPARE(panel.clickSync(), AssetFileVersion::meta());
        QCOMPARE(panel.label()->text(), QString());

        // Pressed before the look for the same key is heard of: sent with it.
        panel.pull();
        panel.plug("9.8.7");
        QCOMPARE(panel.clickSync().versionText, QStringLiteral("9.9.1"));
        QVERIFY(panel.label()->isHidden());
        QCOMPARE(panel.bar()->format(), QStringLiteral("Synchronizing Icons"));
    }

    // A sync waiting for the look of a key that then goes is never sent, and
    // the bar it showed goes with the key.
    void waitingSync_diesWithItsKey()
    {
        AssetStore store;
        store.addPackage("nine", "9.9.1");
        Panel panel;
        panel.plug("9.8.7");
        QTest::mouseClick(panel.button(), Qt::LeftButton);
        panel.pull();
        QVERIFY(panel.bar()->isHidden());
        QVERIFY(panel.button()->isEnabled());
        // Whatever was found for the first key is heard of before the next
        // key's look: only the next key's sync goes, without the package.
        panel.plug("8.9.0");
        QCOMPARE(panel.clickSync(), AssetFileVersion::meta());
        QCOMPARE(panel.sent.size(), 0);
    }

    void states()
    {
        Panel panel;
        panel.plug("9.9.0");
        QCOMPARE(panel.clickSync(), AssetFileVersion::meta());
        QVERIFY(!panel.button()->isEnabled());
        QVERIFY(panel.bar()->isVisible());
        QVERIFY(panel.label()->isHidden());
        QCOMPARE(panel.bar()->value(), 0);
        QCOMPARE(panel.bar()->format(), QStringLiteral("Synchronizing Icons"));

        panel.call("progress", Q_ARG(int, 46));
        panel.call("currentFile", Q_ARG(QString, "varn"));
        QCOMPARE(panel.bar()->value(), 46);
        QCOMPARE(panel.bar()->format(), QStringLiteral("varn"));
        QCOMPARE(panel.bar()->text(), QStringLiteral("varn"));

        panel.call("syncIconsResult", Q_ARG(bool, false));
        QVERIFY(panel.bar()->isHidden());
        QVERIFY(panel.label()->isVisible());
        QCOMPARE(panel.label()->text(), QStringLiteral("Synchronize FAILED"));
        QVERIFY(panel.button()->isEnabled());

        // A second click sends again; success leaves the button off until the key goes.
        panel.clickSync();
        QCOMPARE(panel.bar()->format(), QStringLiteral("Synchronizing Icons"));
        panel.call("syncIconsResult", Q_ARG(bool, true));
        QCOMPARE(panel.label()->text(), QStringLiteral("Up to date"));
        QVERIFY(panel.label()->isVisible());
        QVERIFY(!panel.button()->isEnabled());
        panel.pull();
        QVERIFY(panel.button()->isEnabled());
        QCOMPARE(panel.label()->text(), QString());

        // A sync whose key goes before it ran gets no result: the key going
        // ends the bar, and the next key finds the panel idle.
        panel.plug("9.9.0");
        panel.clickSync();
        QVERIFY(panel.bar()->isVisible());
        panel.pull();
        QVERIFY(panel.bar()->isHidden());
        QVERIFY(panel.button()->isEnabled());
        panel.plug("9.9.0");
        QVERIFY(panel.bar()->isHidden());
        QVERIFY(panel.label()->text().isEmpty());

        // Progress of a request that did not start here shows the bar in the
        // label's place.
        panel.call("progress", Q_ARG(int, 0));
        QVERIFY(panel.bar()->isVisible());
        QVERIFY(panel.label()->isHidden());
    }

    // A logo or a language pack reports through the same progress and result
    // as "Sync Key", but changes nothing of the software. Regression: the
    // panel said "Up to date" after one while an update was still offered.
    void logoOrPack_leavesThePanelAsItWas_data()
    {
        QTest::addColumn<QString>("keySoftware");
        QTest::addColumn<QString>("before"); // "sync ok", "sync failed" or nothing
        QTest::addColumn<QString>("file");   // what the bar names
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("buttonOn");
        QTest::newRow("logo, update offered")
            << "9.8.7"
            << ""
            << "Logo" << true << "Update available - 9.9.1" << true;
        QTest::newRow("language pack, update offered")
            << "9.8.7"
            << ""
            << "Vocabulary" << true << "Update available - 9.9.1" << true;
        QTest::newRow("logo, nothing offered") << "9.9.1"
                                               << ""
                                               << "Logo" << true << "Up to date" << true;
        QTest::newRow("logo after a synchronisation") << "9.8.7"
                                                      << "sync ok"
                                                      << "Logo" << true << "Up to date" << false;
        QTest::newRow("logo after a failed synchronisation")
            << "9.8.7"
            << "sync failed"
            << "Logo" << true << "Synchronize FAILED" << true;
        QTest::newRow("logo that fails, update offered")
            << "9.8.7"
            << ""
            << "Logo" << false << "Synchronize FAILED" << true;
    }

    void logoOrPack_leavesThePanelAsItWas()
    {
        QFETCH(QString, keySoftware);
        QFETCH(QString, before);
        QFETCH(QString, file);
        QFETCH(bool, ok);
        QFETCH(QString, shown);
        QFETCH(bool, buttonOn);
        AssetStore store;
        store.addPackage("nine", "9.9.1");
        Panel panel;
        panel.plug(keySoftware);
        if (keySoftware == "9.8.7")
            QTRY_COMPARE(panel.label()->text(), QStringLiteral("Update available - 9.9.1"));
        if (!before.isEmpty()) {
            panel.clickSync();
            panel.call("progress", Q_ARG(int, 10));
            panel.call("syncIconsResult", Q_ARG(bool, before == "sync ok"));
        }

        panel.call("progress", Q_ARG(int, 0));
        panel.call("currentFile", Q_ARG(QString, file));
        QVERIFY(panel.label()->isHidden());
        QCOMPARE(panel.bar()->text(), file);
        panel.call("progress", Q_ARG(int, 100));
        panel.call("syncIconsResult", Q_ARG(bool, ok));
        QVERIFY(panel.bar()->isHidden());
        QVERIFY(panel.label()->isVisible());
        QCOMPARE(panel.label()->text(), shown);
        QCOMPARE(panel.button()->isEnabled(), buttonOn);
        // An offer still stands: "Sync Key" sends it.
        if (buttonOn && keySoftware == "9.8.7")
            QCOMPARE(panel.clickSync().versionText, QStringLiteral("9.9.1"));
    }

    void withoutKeySource_offersNothing()
    {
        AssetStore store;
        store.addPackage("nine", "9.9.1");
        SyncIconsForm form;
        QSignalSpy sent(&form, &SyncIconsForm::syncIcons);
        QVERIFY(QMetaObject::invokeMethod(&form, "usbConnectionChanged", Q_ARG(bool, true)));
        QVERIFY(form.findChild<QLabel *>("label")->text().isEmpty());
        QTest::mouseClick(form.findChild<QPushButton *>("syncButton"), Qt::LeftButton);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.at(0).at(0).value<AssetFileVersion::meta>(), AssetFileVersion::meta());
    }

private:
    std::unique_ptr<TempSettings> settings;
};

QTEST_MAIN(SyncIconsFormTest)
#include "tst_synciconsform.moc"
