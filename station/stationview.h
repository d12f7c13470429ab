#pragma once

#include "commissioningplan.h"
#include "keyinfo.h"
#include "keyjob.h"
#include "stationrun.h"

#include <QString>
#include <QWidget>

#include <memory>

class PlanJobMaker;
class QLabel;
class QListWidget;
class QPushButton;
class QTreeWidget;
class StationLogin;
class USBthread;

// The station: key after key brought to one plan. Each key plugged in is
// given the plan as one job (read, only what differs written, everything
// checked at the end); the page shows the plan's steps, a large state for
// the key in hand, the run's counters and its keys. A key that fails is
// marked so with its reason and the station waits for the next; a key pulled
// part-way is marked incomplete and, plugged in again, gets what it still
// lacks; a key done in this run is left alone unless the technician asks.
class StationView : public QWidget
{
    Q_OBJECT

public:
    // timeScale shortens the server deadlines; only tests and the demo change it.
    StationView(USBthread *worker, const CommissioningPlan &plan, const QString &planFile,
                const QString &dataFolder, double timeScale = 1.0, QWidget *parent = nullptr);
    ~StationView() override;

    // A plan that registers keys logs in here, once for the run; false when
    // the technician cancelled. A plan that does not register needs none.
    bool logIn(QWidget *dialogParent);
    // Starts the run. keyInHand is the key the window shows now (not valid
    // for none): it is the run's first.
    void start(const KeyInfo &keyInHand);
    // Ends the run: a job under way is stopped (its key is marked
    // incomplete), and the worker is let go.
    void finish();

    const StationRun &run() const { return stationRun; }

signals:
    void leaveRequested();

private slots:
    void keyRead(KeyInfo info);
    void connectionChanged(bool state);
    void stepStarted(int index, int count, QString title);
    void stepFinished(int index, StepOutcome outcome);
    void jobFinished(JobReport report);
    // Called by the job maker when a job is ready.
    void jobMade();
    void runAgain();
    void exportReport();

private:
    enum class Phase
    {
        Waiting,     // no key in hand
        Preparing,   // the key's job is being made
        Working,     // the job runs
        Done,        // every step checked out: pull the key
        Failed,      // a step failed: pull the key
        AlreadyDone, // done earlier in this run: left alone
        LoggingIn,   // the login lapsed and is asked for again
    };

    void keyArrived();
    void beginKey();
    void postJob(KeyJob job);
    // Ends the entry of the key the job was for and writes it to the record.
    void settle(const QString &serial, StationKey::Outcome outcome, const KeyInfo &info,
                int stepsDone, int steps, const QString &reason);
    // The login lapsed during a key's Register step: asked for again.
    void loginLapsed(const QString &serial, const QString &reason);
    bool keyInHandIs(const QString &serial) const;
    void setChecklist(const QStringList &titles);
    void markStep(int index, const QString &prefix, const QString &text, const QColor &color,
                  bool checked);
    void showState();
    void showKeys();

    USBthread *const worker;
    const CommissioningPlan plan;
    const QString planFile;
    const QString dataFolder;
    const double timeScale;
    StationRun stationRun;
    std::unique_ptr<StationLogin> login;
    std::unique_ptr<PlanJobMaker> maker;
    bool started = false;
    bool finished = false;

    // The key in hand: its connection (0 for none) and its record as read.
    quint64 connection = 0;
    KeyInfo inHand;
    KeyInfo lastRead;
    Phase phase = Phase::Waiting;
    // Of the key's job being made: the ticket, and the connection it is for.
    quint64 ticket = 0;
    quint64 ticketConnection = 0;
    quint64 previewTicket = 0;
    // The job handed to the worker and not yet reported on, and its key.
    bool jobRunning = false;
    KeyJob posted;
    QString jobSerial;
    int stepIndex = -1;
    int stepCount = 0;
    QString stepTitle;
    // What the big state says beyond its headline.
    QString detail;
    bool loggingIn = false;

    QLabel *planLabel;
    QListWidget *checklist;
    QLabel *stateLabel;
    QLabel *countersLabel;
    QTreeWidget *keyList;
    QPushButton *runAgainButton;
    QPushButton *exportButton;
    QPushButton *leaveButton;
};
