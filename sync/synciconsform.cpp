#include "synciconsform.h"

#include "ui_synciconsform.h"

#include "synclog.h"

#include <QThreadPool>

#include <atomic>
#include <mutex>

// What the form and its checks on the pool share. A check posts its result
// to the form only while the form exists, and stops early once a newer
// connection (or the form's end) has made it pointless.
struct OfferMailbox
{
    std::mutex lock;
    SyncIconsForm *form = nullptr; // null once the form is gone
    std::atomic<quint64> latest{0};
};

SyncIconsForm::SyncIconsForm(QWidget *parent)
    : QWidget(parent), ui(new Ui::SyncIconsForm), mailbox(std::make_shared<OfferMailbox>())
{
    ui->setupUi(this);
    ui->progressBar->hide();
    ui->label->hide();
    AssetFileVersion::registerMetaType();
    mailbox->form = this;
    connect(ui->syncButton, SIGNAL(clicked(bool)), this, SLOT(syncClicked()));
}

SyncIconsForm::~SyncIconsForm()
{
    {
        std::lock_guard<std::mutex> guard(mailbox->lock);
        mailbox->form = nullptr;
    }
    ++mailbox->latest;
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
    mailbox->latest = ++connection;
    checking = false;
    requestShown = false;
    if (syncWaiting) {
        // Asked for the key that went: nothing was sent, nothing will come back.
        syncWaiting = false;
        ui->progressBar->hide();
    }
    if (!state || !keyInfoSource) {
        ui->syncButton->setEnabled(true);
        ui->label->setText(QString());
        return;
    }
    qCDebug(lcSync).noquote() << "SyncIconsForm: usbConnectionChanged";
    checkOffer(keyInfoSource());
}

void SyncIconsForm::checkOffer(const KeyInfo &info)
{
    int minor = 0;
    int patch = 0;
    const uint32_t type = uint32_t(info.keyType(&minor, &patch));
    qCDebug(lcSync).noquote() << "Key:" << type << minor << patch;
    const uint32_t keyVersion = AssetFileVersion::versionNumber(info.softwareVersion);
    const QString keySoftware = info.softwareVersion;
    const quint64 forConnection = connection;
    const std::shared_ptr<OfferMailbox> box = mailbox;
    checking = true;

    QThreadPool::globalInstance()->start([box, forConnection, type, keyVersion, keySoftware] {
        // The highest version wins, whatever the folders are called; on a tie
        // the later folder.
        bool found = false;
        AssetFileVersion::meta best;
        const auto current = [&box, forConnection] { return box->latest == forConnection; };
        for (const AssetFileVersion::meta &package : AssetFileVersion::versionList(current)) {
            if (package.major != type)
                continue;
            qCDebug(lcSync).noquote() << "Found version:" << package.versionText << keySoftware;
            if (package.version > keyVersion && (!found || package.version >= best.version)) {
                best = package;
                found = true;
            }
        }
        std::lock_guard<std::mutex> guard(box->lock);
        if (!box->form)
            return;
        SyncIconsForm *form = box->form;
        QMetaObject::invokeMethod(
            form,
            [form, forConnection, found, best] { form->offerChecked(forConnection, found, best); },
            Qt::QueuedConnection);
    });
}

void SyncIconsForm::offerChecked(quint64 forConnection, bool found,
                                 const AssetFileVersion::meta &package)
{
    // Another key came (or this one went) while the store was read.
    if (forConnection != connection)
        return;
    checking = false;
    if (found) {
        pending = package;
        if (!requestShown) {
            ui->label->setText(QStringLiteral("Update available - ") + package.versionText);
            ui->label->show();
            ui->progressBar->hide();
        }
    }
    if (syncWaiting) {
        syncWaiting = false;
        emit syncIcons(pending);
    }
}

void SyncIconsForm::syncClicked()
{
    requestShown = true;
    ui->syncButton->setEnabled(false);
    ui->label->hide();
    ui->progressBar->setValue(0);
    ui->progressBar->show();
    ui->progressBar->setFormat(QStringLiteral("Synchronizing Icons"));
    if (checking) {
        syncWaiting = true;
        return;
    }
    emit syncIcons(pending);
}

void SyncIconsForm::syncIconsResult(bool status)
{
    requestShown = true;
    ui->progressBar->hide();
    if (status) {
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
    requestShown = true;
    ui->label->hide();
    ui->progressBar->show();
    ui->progressBar->setValue(value);
}
