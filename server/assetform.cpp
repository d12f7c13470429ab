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
void critical(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
    box.exec();
}
} // namespace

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
    if (busy)
        return false;
    busy = true;
    return true;
}

void AssetForm::endOperation()
{
    busy = false;
    if (settingsPending) {
        settingsPending = false;
        setupAssetSettings();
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
    if (!state)
        return;
    startOperation();
    const SettingsStore store;
    connectToServer(store.readText(QStringLiteral("jsonserver")),
                    store.readInteger(QStringLiteral("jsonport")),
                    store.readText(QStringLiteral("jsonuser")));
    endOperation();
}

void AssetForm::connectToServer(QString server, int port, const QString &user)
{
    if (server.isEmpty() || port == 0) {
        AssetSettingsDialog dialog(dialogParent(), server, port);
        if (dialog.exec() != QDialog::Accepted) {
            endProgress();
            ui->addButton->setEnabled(false);
            return;
        }
        dialog.getValues(server, port);
        SettingsStore store;
        store.writeText(QStringLiteral("jsonserver"), server);
        store.writeInteger(QStringLiteral("jsonport"), port);
    }

    if (!link->isLoggedIn()) {
        if (!loginToServer(server, port, user))
            ui->addButton->setEnabled(false);
    } else {
        ui->addButton->setEnabled(true);
    }

    if (!keyServer.isEmpty())
        emit setVARNserver(keyServer, keyPort);
    endProgress();
}

bool AssetForm::loginToServer(const QString &server, int port, const QString &user)
{
    AssetLoginDialog dialog(dialogParent(), server, user);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    QString userName;
    QString password;
    dialog.getValues(userName, password);
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
    const QString address = server + QLatin1Char(':') + QString::number(port);
    qCDebug(lcServer).noquote() << "JSON:" << address;

    // Busy only while the server is called: animated behind a dialog that
    // waits for the technician, it kept the idle tool at 2.5 % of a core.
    ui->progressBar->setValue(0);
    ui->progressBar->setMaximum(0);
    ui->progressBar->show();
    if (!link->login(address, userName, digest)) {
        endProgress();
        critical(tr("Login timed out"));
        return false;
    }
    if (userName != user) {
        SettingsStore store;
        store.writeText(QStringLiteral("jsonuser"), userName);
    }
    return link->readSystem(keyServer, keyPort);
}

void AssetForm::setupAssetSettings()
{
    if (!startOperation()) {
        settingsPending = true;
        return;
    }
    if (link->isLoggedIn())
        link->logout();

    SettingsStore store;
    QString server = store.readText(QStringLiteral("jsonserver"));
    int port = store.readInteger(QStringLiteral("jsonport"));
    const QString user = store.readText(QStringLiteral("jsonuser"));
    AssetSettingsDialog dialog(dialogParent(), server, port);
    if (dialog.exec() != QDialog::Accepted) {
        endProgress();
        ui->addButton->setEnabled(false);
        endOperation();
        return;
    }
    dialog.getValues(server, port);
    store.writeText(QStringLiteral("jsonserver"), server);
    store.writeInteger(QStringLiteral("jsonport"), port);
    connectToServer(server, port, user);
    endOperation();
}

void AssetForm::addKey()
{
    if (!startOperation())
        return;
    ui->addButton->setEnabled(false);
    ui->progressBar->show();
    ui->progressBar->setValue(40);

    const KeyInfo info = keyForm ? keyForm->getKeyInfo() : KeyInfo();
    bool done = false;
    if (!info.valid) {
        qCDebug(lcServer).noquote() << "Invalid Key info";
    } else {
        const bool known = link->findKey(info.serial);
        ui->progressBar->setValue(60);
        if (known) {
            qCDebug(lcServer).noquote() << "Updating info...";
            done = link->updateKey(info);
        } else {
            qCDebug(lcServer).noquote() << "Key not found, adding...";
            done = link->createKey(info);
        }
        const SettingsStore store;
        emit keyRegistered(info.serial,
                           store.readText(QStringLiteral("jsonserver")) + QLatin1Char(':') +
                               QString::number(store.readInteger(QStringLiteral("jsonport"))),
                           !known, done);
    }
    if (!done) {
        critical(tr("Could NOT update / add key"));
        ui->addButton->setEnabled(true);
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
    const bool images = link->fetchImages(folder);
    if (!firmware || !images)
        critical(tr("Download timed out"));
    ui->progressBar->hide();
    endOperation();
}
