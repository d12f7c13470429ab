/*
 * Tests UsbContext, which opens the key on a SimulatedBus, claims its interfaces, reports why no
 * handle was had, logs failures and watches hotplug. Each test plugs SimulatedKey objects into the
 * bus, builds a UsbContext on it, and checks the returned handle, lastAccess(), the bus's count of
 * open handles and the lines caught by LogCapture. One test checks the simulated bus itself
 * against libusb hotplug behaviour, with HotplugRecord as the callback and handlePending
 * delivering queued events. A handle returned by open() stays with the context until release()
 * closes it.
 */
#include "logcapture.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "usbcontext.h"

#include <QtTest>

#include <atomic>
#include <vector>

namespace {
// What a hotplug callback on the bus was called with.
struct HotplugRecord
{
    // Each call's event and device pointer in delivery order, so a key's arrival and departure can
    // be compared.
    std::vector<std::pair<libusb_hotplug_event, libusb_device *>> calls;
    int result = 0; // what the callback returns: 1 deregisters it

    // Matches the libusb hotplug callback signature; userData must be the HotplugRecord passed at
    // registration.
    static int LIBUSB_CALL record(libusb_context *, libusb_device *device,
                                  libusb_hotplug_event event, void *userData)
    {
        auto *self = static_cast<HotplugRecord *>(userData);
        self->calls.emplace_back(event, device);
        return self->result;
    }
};

// Lets one callback register for both arrivals and departures.
constexpr int kBothEvents = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;

// A bus on which opening the key fails with a given libusb error.
class FailingOpenBus : public SimulatedBus
{
public:
    int error = LIBUSB_ERROR_IO;
    // Only the key's first identity is on this bus.
    int openDevice(libusb_context *, uint16_t vendorId, uint16_t, libusb_device_handle **handle) override
    {
        *handle = nullptr;
        // Only the first identity's vendor gets the chosen error; any other lookup sees no device.
        return vendorId == 0x1781 ? error : int(LIBUSB_ERROR_NOT_FOUND);
    }
};

// Handles the bus's pending events on this thread, as a transfer may.
void handlePending(SimulatedBus &bus, libusb_context *context)
{
    // A zero timeout makes the call deliver whatever is queued and return without waiting.
    timeval none{0, 0};
    // Hotplug callbacks run from inside this call, on the calling thread.
    QCOMPARE(bus.handleEventsTimeout(context, &none), int(LIBUSB_SUCCESS));
}
} // namespace

class UsbContextTest : public QObject
{
    Q_OBJECT

private slots:
    // One row for each vendor and product pair the key may report.
    void open_findsKeyUnderEitherIdentity_data()
    {
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("product");
        QTest::newRow("first pair") << 0x1781 << 0x0B97;
        QTest::newRow("second pair") << 0x1F00 << 0x2012;
    }

    void open_findsKeyUnderEitherIdentity()
    {
        QFETCH(int, vendor);
        QFETCH(int, product);
        SimulatedBus bus;
        SimulatedKey key{uint16_t(vendor), uint16_t(product)};
        bus.plug(&key);
        UsbContext context(bus);
        QVERIFY(context.isInitialised());
        int found = 0;
        // Tries each identity in keyusb::kKeyIds in turn. The expected counts hold when the first
        // pair is tried before the second, since only tries from the key's own pair onward
        // succeed.
        for (const auto &id : keyusb::kKeyIds)
            found += context.open(id.vendor, id.product) ? 1 : 0;
        // Once open, the handle is reused whatever pair is asked for.
        QCOMPARE(found, vendor == 0x1781 ? 2 : 1);
        QVERIFY(context.handle());
        // One handle stays open however many opens succeed, and release() closes it.
        QCOMPARE(bus.openHandles(), 1);
        context.release();
        QCOMPARE(bus.openHandles(), 0);
        QVERIFY(!context.handle());
    }

    // Why a key gives no handle decides what the technician is told.
    void open_saysWhyThereIsNoHandle_data()
    {
        // The setup string picks how the key is prepared: absent, plain, denying access, or
        // refusing the claim of interface 0 or 1.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("access");
        QTest::newRow("no key") << "none" << int(KeyAccess::Absent);
        QTest::newRow("opened") << "plain" << int(KeyAccess::Opened);
        QTest::newRow("no permission") << "denied" << int(KeyAccess::NoPermission);
        QTest::newRow("interface 0 held") << "held0" << int(KeyAccess::InUse);
        QTest::newRow("interface 1 held") << "held1" << int(KeyAccess::InUse);
    }

    void open_saysWhyThereIsNoHandle()
    {
        QFETCH(QString, setup);
        QFETCH(int, access);
        SimulatedBus bus;
        SimulatedKey key;
        key.setAccessDenied(setup == "denied");
        key.setClaimRefused(0, setup == "held0");
        key.setClaimRefused(1, setup == "held1");
        // In the none row the key is never plugged.
        if (setup != "none")
            bus.plug(&key);
        UsbContext context(bus);
        // open() returns a handle only in the Opened case, and lastAccess() says which case it
        // was.
        QCOMPARE(bool(context.open(0x1781, 0x0B97)), access == int(KeyAccess::Opened));
        QCOMPARE(int(context.lastAccess()), access);
        if (access != int(KeyAccess::Opened))
            QCOMPARE(bus.openHandles(), 0);
        context.release();
        bus.unplug();
    }

    // A libusb error is logged once while it repeats, and a different error name gets its own
    // line.
    void open_otherFailure_isLoggedOnceWithItsName()
    {
        LogCapture log;
        FailingOpenBus bus;
        UsbContext context(bus);
        QVERIFY(!context.open(0x1781, 0x0B97));
        // The second identical failure adds no log line.
        QVERIFY(!context.open(0x1781, 0x0B97));
        QCOMPARE(int(context.lastAccess()), int(KeyAccess::Failed));
        QCOMPARE(log.count(QStringLiteral("Could not open the key LIBUSB_ERROR_IO")), 1);
        bus.error = LIBUSB_ERROR_NO_MEM;
        QVERIFY(!context.open(0x1781, 0x0B97));
        QCOMPARE(log.count(QStringLiteral("Could not open the key LIBUSB_ERROR_NO_MEM")), 1);

        // Pulled, and plugged again still refused: the new plug has its line.
        bus.error = LIBUSB_ERROR_NOT_FOUND;
        QVERIFY(!context.open(0x1781, 0x0B97));
        // A not-found result counts as the key being gone, so the same error on the next plug is
        // logged again.
        QCOMPARE(int(context.lastAccess()), int(KeyAccess::Absent));
        bus.error = LIBUSB_ERROR_NO_MEM;
        QVERIFY(!context.open(0x1781, 0x0B97));
        QCOMPARE(log.count(QStringLiteral("Could not open the key LIBUSB_ERROR_NO_MEM")), 2);
        // Looking for the other identity, which is not there, forgets nothing.
        QVERIFY(!context.open(0x1F00, 0x2012));
        QVERIFY(!context.open(0x1781, 0x0B97));
        QCOMPARE(log.count(QStringLiteral("Could not open the key LIBUSB_ERROR_NO_MEM")), 2);
    }

    void open_detachesKernelDriverThenClaims()
    {
        LogCapture log;
        SimulatedBus bus;
        SimulatedKey key;
        // The simulated key reports a kernel driver bound to interface 0, which open() must detach
        // before it can claim.
        key.setKernelDriverActive(0, true);
        bus.plug(&key);
        UsbContext context(bus);
        QVERIFY(context.open(0x1781, 0x0B97));
        QCOMPARE(log.count(QStringLiteral("Kernel driver detached")), 1);
        QVERIFY(!key.kernelDriverActive(0));
    }

    void claimRefused_closesHandleAndLogs_data()
    {
        QTest::addColumn<int>("interfaceNumber");
        QTest::addColumn<QString>("logLine");
        // Rows cover a refused claim on either interface; the log line names the interface and the
        // libusb error.
        QTest::newRow("interface 0") << 0 << "Cloud not claim interface 0 LIBUSB_ERROR_BUSY";
        QTest::newRow("interface 1") << 1 << "Cloud not claim interface 1 LIBUSB_ERROR_BUSY";
    }

    void claimRefused_closesHandleAndLogs()
    {
        QFETCH(int, interfaceNumber);
        QFETCH(QString, logLine);
        LogCapture log;
        SimulatedBus bus;
        SimulatedKey key;
        key.setClaimRefused(interfaceNumber, true);
        bus.plug(&key);
        UsbContext context(bus);
        QVERIFY(!context.open(0x1781, 0x0B97));
        QVERIFY(log.contains(logLine));
        // A refused claim closes the handle at once, so nothing is left open for the caller.
        QVERIFY(!context.handle());
        QCOMPARE(bus.openHandles(), 0);

        // Retried on the next poll: once the key lets go, the claim succeeds.
        key.setClaimRefused(interfaceNumber, false);
        QVERIFY(context.open(0x1781, 0x0B97));
    }

    void claimFailsOnOpenHandle_handleStaysForRelease()
    {
        SimulatedBus bus;
        SimulatedKey key;
        bus.plug(&key);
        UsbContext context(bus);
        libusb_device_handle *handle = context.open(0x1781, 0x0B97);
        QVERIFY(handle);
        key.setClaimRefused(1, true);
        // A second open() that fails its claim returns null but does not close the handle from the
        // first open.
        QVERIFY(!context.open(0x1781, 0x0B97));
        // A link may still read from it, so only release() closes it.
        QCOMPARE(context.handle(), handle);
        QCOMPARE(bus.openHandles(), 1);
        context.release();
        QCOMPARE(bus.openHandles(), 0);
    }

    void releaseOfPulledKey_logsAndCloses()
    {
        LogCapture log;
        SimulatedBus bus;
        SimulatedKey key;
        bus.plug(&key);
        UsbContext context(bus);
        QVERIFY(context.open(0x1781, 0x0B97));
        bus.unplug();
        // After the key is pulled, open() returns null, yet the old handle is kept until
        // release().
        QVERIFY(!context.open(0x1781, 0x0B97));
        // release() tries to release both interfaces, logs each NO_DEVICE failure and still closes
        // the handle.
        context.release();
        QVERIFY(
            log.contains(QStringLiteral("Cloud not release interface 0 LIBUSB_ERROR_NO_DEVICE")));
        QVERIFY(
            log.contains(QStringLiteral("Cloud not release interface 1 LIBUSB_ERROR_NO_DEVICE")));
        QCOMPARE(bus.openHandles(), 0);
    }

    void noKeyOrNoLibusb_yieldsNull()
    {
        LogCapture log;
        SimulatedBus bus;
        {
            // The inner scope destroys this context before the bus is changed for the second one.
            UsbContext context(bus);
            QVERIFY(!context.open(0x1781, 0x0B97));
        }
        SimulatedKey key;
        bus.plug(&key);
        // With initialisation failing, isInitialised() is false and open() yields null even though
        // a key is plugged.
        bus.setInitFails(true);
        UsbContext broken(bus);
        QVERIFY(!broken.isInitialised());
        QVERIFY(!broken.open(0x1781, 0x0B97));
        // containsPart matches part of a line, so the error text after the prefix is not pinned.
        QVERIFY(log.containsPart(QStringLiteral("USB failed ")));
        QCOMPARE(bus.openHandles(), 0);
    }

    // The simulated bus delivers hotplug as libusb does: in order, only to
    // matching callbacks, on the thread that handles events, with the same
    // device for a key's arrival and departure.
    void simulatedBusHotplug_deliversAsLibusbDoes()
    {
        SimulatedBus bus;
        SimulatedKey key, stranger{0x1234, 0x5678};
        libusb_context *context = nullptr;
        QCOMPARE(bus.init(&context), int(LIBUSB_SUCCESS));
        QCOMPARE(bus.hasCapability(LIBUSB_CAP_HAS_HOTPLUG), 1);
        HotplugRecord record;
        libusb_hotplug_callback_handle handle = 0;
        QCOMPARE(bus.hotplugRegisterCallback(context, kBothEvents, 0, 0x1781, 0x0B97,
                                             LIBUSB_HOTPLUG_MATCH_ANY, &HotplugRecord::record,
                                             &record, &handle),
                 int(LIBUSB_SUCCESS));

        // The stranger's identity does not match the registered vendor and product, so only the
        // key's two events reach the record.
        bus.plug(&stranger);
        bus.plug(&key);
        bus.unplug();
        QVERIFY(record.calls.empty()); // nothing before events are handled
        handlePending(bus, context);
        QCOMPARE(int(record.calls.size()), 2);
        QCOMPARE(record.calls[0].first, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        QCOMPARE(record.calls[1].first, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
        // The arrival and departure of one key carry the same device pointer.
        QCOMPARE(record.calls[0].second, record.calls[1].second);

        // A key that pulls itself is reported gone once the bus finds it missing.
        bus.plug(&key);
        key.pull();
        libusb_device_handle *none = nullptr;
        // This open is what lets the bus find the pulled key missing, and the handle stays null.
        QCOMPARE(bus.openDevice(context, 0x1781, 0x0B97, &none), int(LIBUSB_ERROR_NOT_FOUND));
        QVERIFY(!none);
        bus.unplug(); // already reported
        handlePending(bus, context);
        // Calls three and four are this plug's arrival and the pull's departure; the later unplug
        // adds nothing.
        QCOMPARE(int(record.calls.size()), 4);
        QCOMPARE(record.calls[3].first, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);

        // Registering with ENUMERATE reports the key already there at once; a
        // callback that returns 1 is deregistered.
        bus.plug(&key);
        handlePending(bus, context);
        HotplugRecord once;
        once.result = 1;
        QCOMPARE(bus.hotplugRegisterCallback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                             LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                             &HotplugRecord::record, &once, nullptr),
                 int(LIBUSB_SUCCESS));
        // The ENUMERATE callback has already run once inside the register call, before any events
        // are handled. A null handle pointer is accepted when no handle is wanted.
        QCOMPARE(int(once.calls.size()), 1);
        // It returned 1 and was dropped, so only the first callback remains registered.
        QCOMPARE(bus.hotplugCallbacks(), 1);

        bus.hotplugDeregisterCallback(context, handle);
        bus.unplug();
        handlePending(bus, context);
        // Only the arrival from the earlier plug was added, because the departure after
        // deregistration reaches no callback.
        QCOMPARE(int(record.calls.size()), 5);
        QCOMPARE(bus.hotplugCallbacks(), 0);

        bus.setHotplugSupported(false);
        QCOMPARE(bus.hasCapability(LIBUSB_CAP_HAS_HOTPLUG), 0);
        // Without hotplug support, registration fails with LIBUSB_ERROR_NOT_SUPPORTED.
        QCOMPARE(bus.hotplugRegisterCallback(context, kBothEvents, 0, 0x1781, 0x0B97,
                                             LIBUSB_HOTPLUG_MATCH_ANY, &HotplugRecord::record,
                                             &record, nullptr),
                 int(LIBUSB_ERROR_NOT_SUPPORTED));
        bus.exit(context);
    }

    // watchHotplug registers one callback per key identity and calls the given function on each
    // arrival or departure under either identity.
    void watchHotplug_reportsBothIdentitiesUntilStopped()
    {
        LogCapture log;
        SimulatedBus bus;
        SimulatedKey key, second{0x1F00, 0x2012};
        UsbContext context(bus);
        std::atomic<int> changes{0};
        // The counter is atomic and read with QTRY_COMPARE, because the callback runs without this
        // test handling any events.
        QVERIFY(context.watchHotplug([&] { ++changes; }));
        QCOMPARE(bus.hotplugCallbacks(), 2);
        bus.plug(&key);
        QTRY_COMPARE(changes.load(), 1);
        bus.unplug();
        QTRY_COMPARE(changes.load(), 2);
        bus.plug(&second);
        QTRY_COMPARE(changes.load(), 3);
        // Two arrivals, one under each identity, and one departure.
        QCOMPARE(log.count(QStringLiteral("USB key arrived")), 2);
        QCOMPARE(log.count(QStringLiteral("USB key left")), 1);

        context.stopHotplug();
        QVERIFY(!context.watchingHotplug());
        // stopHotplug() deregisters both callbacks.
        QCOMPARE(bus.hotplugCallbacks(), 0);
    }

    void watchHotplug_withoutSupport_reportsFalse()
    {
        LogCapture log;
        SimulatedBus bus;
        bus.setHotplugSupported(false);
        UsbContext context(bus);
        // Without hotplug support, watchHotplug returns false, leaves nothing watched and logs
        // why.
        QVERIFY(!context.watchHotplug([] {}));
        QVERIFY(!context.watchingHotplug());
        QVERIFY(log.contains(QStringLiteral("USB hotplug not supported")));
    }
};

// A core application is created so that QTRY_COMPARE can process events while it waits.
QTEST_GUILESS_MAIN(UsbContextTest)
#include "tst_usbcontext.moc"
