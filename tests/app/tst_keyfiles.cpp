#include "bitmaps.h"
#include "commissioningrecord.h"
#include "filesessionrig.h"
#include "languagewindow.h"
#include "mainwindow.h"
#include "modalboxes.h"
#include "settingsstore.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "stepper.h"
#include "synciconsform.h"
#include "tempsettings.h"
#include "usbthread.h"
#include "vocabulary.h"
#include "windowrig.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include <memory>

namespace {

// A 10 s key time-out lasts 1 s, the 5 s pause after a logo 500 ms: a busy
// machine must not turn a slow reply into a retry.
constexpr double kTimeScale = 0.1;

using Box = ModalBoxes::Box;

// A bitmap of size bytes, pixel data at 54, pixels differing byte to byte.
QByteArray bitmap(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 5 + 1);
    return withBitmapHeader(bytes);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString settingsFolder()
{
    return SettingsStore().folder();
}

QByteArray vocabularyXml(const QString &name, const QStringList &lock)
{
    QByteArray xml = "<vocabulary><name>" + name.toUtf8() + "</name><lockMessages>";
    for (const QString &message : lock)
        xml += "<msg>" + message.toUtf8() + "</msg>";
    return xml + "</lockMessages><tranferMessages/><modeMessages/></vocabulary>";
}

QFileDialog *openChooser()
{
    return qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
}

languageWindow *openLanguages()
{
    return qobject_cast<languageWindow *>(QApplication::activeModalWidget());
}

// The real window over a simulated bus, in a settings folder of its own:
// a key of type 9 with a logo and an English language pack, and another key
// to swap in; two vocabulary files and a pictures folder.
struct KeyFilesRig : WorkerEvents, WindowOnBus
{
    SimulatedKey nine;
    SimulatedKey other{0x1F00, 0x2012};
    const QByteArray factoryLogo = bitmap(3000);
    const QByteArray englishPack = QByteArray("English").leftJustified(23 * 4, '\0');

    KeyFilesRig() : WindowOnBus(kTimeScale)
    {
        SimulatedKey::Info info = nine.info();
        info.serial = 0x0A0B0C0D;
        info.softwareVersion = "9.9.0";
        nine.setInfo(info);
        nine.setFile("logo.bmp", factoryLogo, 2);
        nine.setFile("lang.klp", englishPack, 1);
        info = other.info();
        info.serial = 0x00C0FFEE;
        info.softwareVersion = "9.9.0";
        other.setInfo(info);
        writeFile(vocabulary("English.xml"), vocabularyXml("English", {"Locked", "Open"}));
        writeFile(vocabulary("German.xml"),
                  vocabularyXml("Deutsch", {"Gesperrt", QString::fromUtf8("Geöffnet")}));
        QDir().mkpath(pictures());
    }

    ~KeyFilesRig() { close(); }

    static QString vocabulary(const QString &name)
    {
        return settingsFolder() + QStringLiteral("/vocabulary/") + name;
    }
    QString pictures() const { return settings.path() + QStringLiteral("/Pictures"); }

    void open() { WindowOnBus::open(this); }

    SyncIconsForm *panel() const
    {
        return window->findChild<SyncIconsForm *>(QStringLiteral("syncIconsWidget"));
    }
    QLabel *label() const { return panel()->findChild<QLabel *>(QStringLiteral("label")); }

    bool pull()
    {
        bus.unplug();
        return QTest::qWaitFor([this] { return !panel()->isEnabled(); }, 10000);
    }

    // Two whole passes of the worker: a request it was given before them ran
    // at the latest in the first, after its read, and the second read comes
    // after that.
    bool twoPasses()
    {
        for (int pass = 0; pass < 2; ++pass) {
            const int before = reads;
            worker()->connectUnit();
            if (!QTest::qWaitFor([&] { return reads > before; }, 30000))
                return false;
        }
        return true;
    }

    // Waits until the panel shows the outcome of the nth file request.
    bool outcome(int n)
    {
        return QTest::qWaitFor([&] { return fileResults() >= n && label()->isVisible(); }, 30000);
    }

    // Chooses "Change Logo" and answers the chooser with path (a null path
    // cancels it); what the chooser offered is written down.
    void chooseLogo(const QString &path)
    {
        boxes.answerDialog([this, path](QDialog *dialog) {
            auto *chooser = qobject_cast<QFileDialog *>(dialog);
            chooserSeen = QStringList{
                chooser->windowTitle(), chooser->nameFilters().join(QLatin1Char(';')),
                chooser->directory().absolutePath(),
                chooser->testOption(QFileDialog::DontUseNativeDialog) ? "own" : "native",
                chooser->fileMode() == QFileDialog::ExistingFile ? "existing" : "any"};
            if (path.isNull()) {
                chooser->reject();
                return;
            }
            ModalBoxes::pickFile(chooser, path);
        });
        action("actionChange_Logo")->trigger();
    }

    // Chooses "Change Vocabulary", the nth language (0 "Default") and "OK", or
    // closes the dialog when n is negative. A dialog still open after an
    // "Error" box is closed by the helper.
    void chooseVocabulary(int n)
    {
        boxes.answerDialog([n](QDialog *dialog) {
            if (n < 0) {
                dialog->close();
                return;
            }
            QRadioButton *button = dialog->findChildren<QRadioButton *>().at(n);
            button->click();
            QTimer::singleShot(0, dialog,
                               [dialog] { dialog->findChild<QPushButton *>("okButton")->click(); });
        });
        action("actionChange_Vocabulary")->trigger();
    }

    // The message boxes shown, besides the dialogs.
    QList<Box> messageBoxes() const
    {
        QList<Box> out;
        for (const Box &box : boxes.boxes())
            if (box.className == QLatin1String("QMessageBox"))
                out << box;
        return out;
    }

    QStringList chooserSeen;
};

} // namespace

class KeyFilesTest : public QObject
{
    Q_OBJECT

private slots:
    void entries_followTheKey()
    {
        KeyFilesRig rig;
        rig.open();
        QAction *logo = rig.action("actionChange_Logo");
        QAction *vocabulary = rig.action("actionChange_Vocabulary");
        QCOMPARE(logo->text(), QStringLiteral("Change &Logo"));
        QCOMPARE(vocabulary->text(), QStringLiteral("Change &Vocabulary"));
        QVERIFY(!logo->isEnabled());
        QVERIFY(!vocabulary->isEnabled());
        QVERIFY(rig.plug(rig.nine));
        QVERIFY(logo->isEnabled());
        QVERIFY(vocabulary->isEnabled());
        QVERIFY(rig.pull());
        QVERIFY(!logo->isEnabled());
        QVERIFY(!vocabulary->isEnabled());
    }

    void logoChooser_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("file"); // null: the chooser is cancelled
        QTest::addColumn<bool>("transferFails");
        QTest::addColumn<QString>("refusal"); // the box shown; none when the logo goes
        QTest::addColumn<QString>("panel");   // the panel's outcome; none when nothing ran
        QTest::newRow("61500 bytes go to the key") << "logo.bmp" << bitmap(61500) << false << ""
                                                   << "Up to date";
        // Regression: refused as "Not a bitmap file" for the capitals of its
        // name; the key takes it as "logo.bmp" like any other.
        QTest::newRow("a bitmap named LOGO.BMP") << "LOGO.BMP" << bitmap(5000) << false << ""
                                                 << "Up to date";
        QTest::newRow("61501 bytes are too big")
            << "logo.bmp" << bitmap(61501) << false << "File too big for a logo"
            << "";
        QByteArray png = bitmap(2000);
        png[0] = char(0x89);
        QTest::newRow("not a bitmap") << "logo.bmp" << png << false << "Not a bitmap file"
                                      << "";
        QByteArray past = bitmap(2000);
        past[11] = 0x10; // pixel data at 4150 of 2000 bytes
        QTest::newRow("pixel data outside the file")
            << "logo.bmp" << past << false << "Not a bitmap file"
            << "";
        QTest::newRow("cancelled") << "logo.bmp" << QByteArray() << false << ""
                                   << "";
        QTest::newRow("removed, but the transfer fails") << "logo.bmp" << bitmap(5000) << true << ""
                                                         << "Synchronize FAILED";
    }

    void logoChooser()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, file);
        QFETCH(bool, transferFails);
        QFETCH(QString, refusal);
        QFETCH(QString, panel);
        KeyFilesRig rig;
        const QString path = rig.pictures() + QLatin1Char('/') + name;
        QVERIFY(file.isNull() || writeFile(path, file));
        if (transferFails)
            rig.nine.setFault(SimulatedKey::Request::FileStart, SimulatedKey::Fault::Refuse);
        rig.open();
        QVERIFY(rig.plug(rig.nine));
        const int before = rig.nine.receivedCount();

        rig.chooseLogo(file.isNull() ? QString() : path);
        QCOMPARE(rig.chooserSeen, (QStringList{"Open File", "Logo Files (*.bmp)", rig.pictures(),
                                               "own", "existing"}));
        if (refusal.isEmpty())
            QVERIFY(rig.messageBoxes().isEmpty());
        else
            QCOMPARE(rig.messageBoxes(),
                     QList<Box>{ModalBoxes::box(QString(), QMessageBox::NoIcon, refusal)});

        if (panel.isEmpty()) {
            QVERIFY(rig.twoPasses());
            QVERIFY(fileRequests(rig.nine, before).isEmpty());
            QCOMPARE(rig.fileResults(), 0);
            QCOMPARE(rig.nine.files().value("logo.bmp").data, rig.factoryLogo);
            return;
        }
        QVERIFY(rig.outcome(1));
        QCOMPARE(rig.label()->text(), panel);
        QVERIFY(rig.events.contains(QStringLiteral("currentFile(Logo)")));
        QCOMPARE(fileRequests(rig.nine, before),
                 (QStringList{"remove logo.bmp", "start logo.bmp"}));
        if (transferFails) {
            QVERIFY(!rig.nine.files().contains("logo.bmp"));
        } else {
            QCOMPARE(rig.nine.files().value("logo.bmp").data, reducedPixels(file));
            QCOMPARE(rig.nine.files().value("logo.bmp").version, 1u);
        }
        const QJsonObject last = CommissioningRecord(settingsFolder()).read().last();
        QCOMPARE(last.value("event").toString(), QStringLiteral("change logo"));
        QCOMPARE(last.value("outcome").toString(), transferFails ? "failed" : "ok");
    }

    // Regression: the chooser opened in the pictures folder every time, so a
    // technician with the logos elsewhere walked there for every key. It
    // opens where the last logo was taken from, kept in the settings store;
    // the pictures folder again once that folder is gone.
    void logoChooser_opensInTheFolderLastUsed()
    {
        KeyFilesRig rig;
        const QString logos = rig.settings.path() + QStringLiteral("/site logos");
        QVERIFY(writeFile(logos + QStringLiteral("/logo.bmp"), bitmap(61500)));
        // One that is refused still tells where the technician looks.
        QVERIFY(writeFile(logos + QStringLiteral("/big.bmp"), bitmap(61501)));
        rig.open();
        QVERIFY(rig.plug(rig.nine));

        rig.chooseLogo(logos + QStringLiteral("/big.bmp"));
        QCOMPARE(rig.chooserSeen.at(2), rig.pictures());
        QCOMPARE(SettingsStore().readText(QStringLiteral("logofolder")), logos);

        rig.chooseLogo(QString()); // cancelled
        QCOMPARE(rig.chooserSeen.at(2), logos);
        rig.chooseLogo(logos + QStringLiteral("/logo.bmp"));
        QCOMPARE(rig.chooserSeen.at(2), logos);
        QVERIFY(rig.outcome(1));

        QVERIFY(QDir(logos).removeRecursively());
        rig.chooseLogo(QString());
        QCOMPARE(rig.chooserSeen.at(2), rig.pictures());
    }

    void vocabularyMenu_data()
    {
        QTest::addColumn<int>("choice");    // 0 Default, 1 English, 2 German, -1 close
        QTest::addColumn<bool>("refused");  // German.xml is refused by the reader
        QTest::addColumn<QString>("onKey"); // the pack the key ends with, none, or "kept"
        QTest::addColumn<QString>("error"); // the Error box shown, if any
        QTest::newRow("German replaces the key's pack") << 2 << false << "German"
                                                        << "";
        QTest::newRow("Default removes it") << 0 << false << ""
                                            << "";
        QTest::newRow("closing the dialog sends nothing") << -1 << false << "kept"
                                                          << "";
        QTest::newRow("a file the reader refuses sends nothing")
            << 2 << true << "kept"
            << "The vocabulary file German.xml cannot be read: it holds a document type "
               "declaration.";
    }

    void vocabularyMenu()
    {
        QFETCH(int, choice);
        QFETCH(bool, refused);
        QFETCH(QString, onKey);
        QFETCH(QString, error);
        KeyFilesRig rig;
        if (refused)
            QVERIFY(writeFile(KeyFilesRig::vocabulary("German.xml"),
                              "<!DOCTYPE v>" + vocabularyXml("Deutsch", {"Zu"})));
        rig.open();
        QVERIFY(rig.plug(rig.nine));
        const int before = rig.nine.receivedCount();

        rig.chooseVocabulary(choice);
        if (onKey == "kept") {
            QVERIFY(rig.twoPasses());
            QVERIFY(fileRequests(rig.nine, before).isEmpty());
            QCOMPARE(rig.fileResults(), 0);
            QCOMPARE(rig.nine.files().value("lang.klp").data, rig.englishPack);
            QVERIFY(SettingsStore().readText("vocabulary").isEmpty());
            QVERIFY(!QFileInfo::exists(settingsFolder() + "/lang.klp"));
            if (error.isEmpty())
                QVERIFY(rig.messageBoxes().isEmpty());
            else
                QCOMPARE(rig.messageBoxes(),
                         QList<Box>{ModalBoxes::box("Error", QMessageBox::Critical, error)});
            return;
        }
        QVERIFY(rig.outcome(1));
        QCOMPARE(rig.label()->text(), QStringLiteral("Up to date"));
        QVERIFY(rig.events.contains(QStringLiteral("currentFile(Vocabulary)")));
        if (onKey.isEmpty()) {
            QCOMPARE(fileRequests(rig.nine, before), QStringList{"remove lang.klp"});
            QVERIFY(!rig.nine.files().contains("lang.klp"));
        } else {
            QCOMPARE(fileRequests(rig.nine, before),
                     (QStringList{"remove lang.klp", "start lang.klp"}));
            const QByteArray pack = Vocabulary(KeyFilesRig::vocabulary(onKey + ".xml")).pack();
            QCOMPARE(rig.nine.files().value("lang.klp").data, pack);
            QCOMPARE(readFile(settingsFolder() + "/lang.klp"), pack);
        }
        QCOMPARE(SettingsStore().readText("vocabulary"), onKey.isEmpty() ? "Default" : onKey);
        QVERIFY(rig.messageBoxes().isEmpty());
    }

    // Held behind a write, the logo and the language pack asked for go in one
    // pass of the worker, the logo first, each with its own outcome; a logo
    // request without a file asks for nothing.
    void logoAndVocabularyTogether_runInOnePassLogoFirst()
    {
        KeyFilesRig rig;
        const QString logo = rig.pictures() + QStringLiteral("/logo.bmp");
        QVERIFY(writeFile(logo, bitmap(4000)));
        rig.open();
        QVERIFY(rig.plug(rig.nine));
        Vocabulary german(KeyFilesRig::vocabulary("German.xml"));
        const QString pack = settingsFolder() + QStringLiteral("/lang.klp");
        QVERIFY(german.writePack(pack));

        rig.nine.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Hold, 1);
        KeyInfo info = rig.connectedInfo();
        info.pin = QStringLiteral("4321");
        info.changed = keyfield::Pin;
        const int before = rig.nine.receivedCount();
        rig.worker()->writeInfo(info);
        QVERIFY(rig.nine.waitForReceived(before + 1, std::chrono::seconds(10)));
        emit rig.window->changeKeyVocabulary(pack);
        emit rig.window->changeKeyLogo(logo);
        emit rig.window->changeKeyLogo(QString());
        rig.nine.releaseHeld();

        QVERIFY(rig.outcome(2));
        QCOMPARE(fileRequests(rig.nine, before),
                 (QStringList{"remove logo.bmp", "start logo.bmp", "remove lang.klp",
                              "start lang.klp"}));
        QCOMPARE(rig.only({"writeInfoResult", "currentFile", "syncIconsResult"}),
                 (QStringList{"writeInfoResult(true)", "currentFile(Logo)", "syncIconsResult(true)",
                              "currentFile(Vocabulary)", "syncIconsResult(true)"}));
        QCOMPARE(rig.nine.files().value("logo.bmp").data, reducedPixels(bitmap(4000)));
        QCOMPARE(rig.nine.files().value("lang.klp").data, german.pack());
        QStringList events;
        for (const QJsonObject &entry : CommissioningRecord(settingsFolder()).read())
            events << entry.value("event").toString();
        QCOMPARE(events.mid(events.size() - 2), (QStringList{"change logo", "change vocabulary"}));
    }

    // A key swapped while the technician chooses: the choice was made for
    // the key that went, and reaches neither key.
    void keySwappedWhileChoosing_nothingReachesEitherKey_data()
    {
        QTest::addColumn<bool>("logo");
        QTest::newRow("logo chooser") << true;
        QTest::newRow("vocabulary dialog") << false;
    }

    void keySwappedWhileChoosing_nothingReachesEitherKey()
    {
        QFETCH(bool, logo);
        KeyFilesRig rig;
        const QString path = rig.pictures() + QStringLiteral("/logo.bmp");
        QVERIFY(writeFile(path, bitmap(2000)));
        rig.open();
        QVERIFY(rig.plug(rig.nine));
        const int before = rig.nine.receivedCount();
        const uint64_t first = rig.worker()->shownConnection();

        // Boxes wait while the technician is choosing, as the helper would
        // close the dialog.
        rig.boxes.hold(true);
        Stepper steps;
        steps.when([logo] { return logo ? openChooser() != nullptr : openLanguages() != nullptr; },
                   [&] {
                       if (!logo)
                           openLanguages()->findChildren<QRadioButton *>().at(2)->click();
                       rig.bus.unplug();
                       rig.bus.plug(&rig.other);
                   });
        // The other key is shown: had the chooser stayed open, the pick
        // made now would be taken.
        steps.when(
            [&] {
                const uint64_t shown = rig.worker()->shownConnection();
                return shown && shown != first;
            },
            [&] {
                rig.boxes.answerDialog([path](QDialog *dialog) {
                    if (auto *chooser = qobject_cast<QFileDialog *>(dialog)) {
                        ModalBoxes::pickFile(chooser, path);
                    } else if (auto *languages = qobject_cast<languageWindow *>(dialog))
                        languages->generateLanguagePack();
                });
                rig.boxes.hold(false);
            });
        rig.action(logo ? "actionChange_Logo" : "actionChange_Vocabulary")->trigger();
        QVERIFY(steps.waitDone());
        QVERIFY(QTest::qWaitFor([&] { return rig.panel()->isEnabled(); }, 10000));

        QVERIFY(rig.twoPasses());
        QVERIFY(fileRequests(rig.other).isEmpty());
        QVERIFY(fileRequests(rig.nine, before).isEmpty());
        QCOMPARE(rig.fileResults(), 0);
        // The dialog closed as if by its window's close button.
        QVERIFY(SettingsStore().readText("vocabulary").isEmpty());
        QVERIFY(!QFileInfo::exists(settingsFolder() + "/lang.klp"));
    }
};

QTEST_MAIN(KeyFilesTest)
#include "tst_keyfiles.moc"
