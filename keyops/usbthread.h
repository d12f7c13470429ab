#pragma once

#include "filesessions.h"
#include "fileversionmeta.h"
#include "keyinfo.h"
#include "keysnapshot.h"
#include "netprofile.h"

#include <QStringList>
#include <QThread>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class UsbBackend;
class UsbContext;
class USBinterface;
class QJsonObject;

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
    // is the software offered for it (an empty path sends none).
    void syncIcons(FileVersionMeta package);
    // Replaces the logo of the key shown now with the bitmap at logo; an
    // empty path asks for nothing.
    void changeKeyLogo(QString logo);
    // Replaces the language pack of the key shown now with the pack at vocab,
    // or removes it when vocab is "delete"; an empty text asks for nothing.
    void changeKeyVocabulary(QString vocab);

protected:
    void run() override;

private slots:
    // GUI thread: the window is about to be told of this connection.
    void setShownConnection(quint64 id);

private:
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
        Request<FileVersionMeta> icons;
        Request<QString> logo;
        Request<QString> vocabulary;

        bool any() const
        {
            return connect.set || info.set || profile.set || active.set || remove.set ||
                   snapshot.set || restore.set || icons.set || logo.set || vocabulary.set;
        }
    };

    // How a write went: acknowledged by the key, read back, and which of the
    // written fields the read-back gave otherwise.
    struct Written
    {
        bool acknowledged = false;
        bool verified = false;
        QStringList notKept;
        bool ok() const { return acknowledged && verified && notKept.isEmpty(); }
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
    // Each write is read back, recorded and kept in the picture of the key.
    Written writeInfoChecked(const KeyInfo &info);
    Written writeProfileChecked(const NetProfile &profile);
    bool writeActiveRecorded(uint8_t index);
    bool deleteProfileRecorded(uint8_t index);
    void reportWrite(const Written &written, uint8_t slot);
    void takeSnapshotOnce();
    void saveSnapshotNow();
    void restore(const KeySnapshot &snapshot);
    void record(const QJsonObject &entry) const;
    uint8_t expectedPosition(uint8_t slot) const;
    // Runs a file session, relaying its progress and file names, reports it
    // through syncIconsResult and records it as event with the files the key
    // took; tells the key when a firmware image went out.
    void runFileSession(std::unique_ptr<cFileSession> session, const QString &event,
                        const char *doneLog, const char *failLog);
    void sendFirmwareNotice();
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
    KeyInfo currentInfo;
    // Worker thread only: the last KeyAccess reported.
    int reportedAccess = -1;
    std::array<NetProfile, kMaxProfiles> profiles;
    // What this connection's key holds, as last read or verified: its
    // profiles by slot and its active slot.
    std::array<std::optional<NetProfile>, kMaxProfiles> keyProfiles;
    uint8_t keyActive = 255;
    // What the read on connect found; saved as a snapshot before the first
    // write of the connection.
    KeySnapshot asRead;
    bool snapshotTaken = false;
    QString dataFolder;

    // GUI thread only: the connection the window shows.
    uint64_t shown = 0;

    // Guards swapping the link against cancelling it from the destructor.
    std::mutex linkLock;
    bool stopping = false;

    // Guards everything below; never held while a session runs.
    std::mutex requestLock;
    std::condition_variable requestWake;
    bool running = true;
    bool disconnectRequested = false;
    // A key identity arrived on or left the bus since the last look.
    bool busChanged = false;
    Requests pending;
    // Lets the thread sanitizer see the end of run(); see the destructor.
    std::mutex exitLock;
};
