/*
 * Tests the vocabulary dialog: which vocabulary files it lists as radio buttons and which one it
 * checks from the stored setting, and what pressing OK, Cancel or closing does to the stored
 * choice and to the language pack lang.klp in the settings folder. Every test function gets a
 * fresh TempSettings from init, so files and settings written by one test never reach the next.
 * Run drives a real modal dialog through ModalBoxes: it picks a button, presses OK or Cancel, and
 * records the result, the dialog's file and every message box shown.
 */
#include "languagewindow.h"
#include "modalboxes.h"
#include "settingsstore.h"
#include "tempsettings.h"
#include "vocabulary.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include <functional>

#include <memory>

namespace {

// Builds a vocabulary document with the given name and lock messages, plus one fixed transfer
// message and one fixed mode message.
QByteArray vocabularyXml(const QString &name, const QStringList &lock)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vocabulary><name>" +
                     name.toUtf8() + "</name><lockMessages>";
    for (const QString &message : lock)
        xml += "<msg>" + message.toUtf8() + "</msg>";
    xml += "</lockMessages><tranferMessages><msg>Sending</msg></tranferMessages>"
           "<modeMessages><msg>Normal</msg></modeMessages></vocabulary>\n";
    return xml;
}

QString settingsFolder()
{
    return SettingsStore().folder();
}

QString packPath()
{
    return settingsFolder() + QStringLiteral("/lang.klp");
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // Creates missing parent folders first, so files can go straight into vocabulary/ or
    // elsewhere/ under a settings folder that may not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // True only if the file opened and every byte was written; a short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QString vocabularyFile(const QString &name)
{
    return settingsFolder() + QStringLiteral("/vocabulary/") + name;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, so comparing it with an expected pack
    // fails instead of stopping the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The radio buttons as "text" or "text*" for the checked one, top to bottom.
QStringList choices(const languageWindow &dialog)
{
    QStringList out;
    // Relies on findChildren returning the buttons in the order the dialog made them, which is
    // taken as top to bottom.
    for (QRadioButton *button : dialog.findChildren<QRadioButton *>())
        out << button->text() + (button->isChecked() ? QStringLiteral("*") : QString());
    return out;
}

// Runs the dialog as the main window does, choosing the nth button (0 is
// "Default") and pressing "OK"; closing the window when n is kClose; choosing
// the last language and pressing "Cancel" when n is kCancel. Any box it shows
// is answered with OK.
constexpr int kClose = -1;
// Negative so they can never clash with a real button index.
constexpr int kCancel = -2;
struct Run
{
    ModalBoxes boxes;
    int result = -1;
    QString file;

    explicit Run(int n, const std::function<void()> &beforeOk = {})
    {
        // The callback runs once the dialog is up inside exec, so exec below returns only after
        // the queued OK or Cancel click, or the close, has ended it.
        boxes.answerDialog([n, beforeOk](QDialog *dialog) {
            if (n == kClose) {
                dialog->close();
                return;
            }
            if (beforeOk)
                beforeOk();
            QList<QRadioButton *> buttons = dialog->findChildren<QRadioButton *>();
            // With n of 0 or more, at(n) indexes the full list, Default included, so English is 1
            // when English and German are both present.
            QRadioButton *choice = n == kCancel ? buttons.last() : buttons.at(n);
            // On the indicator: the button is wider than its text.
            QTest::mouseClick(choice, Qt::LeftButton, Qt::NoModifier,
                              QPoint(6, choice->height() / 2));
            // From a timer event of its own: an "Error" box opened from the
            // helper's own timer event would never be answered.
            const char *press = n == kCancel ? "cancelButton" : "okButton";
            QTimer::singleShot(0, dialog, [dialog, press] {
                QTest::mouseClick(dialog->findChild<QPushButton *>(press), Qt::LeftButton);
            });
        });
        languageWindow dialog;
        result = dialog.exec();
        // Read after exec returns, so it holds whatever the dialog set while handling OK.
        file = dialog.file;
    }
    // The boxes shown besides the dialog itself.
    QList<ModalBoxes::Box> shown() const
    {
        QList<ModalBoxes::Box> out;
        // Only QMessageBox entries are kept, which leaves the Error box and drops the vocabulary
        // dialog's own entry.
        for (const auto &box : boxes.boxes())
            if (box.className == QLatin1String("QMessageBox"))
                out << box;
        return out;
    }
};

} // namespace

class LanguageWindowTest : public QObject
{
    Q_OBJECT

private slots:
    // A fresh TempSettings for every test function, reset again in cleanup.
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup() { settings.reset(); }

    void layout()
    {
        QVERIFY(writeFile(vocabularyFile("English.xml"), vocabularyXml("English", {"Locked"})));
        languageWindow dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Vocabulary"));
        QCOMPARE(dialog.minimumWidth(), 250);
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.windowFlags() & Qt::MSWindowsFixedSizeDialogHint,
                 Qt::MSWindowsFixedSizeDialogHint);
        QCOMPARE(dialog.findChild<QLabel *>()->text(), QStringLiteral("Select vocabulary:"));
        QCOMPARE(dialog.findChild<QPushButton *>("okButton")->text(), QStringLiteral("&OK"));
        QVERIFY(dialog.findChild<QPushButton *>("okButton")->isDefault());
        QCOMPARE(dialog.findChild<QPushButton *>("cancelButton")->text(),
                 QStringLiteral("&Cancel"));
        QCOMPARE(dialog.findChildren<QPushButton *>().size(), 2);
        // Before any choice the dialog already holds "delete", the same value that choosing
        // Default yields.
        QCOMPARE(dialog.file, QStringLiteral("delete"));
    }

    void opening_data()
    {
        QTest::addColumn<QStringList>("files"); // in the vocabulary folder
        // A null string means the setting is never written, which differs from storing an empty
        // one.
        QTest::addColumn<QString>("stored");    // null: never stored
        QTest::addColumn<QStringList>("shown");
        const QStringList ab{"A.xml", "B.xml"};
        QTest::newRow("stored B checks B") << ab << "B" << QStringList{"Default", "A", "B*"};
        QTest::newRow("stored Default checks Default")
            << ab << "Default" << QStringList{"Default*", "A", "B"};
        QTest::newRow("nothing stored checks Default")
            << ab << QString() << QStringList{"Default*", "A", "B"};
        QTest::newRow("a stored file that is gone checks Default")
            << ab << "C" << QStringList{"Default*", "A", "B"};
        QTest::newRow("no vocabulary folder: Default alone")
            << QStringList{} << "B" << QStringList{"Default*"};
        // The file's button sorts after B and is the one checked, not the built-in Default at the
        // top.
        QTest::newRow("a file named Default.xml is a second Default, checked for Default")
            << QStringList{"Default.xml", "B.xml"} << "Default"
            << QStringList{"Default", "B", "Default*"};
        // Names run up to the first dot: ".hidden.xml" gives an empty name that sorts first,
        // "de.old.xml" gives "de", and notes.txt is left out for not ending in .xml.
        QTest::newRow("sorted ignoring case, hidden ones too, .xml only, up to the first dot")
            << QStringList{"b.xml", "A.xml", ".hidden.xml", "notes.txt", "de.old.xml"} << "de"
            << QStringList{"Default", "", "A", "b", "de*"};
    }

    void opening()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, stored);
        QFETCH(QStringList, shown);
        for (const QString &name : files)
            QVERIFY(writeFile(vocabularyFile(name), vocabularyXml(name, {"x"})));
        if (!stored.isNull())
            SettingsStore().writeText("vocabulary", stored);
        languageWindow dialog;
        QCOMPARE(choices(dialog), shown);
    }

    // A symbolic link in the folder is not listed, whatever it points to.
    void symbolicLinks_areNotListed()
    {
        QVERIFY(writeFile(settingsFolder() + "/elsewhere/German.xml",
                          vocabularyXml("Deutsch", {"Zu"})));
        QVERIFY(writeFile(vocabularyFile("English.xml"), vocabularyXml("English", {"Locked"})));
        // Creates a symbolic link inside the vocabulary folder pointing at a valid file outside
        // it, so only the link itself can keep German from being listed.
        QVERIFY(
            QFile::link(settingsFolder() + "/elsewhere/German.xml", vocabularyFile("German.xml")));
        languageWindow dialog;
        QCOMPARE(choices(dialog), (QStringList{"Default*", "English"}));
    }

    void confirming_data()
    {
        // 0 Default, 1 English, 2 German; kClose, kCancel
        QTest::addColumn<int>("choice");
        QTest::addColumn<QString>("spoil"); // what goes wrong, if anything
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("pack");  // "English", "German", "stale", "none", "folder"
        QTest::addColumn<QString>("error"); // the Error box's text, if one is shown
        // Choices index Default, English and German as 0, 1 and 2, because the buttons follow the
        // sorted file names.
        QTest::newRow("a language writes its pack") << 2 << "" << true << "German"
                                                    << "German"
                                                    << "";
        QTest::newRow("the other language") << 1 << "" << true << "English"
                                            << "English"
                                            << "";
        QTest::newRow("Default deletes the local pack") << 0 << "" << true << "Default"
                                                        << "none"
                                                        << "";
        QTest::newRow("closing the window changes nothing") << kClose << "" << false << "English"
                                                            << "stale"
                                                            << "";
        QTest::newRow("Cancel after a choice changes nothing")
            << kCancel << "" << false << "English"
            << "stale"
            << "";
        // The file is listed when the dialog opens and is deleted only by beforeOk, just before OK
        // is pressed.
        QTest::newRow("a file gone since the dialog opened")
            << 2 << "remove" << false << "English"
            << "stale"
            << "The vocabulary file German.xml cannot be read: it cannot be opened (No such "
               "file or directory).";
        QTest::newRow("a file the reader refuses")
            << 2 << "doctype" << false << "English"
            << "stale"
            << "The vocabulary file German.xml cannot be read: it holds a document type "
               "declaration.";
        QTest::newRow("a file that breaks off")
            << 2 << "cut" << false << "English"
            << "stale"
            << "The vocabulary file German.xml cannot be read: it breaks off at line 2 "
               "(Premature end of document.).";
        // 2608 lock messages make the pack 60122 bytes, the size this error reports.
        QTest::newRow("a pack the key would take for its logo")
            << 2 << "huge" << false << "English"
            << "stale"
            << "The vocabulary file German.xml makes a language pack of 60122 bytes, which the "
               "key cannot take.";
        // %1 is replaced by the pack path when the row is checked.
        QTest::newRow("a pack that cannot be written") << 2 << "unwritable" << false << "English"
                                                       << "folder"
                                                       << "The language pack %1 cannot be written.";
    }

    void confirming()
    {
        QFETCH(int, choice);
        QFETCH(QString, spoil);
        QFETCH(bool, accepted);
        QFETCH(QString, stored);
        QFETCH(QString, pack);
        QFETCH(QString, error);
        const QString english = vocabularyFile("English.xml");
        const QString german = vocabularyFile("German.xml");
        QVERIFY(writeFile(english, vocabularyXml("English", {"Locked", "Open"})));
        QVERIFY(writeFile(german, vocabularyXml(QString::fromUtf8("Deutsch"),
                                                {"Gesperrt", QString::fromUtf8("Geöffnet")})));
        // What an earlier choice of English left.
        SettingsStore().writeText("vocabulary", "English");
        // The stale pack is built from the English file, so it is what an earlier English choice
        // left on disk; rows that must change nothing expect exactly these bytes.
        const QByteArray stale = Vocabulary(english).pack();
        QVERIFY(writeFile(packPath(), stale));

        std::function<void()> beforeOk;
        if (spoil == "remove") {
            // Listed when the dialog opens, gone when "OK" is pressed.
            beforeOk = [german] { QFile::remove(german); };
        } else if (spoil == "doctype") {
            QVERIFY(writeFile(german, "<!DOCTYPE v>" + vocabularyXml("Deutsch", {"Zu"})));
        } else if (spoil == "cut") {
            // Keeping only the first 60 bytes leaves the document unfinished, giving the "cut"
            // row's error.
            QVERIFY(writeFile(german, vocabularyXml("Deutsch", {"Zu"}).left(60)));
        } else if (spoil == "huge") {
            QStringList many;
            for (int i = 0; i < 2608; ++i)
                many << QStringLiteral("m%1").arg(i);
            QVERIFY(writeFile(german, vocabularyXml("Deutsch", many)));
        } else if (spoil == "unwritable") {
            // A folder where the pack should go: it cannot be replaced.
            QVERIFY(QFile::remove(packPath()));
            // Removing the stale pack and making a folder at its path means writing the new pack
            // must fail.
            QVERIFY(QDir().mkpath(packPath()));
        }

        // beforeOk is empty for every row except "remove", so the other spoils are already on disk
        // before the dialog lists its files.
        const Run run(choice, beforeOk);
        QCOMPARE(run.result == QDialog::Accepted, accepted);
        QCOMPARE(SettingsStore().readText("vocabulary"), stored);
        if (accepted)
            QCOMPARE(run.file, choice == 0 ? QStringLiteral("delete") : packPath());

        if (pack == "none") {
            QVERIFY(!QFileInfo::exists(packPath()));
        } else if (pack == "folder") {
            QVERIFY(QFileInfo(packPath()).isDir());
        } else {
            // For "English" and "German" the expected bytes are rebuilt from the same file the
            // dialog read, so the test does not depend on the pack format.
            const QByteArray expected = pack == "stale"     ? stale
                                        : pack == "English" ? Vocabulary(english).pack()
                                                            : Vocabulary(german).pack();
            QCOMPARE(readFile(packPath()), expected);
        }
        if (error.isEmpty()) {
            QVERIFY(run.shown().isEmpty());
        } else {
            QCOMPARE(run.shown().size(), 1);
            QCOMPARE(run.shown().first(),
                     ModalBoxes::box("Error", QMessageBox::Critical, error.arg(packPath())));
        }
    }

    // The pack holds the messages in Latin-1, byte for byte as the reader
    // builds it from the file.
    void germanPack_isLatin1()
    {
        QVERIFY(
            writeFile(vocabularyFile("German.xml"),
                      vocabularyXml(QString::fromUtf8("Deutsch"), {QString::fromUtf8("Grüße")})));
        // With German as the only file, button 1 is German and button 0 is Default.
        const Run run(1);
        QCOMPARE(run.result, int(QDialog::Accepted));
        const QByteArray pack = readFile(packPath());
        // The pack is made of 23-byte slots, seven in all here.
        QCOMPARE(pack.size(), 23 * 7);
        // The second slot holds the lock message "Grüße" as five Latin-1 bytes, padded with NULs
        // to 23.
        QCOMPARE(pack.mid(23, 23), QByteArray("Gr\xfc\xdf"
                                              "e")
                                       .leftJustified(23, '\0'));
    }

private:
    std::unique_ptr<TempSettings> settings;
};

QTEST_MAIN(LanguageWindowTest)
#include "tst_languagewindow.moc"
