#include "synciconsform.h"

#include "ui_synciconsform.h"

#include "synclog.h"

#include <algorithm>

SyncIconsForm::SyncIconsForm(QWidget *parent) : QWidget(parent), ui(new Ui::SyncIconsForm)
{
    ui->setupUi(this);
    ui->progressBar->hide();
    ui->label->hide();
    AssetFileVersion::registerMetaType();
    registerJobMetaTypes();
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
    fileNumber = 0;
    lastFailure = StepOutcome();
    ui->progressBar->setToolTip(QString());
    ui->label->setToolTip(QString());
    if (!state || !keyInfoSource) {
        ui->syncButton->setEnabled(true);
        ui->syncButton->setToolTip(QString());
        ui->label->setText(QString());
        // A request still waiting went with its key (the worker drops it
        // unrun), and no result will come to end the bar.
        if (!state)
            ui->progressBar->hide();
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
    ui->syncButton->setToolTip(tr("The key is being brought up to date."));
    syncing = true;
    fileNumber = 0;
    lastFailure = StepOutcome();
    ui->progressBar->setToolTip(QString());
    ui->label->setToolTip(QString());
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
    const bool ownSync = syncing;
    // Only "Sync Key" numbers its files on the bar; a logo or a language pack
    // ends as it always did, with the reason on the label.
    const bool fileUnderWay = syncing && fileNumber > 0 && !ui->progressBar->isHidden();
    const int number = fileNumber;
    syncing = false;
    fileNumber = 0;
    if (!status) {
        ui->syncButton->setEnabled(true);
        ui->syncButton->setToolTip(QString());
        ui->label->setText(QStringLiteral("Synchronize FAILED"));
        // Nothing known (no report came) reads as no reason, not as "not run".
        QString reason =
            lastFailure.status == StepOutcome::Status::NotRun ? QString() : lastFailure.reason();
        if (fileUnderWay) {
            // The bar names the file itself; the reason need not again.
            StepOutcome why = lastFailure;
            if (why.status != StepOutcome::Status::Failed)
                why.detail.clear();
            reason = why.status == StepOutcome::Status::NotRun ? QString() : why.reason();
            // The bar stays where the file stopped and names it.
            const QString where = tr("Synchronize FAILED at file %1 of %2 (%3)")
                                      .arg(number)
                                      .arg(fileCount)
                                      .arg(fileName);
            ui->progressBar->setFormat(QStringLiteral("Synchronize FAILED: ") + fileName);
            ui->progressBar->setToolTip(reason.isEmpty() ? where + QLatin1Char('.')
                                                         : where + QStringLiteral(": ") + reason +
                                                               QLatin1Char('.'));
            ui->label->setToolTip(ui->progressBar->toolTip());
            ui->label->hide();
            ui->progressBar->show();
        } else {
            ui->progressBar->hide();
            ui->label->setToolTip(reason.isEmpty()
                                      ? QString()
                                      : reason.at(0).toUpper() + reason.mid(1) + QLatin1Char('.'));
            ui->label->show();
        }
        lastFailure = StepOutcome();
        return;
    }
    lastFailure = StepOutcome();
    ui->progressBar->hide();
    ui->progressBar->setToolTip(QString());
    ui->label->setToolTip(QString());
    if (!ownSync) {
        // A logo or a language pack changes nothing of the software: the
        // panel shows again what it showed before, an update still offered
        // included.
        ui->label->setText(before.isEmpty() ? QStringLiteral("Up to date") : before);
    } else {
        ui->label->setText(QStringLiteral("Up to date"));
        ui->syncButton->setToolTip(
            tr("The key is up to date. To sync it again, pull it and plug it in again."));
    }
    ui->label->show();
}

void SyncIconsForm::currentFile(QString file)
{
    // During "Sync Key" the bar names the file with its number instead.
    if (syncing)
        return;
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
    // During "Sync Key" the bar moves with the files themselves, so that it
    // rises within each file and ends at 100.
    if (!syncing)
        ui->progressBar->setValue(value);
}

void SyncIconsForm::fileProgress(int file, int files, QString name, int percent)
{
    if (file < 1 || files < 1 || file > files)
        return;
    fileNumber = file;
    fileCount = files;
    fileName = name;
    if (!syncing)
        return;
    if (ui->progressBar->isHidden())
        progress(0);
    const int value = ((file - 1) * 100 + std::clamp(percent, 0, 100)) / files;
    ui->progressBar->setValue(value);
    ui->progressBar->setFormat(tr("File %1 of %2: %3").arg(file).arg(files).arg(name));
}

void SyncIconsForm::jobFinished(JobReport report)
{
    if (report.kinds.isEmpty())
        return;
    switch (report.kinds.first()) {
    case JobStep::Kind::SyncFiles:
    case JobStep::Kind::ChangeLogo:
    case JobStep::Kind::SetLanguage:
        lastFailure = report.ok() ? StepOutcome() : report.outcomes.value(report.failedStep());
        break;
    default:
        break;
    }
}
