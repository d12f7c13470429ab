#pragma once

#include <libusb.h>

#include <cstdint>

// The libusb calls the link makes, one virtual function each, with libusb's own
// arguments and error codes. The tool runs on LibusbBackend; tests and the demo
// run the same link code over a simulated bus.
class UsbBackend
{
public:
    virtual ~UsbBackend() = default;

    virtual int init(libusb_context **context) = 0;
    virtual void exit(libusb_context *context) = 0;
    // libusb_open on the first device with these identifiers, found through
    // the device list: 0 with *handle set, LIBUSB_ERROR_NOT_FOUND when there is
    // none, or libusb_open's error (LIBUSB_ERROR_ACCESS: this user may not open
    // it). libusb_open_device_with_vid_pid would not say why it failed.
    virtual int openDevice(libusb_context *context, uint16_t vendorId, uint16_t productId,
                           libusb_device_handle **handle) = 0;
    virtual int kernelDriverActive(libusb_device_handle *handle, int interfaceNumber) = 0;
    virtual int detachKernelDriver(libusb_device_handle *handle, int interfaceNumber) = 0;
    virtual int claimInterface(libusb_device_handle *handle, int interfaceNumber) = 0;
    virtual int releaseInterface(libusb_device_handle *handle, int interfaceNumber) = 0;
    virtual void close(libusb_device_handle *handle) = 0;
    virtual int bulkTransfer(libusb_device_handle *handle, unsigned char endpoint,
                             unsigned char *data, int length, int *transferred,
                             unsigned int timeoutMs) = 0;
    virtual const char *errorName(int code) = 0;
    virtual const char *strError(int code) = 0;

    // Hotplug: arrival and departure callbacks, delivered while some thread
    // handles the context's events.
    virtual int hasCapability(uint32_t capability) = 0;
    virtual int hotplugRegisterCallback(libusb_context *context, int events, int flags,
                                        int vendorId, int productId, int deviceClass,
                                        libusb_hotplug_callback_fn callback, void *userData,
                                        libusb_hotplug_callback_handle *callbackHandle) = 0;
    virtual void hotplugDeregisterCallback(libusb_context *context,
                                           libusb_hotplug_callback_handle callbackHandle) = 0;
    virtual int handleEventsTimeout(libusb_context *context, struct timeval *timeout) = 0;
};

class LibusbBackend : public UsbBackend
{
public:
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
};
