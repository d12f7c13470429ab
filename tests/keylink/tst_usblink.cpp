/*
 * Tests USBinterface, the link that frames payloads with HDLC, sends them to the key in fixed-size
 * packets and reassembles its replies on a listener thread. LinkFixture supplies a simulated bus
 * and key, opens the link and counts disconnect signals. Faults set on the SimulatedKey drive
 * corrupted, late, held and oversized replies and the retries they cause. transact sends one
 * request and waits for its reply in the same buffer, returning the reply length or -1, and
 * replyMatchFor lets a transaction drop replies meant for another request.
 */
#include "hdlc.h"
#include "keytags.h"
#include "ktag.h"
#include "linkfixture.h"
#include "logcapture.h"
#include "replymatch.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

QByteArray keyInfoRequest()
{
    // The same bytes as the one-item request built in the tag codec test.
    return QByteArray::fromHex("01011504000101");
}

int32_t transact(USBinterface &link, const QByteArray &request, std::vector<uint8_t> &buffer)
{
    // The request is copied to the front of the buffer, which must be at least as long, and the
    // reply is written over it.
    std::copy(request.begin(), request.end(), buffer.begin());
    // The buffer size is the reply capacity, and 10000 is the per-attempt timeout that the
    // silent-key test finds logged three times.
    return link.transaction(buffer.data(), uint32_t(request.size()), uint32_t(buffer.size()),
                            10000);
}

std::unique_ptr<KMessage> parseReply(const std::vector<uint8_t> &buffer, int32_t length)
{
    return KMessage::parse(buffer.data(), size_t(length));
}

size_t frameLength(const std::vector<uint8_t> &payload, int32_t length)
{
    // The frame buffer is sized by hdlc::maxFrameLength so any escaping fits; only the encoded
    // length is returned.
    std::vector<uint8_t> frame(hdlc::maxFrameLength(size_t(length)));
    return hdlcEncode(payload.data(), size_t(length), frame.data());
}

} // namespace

class UsbLinkTest : public QObject
{
    Q_OBJECT

private slots:
    // Each packet carries 63 bytes. 59 payload bytes frame to 63 and fit in one packet, and 60
    // frame to 64 and need two. 996 frame to 1000, which takes 16 packets, since 15 hold only 945.
    void packets_areSixtyThreeBytesZeroPadded_data()
    {
        QTest::addColumn<int>("payloadLength");
        QTest::addColumn<int>("packets");
        // A plain payload frames to n + 4 bytes.
        QTest::newRow("frame of 63 bytes") << 59 << 1;
        QTest::newRow("frame of 64 bytes") << 60 << 2;
        QTest::newRow("frame of 126 bytes") << 122 << 2;
        QTest::newRow("frame of 1000 bytes") << 996 << 16;
    }

    void packets_areSixtyThreeBytesZeroPadded()
    {
        QFETCH(int, payloadLength);
        QFETCH(int, packets);
        LinkFixture f;
        QVERIFY(f.open());
        // 0x41 needs no escaping, so the frame is exactly the payload plus four bytes.
        std::vector<uint8_t> payload(size_t(payloadLength), 0x41);
        QVERIFY(f.link->send(payload.data(), uint32_t(payload.size())));

        const QList<QByteArray> sent = f.bus.outPackets();
        QCOMPARE(sent.size(), packets);
        QByteArray stream;
        for (const QByteArray &packet : sent) {
            QCOMPARE(packet.size(), USBinterface::kPacketSize);
            stream += packet;
        }
        const int frameBytes = payloadLength + 4;
        QCOMPARE(uint8_t(stream[0]), hdlc::kFlag);
        QCOMPARE(uint8_t(stream[frameBytes - 1]), hdlc::kFlag);
        // Everything after the closing flag is zero padding.
        QCOMPARE(stream.mid(frameBytes), QByteArray(stream.size() - frameBytes, '\0'));
        // The key must decode the frame back to a payload of the original length.
        QVERIFY(f.key.waitForReceived(1, std::chrono::seconds(5)));
        QCOMPARE(f.key.received().first().payload.size(), payloadLength);
    }

    void transaction_returnsKeyReply()
    {
        LinkFixture f;
        SimulatedKey::Info info = f.key.info();
        // A distinctive serial shows that the reply is the key's own answer rather than a default.
        info.serial = 0xCAFE0042;
        f.key.setInfo(info);
        QVERIFY(f.open());

        std::vector<uint8_t> buffer(256);
        const int32_t n = transact(*f.link, keyInfoRequest(), buffer);
        QVERIFY(n > 0);
        auto reply = parseReply(buffer, n);
        QVERIFY(reply);
        QVERIFY(reply->find(keytag::Serial));
        QCOMPARE(reply->find(keytag::Serial)->uint32Value(), 0xCAFE0042u);
        QCOMPARE(f.key.received().size(), 1);
        // Exactly one request reached the key, and it arrived unchanged.
        QCOMPARE(f.key.received().first().payload, keyInfoRequest());
    }

    void replySplitAcrossReads_isReassembled()
    {
        LogCapture log;
        LinkFixture f;
        // Each bus read returns at most 7 bytes, so the reply arrives in pieces.
        f.bus.setMaxReadLength(7);
        QVERIFY(f.open());
        std::vector<uint8_t> buffer(256);
        const int32_t n = transact(*f.link, keyInfoRequest(), buffer);
        QVERIFY(n > 0);
        QVERIFY(parseReply(buffer, n));
        // Reads that end inside a frame say so.
        QVERIFY(log.contains(QStringLiteral("HDLC frame error")));
    }

    void corruptedReply_isDroppedAndNextDelivered()
    {
        LogCapture log;
        LinkFixture f;
        // Only the first key-info reply has a bad frame check, so one retry is expected and the
        // key sees the request twice.
        f.key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::CorruptFcs, 1);
        QVERIFY(f.open());
        std::vector<uint8_t> buffer(256);
        const int32_t n = transact(*f.link, keyInfoRequest(), buffer);
        QVERIFY(n > 0);
        QVERIFY(parseReply(buffer, n));
        QCOMPARE(log.count(QStringLiteral("\nTRANSACTION retry\n")), 1);
        QCOMPARE(log.count(QStringLiteral("\nTRANSACTION retry last time\n")), 0);
        QCOMPARE(f.key.receivedCount(), 2);
    }

    void silentKey_threeAttemptsThenMinusOne()
    {
        LogCapture log;
        LinkFixture f;
        // The key never answers key-info, so every attempt times out; the retry line and the
        // last-time line mark the second and third attempts.
        f.key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Silent);
        QVERIFY(f.open());
        std::vector<uint8_t> buffer(256);
        QCOMPARE(transact(*f.link, keyInfoRequest(), buffer), -1);
        QCOMPARE(log.count(QStringLiteral("\nTRANSACTION retry\n")), 1);
        QCOMPARE(log.count(QStringLiteral("\nTRANSACTION retry last time\n")), 1);
        QCOMPARE(log.count(QStringLiteral("Timed out after: 10000")), 3);
        // Every attempt sends the whole request, unchanged.
        const auto received = f.key.received();
        QCOMPARE(received.size(), 3);
        for (const auto &message : received)
            QCOMPARE(message.payload, keyInfoRequest());
    }

    void lateReply_arrivesOnARetry()
    {
        LinkFixture f;
        // Later than one 200 ms attempt, well within the next.
        f.key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Late, 1, 300);
        QVERIFY(f.open());
        std::vector<uint8_t> buffer(256);
        QVERIFY(transact(*f.link, keyInfoRequest(), buffer) > 0);
    }

    // Regression: a reply that came after its exchange gave up was taken by
    // the next exchange as its own.
    void lateReply_neverAnswersTheNextRequest()
    {
        LogCapture log;
        LinkFixture f;
        QVERIFY(f.open());
        // Builds a request for one tag, with kNoProfile as its value.
        const auto request = [](uint8_t tag) {
            auto message = std::make_unique<KMessage>(keycode::Request);
            message->append(std::make_unique<KTagUInt8>(tag, kNoProfile));
            return message;
        };
        const auto ask = [&f](KMessage &message, std::vector<uint8_t> &buffer, uint32_t timeout) {
            const size_t length = message.serialise(buffer.data(), buffer.size());
            // Passing replyMatchFor(message) lets the transaction tell its own reply from a late
            // one to another request.
            return f.link->transaction(buffer.data(), uint32_t(length), uint32_t(buffer.size()),
                                       timeout, replyMatchFor(message));
        };

        // The count is answered only later: all three attempts give up.
        f.key.setFault(SimulatedKey::Request::ProfileCount, SimulatedKey::Fault::Hold);
        auto count = request(keytag::ProfileCount);
        std::vector<uint8_t> buffer(256);
        QCOMPARE(ask(*count, buffer, 1000), -1);
        // Each of the three attempts left one reply held at the key.
        QCOMPARE(f.key.heldCount(), 3);

        // The three late answers go out just before the next request's own.
        f.key.setFault(SimulatedKey::Request::ActiveProfile, SimulatedKey::Fault::Hold);
        auto active = request(keytag::ActiveProfile);
        std::vector<uint8_t> next(256);
        std::atomic<int32_t> result{0};
        // The exchange runs on its own thread because the held replies are released only after the
        // key has seen this request.
        std::thread exchange([&] { result = ask(*active, next, 100000); });
        // Four requests in all: the three count attempts and this one.
        const bool asked = f.key.waitForReceived(4, std::chrono::seconds(10));
        f.key.releaseHeld();
        exchange.join();
        // The wait's result is checked only after join(), so a failed check cannot return while
        // the thread is still joinable.
        QVERIFY(asked);

        QVERIFY(result.load() > 0);
        auto reply = parseReply(next, result.load());
        QVERIFY(reply);
        QVERIFY(reply->find(keytag::ActiveProfile));
        QVERIFY(!reply->find(keytag::ProfileCount));
        // Each of the three late count replies is logged and dropped.
        QCOMPARE(log.count(QStringLiteral("Dropped a reply to profile count read while waiting "
                                          "for the reply to active profile read")),
                 3);
        // Asked once: a late answer does not cost the next request a retry.
        QCOMPARE(f.key.receivedCount(), 4);
    }

    void receive_capacityEdges()
    {
        LinkFixture f;
        QVERIFY(f.open());
        std::vector<uint8_t> buffer(1024);
        // A first transaction measures the reply length that serves as the capacity below.
        const int32_t length = transact(*f.link, keyInfoRequest(), buffer);
        QVERIFY(length > 0);

        // The reply comes late enough that receive is already waiting for it.
        const QByteArray request = keyInfoRequest();
        const auto *bytes = reinterpret_cast<const uint8_t *>(request.constData());
        f.key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Late, 1, 100);
        QVERIFY(f.link->send(bytes, uint32_t(request.size())));
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        // With capacity equal to the reply length, receive() returns 0.
        QCOMPARE(f.link->receive(buffer.data(), uint32_t(length), 40000), 0);
        QCOMPARE(buffer[0], uint8_t(0xEE)); // nothing copied

        f.key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Late, 1, 100);
        QVERIFY(f.link->send(bytes, uint32_t(request.size())));
        // One byte more is enough for the whole reply to be returned.
        QCOMPARE(f.link->receive(buffer.data(), uint32_t(length + 1), 40000), length);
        QVERIFY(parseReply(buffer, length));
    }

    void oversizedReply_isDroppedAsNoReply()
    {
        LinkFixture f;
        // The reply is made 1100 bytes long, more than the 1024-byte buffer holds, and the
        // transaction fails as if no reply came.
        f.key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Oversized, -1, 1100);
        QVERIFY(f.open());
        std::vector<uint8_t> buffer(1024);
        QCOMPARE(transact(*f.link, keyInfoRequest(), buffer), -1);
        // Dropping the reply leaves the listener running.
        QVERIFY(f.link->listening());
    }

    void largeFrames_travelBothWays()
    {
        LinkFixture f;
        SimulatedKey::Info info = f.key.info();
        info.server = QByteArray(63, '\x7e'); // every byte escaped on the wire
        info.assetServer = QByteArray(63, '\x7d');
        info.box = QByteArray(31, 'b');
        f.key.setInfo(info);
        QVERIFY(f.open());
        std::vector<uint8_t> buffer(1024);
        const int32_t n = transact(*f.link, keyInfoRequest(), buffer);
        QVERIFY(n > 0);
        // The escaped texts push the encoded frame past 256 bytes.
        QVERIFY(frameLength(buffer, n) > 256);
        auto reply = parseReply(buffer, n);
        QVERIFY(reply);
        QCOMPARE(reply->find(keytag::Server)->text(), info.server);
        QCOMPARE(reply->find(keytag::AssetServer)->text(), info.assetServer);
    }

    void fullSpeed_replyEndingInFullPacketArrivesWhole()
    {
        LinkFixture f;
        f.bus.setFullSpeed(true);
        QVERIFY(f.open());
        std::vector<uint8_t> buffer(256);
        bool sawFullPacketEnd = false;
        // Grow the box text until the reply frame ends exactly on a 64-byte packet.
        for (int boxLength = 1; boxLength <= 64 && !sawFullPacketEnd; ++boxLength) {
            SimulatedKey::Info info = f.key.info();
            info.box = QByteArray(boxLength, 'B');
            f.key.setInfo(info);
            const int32_t n = transact(*f.link, keyInfoRequest(), buffer);
            // The failure message names the box length that broke.
            QVERIFY2(n > 0, qPrintable(QStringLiteral("box length %1").arg(boxLength)));
            QCOMPARE(parseReply(buffer, n)->find(keytag::Box)->text(), info.box);
            // The decoded reply is framed again to see whether its frame ended on a 64-byte
            // boundary.
            sawFullPacketEnd = frameLength(buffer, n) % 64 == 0;
        }
        QVERIFY(sawFullPacketEnd);
    }

    void unplugWhileIdle_emitsDisconnectedAndStopsListener()
    {
        LogCapture log;
        LinkFixture f;
        QVERIFY(f.open());
        f.bus.unplug();
        // The disconnect signal and the thread's end come asynchronously, hence the polling
        // checks.
        QTRY_VERIFY(f.disconnects.load() >= 1);
        QTRY_VERIFY(!f.link->listening());
        QTRY_VERIFY(f.link->isFinished());
        // The listener logs its error when the bus goes away.
        QVERIFY(log.containsPart(QStringLiteral("Listener err")));
        const QByteArray request = keyInfoRequest();
        // Once the listener has stopped, send() fails.
        QVERIFY(!f.link->send(reinterpret_cast<const uint8_t *>(request.constData()),
                              uint32_t(request.size())));
    }

    void unplugMidExchange_failsTheExchangeAndEmitsDisconnected()
    {
        LinkFixture f;
        // Held replies keep the exchange waiting until the unplug.
        f.key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Hold);
        QVERIFY(f.open());
        std::vector<uint8_t> buffer(256);
        // Starts at 1, so the -1 check proves the exchange returned its failure.
        std::atomic<int32_t> result{1};
        std::thread exchange([&] { result = transact(*f.link, keyInfoRequest(), buffer); });
        // The unplug comes only after the key has the request, so the exchange is truly under way.
        QVERIFY(f.key.waitForReceived(1, std::chrono::seconds(5)));
        f.bus.unplug();
        exchange.join();
        QCOMPARE(result.load(), -1);
        // The listener wakes the exchange before it signals the loss, so the
        // signal may come just after the exchange returned.
        QTRY_VERIFY(f.disconnects.load() >= 1);
        QTRY_VERIFY(!f.link->listening());
    }

    void keyPulledAfterPackets_failsTheSend()
    {
        LogCapture log;
        LinkFixture f;
        QVERIFY(f.open());
        // The key disappears after taking one packet.
        f.key.pullAfterPackets(1);
        std::vector<uint8_t> payload(100, 0x55); // two packets
        QVERIFY(!f.link->send(payload.data(), uint32_t(payload.size())));
        // The second packet's bulk transfer fails with no device.
        QVERIFY(
            log.containsPart(QStringLiteral("libusb_bulk_transfer err LIBUSB_ERROR_NO_DEVICE")));
        // The disconnect is already counted when send() returns, with no polling needed.
        QVERIFY(f.disconnects.load() >= 1);
    }

    void nullHandle_noListenerAndNoSend()
    {
        LogCapture log;
        SimulatedBus bus;
        // With no handle, start() logs and ends the thread at once, and send() refuses.
        USBinterface link(nullptr, bus, nullptr);
        link.start();
        QVERIFY(link.wait(5000));
        QVERIFY(log.contains(QStringLiteral("USB handle not specified, listener NOT started ")));
        const uint8_t byte = 1;
        QVERIFY(!link.send(&byte, 1));
    }
};

// A core application lets the QTRY checks process events while they poll.
QTEST_GUILESS_MAIN(UsbLinkTest)
#include "tst_usblink.moc"
