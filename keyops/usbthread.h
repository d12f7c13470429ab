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
    // Stops the run loop, sends the key the closing message, then frees the
    // link and the USB context.
    ~USBthread() override;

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
    // What the forms asked for; one of each kind, a newer one replacing an
    // older one not yet taken.
    struct Requests
    {
        bool connect = false;
        KeyInfo info; // valid marks a requested write
        bool profile = false;
        NetProfile profileToWrite;
        bool active = false;
        uint8_t activeIndex = 0;
        bool remove = false;
        uint8_t removeIndex = 0;

        bool any() const { return connect || info.valid || profile || active || remove; }
    };

    template <typename Store> void post(Store store);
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
    KeyInfo currentInfo;
    std::array<NetProfile, kMaxProfiles> profiles;

    // Guards everything below; never held while a session runs.
    std::mutex requestLock;
    std::condition_variable requestWake;
    bool running = true;
    bool disconnectRequested = false;
    Requests pending;
    // Lets the thread sanitizer see the end of run(); see the destructor.
    std::mutex exitLock;
};
