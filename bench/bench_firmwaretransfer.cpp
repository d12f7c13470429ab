// Sends a 500 KiB firmware image to the simulated key, which answers at once,
// beside the floor the protocol sets: 1 ms after every OUT packet and the 5 s
// the key is given to store a file of that size.
#include "benchmark.h"
#include "countingbus.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "usbcontext.h"
#include "usbfiletransfer.h"
#include "usbinterface.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>

namespace {

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/firmware.bin");
    const int size = bench::shortMode() ? 100 * 1024 : 500 * 1024;
    QByteArray firmware(size, '\0');
    // The fixed seed gives the same image on every run, and filling size/4 words covers every byte
    // because both sizes divide by 4.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(firmware.data()), size / 4);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(firmware) != size)
        return 1;
    file.close();

    double floorMs = 0;
    auto send = [&] {
        CountingBus bus;
        SimulatedKey key;
        bus.plug(&key);
        bool sent = false;
        double ms = 0;
        {
            UsbContext context(bus);
            libusb_device_handle *handle = context.open(0x1781, 0x0B97);
            // With no handle there is nothing to time, so the benchmark exits with code 1.
            if (!handle)
                std::exit(1);
            USBinterface link(nullptr, bus, handle);
            link.start();
            USBfileTransfer transfer(&link);

            QElapsedTimer timer;
            // Only sendFile is timed; opening the key and tearing it down stay outside the figure.
            timer.start();
            sent = transfer.sendFile(path, 0x00090901, QString(), false);
            ms = double(timer.nsecsElapsed()) / 1e6;
        }
        bus.unplug();
        // A run counts only if sendFile reported success and the key holds exactly the bytes that
        // were written to the file.
        if (!sent || key.firmwareImage() != firmware) {
            std::fprintf(stderr, "the firmware did not arrive\n");
            std::exit(1);
        }
        // Images of kLongPauseFrom bytes or more get the long pause, smaller ones the short one.
        const double pauseMs = size >= int(USBfileTransfer::kLongPauseFrom)
                                   ? USBfileTransfer::kLongPauseMs
                                   : USBfileTransfer::kShortPauseMs;
        // The floor is 1 ms per OUT packet the bus counted, plus that pause: for instance, 500
        // packets and a 5000 ms pause give 5500 ms.
        floorMs = double(bus.outPackets) + pauseMs;
        return ms;
    };

    // floorMs keeps the figure from the last run.
    const double ours = bench::median(bench::repetitions(3), send);
    bench::report(QStringLiteral("send a %1 KiB firmware image (floor: packets x 1 ms + pause)")
                      .arg(size / 1024),
                  ours, floorMs, QStringLiteral("ms"));
    return 0;
}
