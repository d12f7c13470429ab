#include "logcapture.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "usbcontext.h"

#include <QtTest>

class UsbContextTest : public QObject
{
    Q_OBJECT

private slots:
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
        for (const auto &id : keyusb::kKeyIds)
            found += context.open(id.vendor, id.product) ? 1 : 0;
        // Once open, the handle is reused whatever pair is asked for.
        QCOMPARE(found, vendor == 0x1781 ? 2 : 1);
        QVERIFY(context.handle());
        QCOMPARE(bus.openHandles(), 1);
        context.release();
        QCOMPARE(bus.openHandles(), 0);
        QVERIFY(!context.handle());
    }

    void open_detachesKernelDriverThenClaims()
    {
        LogCapture log;
        SimulatedBus bus;
        SimulatedKey key;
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
        QVERIFY(!context.open(0x1781, 0x0B97));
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
            UsbContext context(bus);
            QVERIFY(!context.open(0x1781, 0x0B97));
        }
        SimulatedKey key;
        bus.plug(&key);
        bus.setInitFails(true);
        UsbContext broken(bus);
        QVERIFY(!broken.isInitialised());
        QVERIFY(!broken.open(0x1781, 0x0B97));
        QVERIFY(log.containsPart(QStringLiteral("USB failed ")));
        QCOMPARE(bus.openHandles(), 0);
    }
};

QTEST_GUILESS_MAIN(UsbContextTest)
#include "tst_usbcontext.moc"
