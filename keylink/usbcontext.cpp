#include "usbcontext.h"

#include "keylinklog.h"

UsbContext::UsbContext(UsbBackend &backend) : usb(backend)
{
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
    release();
    usb.exit(context);
}

libusb_device_handle *UsbContext::open(uint16_t vendorId, uint16_t productId)
{
    if (!initialised)
        return nullptr;

    const bool reopening = device != nullptr;
    libusb_device_handle *h = device;
    if (!h)
        h = usb.openDeviceWithVidPid(context, vendorId, productId);
    if (!h)
        return nullptr;

    if (!claimBoth(h)) {
        if (!reopening)
            usb.close(h);
        // A handle that was already open stays for release(): its link may
        // still be reading from it.
        return nullptr;
    }
    device = h;
    return device;
}

bool UsbContext::claimBoth(libusb_device_handle *h)
{
    for (int interfaceNumber : {0, 1}) {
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
        return false;
    }
    result = usb.claimInterface(h, 1);
    if (result < 0) {
        qCDebug(lcKeyLink).noquote() << "Cloud not claim interface 1" << usb.errorName(result);
        usb.releaseInterface(h, 0);
        return false;
    }
    return true;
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
    usb.close(device);
    device = nullptr;
}
