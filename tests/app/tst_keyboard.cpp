// Everything in reach of the keyboard: a letter on every menu, menu entry and
// button, unique in its window; Tab through each form in the order it reads;
// Escape closes every dialog, Return presses its default button; File → Quit.
#include "languagewindow.h"
#include "tooldialogs.h"
#include "widgetchecks.h"
#include "windowrig.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMenu>
#include <QMenuBar>
#include <QNetworkProxy>
#include <QRadioButton>
#include <QtTest>

#include <memory>

namespace {

using widgetchecks::mnemonicProblems;
using widgetchecks::pathOf;
using widgetchecks::tabChain;
using widgetchecks::tabOrderProblems;

QByteArray report(const QStringList &problems)
{
    for (const QString &problem : problems)
        qWarning().noquote() << problem;
    return QByteArray::number(problems.size()) + " faults, each in a warning above";
}

// The vocabulary dialog lists the files it found: their names are data, and
// the list is gone through with the arrow keys.
QList<QWidget *> listedChoices(QWidget *dialog)
{
    QList<QWidget *> choices;
    if (qobject_cast<languageWindow *>(dialog))
        for (QRadioButton *button : dialog->findChildren<QRadioButton *>())
            choices << button;
    return choices;
}

// Shows the dialog and gives it the keyboard, as a technician meets it.
bool open(QDialog *dialog)
{
    dialog->show();
    dialog->activateWindow();
    return QTest::qWaitForWindowActive(dialog);
}

void press(QDialog *dialog, Qt::Key key)
{
    QWidget *target = QApplication::focusWidget();
    QTest::keyClick(target && target->window() == dialog ? target : dialog, key);
}

} // namespace

class KeyboardTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup()
    {
        settings.reset();
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    void mainWindow_lettersAndTabOrder()
    {
        WindowOnBus rig(0.02);
        rig.open();
        MainWindow *window = rig.window.get();
        QStringList problems = mnemonicProblems(window);
        QVERIFY2(problems.isEmpty(), report(problems).constData());

        // The form reads top to bottom, group by group: the SIM, the server
        // settings, the access point and the profile's controls, then the
        // two panels below.
        QStringList chain;
        for (QWidget *widget : tabChain(window))
            chain << pathOf(widget).section(QLatin1Char('/'), -1) +
                         (pathOf(widget).contains(QLatin1String("AssetWidget")) ? "@AssetWidget"
                                                                                : "");
        QCOMPARE(chain,
                 (QStringList{"CellLineEdit",    "PinLineEdit",     "PukLineEdit",
                              "ServerLineEdit",  "PortLineEdit",    "manualModeCheck",
                              "flipScreenCheck", "JServerLineEdit", "JPortLineEdit",
                              "nameLineEdit",    "UserLineEdit",    "PassLineEdit",
                              "profilesBox",     "addButton",       "activeProfileCheckBox",
                              "editNameButton",  "setButton",       "clearButton",
                              "updateButton",    "syncButton",      "addButton@AssetWidget"}));
        problems = tabOrderProblems(window);
        QVERIFY2(problems.isEmpty(), report(problems).constData());
    }

    // Regression: the File menu had no way out but the window's close button.
    // Quit takes the platform's standard keys (Ctrl+Q on Linux; Windows and
    // the test platform have none, Alt+F4 being the window manager's) and is
    // reached through the menu's letters everywhere.
    void quit_closesTheWindow()
    {
        WindowOnBus rig(0.02);
        rig.open();
        QAction *quit = rig.action("actionQuit");
        QVERIFY(quit);
        const QList<QAction *> file = rig.find<QMenu>("menuFile")->actions();
        QCOMPARE(file.last(), quit);
        QVERIFY(file.at(file.size() - 2)->isSeparator());
        QCOMPARE(quit->shortcuts(), QKeySequence::keyBindings(QKeySequence::Quit));

        QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));
        QTest::keyClick(rig.window.get(), Qt::Key_F, Qt::AltModifier);
        QTRY_VERIFY(QApplication::activePopupWidget() == rig.find<QMenu>("menuFile"));
        QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Q);
        QTRY_VERIFY(!rig.window->isVisible());
    }

    void dialogs_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("hasDefault");
        for (const QString &dialog : tooldialogs::names())
            QTest::newRow(qPrintable(dialog)) << dialog << (dialog != QLatin1String("history"));
    }

    void dialogs()
    {
        QFETCH(QString, dialog);
        QFETCH(bool, hasDefault);
        std::unique_ptr<QDialog> shown = tooldialogs::make(dialog);
        QVERIFY(shown);
        QVERIFY(open(shown.get()));
        QStringList problems = mnemonicProblems(shown.get(), listedChoices(shown.get()));
        problems << tabOrderProblems(shown.get());
        QVERIFY2(problems.isEmpty(), report(problems).constData());

        // Escape closes it, changing nothing.
        press(shown.get(), Qt::Key_Escape);
        QTRY_VERIFY(!shown->isVisible());
        QCOMPARE(shown->result(), int(QDialog::Rejected));

        // Return presses its default button; a window without one stays, and
        // opens nothing else. Regression: Return in History's filter pressed
        // "Export CSV", whose file chooser then waited for an answer.
        shown = tooldialogs::make(dialog);
        QVERIFY(open(shown.get()));
        QStringList opened;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            auto *other = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (other && other != shown.get()) {
                opened << other->windowTitle();
                other->reject();
            }
        });
        closer.start(10);
        press(shown.get(), Qt::Key_Return);
        if (hasDefault) {
            QTRY_VERIFY(!shown->isVisible());
            QCOMPARE(shown->result(), int(QDialog::Accepted));
        } else {
            QTest::qWait(0);
            QVERIFY(shown->isVisible());
        }
        QCOMPARE(opened, QStringList());
    }

private:
    std::unique_ptr<TempSettings> settings;
};

QTEST_MAIN(KeyboardTest)
#include "tst_keyboard.moc"
