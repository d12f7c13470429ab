#include "synciconsform.h"

#include "ui_synciconsform.h"

#include "synclog.h"

SyncIconsForm::SyncIconsForm(QWidget *parent) : QWidget(parent), ui(new Ui::SyncIconsForm)
{
    ui->setupUi(this);
    ui->progressBar->hide();
    ui->label->hide();
    // The bar and the label share one place, which stays while both are hidden.
    for (QWidget *shared :
         {static_cast<QWidget *>(ui->progressBar), static_cast<QWidget *>(ui->label)}) {
        QSizePolicy policy = shared->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        shared->setSizePolicy(policy);
    }
    AssetFileVersion::registerMetaType();
    connect(ui->syncButton, SIGNAL(clicked(bool)), this, SLOT(syncClicked()));
}

SyncIconsForm::~SyncIconsForm()
{
    delete ui;
}

void SyncIconsForm::setKeyInfoSource(std::function<KeyInfo()> source)
{
    keyInfoSource = std::move(source);
}

void SyncIconsForm::usbConnectionChanged(bool state)
{
    // Whatever was found belongs to the key that was there before; "Sync Key"
    // must never send one key's software to the next.
    pending = AssetFileVersion::meta();
    syncing = false;
    if (!state || !keyInfoSource) {
        ui->syncButton->setEnabled(true);
        ui->label->setText(QString());
        return;
    }
    qCDebug(lcSync).noquote() << "SyncIconsForm: usbConnectionChanged";

    const KeyInfo info = keyInfoSource();
    int minor = 0;
    int patch = 0;
    const uint32_t type = uint32_t(info.keyType(&minor, &patch));
    qCDebug(lcSync).noquote() << "Key:" << type << minor << patch;

    // The highest version wins, whatever the folders are called; on a tie the
    // later folder.
    const uint32_t keyVersion = AssetFileVersion::versionNumber(info.softwareVersion);
    bool found = false;
    AssetFileVersion::meta best;
    for (const AssetFileVersion::meta &package : AssetFileVersion::versionList()) {
        if (package.major != type)
            continue;
        qCDebug(lcSync).noquote() << "Found version:" << package.versionText
                                  << info.softwareVersion;
        if (package.version > keyVersion && (!found || package.version >= best.version)) {
            best = package;
            found = true;
        }
    }
    if (!found)
        return;
    ui->label->setText(QStringLiteral("Update available - ") + best.versionText);
    ui->label->show();
    ui->progressBar->hide();
    pending = best;
}

void SyncIconsForm::syncClicked()
{
    ui->syncButton->setEnabled(false);
    syncing = true;
    ui->label->hide();
    ui->progressBar->setValue(0);
    ui->progressBar->show();
    ui->progressBar->setFormat(QStringLiteral("Synchronizing Icons"));
    emit syncIcons(pending);
}

void SyncIconsForm::syncIconsResult(bool status)
{
    // A request that ended before any progress left the label as it was.
    const QString before = !ui->progressBar->isHidden() ? shownBefore
                           : ui->label->isHidden()      ? QString()
                                                        : ui->label->text();
    ui->progressBar->hide();
    const bool ownSync = syncing;
    syncing = false;
    if (status && !ownSync) {
        // A logo or a language pack changes nothing of the software: the
        // panel shows again what it showed before, an update still offered
        // included.
        ui->label->setText(before.isEmpty() ? QStringLiteral("Up to date") : before);
    } else if (status) {
        ui->label->setText(QStringLiteral("Up to date"));
    } else {
        ui->syncButton->setEnabled(true);
        ui->label->setText(QStringLiteral("Synchronize FAILED"));
    }
    ui->label->show();
}

void SyncIconsForm::currentFile(QString file)
{
    ui->progressBar->setFormat(file);
}

void SyncIconsForm::progress(int value)
{
    // The bar and the label share one place: a logo or language-pack change
    // shows its progress without passing through "Sync Key".
    if (ui->progressBar->isHidden())
        shownBefore = ui->label->isHidden() ? QString() : ui->label->text();
    ui->label->hide();
    ui->progressBar->show();
    ui->progressBar->setValue(value);
}
