#include "usbthread.h"

#include "keyopslog.h"
#include "keysessions.h"
#include "keytags.h"
#include "usbcontext.h"
#include "usbinterface.h"

#include <cmath>

namespace {
constexpr int kPollMs = 1000;
} // namespace

USBthread::USBthread(QObject *parent, UsbBackend &backend, double timeScale)
    : QThread(parent), backend(backend), timeScale(timeScale > 0 ? timeScale : 1.0),
      context(std::make_unique<UsbContext>(backend))
{
    registerKeyOpsMetaTypes();
}

USBthread::~USBthread()
{
    {
        std::lock_guard<std::mutex> guard(requestLock);
        running = false;
    }
    requestWake.notify_all();
    {
        // A silent key would otherwise hold the window for three full waits.
        std::lock_guard<std::mutex> guard(linkLock);
        stopping = true;
        if (link)
            link->cancel();
    }
    // The run loop ends before the link and the context it uses go.
    wait();
    std::lock_guard<std::mutex> exited(exitLock);

    currentInfo.valid = false;
    if (link) {
        KMessage closing(keycode::Request);
        closing.append(std::make_unique<KTagUInt8>(keytag::Closing, 0));
        uint8_t buffer[64];
        const size_t length = closing.serialise(buffer, sizeof buffer);
        link->send(buffer, uint32_t(length));
        disconnect(link.get(), nullptr, this, nullptr);
        link.reset();
    }
    context.reset();
}

std::chrono::milliseconds USBthread::scaled(int ms) const
{
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(ms * timeScale)));
}

template <typename T> void USBthread::post(const char *what, Request<T> Requests::*kind, T value)
{
    // Nothing the window shows belongs to a key: a click that lands before
    // the window has caught up with a pulled key must not reach the next one.
    if (!shown) {
        qCDebug(lcKeyOps).noquote() << "Worker:" << what << "request without a key, dropped";
        return;
    }
    {
        std::lock_guard<std::mutex> guard(requestLock);
        Request<T> &request = pending.*kind;
        request.set = true;
        request.value = std::move(value);
        request.connection = shown;
    }
    requestWake.notify_all();
}

template <typename T> bool USBthread::forThisKey(const Request<T> &request, const char *what) const
{
    if (!request.set)
        return false;
    if (request.connection != connection) {
        qCDebug(lcKeyOps).noquote()
            << "Worker:" << what << "request was meant for another key, dropped";
        return false;
    }
    return true;
}

void USBthread::showConnection(uint64_t id)
{
    QMetaObject::invokeMethod(
        this, [this, id] { shown = id; }, Qt::QueuedConnection);
}

bool USBthread::stillRunning()
{
    std::lock_guard<std::mutex> guard(requestLock);
    return running;
}

void USBthread::usbDisconnected()
{
    {
        std::lock_guard<std::mutex> guard(requestLock);
        disconnectRequested = true;
    }
    requestWake.notify_all();
}

void USBthread::connectUnit()
{
    post("connect", &Requests::connect, true);
}

void USBthread::writeInfo(KeyInfo info)
{
    // An invalid record asks for nothing; the session would refuse it anyway.
    if (!info.valid) {
        qCDebug(lcKeyOps).noquote() << "Worker: key info request with an invalid record, dropped";
        return;
    }
    post("key info", &Requests::info, std::move(info));
}

void USBthread::writeProfile(NetProfile profile)
{
    qCDebug(lcKeyOps).noquote() << "USB_thread: writeProfile";
    post("profile", &Requests::profile, std::move(profile));
}

void USBthread::writeActive(uint8_t activeProfile)
{
    qCDebug(lcKeyOps).noquote() << "USB_thread: syncActive";
    post("active profile", &Requests::active, activeProfile);
}

void USBthread::writeDeleteProfile(uint8_t index)
{
    qCDebug(lcKeyOps).noquote() << "USB_thread: syncDelete";
    post("delete profile", &Requests::remove, index);
}

void USBthread::run()
{
    struct ExitMark
    {
        std::mutex &lock;
        ~ExitMark() { std::lock_guard<std::mutex> guard(lock); }
    } exitMark{exitLock};

    for (;;) {
        {
            std::lock_guard<std::mutex> guard(requestLock);
            if (!running)
                break;
        }
        pollOnce();
    }
}

void USBthread::pollOnce()
{
    libusb_device_handle *handle = nullptr;
    for (const auto &id : keyusb::kKeyIds) {
        handle = context->open(id.vendor, id.product);
        if (handle)
            break;
    }

    bool gone = false;
    {
        std::lock_guard<std::mutex> guard(requestLock);
        gone = disconnectRequested;
        disconnectRequested = false;
    }
    // A failed re-claim, a failed transfer or a stopped listener: the key is gone.
    if (link && (gone || !handle || !link->listening())) {
        tearDownLink();
        return;
    }
    if (handle && !link)
        connectLink(handle);

    waitForWork(scaled(kPollMs));
    if (!link)
        return;
    Requests taken;
    {
        std::lock_guard<std::mutex> guard(requestLock);
        if (!running || disconnectRequested)
            return;
        std::swap(taken, pending);
    }
    if (taken.any())
        handleRequests(taken);
}

void USBthread::waitForWork(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(requestLock);
    requestWake.wait_for(guard, timeout, [this] {
        return !running || disconnectRequested || (link && pending.any());
    });
}

void USBthread::connectLink(libusb_device_handle *handle)
{
    qCDebug(lcKeyOps).noquote() << "Device connected and start listening";
    {
        std::lock_guard<std::mutex> guard(linkLock);
        link = std::make_unique<USBinterface>(nullptr, backend, handle, timeScale);
        if (stopping)
            link->cancel();
    }
    connection = ++lastConnection;
    // Only posts under the request lock, so it may run on the emitting thread.
    connect(link.get(), &USBinterface::usbDisconnected, this, &USBthread::usbDisconnected,
            Qt::DirectConnection);
    link->start();
    readOnConnect();
}

void USBthread::readOnConnect()
{
    {
        cSessReadInfo session(link.get());
        if (session.execute()) {
            currentInfo = session.info();
            showConnection(connection);
            emit updateKeyInfo(currentInfo);
            emit usbConnectionChanged(true);
        } else {
            qCDebug(lcKeyOps).noquote() << "usbThread: Read Info timed out";
        }
    }

    if (!currentInfo.supportsProfiles()) {
        emit enableProfiles(false);
        return;
    }

    // Every read starts from blank records: nothing of an earlier key, or an
    // earlier read, may be listed as this key's.
    profiles.fill(NetProfile());
    bool profileReceived = false;
    cSessReadProfiles session(link.get(), profiles.data(), &profileReceived);
    if (session.execute()) {
        for (int i = 0; i < session.profileCount(); ++i)
            emit addProfile(profiles[size_t(i)]);
        emit setActiveProfile(session.activeProfile());
        emit enableProfiles(true);
    } else {
        qCDebug(lcKeyOps).noquote() << "usbThread: Read Profiles error";
        if (!profileReceived) {
            qCDebug(lcKeyOps).noquote() << "usbThread: emit profileError\n";
            emit profileError();
        }
    }
}

void USBthread::handleRequests(Requests requests)
{
    if (forThisKey(requests.connect, "connect"))
        readOnConnect();

    if (stillRunning() && forThisKey(requests.info, "key info")) {
        cSessWriteInfo session(link.get(), requests.info.value);
        emit writeInfoResult(session.execute());
    }

    // The icon, logo and language-pack requests run here, in that order.

    if (stillRunning() && forThisKey(requests.profile, "profile")) {
        qCDebug(lcKeyOps).noquote() << "Worker: syncProfile";
        cSessWriteProfile session(link.get(), requests.profile.value, currentInfo.serial);
        emit writeInfoResult(session.execute());
    }
    if (stillRunning() && forThisKey(requests.active, "active profile")) {
        qCDebug(lcKeyOps).noquote() << "Worker: syncActiveProfile";
        cSessSetActive session(link.get(), requests.active.value, currentInfo.serial);
        emit writeInfoResult(session.execute());
    }
    if (stillRunning() && forThisKey(requests.remove, "delete profile")) {
        qCDebug(lcKeyOps).noquote() << "Worker: syncDeleteProfile";
        cSessDeleteProfile session(link.get(), requests.remove.value, currentInfo.serial);
        emit writeInfoResult(session.execute());
    }
}

void USBthread::tearDownLink()
{
    qCDebug(lcKeyOps).noquote() << "USB disconnected";
    currentInfo.valid = false;
    connection = 0;
    // The link stops its listener before the handle it reads from is closed.
    disconnect(link.get(), nullptr, this, nullptr);
    {
        std::lock_guard<std::mutex> guard(linkLock);
        link.reset();
    }
    context->release();
    {
        // Requests meant for the key that went must not reach the next one.
        std::lock_guard<std::mutex> guard(requestLock);
        if (pending.any())
            qCDebug(lcKeyOps).noquote() << "Worker: requests meant for the key that went, dropped";
        pending = Requests();
        disconnectRequested = false;
    }
    showConnection(0);
    emit usbConnectionChanged(false);
    emit deleteProfilesBox();
}
