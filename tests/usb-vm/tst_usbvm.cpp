// The tool's real libusb path against the simulated key behind a real USB
// gadget. Runs only inside the guest that tests/usb-vm/run boots: the key
// program (commission-key-gadget) serves the gadget there and takes orders
// on the control socket named by USBVM_CONTROL. USBVM_SPEED (high or full)
// is the bus speed the whole run asks the gadget for.

#include "hdlc.h"
#include "keycontrol.h"
#include "keytags.h"
#include "ktag.h"
#include "logcapture.h"
#include "usbbackend.h"
#include "usbcontext.h"
#include "usbinterface.h"
#include "usbthread.h"
#include "workerevents.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A 10 s wait lasts 1 s, a 1 s poll 100 ms: short, yet far above what one
// exchange takes under emulation.
constexpr double kTimeScale = 0.1;
// A 1 s poll lasts 1000 s: a key plugged in after the start is found only
// through the kernel's hotplug events.
constexpr double kHotplugOnly = 1000;
constexpr int kScaledAttemptMs = 1000;
constexpr int kLongWaitMs = 20000;

bool fullSpeedRun()
{
    return qgetenv("USBVM_SPEED") == "full";
}

KeyControl *control = nullptr;

// Passes every call to libusb and counts the IN reads that brought bytes, and
// among them those that timed out with bytes transferred: a reply ending in a
// full packet at the end of a read.
class ObservedLibusb : public LibusbBackend
{
public:
    int bulkTransfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                     int length, int *transferred, unsigned int timeoutMs) override
    {
        const int result =
            LibusbBackend::bulkTransfer(handle, endpoint, data, length, transferred, timeoutMs);
        if (endpoint == keyusb::kEndpointIn && *transferred > 0) {
            ++dataReads;
            if (result == LIBUSB_ERROR_TIMEOUT)
                ++partialTimeouts;
        }
        return result;
    }

    std::atomic<int> partialTimeouts{0};
    std::atomic<int> dataReads{0};
};

// The context and link on the real bus, as the worker builds them.
struct RealLink
{
    explicit RealLink(UsbBackend &backend) : backend(backend) {}

    ~RealLink()
    {
        link.reset(); // the link goes before the handle it borrows
        context.reset();
    }

    // The key may still be enumerating after a re-plug: try for a while.
    libusb_device_handle *openContext()
    {
        context = std::make_unique<UsbContext>(backend);
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kLongWaitMs) {
            if (libusb_device_handle *h = context->open(0x1781, 0x0B97))
                return h;
            QThread::msleep(50);
        }
        return nullptr;
    }

    bool open()
    {
        libusb_device_handle *h = openContext();
        if (!h)
            return false;
        link = std::make_unique<USBinterface>(nullptr, backend, h, kTimeScale);
        QObject::connect(
            link.get(), &USBinterface::usbDisconnected, link.get(), [this] { ++disconnects; },
            Qt::DirectConnection);
        link->start();
        return true;
    }

    UsbBackend &backend;
    std::unique_ptr<UsbContext> context;
    std::unique_ptr<USBinterface> link;
    std::atomic<int> disconnects{0};
};

QByteArray keyInfoRequest()
{
    return QByteArray::fromHex("01011504000101");
}

int32_t transact(USBinterface &link, const QByteArray &request, std::vector<uint8_t> &buffer)
{
    std::copy(request.begin(), request.end(), buffer.begin());
    return link.transaction(buffer.data(), uint32_t(request.size()), uint32_t(buffer.size()),
                            10000);
}

size_t frameLength(const uint8_t *payload, size_t length)
{
    std::vector<uint8_t> frame(hdlc::maxFrameLength(length));
    return hdlcEncode(payload, length, frame.data());
}

// The key's interface 0 in sysfs, and the driver bound to it ("" for none).
QString interfaceZeroDriver()
{
    const QDir devices(QStringLiteral("/sys/bus/usb/devices"));
    for (const QString &entry : devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile vendor(devices.filePath(entry + "/idVendor"));
        QFile product(devices.filePath(entry + "/idProduct"));
        if (!vendor.open(QIODevice::ReadOnly) || !product.open(QIODevice::ReadOnly))
            continue;
        if (vendor.readAll().trimmed() != "1781" || product.readAll().trimmed() != "0b97")
            continue;
        const QFileInfo driver(devices.filePath(entry + ":1.0/driver"));
        return driver.exists() ? QFileInfo(driver.symLinkTarget()).fileName() : QString();
    }
    return QStringLiteral("(no key)");
}

// The key program may have taken a reply from the key just before a replug
// and hand it to the new connection: read the IN endpoint dry, so that no
// scenario ever sees a reply meant for the one before. The driver bound to
// interface 0 is given back, as a scenario may expect to find it there.
void drainIn()
{
    libusb_context *usb = nullptr;
    if (libusb_init(&usb) != 0)
        return;
    libusb_device_handle *h = nullptr;
    QElapsedTimer timer;
    timer.start();
    while (!h && timer.elapsed() < kLongWaitMs) {
        h = libusb_open_device_with_vid_pid(usb, 0x1781, 0x0B97);
        if (!h)
            QThread::msleep(50);
    }
    if (!h) {
        qWarning().noquote() << "usb-vm: key not found to empty its IN endpoint";
        libusb_exit(usb);
        return;
    }
    const bool driverBound = libusb_kernel_driver_active(h, 0) == 1;
    if (driverBound)
        libusb_detach_kernel_driver(h, 0);
    if (libusb_claim_interface(h, 0) == 0) {
        unsigned char data[1024];
        for (int quiet = 0; quiet < 3;) {
            int transferred = 0;
            libusb_bulk_transfer(h, keyusb::kEndpointIn, data, int(sizeof data), &transferred, 50);
            if (transferred > 0) {
                qWarning().noquote()
                    << "usb-vm: dropped" << transferred << "stale bytes from the IN endpoint";
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        libusb_release_interface(h, 0);
    }
    if (driverBound)
        libusb_attach_kernel_driver(h, 0);
    libusb_close(h);
    libusb_exit(usb);
}

// The worker on the real bus, its signals written down.
struct WorkerFixture : WorkerEvents
{
    LibusbBackend usb;
    std::unique_ptr<USBthread> worker;

    void start(double timeScale = kTimeScale)
    {
        worker = std::make_unique<USBthread>(nullptr, usb, timeScale);
        record(worker.get());
        worker->start();
    }

    ~WorkerFixture() { worker.reset(); }

    bool waitFor(const QString &event, int n = 1)
    {
        return WorkerEvents::waitFor(event, n, kLongWaitMs);
    }

    // What happened since the key was pulled, from the first disconnect on.
    // Only the disconnect pair and what a failed read on connect emits may be
    // there: a key on its way out can still be opened once while the kernel
    // removes it, and that short-lived link ends the same way.
    QString checkDisconnected() const
    {
        const int first = events.indexOf(QStringLiteral("usbConnectionChanged(false)"));
        const QStringList tail = events.mid(first);
        if (first < 0 || tail.value(1) != QStringLiteral("deleteProfilesBox"))
            return QStringLiteral("no disconnect pair: ") + events.join(' ');
        for (const QString &event : tail) {
            if (event != QStringLiteral("usbConnectionChanged(false)") &&
                event != QStringLiteral("deleteProfilesBox") &&
                event != QStringLiteral("enableProfiles(false)") &&
                !event.startsWith(QStringLiteral("writeInfoResult(false)")))
                return QStringLiteral("unexpected after the pull: ") + tail.join(' ');
        }
        return QString();
    }
};

} // namespace

class UsbVmTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        static KeyControl keyControl;
        control = &keyControl;
        QVERIFY2(control->connectTo(qgetenv("USBVM_CONTROL"), kLongWaitMs),
                 "the key program's control socket did not open");
        // Re-enumerates at the speed of this run, which also binds the generic
        // driver to interface 0 again.
        QVERIFY(control->ok("speed " + QByteArray(fullSpeedRun() ? "full" : "high")));
    }

    void init()
    {
        // Every scenario starts from a present key with no faults and an empty
        // record of what it received.
        QVERIFY(control->ok("clear-faults"));
        QVERIFY(control->ok("replug"));
        QVERIFY(control->ok("clear-received"));
        QVERIFY(control->ok("set-info serial 0a0b0c0d"));
        QVERIFY(control->ok("set-info pin " + KeyControl::hex("1234")));
        QVERIFY(control->ok("set-info software " + KeyControl::hex("10.10.0")));
        QVERIFY(control->ok("set-info box " + KeyControl::hex("BOX-0001")));
        QVERIFY(control->ok("set-info server -"));
        QVERIFY(control->ok("set-info assetserver -"));
        drainIn();
        if (qgetenv("USBVM_FAIL") == QTest::currentTestFunction())
            QFAIL("failed on purpose (tests/usb-vm/run --fail)");
    }

    void openAndClaim_detachesTheGenericDriver()
    {
        // The generic driver binds as the key enumerates; wait until it has.
        QTRY_COMPARE_WITH_TIMEOUT(interfaceZeroDriver(), QStringLiteral("usbserial_generic"),
                                  kLongWaitMs);

        LogCapture log;
        LibusbBackend usb;
        UsbContext context(usb);
        QVERIFY(context.isInitialised());
        QVERIFY(!context.open(0x1F00, 0x2012)); // the other identity is not on the bus
        libusb_device_handle *handle = context.open(0x1781, 0x0B97);
        QVERIFY(handle);
        QVERIFY(log.contains(QStringLiteral("Kernel driver detached")));
        QVERIFY(!log.contains(QStringLiteral("Failed to detach Kernel driver")));
        QCOMPARE(usb.kernelDriverActive(handle, 0), 0);
        QCOMPARE(interfaceZeroDriver(), QStringLiteral("usbfs"));

        // The key as the kernel sees it: two interfaces, the bulk pair on 0.
        libusb_config_descriptor *config = nullptr;
        QCOMPARE(libusb_get_active_config_descriptor(libusb_get_device(handle), &config), 0);
        QCOMPARE(int(config->bNumInterfaces), 2);
        bool out = false, in = false;
        const libusb_interface_descriptor &zero = config->interface[0].altsetting[0];
        for (int i = 0; i < zero.bNumEndpoints; ++i) {
            const libusb_endpoint_descriptor &e = zero.endpoint[i];
            const bool bulk = (e.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK;
            out = out || (bulk && e.bEndpointAddress == keyusb::kEndpointOut);
            in = in || (bulk && e.bEndpointAddress == keyusb::kEndpointIn);
        }
        libusb_free_config_descriptor(config);
        QVERIFY(out && in);
        QCOMPARE(libusb_get_device_speed(libusb_get_device(handle)),
                 fullSpeedRun() ? int(LIBUSB_SPEED_FULL) : int(LIBUSB_SPEED_HIGH));

        // Opening again re-claims on the same handle, as each poll does.
        QCOMPARE(context.open(0x1781, 0x0B97), handle);
        context.release();
        QVERIFY(!context.handle());
        QCOMPARE(interfaceZeroDriver(), QString());
    }

    void framesToTheKey_data()
    {
        QTest::addColumn<int>("frameBytes");
        QTest::newRow("63 bytes, one packet") << 63;
        QTest::newRow("64 bytes, two packets") << 64;
        QTest::newRow("1000 bytes, 16 packets") << 1000;
    }

    void framesToTheKey()
    {
        QFETCH(int, frameBytes);
        LibusbBackend usb;
        RealLink r(usb);
        QVERIFY(r.open());
        // A plain payload frames to n + 4 bytes.
        QByteArray payload(frameBytes - 4, 'A');
        payload[0] = 'F';
        payload[payload.size() - 1] = 'L';
        const auto *bytes = reinterpret_cast<const uint8_t *>(payload.constData());
        QCOMPARE(frameLength(bytes, size_t(payload.size())), size_t(frameBytes));
        QVERIFY(r.link->send(bytes, uint32_t(payload.size())));
        QVERIFY(control->ok("wait-received 1 10000"));
        int code = -1;
        QByteArray received;
        QVERIFY(control->message(0, &code, &received));
        QCOMPARE(received, payload);
        QCOMPARE(r.disconnects.load(), 0);
    }

    void framesFromTheKey_data()
    {
        QTest::addColumn<int>("frameBytes");
        QTest::newRow("63 bytes") << 63;
        QTest::newRow("64 bytes") << 64;
        QTest::newRow("1000 bytes") << 1000;
    }

    void framesFromTheKey()
    {
        QFETCH(int, frameBytes);
        LibusbBackend usb;
        RealLink r(usb);
        QVERIFY(r.open());
        // The key answers with a reply of exactly this many payload bytes.
        QVERIFY(control->ok("fault keyinfo oversized 1 " + QByteArray::number(frameBytes - 4)));
        std::vector<uint8_t> buffer(1024);
        const int32_t n = transact(*r.link, keyInfoRequest(), buffer);
        QCOMPARE(n, frameBytes - 4);
        QCOMPARE(frameLength(buffer.data(), size_t(n)), size_t(frameBytes));
        // Header, then filler bytes right to the end.
        QCOMPARE(int(buffer[2]), int(keytag::FileData));
        QCOMPARE(std::count(buffer.begin() + 6, buffer.begin() + n, uint8_t(0x55)), long(n - 6));
        QCOMPARE(control->receivedCount(), 1);
    }

    void escapedKeyInfo_arrivesWhole()
    {
        // Every byte of these texts is escaped on the wire, so the frame runs
        // over many packets and escapes fall on packet edges.
        const QByteArray server(63, '\x7e');
        const QByteArray asset(63, '\x7d');
        QVERIFY(control->ok("set-info server " + KeyControl::hex(server)));
        QVERIFY(control->ok("set-info assetserver " + KeyControl::hex(asset)));
        LibusbBackend usb;
        RealLink r(usb);
        QVERIFY(r.open());
        std::vector<uint8_t> buffer(1024);
        const int32_t n = transact(*r.link, keyInfoRequest(), buffer);
        QVERIFY(n > 0);
        QVERIFY(frameLength(buffer.data(), size_t(n)) > 256);
        auto reply = KMessage::parse(buffer.data(), size_t(n));
        QVERIFY(reply);
        QCOMPARE(reply->find(keytag::Serial)->uint32Value(), 0x0A0B0C0Du);
        QCOMPARE(reply->find(keytag::Server)->text(), server);
        QCOMPARE(reply->find(keytag::AssetServer)->text(), asset);
    }

    void lateReply_isRetried()
    {
        LogCapture log;
        ObservedLibusb usb;
        RealLink r(usb);
        QVERIFY(r.open());
        // Later than one attempt, well within the next.
        QVERIFY(
            control->ok("fault keyinfo late 1 " + QByteArray::number(kScaledAttemptMs * 3 / 2)));
        std::vector<uint8_t> buffer(1024);
        const int32_t n = transact(*r.link, keyInfoRequest(), buffer);
        QVERIFY(n > 0);
        QVERIFY(KMessage::parse(buffer.data(), size_t(n)));
        QCOMPARE(log.count(QStringLiteral("\nTRANSACTION retry\n")), 1);
        QCOMPARE(log.count(QStringLiteral("\nTRANSACTION retry last time\n")), 0);
        // The request went out whole twice.
        QCOMPARE(control->receivedCount(), 2);
        for (int i = 0; i < 2; ++i) {
            int code = -1;
            QByteArray payload;
            QVERIFY(control->message(i, &code, &payload));
            QCOMPARE(payload, keyInfoRequest());
        }
        // The key answers the resent request too, and that reply arrives with
        // nobody waiting for it. Left on the bus, it would answer the next
        // scenario's first request.
        QTRY_VERIFY_WITH_TIMEOUT(usb.dataReads.load() >= 2, kLongWaitMs);
        const int readsBefore = usb.dataReads.load();
        QVERIFY(transact(*r.link, keyInfoRequest(), buffer) > 0);
        QCOMPARE(usb.dataReads.load(), readsBefore + 1);
        QCOMPARE(log.count(QStringLiteral("\nTRANSACTION retry\n")), 1);
    }

    void corruptReply_isRetried()
    {
        LogCapture log;
        LibusbBackend usb;
        RealLink r(usb);
        QVERIFY(r.open());
        QVERIFY(control->ok("fault keyinfo corrupt 1 0"));
        std::vector<uint8_t> buffer(1024);
        const int32_t n = transact(*r.link, keyInfoRequest(), buffer);
        QVERIFY(n > 0);
        QVERIFY(KMessage::parse(buffer.data(), size_t(n)));
        QCOMPARE(log.count(QStringLiteral("\nTRANSACTION retry\n")), 1);
        QCOMPARE(control->receivedCount(), 2);
    }

    void silentKey_threeAttemptsThenMinusOne()
    {
        LogCapture log;
        LibusbBackend usb;
        RealLink r(usb);
        QVERIFY(r.open());
        QVERIFY(control->ok("fault keyinfo silent -1 0"));
        std::vector<uint8_t> buffer(1024);
        QCOMPARE(transact(*r.link, keyInfoRequest(), buffer), -1);
        QCOMPARE(log.count(QStringLiteral("Timed out after: 10000")), 3);
        QCOMPARE(control->receivedCount(), 3);
        for (int i = 0; i < 3; ++i) {
            int code = -1;
            QByteArray payload;
            QVERIFY(control->message(i, &code, &payload));
            QCOMPARE(payload, keyInfoRequest());
        }
        QVERIFY(r.link->listening());
    }

    void replyEndingInFullPacket_arrivesWhole_data()
    {
        QTest::addColumn<int>("frameBytes");
        if (fullSpeedRun()) {
            QTest::newRow("one full packet") << 64;
            QTest::newRow("two full packets") << 128;
            QTest::newRow("eight full packets") << 512;
        } else {
            QTest::newRow("one full packet") << 512;
        }
    }

    void replyEndingInFullPacket_arrivesWhole()
    {
        QFETCH(int, frameBytes);
        ObservedLibusb usb;
        RealLink r(usb);
        QVERIFY(r.open());
        QVERIFY(control->ok("fault keyinfo oversized 1 " + QByteArray::number(frameBytes - 4)));
        std::vector<uint8_t> buffer(1024);
        const int32_t n = transact(*r.link, keyInfoRequest(), buffer);
        QCOMPARE(n, frameBytes - 4);
        QCOMPARE(frameLength(buffer.data(), size_t(n)), size_t(frameBytes));
        QCOMPARE(std::count(buffer.begin() + 6, buffer.begin() + n, uint8_t(0x55)), long(n - 6));
        // No short packet ended the read: it timed out holding the whole frame.
        QVERIFY(usb.partialTimeouts.load() >= 1);
    }

    void keyInfoEndingOnPacketEdge_arrivesWhole()
    {
        // A real key-info reply, its box text sized so the frame ends exactly
        // on a packet edge (the check sequence may shift it by a byte or two).
        const int packet = fullSpeedRun() ? 64 : 512;
        ObservedLibusb usb;
        RealLink r(usb);
        QVERIFY(r.open());
        std::vector<uint8_t> buffer(1024);
        QVERIFY(control->ok("set-info box " + KeyControl::hex("B")));
        int32_t n = transact(*r.link, keyInfoRequest(), buffer);
        QVERIFY(n > 0);
        // Each further 'B' adds one byte to the frame.
        const int shortFrame = int(frameLength(buffer.data(), size_t(n)));
        const int firstLength = 1 + (packet - shortFrame % packet) % packet;
        bool sawEdge = false;
        for (int boxLength = firstLength; boxLength < firstLength + 4 && !sawEdge; ++boxLength) {
            const QByteArray box(boxLength, 'B');
            QVERIFY(control->ok("set-info box " + KeyControl::hex(box)));
            n = transact(*r.link, keyInfoRequest(), buffer);
            QVERIFY2(n > 0, qPrintable(QStringLiteral("box length %1").arg(boxLength)));
            auto reply = KMessage::parse(buffer.data(), size_t(n));
            QVERIFY(reply);
            QCOMPARE(reply->find(keytag::Box)->text(), box);
            sawEdge = frameLength(buffer.data(), size_t(n)) % size_t(packet) == 0;
        }
        QVERIFY(sawEdge);
        QVERIFY(usb.partialTimeouts.load() >= 1);
    }

    void keyPulledAfterAPacket_failsTheSend()
    {
        LogCapture log;
        LibusbBackend usb;
        RealLink r(usb);
        QVERIFY(r.open());
        QVERIFY(control->ok("pull-after 1"));
        std::vector<uint8_t> payload(100, 0x55); // two packets
        QVERIFY(!r.link->send(payload.data(), uint32_t(payload.size())));
        QVERIFY(log.containsPart(QStringLiteral("libusb_bulk_transfer err")));
        QVERIFY(r.disconnects.load() >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(!r.link->listening(), kLongWaitMs);
    }

    void linkUnplugWhileIdle_thenReplugReadsAgain()
    {
        LogCapture log;
        LibusbBackend usb;
        {
            RealLink r(usb);
            QVERIFY(r.open());
            QVERIFY(control->ok("pull"));
            QTRY_VERIFY_WITH_TIMEOUT(r.disconnects.load() >= 1, kLongWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(r.link->isFinished(), kLongWaitMs);
            QVERIFY(!r.link->listening());
            QVERIFY(log.containsPart(QStringLiteral("Listener err")));
            const QByteArray request = keyInfoRequest();
            QVERIFY(!r.link->send(reinterpret_cast<const uint8_t *>(request.constData()),
                                  uint32_t(request.size())));
            r.link.reset();
            r.context->release();
            QVERIFY(!r.context->open(0x1781, 0x0B97));
        }
        QVERIFY(control->ok("replug"));
        RealLink again(usb);
        QVERIFY(again.open());
        std::vector<uint8_t> buffer(1024);
        const int32_t n = transact(*again.link, keyInfoRequest(), buffer);
        QVERIFY(n > 0);
        QCOMPARE(KMessage::parse(buffer.data(), size_t(n))->find(keytag::Serial)->uint32Value(),
                 0x0A0B0C0Du);
    }

    void linkUnplugMidExchange_failsIt()
    {
        LibusbBackend usb;
        RealLink r(usb);
        QVERIFY(r.open());
        QVERIFY(control->ok("fault keyinfo hold -1 0"));
        std::vector<uint8_t> buffer(1024);
        std::atomic<int32_t> result{1};
        std::thread exchange([&] { result = transact(*r.link, keyInfoRequest(), buffer); });
        const bool arrived = control->ok("wait-received 1 10000");
        const bool pulled = control->ok("pull");
        exchange.join();
        QVERIFY(arrived && pulled);
        QCOMPARE(result.load(), -1);
        QTRY_VERIFY_WITH_TIMEOUT(r.disconnects.load() >= 1, kLongWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!r.link->listening(), kLongWaitMs);
    }

    void workerReadsKeyInfoAndProfiles()
    {
        QVERIFY(control->ok("set-profile 0 " + KeyControl::hex("home") + " " +
                            KeyControl::hex("apn") + " - - " + KeyControl::hex("locks") + " 9000 " +
                            KeyControl::hex("assets") + " 8088"));
        QVERIFY(control->ok("set-profile 4 " + KeyControl::hex("site") + " " +
                            KeyControl::hex("apn4") + " - - " + KeyControl::hex("locks4") +
                            " 9004 " + KeyControl::hex("assets") + " 8088"));
        QVERIFY(control->ok("active 4"));
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        QCOMPARE(f.events,
                 (QStringList{QStringLiteral("updateKeyInfo"),
                              QStringLiteral("usbConnectionChanged(true)"),
                              QStringLiteral("addProfile(0)"), QStringLiteral("addProfile(4)"),
                              QStringLiteral("setActiveProfile(4)"),
                              QStringLiteral("enableProfiles(true)")}));
        QCOMPARE(f.connectedInfo().serial, QStringLiteral("0A0B0C0D"));
        QCOMPARE(f.connectedInfo().pin, QStringLiteral("1234"));
        QVERIFY(control->ok("clear-profile 0"));
        QVERIFY(control->ok("clear-profile 4"));
        QVERIFY(control->ok("active 255"));
    }

    void workerWritesKeyInfoAndChecksTheEcho()
    {
        LogCapture log;
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        KeyInfo info = f.connectedInfo();
        info.pin = QStringLiteral("4321");
        info.changed = keyfield::Pin;
        f.worker->writeInfo(info);
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(true)")));
        QCOMPARE(control->call("info pin"), QByteArray("4321").toHex());
        // The write, found behind the read that checks it.
        int code = -1;
        QByteArray payload;
        QString tags;
        for (int i = -1; code != 0 && i >= -3; --i)
            QVERIFY(control->message(i, &code, &payload, &tags));
        QCOMPARE(code, 0);
        QCOMPARE(
            tags,
            QStringLiteral("%1,%2,%3").arg(keytag::Sequence).arg(keytag::Serial).arg(keytag::Pin));

        // A reply that echoes another sequence number answers another command:
        // it is dropped, and the write, sent again, gets its own echo.
        QVERIFY(control->ok("fault command wrongecho 1 0"));
        info.pin = QStringLiteral("5555");
        f.worker->writeInfo(info);
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(true)"), 2));
        QVERIFY(log.containsPart(QStringLiteral("Dropped a reply to command")));
        QCOMPARE(control->call("info pin"), QByteArray("5555").toHex());

        // Answered only with other echoes, the write is not taken for done,
        // though the key took it.
        QVERIFY(control->ok("fault command wrongecho -1 0"));
        info.pin = QStringLiteral("6666");
        f.worker->writeInfo(info);
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(false)")));
        QVERIFY(control->ok("clear-faults"));

        f.worker->connectUnit();
        QVERIFY(f.waitFor(QStringLiteral("updateKeyInfo"), 2));
        QCOMPARE(f.connectedInfo().pin, QStringLiteral("6666"));
    }

    void workerUnplugWhileIdle_thenReplugReadsAgain()
    {
        LogCapture log;
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        QVERIFY(control->ok("pull"));
        QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));
        QCOMPARE(f.checkDisconnected(), QString());
        // The link noticed the loss itself: a failed read or a failed packet.
        QVERIFY(log.containsPart(QStringLiteral("Listener err")) ||
                log.containsPart(QStringLiteral("libusb_bulk_transfer err")));
        QVERIFY(log.contains(QStringLiteral("USB disconnected")));

        QVERIFY(control->ok("set-info pin " + KeyControl::hex("2468")));
        QVERIFY(control->ok("replug"));
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(true)"), 2));
        QCOMPARE(f.count(QStringLiteral("updateKeyInfo")), 2);
        QCOMPARE(f.connectedInfo().pin, QStringLiteral("2468"));
    }

    void workerUnplugDuringWrite_thenReplugReadsAgain()
    {
        LogCapture log;
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        const int before = control->receivedCount();
        QVERIFY(control->ok("fault command hold -1 0"));
        KeyInfo info = f.connectedInfo();
        info.pin = QStringLiteral("9999");
        info.changed = keyfield::Pin;
        f.worker->writeInfo(info);
        QVERIFY(control->ok("wait-received " + QByteArray::number(before + 1) + " 10000"));
        QVERIFY(control->ok("pull"));
        QVERIFY(f.waitFor(QStringLiteral("writeInfoResult(false)")));
        QVERIFY(f.waitFor(QStringLiteral("deleteProfilesBox")));
        QCOMPARE(f.checkDisconnected(), QString());
        // The link noticed the loss itself: a failed read or a failed packet.
        QVERIFY(log.containsPart(QStringLiteral("Listener err")) ||
                log.containsPart(QStringLiteral("libusb_bulk_transfer err")));
        QVERIFY(log.contains(QStringLiteral("USB disconnected")));

        QVERIFY(control->ok("clear-faults"));
        QVERIFY(control->ok("replug"));
        QVERIFY(f.waitFor(QStringLiteral("usbConnectionChanged(true)"), 2));
        QCOMPARE(f.count(QStringLiteral("updateKeyInfo")), 2);
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)"), 2));
    }

    void workerReadsAKeyTheMomentItIsPlugged()
    {
        LogCapture log;
        QVERIFY(control->ok("pull"));
        // The worker's first look must find the bus without the key.
        QTRY_COMPARE_WITH_TIMEOUT(interfaceZeroDriver(), QStringLiteral("(no key)"), kLongWaitMs);
        WorkerFixture f;
        f.start(kHotplugOnly);
        QTRY_VERIFY_WITH_TIMEOUT(
            log.contains(
                QStringLiteral("Worker: looking for the key on hotplug events and once a second")),
            kLongWaitMs);
        QVERIFY(control->ok("replug"));
        // Only the arrival event can have brought it in: the poll is 1000 s away.
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        QCOMPARE(f.connectedInfo().serial, QStringLiteral("0A0B0C0D"));
        QVERIFY(log.contains(QStringLiteral("USB key arrived")));

        // On a starved guest a 10 ms OUT packet can miss its time and cost
        // the key a reconnect; whatever happened before, the pull ends the
        // last connection.
        QVERIFY(control->ok("pull"));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("USB key left")), kLongWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            f.events.endsWith(QStringLiteral("deleteProfilesBox")) &&
                f.events.lastIndexOf(QStringLiteral("usbConnectionChanged(true)")) <
                    f.events.lastIndexOf(QStringLiteral("usbConnectionChanged(false)")),
            kLongWaitMs);
    }

    void workerDestruction_sendsClosingMessage()
    {
        WorkerFixture f;
        f.start();
        QVERIFY(f.waitFor(QStringLiteral("enableProfiles(true)")));
        const int before = control->receivedCount();
        f.worker.reset();
        QVERIFY(control->ok("wait-received " + QByteArray::number(before + 1) + " 10000"));
        int code = -1;
        QByteArray payload;
        QString tags;
        QVERIFY(control->message(-1, &code, &payload, &tags));
        QCOMPARE(code, 1);
        QCOMPARE(tags, QString::number(keytag::Closing));
        QVERIFY(f.events.indexOf(QStringLiteral("usbConnectionChanged(false)")) < 0);
    }
};

QTEST_GUILESS_MAIN(UsbVmTest)
#include "tst_usbvm.moc"
