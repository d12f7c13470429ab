/*
 * Runs the panel's work with the key-management server: asking for the server, logging in, adding
 * or updating the connected key's record, and fetching firmware and images. Calls to the server
 * can wait inside a local event loop, so the busy flag admits one operation at a time. Settings,
 * login and key-connection requests that arrive meanwhile set a pending flag, and endOperation
 * runs them afterwards. connectToServer asks for a missing server, logs in through loginToServer
 * and sets the Add button, with a reason in its tooltip when it stays off. addKey sends the key
 * form's record and reports the result through keyRegistered.
 */
#include "assetform.h"

#include "ui_assetform.h"

#include "assetdialogs.h"
#include "jsonassetlink.h"
#include "keyinfoform.h"
#include "serverlog.h"
#include "settingsstore.h"

#include <QCryptographicHash>
#include <QMessageBox>

namespace {
// QT_TRANSLATE_NOOP only marks the text for translation in the AssetForm context; tr(kLogInAgain)
// translates it where it is used.
const char *const kLogInAgain =
    QT_TRANSLATE_NOOP("AssetForm", "Log in with File > Log in\u2026 (or choose the server under "
                                   "File > Settings).");
} // namespace

void AssetForm::critical(const QString &text, const QString &reason)
{
    // The box has no title; the text serves as its heading.
    QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
    // The box's own text stays as it always was; the reason goes beside it.
    box.setInformativeText(reason);
    box.exec();
}

void AssetForm::setAddEnabled(bool enabled, const QString &whyNot)
{
    ui->addButton->setEnabled(enabled);
    // An enabled button gets an empty tooltip, so no reason from an earlier state stays on it.
    ui->addButton->setToolTip(enabled ? QString() : whyNot);
}

QWidget *AssetForm::dialogParent()
{
    // Not the form: the window disables it while no key is connected, and a
    // disabled parent takes its open dialog with it, which then stays modal
    // and dead. Server and login do not depend on the key.
    return window();
}

AssetForm::AssetForm(QWidget *parent)
    : QWidget(parent), ui(new Ui::AssetForm), link(new JSONassetLink(nullptr))
{
    ui->setupUi(this);
    ui->progressBar->hide();
    connect(ui->addButton, &QPushButton::clicked, this, &AssetForm::addKey);
}

AssetForm::~AssetForm()
{
    delete link;
    delete ui;
}

void AssetForm::setTimeScale(double scale)
{
    link->setTimeScale(scale);
}

bool AssetForm::startOperation()
{
    // A refused start is only reported. Each caller decides whether to remember the request as
    // pending or to drop it.
    if (busy)
        return false;
    busy = true;
    return true;
}

void AssetForm::endOperation()
{
    busy = false;
    // Only one pending request runs here, with settings first, then login, then connection. Each
    // of these ends with endOperation again, so the next one follows. For example, with settings
    // and login both pending, setupAssetSettings runs, and its own endOperation then runs logIn.
    if (settingsPending) {
        settingsPending = false;
        setupAssetSettings();
    } else if (loginPending) {
        loginPending = false;
        logIn();
    } else if (connectionPending) {
        connectionPending = false;
        usbConnectionChanged(true);
    }
}

void AssetForm::endProgress()
{
    ui->progressBar->setMaximum(100);
    ui->progressBar->hide();
}

void AssetForm::usbConnectionChanged(bool state)
{
    if (busy) {
        // Only the latest state matters: a key pulled meanwhile needs nothing.
        connectionPending = state;
        return;
    }
    // When idle, pulling the key needs no server work.
    if (!state)
        return;
    // The result is not checked because busy was tested just above.
    startOperation();
    const SettingsStore store;
    connectToServer(store.readText(QStringLiteral("jsonserver")),
                    store.readInteger(QStringLiteral("jsonport")),
                    store.readText(QStringLiteral("jsonuser")));
    endOperation();
}

void AssetForm::connectToServer(QString server, int port, const QString &user)
{
    // A port of 0 also covers a port text that was not a number.
    if (server.isEmpty() || port == 0) {
        AssetSettingsDialog dialog(dialogParent(), server, port);
        if (dialog.exec() != QDialog::Accepted) {
            // endProgress also sets the maximum back to 100 after the busy animation that a
            // maximum of 0 shows.
            endProgress();
            setAddEnabled(false, tr("No key-management server is set: choose one under "
                                    "File > Settings."));
            return;
        }
        dialog.getValues(server, port);
        SettingsStore store;
        store.writeText(QStringLiteral("jsonserver"), server);
        store.writeInteger(QStringLiteral("jsonport"), port);
    }

    // When already logged in, no dialog is shown.
    if (!link->isLoggedIn()) {
        // A login that went through makes the button usable at once: the
        // technician who logged in again from the menu need not replug the key.
        if (loginToServer(server, port, user))
            setAddEnabled(true);
        else if (link->isLoggedIn())
            setAddEnabled(false, tr("Logged in, but the key-management server is not ready: "
                                    "%1\n%2")
                                     .arg(loginProblem, tr(kLogInAgain)));
        else
            setAddEnabled(false, tr("Not logged in to the key-management server. %1\n%2")
                                     .arg(loginProblem, tr(kLogInAgain)));
    } else {
        setAddEnabled(true);
    }

    // Nothing is emitted while no key server has been read.
    if (!keyServer.isEmpty())
        emit setVARNserver(keyServer, keyPort);
    // This also ends the busy animation that loginToServer leaves running after a successful login
    // or a failed readSystem.
    endProgress();
}

bool AssetForm::loginToServer(const QString &server, int port, const QString &user)
{
    AssetLoginDialog dialog(dialogParent(), server, user);
    if (dialog.exec() != QDialog::Accepted) {
        loginProblem = tr("The login was cancelled.");
        return false;
    }
    QString userName;
    QString password;
    dialog.getValues(userName, password);
    // The link receives the password only as the uppercase hex of its MD5 digest, 32 characters
    // long.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
    const QString address = server + QLatin1Char(':') + QString::number(port);
    qCDebug(lcServer).noquote() << "JSON:" << address;

    // Busy only while the server is called: animated behind a dialog that
    // waits for the technician, it kept the idle tool at 2.5 % of a core.
    ui->progressBar->setValue(0);
    // A maximum of 0 turns the bar into a busy indicator with no percentage.
    ui->progressBar->setMaximum(0);
    ui->progressBar->show();
    if (!link->login(address, userName, digest)) {
        endProgress();
        loginProblem = link->failureText();
        // The link's failure text goes in as the reason beside the heading.
        critical(tr("Login timed out"), link->failureText());
        return false;
    }
    // The settings are written only when the technician typed a different user name.
    if (userName != user) {
        SettingsStore store;
        store.writeText(QStringLiteral("jsonuser"), userName);
    }
    if (!link->readSystem(keyServer, keyPort)) {
        loginProblem = link->failureText();
        return false;
    }
    // A login that went through leaves no old reason behind for the tooltip.
    loginProblem.clear();
    return true;
}

void AssetForm::setupAssetSettings()
{
    if (!startOperation()) {
        settingsPending = true;
        return;
    }
    // Logging out first makes connectToServer log in again, now with the server chosen below.
    if (link->isLoggedIn())
        link->logout();

    SettingsStore store;
    QString server = store.readText(QStringLiteral("jsonserver"));
    int port = store.readInteger(QStringLiteral("jsonport"));
    const QString user = store.readText(QStringLiteral("jsonuser"));
    AssetSettingsDialog dialog(dialogParent(), server, port);
    if (dialog.exec() != QDialog::Accepted) {
        endProgress();
        setAddEnabled(false, tr("Not logged in: the server settings were cancelled. Choose the "
                                "server under File > Settings."));
        // Held requests still run after a cancel.
        endOperation();
        return;
    }
    dialog.getValues(server, port);
    store.writeText(QStringLiteral("jsonserver"), server);
    store.writeInteger(QStringLiteral("jsonport"), port);
    // connectToServer asks for the server again only if it is still empty or the port is 0.
    connectToServer(server, port, user);
    endOperation();
}

void AssetForm::logIn()
{
    if (!startOperation()) {
        loginPending = true;
        return;
    }
    // A login in place is ended first, so the one asked for is the one in use.
    if (link->isLoggedIn())
        link->logout();
    const SettingsStore store;
    connectToServer(store.readText(QStringLiteral("jsonserver")),
                    store.readInteger(QStringLiteral("jsonport")),
                    store.readText(QStringLiteral("jsonuser")));
    endOperation();
}

void AssetForm::addKey()
{
    // A click while busy is dropped, not held.
    if (!startOperation())
        return;
    setAddEnabled(false, tr("The key is being added to the key-management server."));
    ui->progressBar->show();
    ui->progressBar->setValue(40);

    // Without a key form, a default-constructed KeyInfo goes through the same validity check.
    const KeyInfo info = keyForm ? keyForm->getKeyInfo() : KeyInfo();
    bool done = false;
    QString reason;
    if (!info.valid) {
        qCDebug(lcServer).noquote() << "Invalid Key info";
        reason = tr("The key's record is not complete: pull the key and plug it in again.");
    } else {
        // Whether the serial is already known decides between update and create, and !known
        // becomes keyRegistered's added.
        const bool known = link->findKey(info.serial);
        ui->progressBar->setValue(60);
        if (known) {
            qCDebug(lcServer).noquote() << "Updating info...";
            done = link->updateKey(info);
        } else {
            qCDebug(lcServer).noquote() << "Key not found, adding...";
            done = link->createKey(info);
        }
        if (!done)
            reason = link->failureText();
        const SettingsStore store;
        // The address is rebuilt from the stored settings in the same "server:port" form that
        // loginToServer logs.
        emit keyRegistered(info.serial,
                           store.readText(QStringLiteral("jsonserver")) + QLatin1Char(':') +
                               QString::number(store.readInteger(QStringLiteral("jsonport"))),
                           !known, done, reason);
    }
    // This also covers an invalid record, which has a reason but emits no keyRegistered. The
    // button is enabled again so the technician can retry.
    if (!done) {
        critical(tr("Could NOT update / add key"), reason);
        setAddEnabled(true);
    } else {
        // After success the button stays off until the key is plugged in again, which runs
        // connectToServer and enables it.
        setAddEnabled(false, tr("Key %1 is on the key-management server. To send it again, "
                                "plug it in again.")
                                 .arg(info.serial));
    }
    ui->progressBar->hide();
    endOperation();
}

void AssetForm::downloadFirmware()
{
    if (!startOperation())
        return;
    const QString folder = SettingsStore().folder() + QStringLiteral("/binaries/");
    ui->progressBar->show();
    ui->progressBar->setValue(50);
    const bool firmware = link->fetchFirmware(folder);
    ui->progressBar->setValue(90);
    // The firmware's failure text is taken now, before fetchImages can replace it.
    const QString firmwareProblem = link->failureText();
    const bool images = link->fetchImages(folder);
    // The images are fetched even when the firmware failed, and the message names the firmware's
    // problem first.
    if (!firmware || !images)
        critical(tr("Download timed out"), !firmware ? firmwareProblem : link->failureText());
    ui->progressBar->hide();
    endOperation();
}
