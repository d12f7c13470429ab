/*
 * Logs the station in to the key-management server through a JSON asset link and, on success,
 * makes the registrar that carries the login for Register steps. The server and port come from
 * stored settings and are asked for only when missing. The user name is stored again only when it
 * changes.
 */
#include "stationlogin.h"

#include "assetdialogs.h"
#include "jsonassetlink.h"
#include "serverregistrar.h"
#include "settingsstore.h"
#include "stationlog.h"

#include <QCryptographicHash>
#include <QMessageBox>

StationLogin::StationLogin(double timeScale)
    : timeScale(timeScale), link(std::make_unique<JSONassetLink>(nullptr, timeScale))
{
}

StationLogin::~StationLogin() = default;

bool StationLogin::logIn(QWidget *parent)
{
    // Forgotten first, so a cancelled or failed attempt leaves loggedIn false.
    registrarNow.reset();
    SettingsStore store;
    QString server = store.readText(QStringLiteral("jsonserver"));
    int port = store.readInteger(QStringLiteral("jsonport"));
    const QString user = store.readText(QStringLiteral("jsonuser"));
    if (server.isEmpty() || port == 0) {
        AssetSettingsDialog dialog(parent, server, port);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        dialog.getValues(server, port);
        store.writeText(QStringLiteral("jsonserver"), server);
        store.writeInteger(QStringLiteral("jsonport"), port);
    }

    // Loops until a login goes through or the dialog is cancelled; the stored server is not asked
    // for again inside the loop.
    for (;;) {
        AssetLoginDialog dialog(parent, server, user);
        if (dialog.exec() != QDialog::Accepted) {
            qCDebug(lcStation).noquote() << "Station: login cancelled";
            return false;
        }
        QString userName;
        QString password;
        dialog.getValues(userName, password);
        // The password goes to the server as the upper-case hex MD5 digest of its UTF-8 bytes, not
        // as typed.
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
        const QString address = server + QLatin1Char(':') + QString::number(port);
        qCDebug(lcStation).noquote() << "Station: logging in to" << address << "as" << userName;
        if (link->login(address, userName, digest)) {
            if (userName != user)
                store.writeText(QStringLiteral("jsonuser"), userName);
            registrarNow = std::make_shared<ServerRegistrar>(link->currentLogin(), timeScale);
            return true;
        }
        // As the commissioning form says it, whatever went wrong.
        QMessageBox box(QMessageBox::Critical, QString(), tr("Login timed out"), QMessageBox::Ok,
                        parent);
        box.exec();
    }
}
