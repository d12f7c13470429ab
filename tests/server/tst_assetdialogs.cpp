/*
 * Drives the asset server settings, login and proxy dialogs through their widgets, finding each by
 * object name and pressing buttons in the dialog's button box. Results are read back through
 * getValues, a SettingsStore or the application proxy. init gives every test an empty
 * TempSettings, and cleanup drops it, sets the application proxy back to none and removes
 * http_proxy, so stored proxy values and environment from one test never reach the next. Each
 * _data function supplies rows to the test of the same name, which reads them with QFETCH.
 */
#include "assetdialogs.h"
#include "desktopfont.h"
#include "settingsstore.h"
#include "tempsettings.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include <memory>

namespace {

// Finds a descendant of the given type by object name. A missing widget ends the whole run through
// qFatal instead of returning null, so every test can dereference the result directly.
template <typename T> T *child(QWidget &dialog, const char *name)
{
    T *found = dialog.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// The click goes through the box's own button, so the dialog's accept or reject path runs just as
// it would for a mouse click on OK or Cancel.
void press(QWidget &dialog, QDialogButtonBox::StandardButton which)
{
    child<QDialogButtonBox>(dialog, "buttonBox")->button(which)->click();
}

// Which of host, port, user and password are enabled, as "1010".
QString enabledFields(QWidget &dialog)
{
    // Flags are appended in the fixed order host, port, user, password. With only user and
    // password enabled the result is "0011".
    QString flags;
    for (const char *name : {"tbxHost", "tbxPort", "tbxUser", "tbxPass"})
        flags += child<QLineEdit>(dialog, name)->isEnabled() ? '1' : '0';
    return flags;
}

} // namespace

class AssetDialogsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useDesktopFont(); }
    // A new store for every test. cleanup resets it before the next init, so no test reads values
    // that another test wrote.
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup()
    {
        settings.reset();
        // OK in the proxy dialog sets a process-wide proxy. Restoring NoProxy here keeps one
        // test's proxy out of the next test.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        qunsetenv("http_proxy");
    }

    void settingsDialog_values_data()
    {
        QTest::addColumn<QString>("serverText");
        QTest::addColumn<QString>("portText");
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("port");
        QTest::newRow("no scheme") << "host.example"
                                   << "8080"
                                   << "http://host.example" << 8080;
        QTest::newRow("https kept") << "https://host.example"
                                    << "443"
                                    << "https://host.example" << 443;
        QTest::newRow("scheme in capitals kept") << "HTTP://host"
                                                 << "80"
                                                 << "HTTP://host" << 80;
        // Regression: any text beginning with "http" was taken for one with a
        // scheme, so a host named like this one was stored without any.
        QTest::newRow("host beginning with http") << "HTTPD01.local"
                                                  << "80"
                                                  << "http://HTTPD01.local" << 80;
        QTest::newRow("host beginning with https") << "httpsgate"
                                                   << "80"
                                                   << "http://httpsgate" << 80;
        QTest::newRow("https in capitals kept") << "HTTPS://host"
                                                << "443"
                                                << "HTTPS://host" << 443;
        QTest::newRow("scheme without its slashes") << "http:host"
                                                    << "80"
                                                    << "http://http:host" << 80;
        QTest::newRow("address with no scheme") << "10.0.0.7"
                                                << "0"
                                                << "http://10.0.0.7" << 0;
        QTest::newRow("empty") << ""
                               << ""
                               << "http://" << 0;
        QTest::newRow("port not a number") << "host"
                                           << "abc"
                                           << "http://host" << 0;
        QTest::newRow("negative port") << "host"
                                       << "-5"
                                       << "http://host" << 0;
    }

    void settingsDialog_values()
    {
        QFETCH(QString, serverText);
        QFETCH(QString, portText);
        QFETCH(QString, server);
        QFETCH(int, port);
        // The dialog opens with no server and port 0, so every returned value comes only from the
        // text typed in this row.
        AssetSettingsDialog dialog(nullptr, QString(), 0);
        child<QLineEdit>(dialog, "server")->setText(serverText);
        child<QLineEdit>(dialog, "port")->setText(portText);
        press(dialog, QDialogButtonBox::Ok);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QString gotServer;
        // Starts at -1, which no row expects, so a getValues that left the port untouched fails
        // the comparison.
        int gotPort = -1;
        dialog.getValues(gotServer, gotPort);
        QCOMPARE(gotServer, server);
        QCOMPARE(gotPort, port);
    }

    // A stored port of 0 is shown as the text "0", not as a blank field.
    void settingsDialog_form_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("portShown");
        QTest::newRow("nothing stored") << "" << 0 << "0";
        QTest::newRow("stored") << "http://keys.example" << 8443 << "8443";
    }

    void settingsDialog_form()
    {
        QFETCH(QString, server);
        QFETCH(int, port);
        AssetSettingsDialog dialog(nullptr, server, port);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Asset server settings"));
        QCOMPARE(dialog.windowModality(), Qt::WindowModal);
        QCOMPARE(dialog.size(), QSize(274, 156));
        // Equal minimum and maximum sizes mean the dialog cannot be resized.
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QCOMPARE(child<QLineEdit>(dialog, "server")->text(), server);
        QFETCH(QString, portShown);
        QCOMPARE(child<QLineEdit>(dialog, "port")->text(), portShown);
        press(dialog, QDialogButtonBox::Cancel);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    // With no remembered user, focus starts on the user name field; with one, it starts on the
    // password field.
    void loginDialog_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("focus");
        QTest::newRow("no remembered user") << ""
                                            << "username";
        QTest::newRow("remembered user") << "tech"
                                         << "password";
    }

    void loginDialog()
    {
        QFETCH(QString, user);
        QFETCH(QString, focus);
        AssetLoginDialog dialog(nullptr, QStringLiteral("http://keys.example:8443"), user);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Asset server login"));
        QCOMPARE(dialog.windowModality(), Qt::WindowModal);
        QCOMPARE(dialog.size(), QSize(343, 159));
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QCOMPARE(child<QLabel>(dialog, "server")->text(),
                 QStringLiteral("http://keys.example:8443"));
        QCOMPARE(child<QLineEdit>(dialog, "username")->text(), user);
        QLineEdit *password = child<QLineEdit>(dialog, "password");
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QVERIFY(password->text().isEmpty());
        // Before show this checks the dialog's own focus widget. After show it checks the
        // application's focus widget, so focus must survive activation.
        QCOMPARE(dialog.focusWidget()->objectName(), focus);

        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QCOMPARE(QApplication::focusWidget()->objectName(), focus);
        // With no remembered user the test types one and presses Tab, which also checks that the
        // tab order runs from the user name to the password.
        if (user.isEmpty()) {
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("tech"));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(QApplication::focusWidget(), password);
        QTest::keyClicks(password, QStringLiteral("s3cret"));
        press(dialog, QDialogButtonBox::Ok);
        QString gotUser, gotPassword;
        dialog.getValues(gotUser, gotPassword);
        QCOMPARE(gotUser, QStringLiteral("tech"));
        QCOMPARE(gotPassword, QStringLiteral("s3cret"));
    }

    // Rows map a stored proxytype to the checked radio button, the enabled fields and the shown
    // texts. Only type 2 shows the stored host, port and credentials. Type -1 writes nothing, and
    // types 0, 1 and the unknown 7 leave every field blank; 7 opens as "no proxy".
    void proxyDialog_opensAsStored_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("checked");
        QTest::addColumn<QString>("enabled");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("nothing stored") << -1 << "rbnNo"
                                        << "0000" << QStringList{"", "", "", ""};
        QTest::newRow("no proxy") << 0 << "rbnNo"
                                  << "0000" << QStringList{"", "", "", ""};
        QTest::newRow("system proxy") << 1 << "rbnSystem"
                                      << "0011" << QStringList{"", "", "", ""};
        QTest::newRow("defined proxy")
            << 2 << "rbnDefine"
            << "1111" << QStringList{"proxy.example", "3128", "pu", "pp"};
        QTest::newRow("unknown type") << 7 << "rbnNo"
                                      << "0000" << QStringList{"", "", "", ""};
    }

    void proxyDialog_opensAsStored()
    {
        QFETCH(int, type);
        QFETCH(QString, checked);
        QFETCH(QString, enabled);
        QFETCH(QStringList, shown);
        // For type -1 nothing is written, so the dialog reads an empty store.
        if (type >= 0) {
            SettingsStore store;
            store.writeInteger("proxytype", type);
            store.writeText("proxyhost", "proxy.example");
            store.writeInteger("proxyport", 3128);
            store.writeText("proxyuser", "pu");
            store.writeText("proxypass", "pp");
        }
        AssetProxyDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Configure proxy"));
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog.size(), QSize(254, 290));
        for (const char *name : {"rbnNo", "rbnSystem", "rbnDefine"})
            QCOMPARE(child<QRadioButton>(dialog, name)->isChecked(), checked == name);
        QCOMPARE(enabledFields(dialog), enabled);
        QStringList texts;
        for (const char *name : {"tbxHost", "tbxPort", "tbxUser", "tbxPass"})
            texts << child<QLineEdit>(dialog, name)->text();
        QCOMPARE(texts, shown);
        // The proxy password is shown as plain text, not masked.
        QCOMPARE(child<QLineEdit>(dialog, "tbxPass")->echoMode(), QLineEdit::Normal);

        // The fields follow the choice.
        child<QRadioButton>(dialog, "rbnDefine")->click();
        QCOMPARE(enabledFields(dialog), QStringLiteral("1111"));
        child<QRadioButton>(dialog, "rbnSystem")->click();
        QCOMPARE(enabledFields(dialog), QStringLiteral("0011"));
        child<QRadioButton>(dialog, "rbnNo")->click();
        QCOMPARE(enabledFields(dialog), QStringLiteral("0000"));
    }

    // 70000 is stored and applied as 4464, which is 70000 - 65536, and "abc" becomes 0. The "no
    // proxy" row still stores 8080 but applies NoProxy. The "system" row applies
    // system.example:3129 from http_proxy together with the typed user and password.
    void proxyDialog_ok_appliesAndStores_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("storedPort");
        QTest::addColumn<int>("appliedType");
        QTest::addColumn<int>("appliedPort");
        QTest::newRow("defined") << "rbnDefine"
                                 << "8080" << 2 << 8080 << int(QNetworkProxy::HttpProxy) << 8080;
        QTest::newRow("defined, port past 16 bits")
            << "rbnDefine"
            << "70000" << 2 << 4464 << int(QNetworkProxy::HttpProxy) << 4464;
        QTest::newRow("defined, port not a number")
            << "rbnDefine"
            << "abc" << 2 << 0 << int(QNetworkProxy::HttpProxy) << 0;
        // The typed fields are stored all the same.
        QTest::newRow("no proxy") << "rbnNo"
                                  << "8080" << 0 << 8080 << int(QNetworkProxy::NoProxy) << 0;
        // Host and port from http_proxy; the typed credentials where it has none.
        QTest::newRow("system") << "rbnSystem"
                                << "8080" << 1 << 8080 << int(QNetworkProxy::HttpProxy) << 3129;
    }

    void proxyDialog_ok_appliesAndStores()
    {
        QFETCH(QString, choice);
        QFETCH(QString, port);
        QFETCH(int, type);
        QFETCH(int, storedPort);
        QFETCH(int, appliedType);
        QFETCH(int, appliedPort);
        // Set before the dialog is built so that the system choice has a variable to read; cleanup
        // removes it.
        qputenv("http_proxy", "http://system.example:3129");
        AssetProxyDialog dialog;
        // The fields are enabled only under rbnDefine (see proxyDialog_opensAsStored), so the test
        // selects it first, types, and then clicks the row's own choice.
        child<QRadioButton>(dialog, "rbnDefine")->click(); // to type into every field
        child<QLineEdit>(dialog, "tbxHost")->setText("proxy.example");
        child<QLineEdit>(dialog, "tbxPort")->setText(port);
        child<QLineEdit>(dialog, "tbxUser")->setText("pu");
        child<QLineEdit>(dialog, "tbxPass")->setText("pp");
        child<QRadioButton>(dialog, qPrintable(choice))->click();
        press(dialog, QDialogButtonBox::Ok);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));

        const SettingsStore store;
        QCOMPARE(store.readInteger("proxytype"), type);
        QCOMPARE(store.readText("proxyhost"), QStringLiteral("proxy.example"));
        QCOMPARE(store.readInteger("proxyport"), storedPort);
        QCOMPARE(store.readText("proxyuser"), QStringLiteral("pu"));
        QCOMPARE(store.readText("proxypass"), QStringLiteral("pp"));

        const QNetworkProxy applied = QNetworkProxy::applicationProxy();
        QCOMPARE(int(applied.type()), appliedType);
        // Host, port and credentials are compared only for an HTTP proxy; a NoProxy result has
        // nothing to compare.
        if (appliedType == QNetworkProxy::HttpProxy) {
            QCOMPARE(int(applied.port()), appliedPort);
            QCOMPARE(applied.hostName(),
                     QString::fromLatin1(type == 1 ? "system.example" : "proxy.example"));
            QCOMPARE(applied.user(), QStringLiteral("pu"));
            QCOMPARE(applied.password(), QStringLiteral("pp"));
        }
    }

    // The dialog opens on a stored system choice with every field blank, so OK writes those
    // blanks: the stored host becomes empty and port 3128 becomes 0.
    void proxyDialog_systemStoredThenOk_storesEmptyFields()
    {
        {
            SettingsStore store;
            store.writeInteger("proxytype", 1);
            store.writeText("proxyhost", "proxy.example");
            store.writeInteger("proxyport", 3128);
        }
        AssetProxyDialog dialog;
        press(dialog, QDialogButtonBox::Ok);
        const SettingsStore store;
        QCOMPARE(store.readInteger("proxytype"), 1);
        QCOMPARE(store.readText("proxyhost"), QString());
        // Read as text so that a port written as "0" can be told from a key never written, which
        // reads as an empty string (as proxytype does in the cancel test).
        QCOMPARE(store.readText("proxyport"), QStringLiteral("0"));
        QCOMPARE(store.readText("proxyuser"), QString());
        QCOMPARE(store.readText("proxypass"), QString());
    }

    // Cancel after typing leaves the application proxy as it was and writes no key at all;
    // proxytype reads back empty.
    void proxyDialog_cancel_changesNothing()
    {
        const QNetworkProxy before(QNetworkProxy::HttpProxy, "before.example", 1080);
        QNetworkProxy::setApplicationProxy(before);
        AssetProxyDialog dialog;
        child<QRadioButton>(dialog, "rbnDefine")->click();
        child<QLineEdit>(dialog, "tbxHost")->setText("proxy.example");
        press(dialog, QDialogButtonBox::Cancel);
        QCOMPARE(QNetworkProxy::applicationProxy(), before);
        const SettingsStore store;
        QCOMPARE(store.readText("proxytype"), QString());
        QCOMPARE(store.readText("proxyhost"), QString());
    }

private:
    std::unique_ptr<TempSettings> settings;
};

// QTEST_MAIN runs the slots in declaration order with init and cleanup around each one.
QTEST_MAIN(AssetDialogsTest)
#include "tst_assetdialogs.moc"
