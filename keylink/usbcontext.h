#pragma once

#include "usbbackend.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace keyusb {
struct DeviceId
{
    uint16_t vendor;
    uint16_t product;
};
// Tried in this order on every poll.
constexpr DeviceId kKeyIds[] = {{0x1781, 0x0B97}, {0x1F00, 0x2012}};
constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned char kEndpointIn = 0x82;
} // namespace keyusb

// What the last look for a key found.
enum class KeyAccess
{
    Opened,       // open and claimed
    Absent,       // no device with the identity on the bus
    NoPermission, // there, but this user may not open it
    InUse,        // there, but another program holds its interfaces
    Failed,       // there, but opening or claiming failed otherwise (logged)
};

// The libusb context and the one open key handle. The link borrows the handle.
// It can also watch the bus for the key coming and going.
class UsbContext
{
public:
    explicit UsbContext(UsbBackend &backend);
    ~UsbContext();
    UsbContext(const UsbContext &) = delete;
    UsbContext &operator=(const UsbContext &) = delete;

    bool isInitialised() const { return initialised; }
    libusb_device_handle *handle() const { return device; }
    UsbBackend &backend() const { return usb; }

    // Opens the key and claims interfaces 0 and 1, or re-runs the driver and
    // claim steps on the handle already open. Null when there is no key or a
    // claim fails. When a claim fails on a handle that was already open, the
    // handle stays open: a link may still be reading from it, so the caller
    // tears its link down first and then calls release().
    libusb_device_handle *open(uint16_t vendorId, uint16_t productId);
    // What the last open() found.
    KeyAccess lastAccess() const { return access; }

    // Releases both interfaces and closes the handle, if one is open.
    void release();

    // Calls changed() whenever a device with one of the key's identities
    // arrives or leaves. Events are handled on a thread of the context's own;
    // libusb may also run changed() on any thread inside a transfer, so it
    // must only take short locks of its own. False, with the reason logged,
    // where the bus cannot report hotplug.
    bool watchHotplug(std::function<void()> changed);
    // Ends the watch: once it returns, changed() is not running and is not
    // called again. Also done by the destructor, before libusb_exit.
    void stopHotplug();
    bool watchingHotplug() const { return hotplug != nullptr; }

private:
    struct HotplugWatch;

    // 0, or the error of the claim that failed.
    int claimBoth(libusb_device_handle *h);

    UsbBackend &usb;
    bool initialised = false;
    libusb_context *context = nullptr;
    libusb_device_handle *device = nullptr;
    KeyAccess access = KeyAccess::Absent;
    // The open failure last logged for each identity, so a key that cannot be
    // opened is logged once per plug, not at every look.
    std::map<uint32_t, int> loggedOpenErrors;
    std::unique_ptr<HotplugWatch> hotplug;
};
