#include "simulatedbus.h"

#include "simulatedkey.h"

#include <algorithm>
#include <chrono>

// Handles and contexts given out are tokens of this bus; libusb's types stay
// opaque, so they are never dereferenced as such.
struct SimulatedBus::Handle
{
    unsigned generation;
};

namespace {
libusb_context *contextToken()
{
    return reinterpret_cast<libusb_context *>(0x1);
}
} // namespace

SimulatedBus::~SimulatedBus() = default;

void SimulatedBus::plug(SimulatedKey *key)
{
    std::lock_guard<std::mutex> guard(lock);
    plugged = key;
    ++plugGeneration;
    if (key && !key->isPresent())
        key->replug();
}

void SimulatedBus::unplug()
{
    SimulatedKey *key = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        key = plugged;
        plugged = nullptr;
        ++plugGeneration;
    }
    if (key)
        key->pull();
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

int SimulatedBus::openHandles() const
{
    std::lock_guard<std::mutex> guard(lock);
    return handles;
}

int SimulatedBus::init(libusb_context **context)
{
    std::lock_guard<std::mutex> guard(lock);
    if (initFails)
        return LIBUSB_ERROR_OTHER;
    ++contexts;
    *context = contextToken();
    return LIBUSB_SUCCESS;
}

void SimulatedBus::exit(libusb_context *)
{
    std::lock_guard<std::mutex> guard(lock);
    --contexts;
}

libusb_device_handle *SimulatedBus::openDeviceWithVidPid(libusb_context *, uint16_t vendorId,
                                                         uint16_t productId)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!plugged || !plugged->isPresent() || plugged->vendorId() != vendorId ||
        plugged->productId() != productId)
        return nullptr;
    ++handles;
    return reinterpret_cast<libusb_device_handle *>(new Handle{plugGeneration});
}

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
    if (interfaceNumber < 0 || interfaceNumber > 1)
        return LIBUSB_ERROR_NOT_FOUND;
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

void SimulatedBus::close(libusb_device_handle *handle)
{
    if (!handle)
        return;
    std::lock_guard<std::mutex> guard(lock);
    delete reinterpret_cast<Handle *>(handle);
    --handles;
}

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
    if (!key)
        return LIBUSB_ERROR_NO_DEVICE;
    const auto timeout = std::chrono::milliseconds(timeoutMs);

    if (endpoint == 0x01) {
        if (length < 0)
            return LIBUSB_ERROR_INVALID_PARAM;
        key->writeOut(data, size_t(length));
        if (!key->isPresent())
            return LIBUSB_ERROR_NO_DEVICE;
        *transferred = length;
        return LIBUSB_SUCCESS;
    }
    if (endpoint != 0x82)
        return LIBUSB_ERROR_PIPE;

    const int wanted = readCap > 0 ? std::min(length, readCap) : length;
    int got = key->readIn(data, wanted, timeout);
    if (got < 0)
        return LIBUSB_ERROR_IO; // a read in flight when the key is pulled
    if (got == 0)
        return LIBUSB_ERROR_TIMEOUT;
    if (fullSpeedRead) {
        // Full-speed bulk reads end only on a short packet: a reply that ends on a
        // 64-byte boundary leaves the read waiting for more, until its time-out.
        while (got % 64 == 0 && got < wanted) {
            const int more = key->readIn(data + got, wanted - got, timeout);
            if (more < 0)
                return LIBUSB_ERROR_IO;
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

const char *SimulatedBus::errorName(int code)
{
    return libusb_error_name(code);
}

const char *SimulatedBus::strError(int code)
{
    return libusb_strerror(code);
}
