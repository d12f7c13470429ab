/*
 * Owns the libusb context, the single open key handle and an optional hotplug watch. open finds
 * and claims the key, and release gives it up. The destructor stops the watch, releases the handle
 * and exits libusb, in that order. The watch is shared by its own event thread, libusb callbacks
 * on any thread and stopHotplug, which coordinate through an atomic stop flag and a mutex-guarded
 * armed flag.
 */
#include "usbcontext.h"

#include "keylinklog.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// How long one round of event handling may wait; stopping does not wait for
// it, as deregistering a callback wakes the handler.
constexpr std::chrono::milliseconds kEventRound{1000};
// After a failed round: long enough not to spin.
constexpr std::chrono::milliseconds kEventErrorPause{100};
} // namespace

struct UsbContext::HotplugWatch
{
    HotplugWatch(UsbBackend &usb, libusb_context *context, std::function<void()> changed)
        : usb(usb), context(context), changed(std::move(changed))
    {
    }

    // Static because libusb takes a plain function pointer. Every event is logged, but changed()
    // runs only while the watch is armed. Returning 0 keeps the callback registered.
    static int LIBUSB_CALL onEvent(libusb_context *, libusb_device *, libusb_hotplug_event event,
                                   void *userData)
    {
        auto *watch = static_cast<HotplugWatch *>(userData);
        qCDebug(lcKeyLink).noquote()
            << (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "USB key arrived" : "USB key left");
        std::lock_guard<std::mutex> guard(watch->lock);
        if (watch->armed)
            watch->changed();
        return 0; // stay registered
    }

    void handleEvents()
    {
        while (!stopping) {
            timeval round{};
            // Splits the round into timeval fields: 1000 ms gives 1 s and 0 µs, and 1500 ms would
            // give 1 s and 500000 µs.
            round.tv_sec = time_t(kEventRound.count() / 1000);
            round.tv_usec = suseconds_t(kEventRound.count() % 1000 * 1000);
            const int result = usb.handleEventsTimeout(context, &round);
            if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED &&
                result != LIBUSB_ERROR_TIMEOUT) {
                qCDebug(lcKeyLink).noquote()
                    << "USB event handling failed" << usb.errorName(result);
                std::this_thread::sleep_for(kEventErrorPause);
            }
        }
    }

    UsbBackend &usb;
    libusb_context *const context;
    const std::function<void()> changed;
    std::vector<libusb_hotplug_callback_handle> callbacks;
    std::atomic<bool> stopping{false};
    std::thread events;
    // Held while changed() runs, so that disarming waits for a running call.
    std::mutex lock;
    bool armed = true;
};

UsbContext::UsbContext(UsbBackend &backend) : usb(backend)
{
    // On failure the context is nulled and initialised stays false, so open, watchHotplug and the
    // destructor do nothing.
    const int result = usb.init(&context);
    if (result < 0) {
        qCDebug(lcKeyLink).noquote() << "USB failed" << usb.strError(result);
        context = nullptr;
        return;
    }
    initialised = true;
}

UsbContext::~UsbContext()
{
    if (!initialised)
        return;
    // The event thread must be gone before libusb_exit.
    stopHotplug();
    release();
    usb.exit(context);
}

bool UsbContext::watchHotplug(std::function<void()> changed)
{
    if (!initialised || hotplug)
        return hotplug != nullptr;
    if (!usb.hasCapability(LIBUSB_CAP_HAS_HOTPLUG)) {
        qCDebug(lcKeyLink).noquote() << "USB hotplug not supported";
        return false;
    }
    auto watch = std::make_unique<HotplugWatch>(usb, context, std::move(changed));
    for (const auto &id : keyusb::kKeyIds) {
        libusb_hotplug_callback_handle callback = 0;
        const int result = usb.hotplugRegisterCallback(
            context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            LIBUSB_HOTPLUG_NO_FLAGS, id.vendor, id.product, LIBUSB_HOTPLUG_MATCH_ANY,
            &HotplugWatch::onEvent, watch.get(), &callback);
        // On a failed registration, those already made are deregistered before the watch is
        // destroyed on return, so no callback is left pointing at a destroyed watch.
        if (result != LIBUSB_SUCCESS) {
            qCDebug(lcKeyLink).noquote()
                << "USB hotplug registration failed" << usb.errorName(result);
            for (libusb_hotplug_callback_handle registered : watch->callbacks)
                usb.hotplugDeregisterCallback(context, registered);
            return false;
        }
        watch->callbacks.push_back(callback);
    }
    HotplugWatch *w = watch.get();
    // The thread starts only after every registration has succeeded. It captures the raw pointer,
    // which stays valid because moving the unique_ptr into hotplug does not move the watch itself.
    watch->events = std::thread([w] { w->handleEvents(); });
    hotplug = std::move(watch);
    return true;
}

void UsbContext::stopHotplug()
{
    if (!hotplug)
        return;
    hotplug->stopping = true;
    // Deregistering wakes the event thread from its round.
    for (libusb_hotplug_callback_handle callback : hotplug->callbacks)
        usb.hotplugDeregisterCallback(context, callback);
    // After the join, no event-thread callback can run. Taking the lock then waits for a callback
    // still running on a transfer thread.
    hotplug->events.join();
    {
        // A transfer on another thread may still be inside the callback.
        std::lock_guard<std::mutex> guard(hotplug->lock);
        hotplug->armed = false;
    }
    hotplug.reset();
}

libusb_device_handle *UsbContext::open(uint16_t vendorId, uint16_t productId)
{
    access = KeyAccess::Absent;
    if (!initialised)
        return nullptr;

    // With a handle already open, openDevice is skipped and only the driver and claim steps run
    // again.
    const bool reopening = device != nullptr;
    libusb_device_handle *h = device;
    // Packs vendor into the high 16 bits and product into the low 16: 0x1781 and 0x0B97 give
    // 0x17810B97.
    const uint32_t identity = uint32_t(vendorId) << 16 | productId;
    if (!h) {
        const int result = usb.openDevice(context, vendorId, productId, &h);
        // Success without a handle counts as absence too. Clearing the logged error means the
        // first failure after an unplug is logged again.
        if (result == LIBUSB_ERROR_NOT_FOUND || (result == 0 && !h)) {
            loggedOpenErrors.erase(identity);
            return nullptr;
        }
        if (result < 0) {
            access = result == LIBUSB_ERROR_ACCESS ? KeyAccess::NoPermission : KeyAccess::Failed;
            // operator[] inserts 0 on an identity's first failure, so that failure always differs
            // and is logged. The same error repeated is not logged again until it changes or the
            // key leaves.
            int &logged = loggedOpenErrors[identity];
            if (result != logged)
                qCDebug(lcKeyLink).noquote() << "Could not open the key" << usb.errorName(result);
            logged = result;
            return nullptr;
        }
    }
    loggedOpenErrors.erase(identity);

    const int claimed = claimBoth(h);
    if (claimed < 0) {
        access = claimed == LIBUSB_ERROR_BUSY ? KeyAccess::InUse : KeyAccess::Failed;
        if (!reopening)
            usb.close(h);
        // A handle that was already open stays for release(): its link may
        // still be reading from it.
        return nullptr;
    }
    device = h;
    access = KeyAccess::Opened;
    return device;
}

int UsbContext::claimBoth(libusb_device_handle *h)
{
    for (int interfaceNumber : {0, 1}) {
        // Only a result of 1 means a kernel driver is bound; 0 and errors skip the detach. A
        // failed detach is only logged, and the claim then decides the outcome.
        if (usb.kernelDriverActive(h, interfaceNumber) == 1) {
            if (usb.detachKernelDriver(h, interfaceNumber) == 0)
                qCDebug(lcKeyLink).noquote() << "Kernel driver detached";
            else
                qCDebug(lcKeyLink).noquote() << "Failed to detach Kernel driver";
        }
    }

    int result = usb.claimInterface(h, 0);
    if (result < 0) {
        qCDebug(lcKeyLink).noquote() << "Cloud not claim interface 0" << usb.errorName(result);
        return result;
    }
    result = usb.claimInterface(h, 1);
    if (result < 0) {
        qCDebug(lcKeyLink).noquote() << "Cloud not claim interface 1" << usb.errorName(result);
        usb.releaseInterface(h, 0);
        return result;
    }
    return 0;
}

void UsbContext::release()
{
    if (!device)
        return;
    int result = usb.releaseInterface(device, 0);
    if (result < 0)
        qCDebug(lcKeyLink).noquote() << "Cloud not release interface 0" << usb.errorName(result);
    result = usb.releaseInterface(device, 1);
    if (result < 0)
        qCDebug(lcKeyLink).noquote() << "Cloud not release interface 1" << usb.errorName(result);
    // Closes even if a release failed. Nulling device makes a second release do nothing and makes
    // open do a fresh open.
    usb.close(device);
    device = nullptr;
}
