#pragma once

#include "simulatedbus.h"
#include "simulatedkey.h"
#include "usbcontext.h"
#include "usbinterface.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

// Passes every call to the simulated bus and records the OUT packets, so a
// test can see exactly what went on the wire.
class RecordingBackend : public SimulatedBus
{
public:
    int bulkTransfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                     int length, int *transferred, unsigned int timeoutMs) override
    {
        if (endpoint == keyusb::kEndpointOut) {
            std::lock_guard<std::mutex> guard(packetLock);
            packets << QByteArray(reinterpret_cast<const char *>(data), length);
        }
        return SimulatedBus::bulkTransfer(handle, endpoint, data, length, transferred, timeoutMs);
    }

    QList<QByteArray> outPackets()
    {
        std::lock_guard<std::mutex> guard(packetLock);
        return packets;
    }

    void clearPackets()
    {
        std::lock_guard<std::mutex> guard(packetLock);
        packets.clear();
    }

private:
    std::mutex packetLock;
    QList<QByteArray> packets;
};

// The key's serial as the tool shows it: 8 upper-case hex digits.
inline QString keySerialText(const SimulatedKey &key)
{
    return QStringLiteral("%1").arg(key.info().serial, 8, 16, QLatin1Char('0')).toUpper();
}

// A simulated key plugged into a recording bus, opened through the real
// UsbContext, with a running USBinterface on it. Waits are scaled down so a
// 10 s time-out lasts 200 ms.
struct LinkFixture
{
    static constexpr double kTimeScale = 0.02;
    // Set before open() for exchanges that must not time out on a busy machine.
    double timeScale = kTimeScale;

    RecordingBackend bus;
    SimulatedKey key;
    std::unique_ptr<UsbContext> context;
    std::unique_ptr<USBinterface> link;
    std::atomic<int> disconnects{0};

    bool open()
    {
        bus.plug(&key);
        context = std::make_unique<UsbContext>(bus);
        libusb_device_handle *handle = context->open(0x1781, 0x0B97);
        if (!handle)
            return false;
        link = std::make_unique<USBinterface>(nullptr, bus, handle, timeScale);
        QObject::connect(
            link.get(), &USBinterface::usbDisconnected, link.get(), [this] { ++disconnects; },
            Qt::DirectConnection);
        link->start();
        return true;
    }

    ~LinkFixture()
    {
        link.reset(); // the link goes before the handle it borrows
        context.reset();
        bus.unplug();
    }
};
