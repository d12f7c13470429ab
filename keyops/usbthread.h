#pragma once

#include "filesessions.h"
#include "fileversionmeta.h"
#include "keychanges.h"
#include "keyinfo.h"
#include "keyjob.h"
#include "keysnapshot.h"
#include "keystate.h"
#include "netprofile.h"

#include <QStringList>
#include <QThread>
#include <QVector>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class UsbBackend;
class UsbContext;
class USBinterface;
class QJsonObject;
struct KeyRead;

// The one thread that talks to the key: it looks for the key when the bus
// reports one arriving (and once a second in any case), reads it when it is
// plugged in, and runs the requests the forms post, one session at a time.
// The object itself lives in the GUI thread; its slots only post.
class USBthread : public QThread
{
    Q_OBJECT

public:
    static constexpr int kMaxProfiles = 16;

    // timeScale shortens every wait of the worker and its link; only tests and
    // the demo set it below 1. fileSessions makes the sessions of the file
    // requests; without it they fail.
    USBthread(QObject *parent, UsbBackend &backend, double timeScale = 1.0,
              std::unique_ptr<FileSessions> fileSessions = nullptr);
    // Stops the run loop (cutting a running exchange short), sends the key
    // the closing message, then frees the link and the USB context.
    ~USBthread() override;

    // The key connection the window has been told of, 0 for none. Every
    // request is bound to it when posted and runs only on that connection.
    // GUI thread only.
    uint64_t shownConnection() const { return shown; }

    // Where the commissioning record and the snapshots go (the settings
    // folder); empty keeps neither. Set before start().
    void setDataFolder(const QString &folder);

    // Ends the running job (and any request taken with it) at once: the
    // exchange under way is cut short and no later step runs. The key is
    // kept; later requests run as usual. Safe from any thread.
    void stopWork();

    // Whether a request that writes to the key waits or runs: a key-info or
    // profile write, a sync, a logo, a language pack, a restore, an undo or a
    // job. Safe from any thread; the window asks before it closes.
    bool busy() const;

signals:
    void usbConnectionChanged(bool status);
    void updateKeyInfo(KeyInfo info);
    void writeInfoResult(bool status);
    void syncIconsResult(bool status);
    void addProfile(NetProfile profile);
    void deleteProfilesBox();
    void setActiveProfile(uint8_t activeProfile);
    void enableProfiles(bool state);
    void profileError();
    void progress(int value);
    void currentFile(QString filename);
    // A key-info or profile write was acknowledged, but reading it back gave
    // these fields otherwise (bits as keyfields has them); slot is the
    // profile's, or 255 for key info. Sent instead of writeInfoResult.
    // Reports carry numbers: nothing the worker frees is shared with the GUI.
    void writeNotKept(uint16_t fields, uint8_t slot);
    // A restore ended; notKept has the fields the key did not keep.
    void restoreResult(bool ok, uint16_t notKept);
    // A snapshot asked for with saveSnapshot() was saved, or not.
    void snapshotSaved(bool saved);
    // What looking for a key found, as a KeyAccess value; sent when it changes.
    // A key that is there but cannot be opened is the technician's to fix.
    void keyAccessChanged(int access);
    // Every piece of work on the key runs as a job of steps, the forms' own
    // requests too: each step as it starts and ends, then the whole report.
    void jobStepStarted(int index, int count, QString title);
    void jobStepFinished(int index, StepOutcome outcome);
    void jobFinished(JobReport report);
    // A sync asked for with syncIcons() would replace or wipe a logo the
    // technician wrote to the key (listed under version), so nothing was
    // sent: syncIconsOwnLogo() sends it with the technician's choice.
    void ownLogoAtStake(FileVersionMeta package, uint32_t version);
    // What readKeyState() found: the key's settings and profiles as it holds
    // them now; ok false when it did not answer.
    void keyStateRead(bool ok, KeySnapshot state);
    // The last write to the key shown that changed its settings or profiles,
    // which undoLastWrite(generation) gives back: changes says what, one line
    // each. Generation 0 and no changes: nothing to undo.
    void lastWriteUndoable(int generation, QStringList changes);

public slots:
    void usbDisconnected();
    void connectUnit();
    void writeInfo(KeyInfo info);
    void writeProfile(NetProfile profile);
    void writeActive(uint8_t activeProfile);
    void writeDeleteProfile(uint8_t index);
    // Writes the snapshot's settings and profiles to the key shown now. Another
    // key's snapshot never changes this key's serial, box or TRULY flag.
    void restoreSnapshot(KeySnapshot snapshot);
    // Reads the key shown now and saves what it holds as a snapshot.
    void saveSnapshot();
    // Brings the images and software of the key shown now up to date; package
    // is the software offered for it (an empty path sends none). When that
    // would replace a logo the technician wrote, it asks (ownLogoAtStake).
    void syncIcons(FileVersionMeta package);
    // The same with the technician's answer: replaceOwnLogo lets the image
    // set's logo replace theirs; otherwise theirs stays and the rest is sent.
    void syncIconsOwnLogo(FileVersionMeta package, bool replaceOwnLogo);
    // Replaces the logo of the key shown now with the bitmap at logo; an
    // empty path asks for nothing.
    void changeKeyLogo(QString logo);
    // Replaces the language pack of the key shown now with the pack at vocab,
    // or removes it when vocab is "delete"; an empty text asks for nothing.
    void changeKeyVocabulary(QString vocab);
    // Runs the job's steps in order on the key shown now; the job ends when
    // that key goes. Jobs run one after the other, after the forms' requests.
    void runJob(KeyJob job);
    // Reads the key shown now and tells what it holds (keyStateRead).
    void readKeyState();
    // Gives the fields, profiles and active slot the last write changed their
    // values from before it, when generation still names that write.
    void undoLastWrite(int generation);

protected:
    void run() override;

private slots:
    // GUI thread: the window is about to be told of this connection.
    void setShownConnection(quint64 id);

private:
    // An icon sync, and what becomes of a logo the technician wrote.
    struct IconSync
    {
        FileVersionMeta package;
        bool ask = false; // ask before replacing it; else ownLogo holds the answer
        JobStep::OwnLogo ownLogo = JobStep::OwnLogo::NotAsked;
    };

    // One request of a kind, bound to the key connection the window showed
    // when it was posted.
    template <typename T> struct Request
    {
        bool set = false;
        T value{};
        uint64_t connection = 0;
    };

    // What the forms asked for; one of each kind, a newer one replacing an
    // older one not yet taken.
    struct Requests
    {
        Request<bool> connect;
        Request<KeyInfo> info;
        Request<NetProfile> profile;
        Request<uint8_t> active;
        Request<uint8_t> remove;
        Request<bool> snapshot;
        Request<KeySnapshot> restore;
        Request<IconSync> icons;
        Request<QString> logo;
        Request<QString> vocabulary;
        Request<bool> state;
        Request<int> undo;
        QVector<Request<KeyJob>> jobs;

        bool any() const { return connect.set || snapshot.set || state.set || writes(); }
        bool writes() const
        {
            return info.set || profile.set || active.set || remove.set || restore.set ||
                   icons.set || logo.set || vocabulary.set || undo.set || !jobs.isEmpty();
        }
    };

    // A write that changed the key's settings or profiles, with what the key
    // held before it.
    struct LastWrite
    {
        int generation = 0;
        KeySnapshot before;
        KeyChanges changes;
    };

    enum class Read
    {
        Connect, // a key arrived: the window is told of it
        Refresh, // the window shows the key anew after a restore
        Quiet    // for the worker's own use
    };

    template <typename T> void post(const char *what, Request<T> Requests::*kind, T value);
    // True when the request is set and meant for the key connected now.
    template <typename T> bool forThisKey(const Request<T> &request, const char *what) const;
    // Tells the GUI thread which connection the window is about to show; it
    // runs there before the signals emitted after it.
    void showConnection(uint64_t id);
    bool stillRunning();
    void pollOnce();
    void waitForWork(std::chrono::milliseconds timeout);
    void connectLink(struct libusb_device_handle *handle);
    void readOnConnect();
    // Reads key info and profiles into *state and the worker's picture of the
    // key; true when both were read (or the key keeps no profiles).
    bool readKey(Read purpose, KeySnapshot *state = nullptr);
    void handleRequests(Requests requests);
    // Runs a job through the job runner on the connected key, telling the
    // window each step and the report.
    JobReport runOnKey(const KeyJob &job);
    // A job that wrote to the key has ended: what it changed becomes the
    // last write to undo.
    void noteWrite(const KeyJob &job, const KeySnapshot &before);
    void undo(int generation);
    // A key-info or profile write's report, as the key form hears it.
    void reportWrite(const JobReport &report, uint8_t slot);
    void reportFiles(const JobReport &report, const char *doneLog, const char *failLog);
    // The window's profile list as a read found it; again: it held the key's
    // profiles already.
    void showRead(const KeyRead &read, bool again);
    static JobReport notRun(const KeyJob &job);
    void takeSnapshotOnce();
    void saveSnapshotNow();
    void restore(const KeySnapshot &snapshot);
    void record(const QJsonObject &entry) const;
    void tearDownLink();
    std::chrono::milliseconds scaled(int ms) const;

    UsbBackend &backend;
    const double timeScale;
    // Used only by the worker thread while it runs, and by the destructor
    // after it stopped.
    std::unique_ptr<UsbContext> context;
    std::unique_ptr<USBinterface> link;
    const std::unique_ptr<FileSessions> fileSessions;
    // Numbers the links, so a request can name the one it was meant for.
    uint64_t connection = 0;
    uint64_t lastConnection = 0;
    // Worker thread only: the last KeyAccess reported.
    int reportedAccess = -1;
    // What this connection's key holds, as last read or verified.
    KeyState key;
    // What the read on connect found; saved as a snapshot before the first
    // write of the connection.
    KeySnapshot asRead;
    bool snapshotTaken = false;
    QString dataFolder;
    // This connection's last write that changed something; undoing it
    // consumes it.
    std::optional<LastWrite> lastWrite;
    int writeGeneration = 0;
    bool undoing = false;

    // GUI thread only: the connection the window shows.
    uint64_t shown = 0;

    // Guards swapping the link against cancelling it from the destructor
    // or stopWork().
    std::mutex linkLock;
    bool stopping = false;
    // Set by stopWork(); cleared once the pass that it stopped has ended.
    std::atomic<bool> stopRequested{false};

    // Guards everything below; never held while a session runs.
    mutable std::mutex requestLock;
    std::condition_variable requestWake;
    bool running = true;
    bool disconnectRequested = false;
    // A key identity arrived on or left the bus since the last look.
    bool busChanged = false;
    Requests pending;
    // The requests taken include a write, which runs now.
    bool working = false;
    // Lets the thread sanitizer see the end of run(); see the destructor.
    std::mutex exitLock;
};
