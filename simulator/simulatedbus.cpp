/*
 * Emulates libusb for tests with a single port into which a SimulatedKey is plugged. Contexts,
 * devices and handles are opaque tokens. Bulk transfers go to endpoint 0x01, the key's writeOut,
 * and 0x82, its readIn. One mutex guards all bus state. plugGeneration rises with every plug and
 * unplug, so keyFor treats a handle opened under an earlier generation as stale. Plugging and
 * unplugging record the arrival in announced and queue arrival and departure events.
 * handleEventsTimeout delivers those events to matching callbacks with the lock released, and a
 * transfer or open that finds the key gone queues its departure through noticeDepartureLocked.
 */
#include "simulatedbus.h"

#include "simulatedkey.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

// Handles and contexts given out are tokens of this bus; libusb's types stay
// opaque, so they are never dereferenced as such.
struct SimulatedBus::Handle
{
    // The plugGeneration at open time; the handle works only while this still equals the bus's
    // current generation.
    unsigned generation;
};

namespace {
// A constant non-null pointer, the same for every init, so all contexts are alike and only the
// count in contexts tells them apart.
libusb_context *contextToken()
{
    return reinterpret_cast<libusb_context *>(0x1);
}

// One device token per plug, the same for its arrival and its departure.
libusb_device *deviceToken(unsigned plugGeneration)
{
    // Tokens differ between plugs, for example 0x1000 + 3 for the third, so a listener can pair
    // each departure with its arrival.
    return reinterpret_cast<libusb_device *>(uintptr_t(0x1000) + plugGeneration);
}

// The only event bits a registration may ask for.
constexpr int kHotplugEvents =
    LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
} // namespace

SimulatedBus::~SimulatedBus() = default;

// The previous key's departure is queued before the new arrival, so listeners always see left
// before arrived. The generation bump makes every open handle stale, and plug(nullptr) empties the
// port without pulling the old key.
void SimulatedBus::plug(SimulatedKey *key)
{
    std::lock_guard<std::mutex> guard(lock);
    announceDepartureLocked();
    plugged = key;
    ++plugGeneration;
    if (key && !key->isPresent())
        key->replug();
    if (key)
        announceArrivalLocked();
}

// Only the bus state changes under the lock; the key itself is pulled after the lock is released.
void SimulatedBus::unplug()
{
    SimulatedKey *key = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        key = plugged;
        plugged = nullptr;
        ++plugGeneration;
        announceDepartureLocked();
    }
    if (key)
        key->pull();
}

// The notify wakes a handler blocked in handleEventsTimeout.
void SimulatedBus::queueLocked(const HotplugEvent &event)
{
    if (contexts == 0)
        return;
    hotplugEvents.push_back(event);
    hotplugReady.notify_all();
}

// Callers check that plugged is non-null first.
void SimulatedBus::announceArrivalLocked()
{
    announced = HotplugEvent{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, plugged->vendorId(),
                             plugged->productId(), deviceToken(plugGeneration)};
    queueLocked(*announced);
}

// Resetting announced makes a second call a no-op, so each arrival gets at most one departure.
void SimulatedBus::announceDepartureLocked()
{
    if (!announced)
        return;
    HotplugEvent departure = *announced;
    departure.event = LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    announced.reset();
    queueLocked(departure);
}

// Covers a key that pulled itself while still plugged. plugged stays set, so after the first
// departure later calls do nothing through announced.
void SimulatedBus::noticeDepartureLocked()
{
    if (plugged && !plugged->isPresent())
        announceDepartureLocked();
}

SimulatedKey *SimulatedBus::key() const
{
    std::lock_guard<std::mutex> guard(lock);
    return plugged;
}

void SimulatedBus::setMaxReadLength(int bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    maxReadLength = bytes;
}

void SimulatedBus::setFullSpeed(bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    fullSpeed = on;
}

void SimulatedBus::setInitFails(bool fails)
{
    std::lock_guard<std::mutex> guard(lock);
    initFails = fails;
}

void SimulatedBus::setHotplugSupported(bool supported)
{
    std::lock_guard<std::mutex> guard(lock);
    hotplugSupported = supported;
}

int SimulatedBus::hotplugCallbacks() const
{
    std::lock_guard<std::mutex> guard(lock);
    return int(callbacks.size());
}

int SimulatedBus::openHandles() const
{
    std::lock_guard<std::mutex> guard(lock);
    return handles;
}

// Each successful init must be matched by one exit.
int SimulatedBus::init(libusb_context **context)
{
    std::lock_guard<std::mutex> guard(lock);
    if (initFails)
        return LIBUSB_ERROR_OTHER;
    ++contexts;
    *context = contextToken();
    return LIBUSB_SUCCESS;
}

// Only the exit of the last open context clears callbacks and queued events.
void SimulatedBus::exit(libusb_context *)
{
    std::lock_guard<std::mutex> guard(lock);
    if (--contexts > 0)
        return;
    // As libusb_exit: callbacks and undelivered events go with the context.
    callbacks.clear();
    hotplugEvents.clear();
}

int SimulatedBus::openDevice(libusb_context *, uint16_t vendorId, uint16_t productId,
                             libusb_device_handle **handle)
{
    *handle = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    // Runs before the checks, so a key that pulled itself gets its departure queued even when this
    // open fails.
    noticeDepartureLocked();
    if (!plugged || !plugged->isPresent() || plugged->vendorId() != vendorId ||
        plugged->productId() != productId)
        return LIBUSB_ERROR_NOT_FOUND;
    if (plugged->accessDenied())
        return LIBUSB_ERROR_ACCESS;
    ++handles;
    *handle = reinterpret_cast<libusb_device_handle *>(new Handle{plugGeneration});
    return LIBUSB_SUCCESS;
}

// Reads bus state without locking, so callers must already hold lock.
SimulatedKey *SimulatedBus::keyFor(libusb_device_handle *handle) const
{
    const Handle *h = reinterpret_cast<const Handle *>(handle);
    if (!h || h->generation != plugGeneration || !plugged || !plugged->isPresent())
        return nullptr;
    return plugged;
}

int SimulatedBus::kernelDriverActive(libusb_device_handle *handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> guard(lock);
    SimulatedKey *key = keyFor(handle);
    if (!key)
        return LIBUSB_ERROR_NO_DEVICE;
    return key->kernelDriverActive(interfaceNumber) ? 1 : 0;
}

int SimulatedBus::detachKernelDriver(libusb_device_handle *handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> guard(lock);
    SimulatedKey *key = keyFor(handle);
    if (!key)
        return LIBUSB_ERROR_NO_DEVICE;
    if (!key->kernelDriverActive(interfaceNumber))
        return LIBUSB_ERROR_NOT_FOUND;
    key->setKernelDriverActive(interfaceNumber, false);
    return LIBUSB_SUCCESS;
}

int SimulatedBus::claimInterface(libusb_device_handle *handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> guard(lock);
    SimulatedKey *key = keyFor(handle);
    if (!key)
        return LIBUSB_ERROR_NO_DEVICE;
    // The simulated key has only interfaces 0 and 1.
    if (interfaceNumber < 0 || interfaceNumber > 1)
        return LIBUSB_ERROR_NOT_FOUND;
    // A claim stays busy while a kernel driver holds the interface, so callers detach it first, as
    // with a real device.
    if (key->claimRefused(interfaceNumber) || key->kernelDriverActive(interfaceNumber))
        return LIBUSB_ERROR_BUSY;
    return LIBUSB_SUCCESS;
}

int SimulatedBus::releaseInterface(libusb_device_handle *handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!keyFor(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interfaceNumber < 0 || interfaceNumber > 1)
        return LIBUSB_ERROR_NOT_FOUND;
    return LIBUSB_SUCCESS;
}

// Frees the token even when the handle is stale, so every opened handle can be closed after an
// unplug.
void SimulatedBus::close(libusb_device_handle *handle)
{
    if (!handle)
        return;
    std::lock_guard<std::mutex> guard(lock);
    delete reinterpret_cast<Handle *>(handle);
    --handles;
}

// The handle check and the read settings are taken under the lock, and the key is then used
// without it, so a readIn that waits out its time-out does not hold up plugging or other bus
// calls.
int SimulatedBus::bulkTransfer(libusb_device_handle *handle, unsigned char endpoint,
                               unsigned char *data, int length, int *transferred,
                               unsigned int timeoutMs)
{
    *transferred = 0;
    SimulatedKey *key = nullptr;
    int readCap = 0;
    bool fullSpeedRead = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        key = keyFor(handle);
        readCap = maxReadLength;
        fullSpeedRead = fullSpeed;
    }
    if (!key) {
        std::lock_guard<std::mutex> guard(lock);
        noticeDepartureLocked();
        return LIBUSB_ERROR_NO_DEVICE;
    }
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    const auto gone = [this](int result) {
        std::lock_guard<std::mutex> guard(lock);
        noticeDepartureLocked();
        return result;
    };

    // OUT always takes the whole buffer; the key may pull itself because of it, which reports
    // NO_DEVICE.
    if (endpoint == 0x01) {
        if (length < 0)
            return LIBUSB_ERROR_INVALID_PARAM;
        key->writeOut(data, size_t(length));
        if (!key->isPresent())
            return gone(LIBUSB_ERROR_NO_DEVICE);
        *transferred = length;
        return LIBUSB_SUCCESS;
    }
    // Any endpoint other than 0x01 and 0x82 fails with PIPE.
    if (endpoint != 0x82)
        return LIBUSB_ERROR_PIPE;

    // With a cap of 16 and a length of 64 the key is asked for at most 16 bytes; a cap of 0 means
    // no cap.
    const int wanted = readCap > 0 ? std::min(length, readCap) : length;
    int got = key->readIn(data, wanted, timeout);
    if (got < 0)
        return gone(LIBUSB_ERROR_IO); // a read in flight when the key is pulled
    if (got == 0)
        return LIBUSB_ERROR_TIMEOUT;
    if (fullSpeedRead) {
        // Full-speed bulk reads end only on a short packet: a reply that ends on a
        // 64-byte boundary leaves the read waiting for more, until its time-out.
        while (got % 64 == 0 && got < wanted) {
            const int more = key->readIn(data + got, wanted - got, timeout);
            if (more < 0)
                return gone(LIBUSB_ERROR_IO);
            if (more == 0) {
                *transferred = got;
                return LIBUSB_ERROR_TIMEOUT;
            }
            got += more;
        }
    }
    *transferred = got;
    return LIBUSB_SUCCESS;
}

// Names come from the real libusb, so messages match what the tool prints with a real device.
const char *SimulatedBus::errorName(int code)
{
    return libusb_error_name(code);
}

const char *SimulatedBus::strError(int code)
{
    return libusb_strerror(code);
}

// Detaching is always reported; hotplug follows setHotplugSupported.
int SimulatedBus::hasCapability(uint32_t capability)
{
    switch (capability) {
    case LIBUSB_CAP_HAS_CAPABILITY:
    case LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER:
        return 1;
    case LIBUSB_CAP_HAS_HOTPLUG: {
        std::lock_guard<std::mutex> guard(lock);
        return hotplugSupported ? 1 : 0;
    }
    default:
        return 0;
    }
}

// The event bit must be among the requested ones, and each id must match exactly or be
// LIBUSB_HOTPLUG_MATCH_ANY.
bool SimulatedBus::matches(const HotplugCallback &callback, const HotplugEvent &event)
{
    return (callback.events & event.event) != 0 &&
           (callback.vendorId == LIBUSB_HOTPLUG_MATCH_ANY || callback.vendorId == event.vendorId) &&
           (callback.productId == LIBUSB_HOTPLUG_MATCH_ANY ||
            callback.productId == event.productId);
}

int SimulatedBus::hotplugRegisterCallback(libusb_context *, int events, int flags, int vendorId,
                                          int productId, int deviceClass,
                                          libusb_hotplug_callback_fn callback, void *userData,
                                          libusb_hotplug_callback_handle *callbackHandle)
{
    const auto validId = [](int id) {
        return id == LIBUSB_HOTPLUG_MATCH_ANY || (id >= 0 && id <= 0xFFFF);
    };
    // Bad arguments fail with INVALID_PARAM even when hotplug is off. deviceClass is only
    // validated: events carry no class, so it never filters.
    if (!callback || events == 0 || (events & ~kHotplugEvents) != 0 ||
        (flags & ~LIBUSB_HOTPLUG_ENUMERATE) != 0 || !validId(vendorId) || !validId(productId) ||
        !(deviceClass == LIBUSB_HOTPLUG_MATCH_ANY || (deviceClass >= 0 && deviceClass <= 0xFF)))
        return LIBUSB_ERROR_INVALID_PARAM;

    HotplugCallback entry{0, events, vendorId, productId, callback, userData};
    std::optional<HotplugEvent> present;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!hotplugSupported)
            return LIBUSB_ERROR_NOT_SUPPORTED;
        entry.id = nextCallbackId++;
        callbacks.push_back(entry);
        if (callbackHandle)
            *callbackHandle = entry.id;
        // ENUMERATE reports the key already announced. The event is copied under the lock, and the
        // callback runs after the lock is released; a non-zero return deregisters it at once.
        if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && announced && matches(entry, *announced))
            present = announced;
    }
    // libusb reports the devices already there from within the registration.
    if (present && callback(contextToken(), present->device, present->event, userData) != 0)
        hotplugDeregisterCallback(contextToken(), entry.id);
    return LIBUSB_SUCCESS;
}

void SimulatedBus::hotplugDeregisterCallback(libusb_context *,
                                             libusb_hotplug_callback_handle callbackHandle)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = std::find_if(callbacks.begin(), callbacks.end(),
                                 [&](const HotplugCallback &c) { return c.id == callbackHandle; });
    if (it == callbacks.end())
        return;
    callbacks.erase(it);
    // Wakes a handler waiting in handleEventsTimeout even with no events queued.
    handlerWake = true;
    hotplugReady.notify_all();
}

int SimulatedBus::handleEventsTimeout(libusb_context *, struct timeval *timeout)
{
    // A null or negative time-out polls. For example, tv_sec 1 and tv_usec 500000 wait 1.5 s.
    std::chrono::microseconds wait{0};
    if (timeout && timeout->tv_sec >= 0 && timeout->tv_usec >= 0)
        wait = std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);

    std::lock_guard<std::mutex> handling(handlerLock);
    std::unique_lock<std::mutex> guard(lock);
    // Returns at once when events are already queued; otherwise on a new event, a deregistration,
    // or the time-out.
    hotplugReady.wait_for(guard, wait, [this] { return !hotplugEvents.empty() || handlerWake; });
    handlerWake = false;
    std::deque<HotplugEvent> events;
    // Takes the whole queue, so events that callbacks cause during delivery wait for the next
    // call.
    events.swap(hotplugEvents);

    for (const HotplugEvent &event : events) {
        // Snapshots the matching callbacks, so one registered by a callback during this event is
        // not called for it.
        std::vector<HotplugCallback> due;
        for (const HotplugCallback &callback : callbacks)
            if (matches(callback, event))
                due.push_back(callback);
        for (const HotplugCallback &callback : due) {
            // A callback deregistered by an earlier one is not called.
            const auto registered = [&] {
                return std::any_of(callbacks.begin(), callbacks.end(),
                                   [&](const HotplugCallback &c) { return c.id == callback.id; });
            };
            if (!registered())
                continue;
            // Called without the bus lock: a callback may use the bus.
            guard.unlock();
            const int done =
                callback.callback(contextToken(), event.device, event.event, callback.userData);
            guard.lock();
            // A non-zero return deregisters that callback, as libusb does.
            if (done != 0)
                callbacks.erase(
                    std::remove_if(callbacks.begin(), callbacks.end(),
                                   [&](const HotplugCallback &c) { return c.id == callback.id; }),
                    callbacks.end());
        }
    }
    return LIBUSB_SUCCESS;
}
