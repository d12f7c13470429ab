#pragma once

#include "keyinfo.h"
#include "netprofile.h"

#include <QThread>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class UsbBackend;
class UsbContext;
class USBinterface;

// The one thread that talks to the key: it polls for the key, reads it when
// it is plugged in, and runs the requests the forms post, one session at a
// time. The object itself lives in the GUI thread; its slots only post.
class USBthread : public QThread
{
    Q_OBJECT

public:
    static constexpr int kMaxProfiles = 16;

    // timeScale shortens every wait of the worker and its link; only tests and
    // the demo set it below 1.
    USBthread(QObject *parent, UsbBackend &backend, double timeScale = 1.0);
    // Stops the run loop (cutting a running exchange short), sends the key
    // the closing message, then frees the link and the USB context.
    ~USBthread() override;

    // The key connection the window has been told of, 0 for none. Every
    // request is bound to it when posted and runs only on that connection.
    // GUI thread only.
    uint64_t shownConnection() const { return shown; }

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

public slots:
    void usbDisconnected();
    void connectUnit();
    void writeInfo(KeyInfo info);
    void writeProfile(NetProfile profile);
    void writeActive(uint8_t activeProfile);
    void writeDeleteProfile(uint8_t index);

protected:
    void run() override;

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

        bool any() const
        {
            return connect.set || info.set || profile.set || active.set || remove.set;
        }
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
    void handleRequests(Requests requests);
    void tearDownLink();
    std::chrono::milliseconds scaled(int ms) const;

    UsbBackend &backend;
    const double timeScale;
    // Used only by the worker thread while it runs, and by the destructor
    // after it stopped.
    std::unique_ptr<UsbContext> context;
    std::unique_ptr<USBinterface> link;
    // Numbers the links, so a request can name the one it was meant for.
    uint64_t connection = 0;
    uint64_t lastConnection = 0;
    KeyInfo currentInfo;
    std::array<NetProfile, kMaxProfiles> profiles;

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
    Requests pending;
    // Lets the thread sanitizer see the end of run(); see the destructor.
    std::mutex exitLock;
};
