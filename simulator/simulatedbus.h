#pragma once

#include "usbbackend.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

class SimulatedKey;

// A UsbBackend with one port, into which a SimulatedKey can be plugged and
// from which it can be pulled at any time. It answers as libusb does with a
// real device: reads block until bytes arrive or the time-out passes, and a
// pulled key fails transfers with LIBUSB_ERROR_NO_DEVICE or LIBUSB_ERROR_IO.
// Hotplug works as libusb's: plugging and pulling queue an arrival or a
// departure, and the matching callbacks run on whichever thread handles
// events next; a key that pulls itself is reported gone as soon as a transfer
// finds it missing.
class SimulatedBus : public UsbBackend
{
public:
    SimulatedBus() = default;
    ~SimulatedBus() override;

    // The bus borrows the key; unplug it before the key goes.
    void plug(SimulatedKey *key);
    void unplug();
    SimulatedKey *key() const;

    // Caps the bytes one IN read hands back, so replies arrive in pieces.
    void setMaxReadLength(int bytes);
    // Full-speed behaviour: a read whose bytes end in a full 64-byte packet does
    // not end there, and reports LIBUSB_ERROR_TIMEOUT with the bytes transferred.
    void setFullSpeed(bool fullSpeed);
    // Makes init fail with LIBUSB_ERROR_OTHER.
    void setInitFails(bool fails);
    // Whether the bus reports hotplug (on by default, as libusb on Linux).
    // Without it registering a callback fails with LIBUSB_ERROR_NOT_SUPPORTED.
    void setHotplugSupported(bool supported);
    // How many hotplug callbacks are registered now.
    int hotplugCallbacks() const;

    // How many handles are open now (opened and not yet closed).
    int openHandles() const;

    int init(libusb_context **context) override;
    void exit(libusb_context *context) override;
    int openDevice(libusb_context *context, uint16_t vendorId, uint16_t productId,
                   libusb_device_handle **handle) override;
    int kernelDriverActive(libusb_device_handle *handle, int interfaceNumber) override;
    int detachKernelDriver(libusb_device_handle *handle, int interfaceNumber) override;
    int claimInterface(libusb_device_handle *handle, int interfaceNumber) override;
    int releaseInterface(libusb_device_handle *handle, int interfaceNumber) override;
    void close(libusb_device_handle *handle) override;
    int bulkTransfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                     int length, int *transferred, unsigned int timeoutMs) override;
    const char *errorName(int code) override;
    const char *strError(int code) override;
    int hasCapability(uint32_t capability) override;
    int hotplugRegisterCallback(libusb_context *context, int events, int flags, int vendorId,
                                int productId, int deviceClass, libusb_hotplug_callback_fn callback,
                                void *userData,
                                libusb_hotplug_callback_handle *callbackHandle) override;
    void hotplugDeregisterCallback(libusb_context *context,
                                   libusb_hotplug_callback_handle callbackHandle) override;
    int handleEventsTimeout(libusb_context *context, struct timeval *timeout) override;

private:
    struct Handle;
    struct HotplugCallback
    {
        libusb_hotplug_callback_handle id;
        int events;
        int vendorId;
        int productId;
        libusb_hotplug_callback_fn callback;
        void *userData;
    };
    struct HotplugEvent
    {
        libusb_hotplug_event event;
        uint16_t vendorId;
        uint16_t productId;
        libusb_device *device;
    };
    static bool matches(const HotplugCallback &callback, const HotplugEvent &event);
    void queueLocked(const HotplugEvent &event);
    void announceArrivalLocked();
    void announceDepartureLocked();
    // The plugged key pulled itself: its departure is queued once.
    void noticeDepartureLocked();

    // The key behind a handle, or null when the handle is stale (its key was
    // pulled, or another key plugged since).
    SimulatedKey *keyFor(libusb_device_handle *handle) const;

    mutable std::mutex lock;
    SimulatedKey *plugged = nullptr;
    unsigned plugGeneration = 0;
    int maxReadLength = 0;
    bool fullSpeed = false;
    bool initFails = false;
    int contexts = 0;
    int handles = 0;

    // Hotplug, guarded by lock. announced is the plugged key's arrival while
    // no departure has followed it; events are queued only while a context
    // exists, as a context learns of nothing that happened before it.
    bool hotplugSupported = true;
    std::vector<HotplugCallback> callbacks;
    libusb_hotplug_callback_handle nextCallbackId = 1;
    std::deque<HotplugEvent> hotplugEvents;
    std::optional<HotplugEvent> announced;
    // Set by a deregistration, which wakes an event handler as libusb's does.
    bool handlerWake = false;
    std::condition_variable hotplugReady;
    // One thread handles events at a time; taken before lock.
    std::mutex handlerLock;
};
