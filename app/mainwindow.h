#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include "fileversionmeta.h"
#include "keyinfo.h"
#include "keyjob.h"
#include "keysnapshot.h"

#include <QStringList>

#include <cstdint>
#include <optional>

namespace Ui {
class MainWindow;
}

class CloseGuard;
class HistoryWindow;
class StationView;
struct JobReport;
class QAction;
class StatusLine;
class USBthread;
class UsbBackend;

// The tool's one window: the key details form above, the sync and
// commissioning forms below. It owns the USB worker and makes every
// connection between the forms and the worker.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // timeScale shortens the worker's waits; only tests and the demo change it.
    explicit MainWindow(UsbBackend &backend, double timeScale = 1.0, QWidget *parent = nullptr);
    ~MainWindow() override;

    static QString versionText();
    // "Commission Tool - " and the version: the window's title, and the name
    // the application shows where a box has no title of its own.
    static QString title();

    // The line about the key in hand at the foot of the window.
    const StatusLine *statusLine() const { return keyStatus; }

signals:
    void changeKeyLogo(QString filename);
    void changeKeyVocabulary(QString filename);

protected:
    // Edits not yet written and work still running on the key are not
    // dropped unasked.
    void closeEvent(QCloseEvent *event) override;

private slots:
    void usbConnectionChanged(bool state);
    void setupProxy();
    // Asks for a logo bitmap and hands it to the worker for the key shown.
    void changeKeyLogo();
    void showAbout();
    // Runs the vocabulary dialog and hands its pack to the worker for the key shown.
    void changeVocabolary();
    void setTrulyState(bool state);
    void showHistory();
    void restoreSettings();
    void restoreResult(bool ok, uint16_t notKept);
    void keyRegistered(QString serial, QString server, bool added, bool ok, QString reason);
    void keyAccessChanged(int access);
    // Makes a plan from the key shown (its settings and profiles as read
    // anew, the logo and language chosen for it here) and saves it.
    void savePlanFromKey();
    void planKeyRead(const JobReport &report);
    // Asks for a plan and turns the window into a station for it.
    void enterStationMode();
    // Back to the forms.
    void leaveStationMode();
    // A sync would replace the logo the technician wrote to the key.
    void ownLogoAtStake(FileVersionMeta package, uint32_t version);
    // The key as it is now, read for a restore onto the key it came from.
    void keyStateRead(bool ok, KeySnapshot state);
    void lastWriteUndoable(int generation, QStringList changes);
    void undoLastWrite();
    void editsDropped(QString serial);
    void readingKey();
    void keyReadFailed();
    void jobStepStarted(int index, int count, QString title);
    void jobFinished(JobReport report);

private:
    // A question about the key shown now: closed, reading as no, when that
    // key goes or another comes.
    int askAboutKey(QMessageBox::Icon icon, const QString &title, const QString &text,
                    QMessageBox::StandardButtons buttons,
                    QMessageBox::StandardButton defaultButton);
    // "The edits not yet written on the form are dropped." when there are.
    QString editsNote() const;
    // The box that tells how an undo of the last write went.
    void undoFinished(const JobReport &report);
    // Greyed with a reason, or usable: the forms and the key actions say why
    // they are greyed.
    void explainKeyControls(const QString &whyNot);

    Ui::MainWindow *ui;
    USBthread *usbThread;
    // The settings folder: the record and the snapshots live there.
    QString dataFolder;
    QPointer<HistoryWindow> history;
    // The record of the key shown, for entries the window writes itself.
    KeyInfo shownKey;
    const double timeScale;
    // The logo and the language chosen for the key shown, for a plan made from it.
    QString keyLogo;
    QString keyLanguage;
    // A plan being made from the key shown: its name and file, while the key is read.
    QString planName;
    QString planPath;
    // The station, while the window is one, and the forms' page meanwhile.
    StationView *station = nullptr;
    QWidget *formsPage = nullptr;
    CloseGuard *closeGuard = nullptr;
    QAction *undoAction = nullptr;
    // The last write the worker can undo on the key shown; 0 for none.
    int undoGeneration = 0;
    QStringList undoChanges;
    // A restore onto the key its snapshot came from waits for what the key
    // holds now.
    struct PendingRestore
    {
        KeySnapshot snapshot;
        uint64_t key = 0;
    };
    std::optional<PendingRestore> pendingRestore;
    StatusLine *keyStatus = nullptr;
    // The software the key ran when the job under way started.
    QString softwareBeforeJob;
    // The last report of a job, for the restore's box.
    JobReport lastReport;
};
