#pragma once

#include "assetfileversion.h"
#include "keyinfo.h"
#include "keyjob.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class SyncIconsForm;
}
class OfferCheck;

// The "Software updates" panel: offers the newest verified package for the
// connected key's type, starts the synchronisation of images and software,
// and shows the progress and outcome of every file request. Looking for the
// package hashes the store, so it runs on a thread of its own; what it finds
// is shown only while the key it was looked for is still the one plugged in.
class SyncIconsForm : public QWidget
{
    Q_OBJECT

public:
    explicit SyncIconsForm(QWidget *parent = nullptr);
    ~SyncIconsForm() override;

    // Where the connected key's record is read from: the key details form's
    // record, handed in by the main window. Until then the form offers nothing.
    void setKeyInfoSource(std::function<KeyInfo()> source);

public slots:
    // How far a file request is: file `file` of `files`, its name on the key
    // and the share of it acknowledged. During "Sync Key" the bar shows it.
    void fileProgress(int file, int files, QString name, int percent);
    // Every job's report, just before the result of a file request: why one
    // failed is taken from it.
    void jobFinished(JobReport report);

signals:
    void syncIcons(AssetFileVersion::meta package);

private slots:
    void usbConnectionChanged(bool state);
    void syncClicked();
    void syncIconsResult(bool status);
    void currentFile(QString file);
    void progress(int value);
    // A look for a package has ended: its result is there to take.
    void offerReady();

private:
    Ui::SyncIconsForm *ui;
    std::function<KeyInfo()> keyInfoSource;
    // The package offered for the key plugged in now; empty otherwise.
    AssetFileVersion::meta pending;
    // "Sync Key" started what runs now, not a logo or a language pack.
    bool syncing = false;
    // What the label showed when the progress took its place.
    QString shownBefore;
    // The file under way in the request running now, from 1; 0 before the first.
    int fileNumber = 0;
    int fileCount = 0;
    QString fileName;
    // The outcome of the last file request that did not go well.
    StepOutcome lastFailure;
    // Counts connection changes: a check's result is for the connection it
    // was started in, and for no later one.
    quint64 connection = 0;
    // The package for this connection is still being looked for.
    bool checking = false;
    // "Sync Key" was pressed meanwhile: the sync goes when the check is done,
    // with what it found, as it would have had the check been quick.
    bool syncWaiting = false;
    // A file request's progress or outcome is shown for this connection; an
    // offer found later leaves it there.
    bool requestShown = false;
    std::unique_ptr<OfferCheck> offerCheck;
};
