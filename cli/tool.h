#pragma once

#include "arguments.h"
#include "console.h"
#include "keyjob.h"
#include "keystate.h"

#include <QEventLoop>
#include <QObject>
#include <QString>

#include <memory>

class CommissioningPlan;
class Interrupts;
class JSONassetLink;
struct KeySnapshot;
class SimulatedBench;
class USBthread;
class UsbBackend;

// One run of the tool: the worker on the key, the command on it, and the
// exit code. Lives on the main thread; every wait runs its event loop, so an
// interrupt is heard at once.
class Tool : public QObject
{
    Q_OBJECT

public:
    Tool(const Arguments &arguments, Console &console, QObject *parent = nullptr);
    ~Tool() override;

    int run();

signals:
    // What the worker says of the key changed: connected, access, a failed read.
    void keyChanged();

private:
    enum class Wait
    {
        Key,         // a key read and shown
        NoKey,       // none (or none this user may open)
        NoAnswer,    // opened, but it did not answer
        Interrupted, // Ctrl-C or SIGTERM
    };

    bool startWorker(int *code);
    // Waits for the key in hand; seconds < 0 waits until one comes, 0 takes
    // only what the first look finds.
    Wait waitForKey(double seconds);
    Wait waitForKeyGone();
    // Runs the job on the key in hand and reports its steps as they go.
    JobReport runJob(const KeyJob &job, bool quiet = false);
    // The key in hand as it holds its settings and profiles now, read quietly.
    JobReport readKeyInHand();
    // The code for a key the wait did not give, said on standard error.
    int noKey(Wait wait);
    int finish(int code, const QString &error = QString());
    int badInput(const QString &why);

    int list();
    int history();
    int onKey();
    int show();
    int snapshotSave();
    int snapshotRestore(const KeySnapshot &snapshot);
    int planCheck(const CommissioningPlan &plan);
    int applyPlan(const CommissioningPlan &plan);
    int station(const CommissioningPlan &plan);
    // The plan a key command stands for; false (with the code) when the
    // command's words are refused.
    bool planOf(const KeyState *key, CommissioningPlan *plan, int *code);
    bool logIn(int *code);
    // Exit code and summary of a job's report.
    int reportEnd(const JobReport &report);
    QString readPassword(bool *ok, QString *why);

    const Arguments args;
    Console &console;
    Interrupts *interrupts = nullptr;
    // The job runJob() waits for, fed by the worker's job signals.
    struct RunningJob
    {
        QStringList titles;
        bool quiet = false;
        bool done = false;
        JobReport report;
        QEventLoop loop;
    };
    RunningJob *running = nullptr;
    std::unique_ptr<SimulatedBench> bench;
    std::unique_ptr<UsbBackend> realBackend;
    USBthread *worker = nullptr;
    double timeScale = 1.0;
    QString dataFolder;
    JSONassetLink *serverLink = nullptr;
    std::shared_ptr<KeyRegistrar> registrar;

    // What the worker said last.
    bool connected = false;
    int access = -1;
    bool readFailed = false;
    KeyInfo shownKey;
};
