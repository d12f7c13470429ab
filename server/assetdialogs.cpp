/*
 * Three dialogs built from designer forms: one for the key-management server's address and port,
 * one for a login to that server, and one for the proxy. The first two are filled from their
 * constructor arguments, and the caller reads them back through getValues after exec returns
 * Accepted. The proxy dialog acts on OK by itself. loadProxy builds a QNetworkProxy from the
 * fields, hands it with a mode to applyProxy and writes the same settings keys the constructor
 * reads. Both sides use the mode numbers 0 for none, 1 for the platform's proxy and 2 for a
 * defined one.
 */
#include "assetdialogs.h"

#include "ui_assetlogindialog.h"
#include "ui_assetproxydialog.h"
#include "ui_assetsettingsdialog.h"

#include "fitting.h"
#include "jsonassetlink.h"
#include "settingsstore.h"

#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>

namespace {

// OK and Cancel with the letters that reach them from the keyboard.
void nameButtons(QDialogButtonBox *box)
{
    box->button(QDialogButtonBox::Ok)->setText(QDialogButtonBox::tr("&OK"));
    box->button(QDialogButtonBox::Cancel)->setText(QDialogButtonBox::tr("&Cancel"));
}

// The designed size, or more where a larger font or a long server needs it.
void fixSize(QDialog *dialog, int width, int height)
{
    fixSizeForFont(dialog, QSize(width, height), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

} // namespace

AssetSettingsDialog::AssetSettingsDialog(QWidget *parent, const QString &server, int port)
    : QDialog(parent), ui(new Ui::AssetSettingsDialog)
{
    ui->setupUi(this);
    // An empty server keeps the text the form was designed with.
    if (!server.isEmpty())
        ui->server->setText(server);
    // The port is shown even when it is 0, so the technician sees "0" and not an empty field.
    ui->port->setText(QString::number(port));
    showTextStart(ui->server);
    showTextStart(ui->port);
    nameButtons(ui->buttonBox);
    fixSize(this, 274, 156);
}

AssetSettingsDialog::~AssetSettingsDialog()
{
    delete ui;
}

void AssetSettingsDialog::getValues(QString &server, int &port) const
{
    server = ui->server->text();
    // A scheme in any case is kept as typed ("HTTP://host" would never work
    // behind another "http://"); a host that merely begins with "http", such
    // as "HTTPD01.local", still needs one.
    if (!server.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !server.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        server.prepend(QLatin1String("http://"));
    bool ok = false;
    // An empty or non-numeric text fails the conversion: "8080" gives 8080, and "80a" or "" gives
    // 0, which the caller takes to mean no port is set.
    const uint number = ui->port->text().toUInt(&ok);
    port = ok ? int(number) : 0;
}

AssetLoginDialog::AssetLoginDialog(QWidget *parent, const QString &server, const QString &userName)
    : QDialog(parent), ui(new Ui::AssetLoginDialog)
{
    ui->setupUi(this);
    ui->server->setText(server);
    ui->username->setFocus();
    if (!userName.isEmpty()) {
        ui->username->setText(userName);
        // With a known user name, the cursor starts in the password field, ready for the only
        // thing left to type.
        ui->password->setFocus();
    }
    showTextStart(ui->username);
    nameButtons(ui->buttonBox);
    fixSize(this, 343, 159);
}

AssetLoginDialog::~AssetLoginDialog()
{
    delete ui;
}

void AssetLoginDialog::getValues(QString &userName, QString &password) const
{
    userName = ui->username->text();
    password = ui->password->text();
}

AssetProxyDialog::AssetProxyDialog(QWidget *parent) : QDialog(parent), ui(new Ui::AssetProxyDialog)
{
    ui->setupUi(this);
    nameButtons(ui->buttonBox);
    for (QLineEdit *edit : {ui->tbxHost, ui->tbxPort, ui->tbxUser, ui->tbxPass})
        showTextStart(edit);
    // Only OK applies and stores the proxy. Cancel leaves the process and the settings as they
    // were.
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &AssetProxyDialog::loadProxy);
    // These connections come before the stored mode is checked below, so that check already
    // enables the right fields. rbnNo has no slot of its own, and leaving Define or System is what
    // changes their fields.
    connect(ui->rbnDefine, &QRadioButton::toggled, this, &AssetProxyDialog::defineProxy);
    connect(ui->rbnSystem, &QRadioButton::toggled, this, &AssetProxyDialog::systemProxy);

    const SettingsStore store;
    // Any stored mode other than 1 or 2 selects no proxy.
    switch (store.readInteger(QStringLiteral("proxytype"))) {
    case 1:
        ui->rbnSystem->setChecked(true);
        break;
    case 2:
        ui->rbnDefine->setChecked(true);
        // The stored host, port and credentials are shown only for a defined proxy.
        ui->tbxHost->setText(store.readText(QStringLiteral("proxyhost")));
        ui->tbxPort->setText(store.readText(QStringLiteral("proxyport")));
        ui->tbxUser->setText(store.readText(QStringLiteral("proxyuser")));
        ui->tbxPass->setText(store.readText(QStringLiteral("proxypass")));
        break;
    default:
        ui->rbnNo->setChecked(true);
    }
    setWindowTitle(tr("Configure proxy"));
}

AssetProxyDialog::~AssetProxyDialog()
{
    delete ui;
}

void AssetProxyDialog::defineProxy(bool state)
{
    ui->tbxHost->setEnabled(state);
    ui->tbxPort->setEnabled(state);
    ui->tbxUser->setEnabled(state);
    ui->tbxPass->setEnabled(state);
}

void AssetProxyDialog::systemProxy(bool state)
{
    // Under the platform's proxy the host and port come from the platform, so only the credentials
    // stay editable.
    ui->tbxHost->setEnabled(false);
    ui->tbxPort->setEnabled(false);
    ui->tbxUser->setEnabled(state);
    ui->tbxPass->setEnabled(state);
}

void AssetProxyDialog::loadProxy()
{
    // Define wins over System, and neither checked gives 0. With Define checked the mode is 2.
    const int mode = ui->rbnDefine->isChecked() ? 2 : ui->rbnSystem->isChecked() ? 1 : 0;
    // The fields are read whatever the mode, so any text left in them is stored as well. An empty
    // or non-numeric port becomes 0.
    const QNetworkProxy proxy(QNetworkProxy::HttpProxy, ui->tbxHost->text(),
                              quint16(ui->tbxPort->text().toUInt()), ui->tbxUser->text(),
                              ui->tbxPass->text());
    // The choice takes effect before it is written to the settings.
    applyProxy(mode, proxy);

    SettingsStore store;
    store.writeInteger(QStringLiteral("proxytype"), mode);
    store.writeText(QStringLiteral("proxyhost"), proxy.hostName());
    store.writeInteger(QStringLiteral("proxyport"), proxy.port());
    store.writeText(QStringLiteral("proxyuser"), proxy.user());
    store.writeText(QStringLiteral("proxypass"), proxy.password());
}
