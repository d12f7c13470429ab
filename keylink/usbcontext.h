#pragma once

#include "usbbackend.h"

#include <cstdint>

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

// The libusb context and the one open key handle. The link borrows the handle.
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

    // Releases both interfaces and closes the handle, if one is open.
    void release();

private:
    bool claimBoth(libusb_device_handle *h);

    UsbBackend &usb;
    bool initialised = false;
    libusb_context *context = nullptr;
    libusb_device_handle *device = nullptr;
};
