/*
 * Forwards each UsbBackend call to the matching libusb function and passes arguments and return
 * codes through unchanged, so callers see libusb's own error codes. Only openDevice adds logic. It
 * walks the device list itself, so a device that is present but cannot be opened reports
 * libusb_open's error rather than plain absence.
 */
#include "usbbackend.h"

int LibusbBackend::init(libusb_context **context)
{
    return libusb_init(context);
}

void LibusbBackend::exit(libusb_context *context)
{
    libusb_exit(context);
}

int LibusbBackend::openDevice(libusb_context *context, uint16_t vendorId, uint16_t productId,
                              libusb_device_handle **handle)
{
    *handle = nullptr;
    libusb_device **devices = nullptr;
    // Returns the number of devices or a negative libusb error. On error no list was allocated, so
    // the early return frees nothing and leaves *handle null.
    const ssize_t count = libusb_get_device_list(context, &devices);
    if (count < 0)
        return int(count);
    // Stays NOT_FOUND when the loop ends without a match, including on an empty list.
    int result = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        // A device whose descriptor cannot be read is skipped, not treated as a failure of the
        // whole search.
        if (libusb_get_device_descriptor(devices[i], &descriptor) != 0 ||
            descriptor.idVendor != vendorId || descriptor.idProduct != productId)
            continue;
        // Only the first match is tried. If its open fails, that error is returned and later
        // devices with the same identifiers are never tried.
        result = libusb_open(devices[i], handle);
        break;
    }
    // Freeing with 1 drops the list's reference on every device. A handle opened above keeps its
    // own reference, so it stays valid after this.
    libusb_free_device_list(devices, 1);
    return result;
}

int LibusbBackend::kernelDriverActive(libusb_device_handle *handle, int interfaceNumber)
{
    return libusb_kernel_driver_active(handle, interfaceNumber);
}

int LibusbBackend::detachKernelDriver(libusb_device_handle *handle, int interfaceNumber)
{
    return libusb_detach_kernel_driver(handle, interfaceNumber);
}

int LibusbBackend::claimInterface(libusb_device_handle *handle, int interfaceNumber)
{
    return libusb_claim_interface(handle, interfaceNumber);
}

int LibusbBackend::releaseInterface(libusb_device_handle *handle, int interfaceNumber)
{
    return libusb_release_interface(handle, interfaceNumber);
}

void LibusbBackend::close(libusb_device_handle *handle)
{
    libusb_close(handle);
}

int LibusbBackend::bulkTransfer(libusb_device_handle *handle, unsigned char endpoint,
                                unsigned char *data, int length, int *transferred,
                                unsigned int timeoutMs)
{
    return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeoutMs);
}

const char *LibusbBackend::errorName(int code)
{
    return libusb_error_name(code);
}

const char *LibusbBackend::strError(int code)
{
    return libusb_strerror(code);
}

int LibusbBackend::hasCapability(uint32_t capability)
{
    return libusb_has_capability(capability);
}

int LibusbBackend::hotplugRegisterCallback(libusb_context *context, int events, int flags,
                                           int vendorId, int productId, int deviceClass,
                                           libusb_hotplug_callback_fn callback, void *userData,
                                           libusb_hotplug_callback_handle *callbackHandle)
{
    return libusb_hotplug_register_callback(context, events, flags, vendorId, productId,
                                            deviceClass, callback, userData, callbackHandle);
}

void LibusbBackend::hotplugDeregisterCallback(libusb_context *context,
                                              libusb_hotplug_callback_handle callbackHandle)
{
    libusb_hotplug_deregister_callback(context, callbackHandle);
}

int LibusbBackend::handleEventsTimeout(libusb_context *context, struct timeval *timeout)
{
    return libusb_handle_events_timeout(context, timeout);
}
