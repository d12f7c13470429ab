/*
 * Builds the main window: the key info, icon sync and commissioning forms, the menus and a status
 * line, all wired in the constructor to a USB worker thread that does the work on the key. The
 * worker's signals drive the forms, status line and history. The window keeps per-key state (shown
 * key, chosen logo and vocabulary, pending plan, undo or restore) that usbConnectionChanged
 * clears. Questions compare the worker's shownConnection before and after, so nothing chosen for
 * one key goes to another. Station mode swaps the forms page for a StationView and back.
 */
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "assetdialogs.h"
#include "closeguard.h"
#include "commissioningplan.h"
#include "commissioningrecord.h"
#include "csesschangelogo.h"
#include "fitting.h"
#include "historywindow.h"
#include "keyfilesessions.h"
#include "keyinfo.h"
#include "keysnapshot.h"
#include "languagewindow.h"
#include "restoredialog.h"
#include "settingsstore.h"
#include "stationview.h"
#include "statusline.h"
#include "usbcontext.h"
#include "usbthread.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QStandardPaths>
#include <QStatusBar>

Q_LOGGING_CATEGORY(lcApp, "app")

namespace {
// The folder the logo chooser last took a file from.
const QString kLogoFolderKey = QStringLiteral("logofolder");
} // namespace

QString MainWindow::versionText()
{
    return QStringLiteral("3.2.10");
}

QString MainWindow::title()
{
    // The prefix is translatable and the version is appended as is, e.g. "Commission Tool -
    // 3.2.10".
    return tr("Commission Tool - ") + versionText();
}

MainWindow::MainWindow(UsbBackend &backend, double timeScale, QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), timeScale(timeScale)
{
    ui->setupUi(this);
    // An empty tool bar would only take room from the form.
    ui->mainToolBar->hide();
    // Hiding the bar alone would leave its toggle in the window's context menu; hiding that action
    // keeps the bar from being shown again.
    ui->mainToolBar->toggleViewAction()->setVisible(false);
    // The window keeps its size, so a grip would only take room from the line.
    ui->statusBar->setSizeGripEnabled(false);
    // The platform's standard quit shortcuts, which may be more than one.
    ui->actionQuit->setShortcuts(QKeySequence::Quit);

    // Made here rather than in the widget description: it is the tool's own
    // addition to the menu and the status bar.
    auto *logIn = new QAction(tr("Log &in…"), this);
    logIn->setObjectName(QStringLiteral("actionLog_In"));
    {
        const QList<QAction *> entries = ui->menuFile->actions();
        const int proxy = entries.indexOf(ui->actionProxy);
        // Inserted before the entry after Proxy: with [Proxy, Quit] it lands before Quit; with
        // Proxy last, value() gives nullptr and it is appended; with no Proxy, indexOf gives -1
        // and it lands before the first entry.
        ui->menuFile->insertAction(entries.value(proxy + 1), logIn);
    }
    ui->menuFile->setToolTipsVisible(true);
    keyStatus = new StatusLine(this);
    statusBar()->addWidget(keyStatus, 1);

    // The forms and the TRULY action stay disabled until usbConnectionChanged reports a key.
    ui->keyInfoWidget->setEnabled(false);
    ui->syncIconsWidget->setEnabled(false);
    ui->AssetWidget->setEnabled(false);
    ui->actionTRULY->setEnabled(false);

    registerKeyOpsMetaTypes();

    // The designed size, unless a larger font needs more to show it all.
    fixSizeForFont(this, size(), maximumSize());
    setWindowTitle(title());

    // Uses the window's own screen, or the primary one when it has none yet; with neither, the
    // window is not moved.
    if (QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centred in the available area: left 0, right 1919 and width 800 give (0+1919)/2 - 400 =
        // 959 - 400 = 559 after integer division.
        const int x = int((area.left() + area.right()) / 2 - width() * 0.5);
        const int y = int((area.top() + area.bottom()) / 2 - height() * 0.5);
        move(x, y);
    }

    // The data folder is read once; the worker, history, restore and plan dialogs all use this
    // path.
    dataFolder = SettingsStore().folder();
    usbThread = new USBthread(this, backend, timeScale, std::make_unique<KeyFileSessions>());
    usbThread->setDataFolder(dataFolder);
    KeyInfoForm *keyForm = ui->keyInfoWidget;
    SyncIconsForm *syncForm = ui->syncIconsWidget;
    AssetForm *commissionForm = ui->AssetWidget;
    // The commissioning form runs its timing at the same scale as the worker.
    commissionForm->setTimeScale(timeScale);

    connect(usbThread, &USBthread::usbConnectionChanged, this, &MainWindow::usbConnectionChanged);
    connect(ui->actionProxy, &QAction::triggered, this, &MainWindow::setupProxy);
    // The action reaches the no-argument slot changeKeyLogo(), while the window's signal
    // changeKeyLogo(QString) carries the chosen path to the worker; the two are told apart only by
    // their arguments.
    connect(ui->actionChange_Logo, SIGNAL(triggered(bool)), this, SLOT(changeKeyLogo()));
    connect(this, SIGNAL(changeKeyLogo(QString)), usbThread, SLOT(changeKeyLogo(QString)));
    connect(ui->actionAbout, &QAction::triggered, this, &MainWindow::showAbout);
    connect(ui->actionChange_Vocabulary, &QAction::triggered, this, &MainWindow::changeVocabolary);
    connect(this, &MainWindow::changeKeyVocabulary, usbThread, &USBthread::changeKeyVocabulary);
    connect(ui->actionTRULY, &QAction::triggered, keyForm, &KeyInfoForm::setTrulyDisplay);
    connect(keyForm, &KeyInfoForm::setTrulyState, this, &MainWindow::setTrulyState);
    connect(usbThread, &USBthread::usbConnectionChanged, keyForm,
            &KeyInfoForm::usbConnectionChanged);
    // In the string-based connects, signal and slot are matched by the argument types as written,
    // so a renamed or retyped parameter fails when connecting at run time, not at compile time.
    connect(usbThread, SIGNAL(updateKeyInfo(KeyInfo)), keyForm, SLOT(updateKeyInfo(KeyInfo)));
    connect(keyForm, SIGNAL(writeKeyInfo(KeyInfo)), usbThread, SLOT(writeInfo(KeyInfo)));
    connect(usbThread, SIGNAL(writeInfoResult(bool)), keyForm, SLOT(writeInfoResult(bool)));
    connect(usbThread, SIGNAL(addProfile(NetProfile)), keyForm, SLOT(addProfile(NetProfile)));
    connect(usbThread, SIGNAL(deleteProfilesBox()), keyForm, SLOT(deleteProfilesBox()));
    connect(usbThread, SIGNAL(setActiveProfile(uint8_t)), keyForm, SLOT(setActiveProfile(uint8_t)));
    connect(usbThread, SIGNAL(enableProfiles(bool)), keyForm, SLOT(enableProfiles(bool)));
    connect(usbThread, SIGNAL(profileError()), keyForm, SLOT(profileError()));
    connect(keyForm, &KeyInfoForm::writeProfile, usbThread, &USBthread::writeProfile);
    connect(keyForm, &KeyInfoForm::writeActive, usbThread, &USBthread::writeActive);
    connect(keyForm, &KeyInfoForm::writeDeleteProfile, usbThread, &USBthread::writeDeleteProfile);
    connect(usbThread, SIGNAL(usbConnectionChanged(bool)), syncForm,
            SLOT(usbConnectionChanged(bool)));
    connect(usbThread, SIGNAL(progress(int)), syncForm, SLOT(progress(int)));
    connect(usbThread, SIGNAL(currentFile(QString)), syncForm, SLOT(currentFile(QString)));
    // By pointer: the worker names the package's type by what it is, the form
    // by its asset-set name.
    connect(syncForm, &SyncIconsForm::syncIcons, usbThread, &USBthread::syncIcons);
    connect(usbThread, SIGNAL(syncIconsResult(bool)), syncForm, SLOT(syncIconsResult(bool)));
    // A station logs in once for its run: the form does not ask key after key.
    connect(usbThread, &USBthread::usbConnectionChanged, commissionForm, [this](bool state) {
        // station is read at each call, so entering or leaving station mode needs no reconnection.
        if (!station)
            ui->AssetWidget->usbConnectionChanged(state);
    });
    connect(ui->actionAsset_Settings, &QAction::triggered, commissionForm,
            &AssetForm::setupAssetSettings);
    connect(commissionForm, &AssetForm::setVARNserver, keyForm, &KeyInfoForm::setVARNserver);
    connect(usbThread, SIGNAL(writeNotKept(uint16_t, uint8_t)), keyForm,
            SLOT(writeNotKept(uint16_t, uint8_t)));
    connect(ui->actionQuit, &QAction::triggered, this, &QWidget::close);
    connect(ui->actionHistory, &QAction::triggered, this, &MainWindow::showHistory);
    connect(ui->actionRestore_Settings, &QAction::triggered, this, &MainWindow::restoreSettings);
    connect(usbThread, &USBthread::restoreResult, this, &MainWindow::restoreResult);
    // shownKey follows every key record the worker sends; the status line, the questions and the
    // plan use it.
    connect(usbThread, &USBthread::updateKeyInfo, this, [this](KeyInfo info) { shownKey = info; });
    connect(commissionForm, &AssetForm::keyRegistered, this, &MainWindow::keyRegistered);
    connect(ui->actionSave_Plan, &QAction::triggered, this, &MainWindow::savePlanFromKey);
    // planKeyRead sees every finished job and keeps only the one named "plan from key".
    connect(usbThread, &USBthread::jobFinished, this, &MainWindow::planKeyRead);
    connect(ui->actionStation_Mode, &QAction::triggered, this, &MainWindow::enterStationMode);

    commissionForm->setKeyForm(keyForm);
    // The sync form reads the connected key's record from the key form.
    syncForm->setKeyInfoSource([keyForm] { return keyForm->getKeyInfo(); });

    // Not one of the form wiring: the status bar tells a technician why a key
    // that is plugged in does not show up.
    connect(usbThread, &USBthread::keyAccessChanged, this, &MainWindow::keyAccessChanged);

    // Nothing of the technician's is lost unasked: the logo they wrote, a
    // restore or an undo over what the key holds, edits when the key goes,
    // edits and running work when the window closes.
    QMenu *editMenu = new QMenu(tr("&Edit"), ui->menuBar);
    editMenu->setObjectName(QStringLiteral("menuEdit"));
    ui->menuBar->insertMenu(ui->menuHelp->menuAction(), editMenu);
    undoAction = editMenu->addAction(tr("&Undo Last Write"));
    undoAction->setObjectName(QStringLiteral("actionUndo_Last_Write"));
    undoAction->setEnabled(false);
    connect(undoAction, &QAction::triggered, this, &MainWindow::undoLastWrite);
    connect(usbThread, &USBthread::lastWriteUndoable, this, &MainWindow::lastWriteUndoable);
    connect(usbThread, &USBthread::jobFinished, this, &MainWindow::jobFinished);
    connect(usbThread, &USBthread::ownLogoAtStake, this, &MainWindow::ownLogoAtStake);
    connect(usbThread, &USBthread::keyStateRead, this, &MainWindow::keyStateRead);
    connect(keyForm, &KeyInfoForm::editsDropped, this, &MainWindow::editsDropped);
    // Made after the worker, whose jobStepStarted it connects to; parented to this window.
    closeGuard = new CloseGuard(this, usbThread, keyForm);
    // Why a write or a file request failed reaches the forms as the job's
    // report, just before its result; the sync panel shows how far the files are.
    connect(usbThread, &USBthread::jobFinished, keyForm, &KeyInfoForm::jobFinished);
    connect(usbThread, &USBthread::jobFinished, syncForm, &SyncIconsForm::jobFinished);
    connect(usbThread, &USBthread::fileProgress, syncForm, &SyncIconsForm::fileProgress);
    connect(usbThread, &USBthread::profileReadFailed, keyForm, &KeyInfoForm::profileReadFailed);
    connect(usbThread, &USBthread::readingKey, this, &MainWindow::readingKey);
    connect(usbThread, &USBthread::keyReadFailed, this, &MainWindow::keyReadFailed);
    connect(usbThread, &USBthread::jobStepStarted, this, &MainWindow::jobStepStarted);
    connect(logIn, &QAction::triggered, commissionForm, &AssetForm::logIn);
    // With no key the controls are disabled, so each tooltip gives the no-key reason.
    explainKeyControls(StatusLine::noKey() + QLatin1Char('.'));

    // Started only after every connection is made, so what the worker emits on start reaches its
    // receivers.
    usbThread->start(QThread::NormalPriority);
}

MainWindow::~MainWindow()
{
    // The station borrows the worker: it goes first.
    delete station;
    // Nulled so nothing later in the destruction reaches the deleted station.
    station = nullptr;
    delete usbThread;
    // The commission form ends its login on the way out, waiting in an event
    // loop of its own: that must run while this window is whole, since the
    // events it delivers reach the window too. In station mode it sits in the
    // forms page, which goes after it.
    delete ui->AssetWidget;
    // formsPage is non-null only in station mode; deleting a null pointer does nothing, and
    // otherwise the forms page goes with the window as its central widget.
    delete formsPage;
    delete ui;
}

void MainWindow::usbConnectionChanged(bool state)
{
    // Each form and key action follows whether a key is connected.
    ui->keyInfoWidget->setEnabled(state);
    ui->syncIconsWidget->setEnabled(state);
    ui->AssetWidget->setEnabled(state);
    ui->actionRestore_Settings->setEnabled(state);
    ui->actionChange_Logo->setEnabled(state);
    ui->actionChange_Vocabulary->setEnabled(state);
    ui->actionSave_Plan->setEnabled(state);
    // What can be undone or restored belongs to the key that was shown.
    undoGeneration = 0;
    // Reset on every change, a key coming as well as going, so an undo or a restore read for an
    // earlier key is not offered against a new one.
    undoChanges.clear();
    undoAction->setEnabled(false);
    pendingRestore.reset();
    // Only a key leaving clears what was chosen for it; clearing planName makes planKeyRead ignore
    // a plan read that finishes later.
    if (!state) {
        shownKey = KeyInfo();
        keyLogo.clear();
        keyLanguage.clear();
        planName.clear();
    }
    if (station) {
        // The station alone works on the keys.
        ui->actionRestore_Settings->setEnabled(false);
        ui->actionChange_Logo->setEnabled(false);
        ui->actionChange_Vocabulary->setEnabled(false);
        ui->actionSave_Plan->setEnabled(false);
        ui->actionTRULY->setEnabled(false);
    } else if (!ui->actionTRULY->isChecked()) {
        // A checked TRULY action stays disabled, as setTrulyState left it, whatever the
        // connection.
        ui->actionTRULY->setEnabled(state);
    }
    if (state) {
        keyStatus->set(StatusLine::State::Ready, StatusLine::ready(shownKey));
        explainKeyControls(QString());
    } else {
        // What a pulled key left undone stays on the line until a key comes.
        if (keyStatus->state() != StatusLine::State::Pulled)
            keyStatus->set(StatusLine::State::NoKey, StatusLine::noKey());
        explainKeyControls(StatusLine::noKey() + QLatin1Char('.'));
    }
}

void MainWindow::explainKeyControls(const QString &whyNot)
{
    // Only a disabled control gets the reason as its tooltip; an enabled one has its tooltip
    // cleared.
    for (QWidget *form :
         {static_cast<QWidget *>(ui->keyInfoWidget), static_cast<QWidget *>(ui->syncIconsWidget),
          static_cast<QWidget *>(ui->AssetWidget)})
        form->setToolTip(form->isEnabled() ? QString() : whyNot);
    for (QAction *action : {ui->actionChange_Logo, ui->actionChange_Vocabulary,
                            ui->actionRestore_Settings, ui->actionTRULY})
        action->setToolTip(action->isEnabled() ? QString() : whyNot);
    // Replaces the no-key reason for a TRULY action held by a key with that display.
    if (ui->actionTRULY->isChecked() && !ui->actionTRULY->isEnabled())
        ui->actionTRULY->setToolTip(
            tr("The key has a TRULY display: the setting stays with the key."));
}

void MainWindow::setupProxy()
{
    // The dialog applies and stores the choice itself.
    AssetProxyDialog dialog(nullptr);
    dialog.exec();
}

void MainWindow::changeKeyLogo()
{
    // The bitmap is for the key shown now and for no other: a key that goes
    // or comes meanwhile ends the choice.
    const uint64_t key = usbThread->shownConnection();
    if (!key)
        return;
    // Opens where the last logo was taken from, while that folder is there.
    const QString lastFolder = SettingsStore().readText(kLogoFolderKey);
    // The stored folder is used only when non-empty and still a directory; otherwise the user's
    // pictures folder.
    const QString folder = !lastFolder.isEmpty() && QFileInfo(lastFolder).isDir()
                               ? lastFolder
                               : QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QFileDialog chooser(this, tr("Open File"), folder, tr("Logo Files (*.bmp)"));
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    chooser.setFileMode(QFileDialog::ExistingFile);
    connect(usbThread, &USBthread::usbConnectionChanged, &chooser, &QDialog::reject);
    // Rejected by a key change, cancelled or with nothing selected: nothing happens and no folder
    // is stored.
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    const QString path = chooser.selectedFiles().first();
    if (path.isEmpty())
        return;
    // The folder is remembered as soon as a file is chosen, even when the checks below refuse that
    // file.
    SettingsStore().writeText(kLogoFolderKey, QFileInfo(path).absolutePath());

    const auto refuse = [](const QString &text) {
        // The refusal box has no parent window and no title.
        QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok);
        box.exec();
    };
    switch (cSessChangeLogo::checkLogo(path)) {
    case cSessChangeLogo::Check::Fits:
        break;
    case cSessChangeLogo::Check::TooBig:
        refuse(tr("File too big for a logo"));
        return;
    case cSessChangeLogo::Check::NotBitmap:
        refuse(tr("Not a bitmap file"));
        return;
    case cSessChangeLogo::Check::Unreadable: {
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("The file %1 cannot be read.").arg(QDir::toNativeSeparators(path)),
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    }
    // Checked again after the file checks, which may have shown a box while the key changed.
    if (usbThread->shownConnection() != key) {
        qCDebug(lcApp).noquote() << "Logo chosen for a key that is gone, not sent";
        return;
    }
    emit changeKeyLogo(path);
    // Remembered for a plan made from this key; usbConnectionChanged clears it when the key goes.
    keyLogo = path;
}

void MainWindow::changeVocabolary()
{
    const uint64_t key = usbThread->shownConnection();
    if (!key)
        return;
    languageWindow dialog;
    // Closed, and so changing nothing, when the key goes or another comes.
    connect(usbThread, &USBthread::usbConnectionChanged, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Logs the vocabulary file the dialog chose.
    qCDebug(lcApp).noquote() << dialog.file;
    if (usbThread->shownConnection() != key) {
        qCDebug(lcApp).noquote() << "Vocabulary chosen for a key that is gone, not sent";
        return;
    }
    emit changeKeyVocabulary(dialog.file);
    // The dialog stores the name of the choice ("Default" or a vocabulary).
    keyLanguage = SettingsStore().readText(QStringLiteral("vocabulary"));
}

void MainWindow::showAbout()
{
    // __DATE__ and __TIME__ give the time this source file was compiled.
    QMessageBox box(QMessageBox::Information, tr("About"),
                    tr("Version: ") + versionText() + tr("\nBuild date: ") +
                        QStringLiteral(__DATE__ " " __TIME__),
                    QMessageBox::Ok, this);
    box.exec();
}

void MainWindow::setTrulyState(bool state)
{
    qCDebug(lcApp).noquote() << "MAIN set truly" << state;
    // A key with the display checks the action and disables it, so the setting cannot be turned
    // off from the menu; false enables it again until the next usbConnectionChanged sets it by the
    // connection.
    ui->actionTRULY->setChecked(state);
    ui->actionTRULY->setEnabled(!state);
    ui->actionTRULY->setToolTip(
        state ? tr("The key has a TRULY display: the setting stays with the key.") : QString());
}

void MainWindow::showHistory()
{
    // One history window at a time: a new one is made only when none is open, otherwise the open
    // one reads the record again.
    if (!history) {
        history = new HistoryWindow(dataFolder, this);
        // Deleted when closed; the reload connections below use the history window as context, so
        // they end with it.
        history->setAttribute(Qt::WA_DeleteOnClose);
        // Each of these follows an entry the worker has just recorded.
        connect(usbThread, &USBthread::enableProfiles, history, &HistoryWindow::reload);
        connect(usbThread, &USBthread::profileError, history, &HistoryWindow::reload);
        connect(usbThread, &USBthread::writeInfoResult, history, &HistoryWindow::reload);
        connect(usbThread, &USBthread::writeNotKept, history, &HistoryWindow::reload);
        connect(usbThread, &USBthread::restoreResult, history, &HistoryWindow::reload);
        connect(usbThread, &USBthread::syncIconsResult, history, &HistoryWindow::reload);
    } else {
        history->reload();
    }
    // Shown, raised and focused whether new or already open.
    history->show();
    history->raise();
    history->activateWindow();
}

void MainWindow::restoreSettings()
{
    // Whatever is chosen is written to the key shown now, and to no other:
    // a key that goes or comes meanwhile ends the choice.
    const uint64_t key = usbThread->shownConnection();
    if (!key)
        return;
    // The serial the form shows, compared below with the snapshot's.
    const QString serial = ui->keyInfoWidget->getKeyInfo().serial;

    RestoreDialog dialog(dataFolder, serial, this);
    // The dialog can have the worker save a new snapshot and is told when that is done.
    connect(&dialog, &RestoreDialog::saveSnapshotRequested, usbThread, &USBthread::saveSnapshot);
    connect(usbThread, &USBthread::snapshotSaved, &dialog, &RestoreDialog::snapshotSaved);
    connect(usbThread, &USBthread::usbConnectionChanged, &dialog, &QDialog::reject);
    // Rejected by a key change, cancelled, or no file chosen: nothing is restored.
    if (dialog.exec() != QDialog::Accepted || dialog.chosenPath().isEmpty())
        return;

    KeySnapshot snapshot;
    QString problem;
    // problem holds why the file is refused; it is logged and shown.
    if (!KeySnapshot::load(dialog.chosenPath(), &snapshot, &problem)) {
        qCWarning(lcApp).noquote() << "Snapshot" << dialog.chosenPath() << "refused:" << problem;
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("The snapshot %1 cannot be restored: %2.")
                            .arg(QFileInfo(dialog.chosenPath()).fileName(), problem),
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    // The same key: the question is asked in keyStateRead once the worker has read the key's
    // current state, with pendingRestore carrying the snapshot and the connection it is meant for.
    if (snapshot.info.serial == serial) {
        // The question lists what differs from what the key holds now.
        pendingRestore = PendingRestore{snapshot, key};
        usbThread->readKeyState();
        return;
    }
    // A snapshot from another key is copied after a plain yes or no, with no list of differences.
    const QString edits = editsNote();
    QMessageBox box(QMessageBox::Question, tr("Restore Settings"),
                    tr("These settings were taken from key %1.\nCopy them to key %2? Key %2 "
                       "keeps its own serial and box.")
                            .arg(snapshot.info.serial, serial) +
                        edits,
                    QMessageBox::Yes | QMessageBox::No, this);
    connect(usbThread, &USBthread::usbConnectionChanged, &box, &QDialog::reject);
    if (box.exec() != QMessageBox::Yes)
        return;
    // Checked after the box, which a key change rejects, so the copy goes only to the key it was
    // chosen for.
    if (usbThread->shownConnection() != key) {
        qCDebug(lcApp).noquote() << "Restore chosen for a key that is gone, not sent";
        return;
    }
    if (!edits.isEmpty())
        ui->keyInfoWidget->discardEdits();
    usbThread->restoreSnapshot(snapshot);
}

void MainWindow::restoreResult(bool ok, uint16_t notKept)
{
    if (ok) {
        QMessageBox box(QMessageBox::Information, tr("Restore Settings"),
                        tr("The settings were restored."), QMessageBox::Ok, this);
        box.exec();
        return;
    }
    // A nonzero notKept adds the form's text for what the key did not keep.
    QString text = tr("The settings could not be restored.");
    if (notKept)
        text += QLatin1Char('\n') + KeyInfoForm::notKeptText(notKept);
    QMessageBox box(QMessageBox::Critical, tr("Error"), text, QMessageBox::Ok, this);
    // lastReport is what jobFinished stored, which the constructor's wiring delivers just before
    // this result; only a "restore" report is used, and a failedStep below zero leaves the box
    // without details.
    const int failed = lastReport.name == QLatin1String("restore") ? lastReport.failedStep() : -1;
    if (failed >= 0) {
        // E.g. step title "Write settings" with reason "timeout" reads "Write settings failed:
        // timeout.".
        const QString reason = lastReport.outcomes[failed].reason();
        box.setInformativeText(tr("%1 failed: %2.").arg(lastReport.titles.value(failed), reason));
    }
    box.exec();
}

void MainWindow::keyRegistered(QString serial, QString server, bool added, bool ok, QString reason)
{
    // Done or Failed by ok, with the registration text.
    keyStatus->set(ok ? StatusLine::State::Done : StatusLine::State::Failed,
                   StatusLine::registration(serial, added, ok, reason));
    // The shown key's details go into the entry only when it is the key registered; otherwise only
    // the serial is known.
    KeyInfo key = shownKey;
    if (key.serial != serial) {
        key = KeyInfo();
        key.serial = serial;
    }
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("register"), key);
    entry.insert(QStringLiteral("server"), server);
    entry.insert(QStringLiteral("action"),
                 added ? QStringLiteral("added") : QStringLiteral("updated"));
    CommissioningRecord::setOutcome(entry, ok, {}, reason);
    // Appended to the record in the data folder; an open history then reads it again.
    CommissioningRecord(dataFolder).append(entry);
    if (history)
        history->reload();
}

void MainWindow::keyAccessChanged(int access)
{
    // The worker sends the access as an int; values not listed fall to default and change nothing.
    switch (KeyAccess(access)) {
    case KeyAccess::NoPermission:
        keyStatus->set(
            StatusLine::State::NoPermission,
            tr("A key is plugged in, but this user may not open it. Install the key's udev rule "
               "(the tool's package does), then unplug the key and plug it in again."));
        break;
    case KeyAccess::InUse:
        keyStatus->set(
            StatusLine::State::InUse,
            tr("A key is plugged in, but another program is using it. Close that program, then "
               "unplug the key and plug it in again."));
        break;
    case KeyAccess::Absent:
        // A key pulled during work keeps its word until the next one comes.
        if (keyStatus->state() != StatusLine::State::Pulled && !usbThread->shownConnection())
            keyStatus->set(StatusLine::State::NoKey, StatusLine::noKey());
        break;
    default:
        break;
    }
}

void MainWindow::readingKey()
{
    keyStatus->set(StatusLine::State::Reading, StatusLine::reading());
}

void MainWindow::keyReadFailed()
{
    keyStatus->set(StatusLine::State::NotAnswering, StatusLine::notAnswering());
    // The tooltips of disabled controls then say the key does not answer.
    explainKeyControls(StatusLine::notAnswering());
}

void MainWindow::jobStepStarted(int index, int, QString title)
{
    // Steps of a job with no key shown leave the status line alone.
    if (!usbThread->shownConnection())
        return;
    // The version before the first step is kept so the outcome can compare it with the one the key
    // reports after the job.
    if (index == 0)
        softwareBeforeJob = shownKey.softwareVersion;
    keyStatus->set(StatusLine::State::Working, StatusLine::working(shownKey.serial, title));
}

void MainWindow::jobFinished(JobReport report)
{
    // Stored before the serial check, so restoreResult finds the report even for a job tied to no
    // key.
    lastReport = report;
    // The report's own key is preferred; when its serial is empty the shown key's is taken.
    const QString serial = report.key.serial.isEmpty() ? shownKey.serial : report.key.serial;
    // A job handed over with no key in the window never belonged to one.
    if (serial.isEmpty())
        return;
    keyStatus->set(StatusLine::stateOf(report),
                   StatusLine::outcome(report, serial, softwareBeforeJob));
    // Cleared so the next job does not start with this one's version.
    softwareBeforeJob.clear();
    undoFinished(report);
}

void MainWindow::savePlanFromKey()
{
    const uint64_t key = usbThread->shownConnection();
    // No plan in station mode, without a key, or while the shown record is not valid.
    if (!key || station || !shownKey.valid)
        return;
    bool ok = false;
    // The name defaults to "Plan of key" and the serial; it is trimmed, so a name of spaces counts
    // as empty and ends the request.
    const QString name =
        QInputDialog::getText(this, tr("Save Plan from This Key"), tr("Name of the plan:"),
                              QLineEdit::Normal, tr("Plan of key %1").arg(shownKey.serial), &ok)
            .trimmed();
    if (!ok || name.isEmpty())
        return;
    QFileDialog chooser(this, tr("Save Plan"), dataFolder, tr("Plans (*.json)"));
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setDefaultSuffix(QStringLiteral("json"));
    // Proposes plan-<serial>.json in the data folder; json is added when the typed name has no
    // suffix.
    chooser.selectFile(QStringLiteral("plan-%1.json").arg(shownKey.serial));
    connect(usbThread, &USBthread::usbConnectionChanged, &chooser, &QDialog::reject);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    if (usbThread->shownConnection() != key) {
        qCDebug(lcApp).noquote() << "Plan asked for a key that is gone, not made";
        return;
    }
    // The key's settings and profiles as it holds them now, not as the form shows them.
    planName = name;
    planPath = chooser.selectedFiles().first();
    // The plan's check job, renamed so planKeyRead can tell this read from others; its report
    // carries the key's state.
    KeyJob read = CommissioningPlan::checkJob();
    read.name = QStringLiteral("plan from key");
    usbThread->runJob(read);
}

void MainWindow::planKeyRead(const JobReport &report)
{
    // planName is set only by savePlanFromKey and cleared when the key goes, so only a read asked
    // for here, for a key still shown, is saved.
    if (planName.isEmpty() || report.name != QStringLiteral("plan from key"))
        return;
    const QString name = planName;
    const QString path = planPath;
    // Cleared at once, so a later job of the same name is not handled again.
    planName.clear();
    const auto fail = [this](const QString &why) {
        qCWarning(lcApp).noquote() << "Plan not saved:" << why;
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("The plan cannot be saved: %1.").arg(why), QMessageBox::Ok, this);
        box.exec();
    };
    if (!report.ok()) {
        const int failed = report.failedStep();
        // A failedStep below zero means no step is named as failed, though the report is not ok.
        fail(failed >= 0 ? report.outcomes.at(failed).reason() : tr("the key was not read"));
        return;
    }
    PlanChoices choices;
    choices.name = name;
    // The logo and vocabulary chosen on this key in this window; empty when none was.
    choices.logo = keyLogo;
    choices.language = keyLanguage;
    CommissioningPlan plan;
    QString why;
    QStringList left;
    // fromKey fills why when it refuses and left with what the plan could not hold; save also
    // fills why on failure.
    if (!CommissioningPlan::fromKey(report.state, choices, &plan, &why, &left) ||
        !plan.save(path, &why)) {
        fail(why);
        return;
    }
    qCDebug(lcApp).noquote() << "Plan" << name << "saved to" << path << "from key"
                             << report.key.serial;
    QString text = tr("The plan %1 was saved.").arg(QFileInfo(path).fileName());
    if (!left.isEmpty())
        text += QLatin1Char('\n') + tr("Left out: %1").arg(left.join(QStringLiteral(", ")));
    QMessageBox box(QMessageBox::Information, tr("Save Plan from This Key"), text, QMessageBox::Ok,
                    this);
    box.exec();
}

void MainWindow::enterStationMode()
{
    // Already a station: nothing to do.
    if (station)
        return;
    // The station writes the plan to the key: edits on the form would be lost unasked.
    const QStringList edits = ui->keyInfoWidget->unsavedEdits();
    if (!edits.isEmpty()) {
        QMessageBox box(QMessageBox::Question, tr("Station Mode"),
                        tr("Key %1 has edits not yet written:\n%2\nThe station writes its plan "
                           "instead. Drop the edits?")
                            .arg(shownKey.serial, QStringLiteral("\u2022 ") +
                                                      edits.join(QStringLiteral("\n\u2022 "))),
                        QMessageBox::Discard | QMessageBox::Cancel, this);
        // Cancel is the default; only Discard drops the edits and goes on.
        box.setDefaultButton(QMessageBox::Cancel);
        if (box.exec() != QMessageBox::Discard)
            return;
        ui->keyInfoWidget->discardEdits();
    }
    QFileDialog chooser(this, tr("Station Mode"), dataFolder, tr("Plans (*.json)"));
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    chooser.setFileMode(QFileDialog::ExistingFile);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    const QString path = chooser.selectedFiles().first();
    CommissioningPlan plan;
    PlanProblem problem;
    // problem.text() gives the reason that is logged and shown.
    if (!CommissioningPlan::read(path, &plan, &problem)) {
        qCWarning(lcApp).noquote() << "Plan refused:" << problem.text();
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("The plan cannot be used:\n%1").arg(problem.text()), QMessageBox::Ok,
                        this);
        box.exec();
        return;
    }
    // The view is not yet part of the window; if its login fails it is deleted and the forms stay.
    auto *view = new StationView(usbThread, plan, path, dataFolder, timeScale);
    if (!view->logIn(this)) {
        delete view;
        return;
    }
    // station is set before usbConnectionChanged below, which then disables the key actions.
    station = view;
    connect(station, &StationView::leaveRequested, this, &MainWindow::leaveStationMode);
    // takeCentralWidget keeps the forms page alive outside the window so it can be put back on
    // leaving; setCentralWidget hands the station to the window.
    formsPage = takeCentralWidget();
    setCentralWidget(station);
    ui->actionStation_Mode->setEnabled(false);
    usbConnectionChanged(usbThread->shownConnection() != 0);
    qCDebug(lcApp).noquote() << "Station mode with plan" << plan.name;
    // Starts with the shown key when one is connected, else with an empty record.
    station->start(usbThread->shownConnection() ? shownKey : KeyInfo());
}

void MainWindow::leaveStationMode()
{
    if (!station)
        return;
    // finish runs while the view is still the station.
    station->finish();
    StationView *view = station;
    // Cleared before usbConnectionChanged below, so the key actions are enabled again.
    station = nullptr;
    takeCentralWidget();
    // deleteLater rather than delete: this slot can run from the view's own leaveRequested signal.
    view->deleteLater();
    // The window owns the forms page again; formsPage is then set to null, as it is outside
    // station mode.
    setCentralWidget(formsPage);
    // Taken out of the window, it was hidden.
    formsPage->show();
    formsPage = nullptr;
    ui->actionStation_Mode->setEnabled(true);
    usbConnectionChanged(usbThread->shownConnection() != 0);
    if (usbThread->shownConnection()) {
        // The forms show the key in hand as the station left it.
        KeyJob read;
        read.name = QStringLiteral("show key");
        read.steps << JobStep::readKey(true);
        usbThread->runJob(read);
    }
    qCDebug(lcApp).noquote() << "Station mode left";
}
