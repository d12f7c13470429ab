#pragma once

#include "usbbackend.h"

#include <mutex>

class SimulatedKey;

// A UsbBackend with one port, into which a SimulatedKey can be plugged and
// from which it can be pulled at any time. It answers as libusb does with a
// real device: reads block until bytes arrive or the time-out passes, and a
// pulled key fails transfers with LIBUSB_ERROR_NO_DEVICE or LIBUSB_ERROR_IO.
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

    // How many handles are open now (opened and not yet closed).
    int openHandles() const;

    int init(libusb_context **context) override;
    void exit(libusb_context *context) override;
    libusb_device_handle *openDeviceWithVidPid(libusb_context *context, uint16_t vendorId,
                                               uint16_t productId) override;
    int kernelDriverActive(libusb_device_handle *handle, int interfaceNumber) override;
    int detachKernelDriver(libusb_device_handle *handle, int interfaceNumber) override;
    int claimInterface(libusb_device_handle *handle, int interfaceNumber) override;
    int releaseInterface(libusb_device_handle *handle, int interfaceNumber) override;
    void close(libusb_device_handle *handle) override;
    int bulkTransfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                     int length, int *transferred, unsigned int timeoutMs) override;
    const char *errorName(int code) override;
    const char *strError(int code) override;

private:
    struct Handle;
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
};
