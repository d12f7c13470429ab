/*
 * Checks the flag-delimited, byte-stuffed framing: the 16-bit check sequence, the frames
 * hdlcEncode writes, and hdlcDecodeRead. The decoder keeps its progress in an HdlcRxState plus a
 * target buffer owned by the caller, so one frame may arrive over several reads. Receiver bundles
 * that state and buffer so a test can feed one stream in pieces, while decodeAll decodes a single
 * stream with a fresh Receiver. The rows cover golden frames, round trips of awkward payloads,
 * noise and zero fill between frames, corrupted, overlong and split frames, and the receive
 * capacity.
 */
#include "hdlc.h"

#include <QtTest>

#include <vector>

namespace {

QByteArray encode(const QByteArray &payload)
{
    // maxFrameLength gives the worst-case encoded size for this payload length, so the vector is
    // big enough. hdlcEncode returns how many bytes it actually wrote.
    std::vector<uint8_t> out(hdlc::maxFrameLength(size_t(payload.size())));
    const size_t n = hdlcEncode(reinterpret_cast<const uint8_t *>(payload.constData()),
                                size_t(payload.size()), out.data());
    return QByteArray(reinterpret_cast<const char *>(out.data()), int(n));
}

// The receiving side: decoder state and its target buffer, kept across reads.
struct Receiver
{
    // target is where hdlcDecodeRead collects unescaped bytes; its size is the capacity passed on
    // every call.
    explicit Receiver(uint32_t capacity = hdlc::kRxCapacity) : target(capacity) {}

    // Feeds a byte stream and returns every checked payload it completed.
    QList<QByteArray> feed(const QByteArray &stream)
    {
        QList<QByteArray> frames;
        // The callback runs once for each frame whose check sequence is correct, and the return
        // value counts those frames.
        const size_t completed =
            hdlcDecodeRead(reinterpret_cast<const uint8_t *>(stream.constData()),
                           size_t(stream.size()), target.data(), uint32_t(target.size()), state,
                           [&frames](const uint8_t *payload, int32_t length) {
                               frames
                                   << QByteArray(reinterpret_cast<const char *>(payload), length);
                           });
        // A mismatch between that count and the callbacks aborts the whole test run, not just the
        // current row.
        if (completed != size_t(frames.size()))
            qFatal("hdlcDecodeRead counted %zu frames for %d", completed, int(frames.size()));
        return frames;
    }

    // Both members persist between feed calls, which is what lets a frame that is split across
    // reads be reassembled.
    HdlcRxState state;
    std::vector<uint8_t> target;
};

QList<QByteArray> decodeAll(const QByteArray &stream)
{
    // A new Receiver on each call, so no partial frame carries over from another stream.
    return Receiver().feed(stream);
}

// A payload whose complemented check sequence has the given low and high bytes
// cannot be picked by hand; search a small space for one.
QByteArray payloadWithCheckByte(uint8_t wanted)
{
    // Up to 2^24 three-byte payloads are tried. An empty result means none matched, and callers
    // catch that with QVERIFY(!payload.isEmpty()).
    for (uint32_t i = 0; i < 0x1000000; ++i) {
        const uint8_t p[3] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)};
        const uint16_t fcs = uint16_t(~fcs16(hdlc::kFcsInit, p, 3));
        // A match in either half is enough, since either way a flag or escape value ends up among
        // the check bytes.
        if ((fcs & 0xFF) == wanted || (fcs >> 8) == wanted)
            return QByteArray(reinterpret_cast<const char *>(p), 3);
    }
    return QByteArray();
}

} // namespace

class FramingTest : public QObject
{
    Q_OBJECT

private slots:
    void fcs16_checkValueOfStandardText()
    {
        const QByteArray text("123456789");
        const uint16_t fcs =
            fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(text.constData()), 9);
        // The register is complemented before the comparison; 0x906E is the usual X-25 check value
        // for this text.
        QCOMPARE(uint16_t(~fcs), uint16_t(0x906E));
    }

    void fcs16_runsOnAcrossCalls()
    {
        const QByteArray text("123456789");
        const auto *p = reinterpret_cast<const uint8_t *>(text.constData());
        // Passing the first register back in continues the computation: 4 bytes then 5 give the
        // same register as all 9 at once, because fcs16 applies no final complement.
        QCOMPARE(fcs16(fcs16(hdlc::kFcsInit, p, 4), p + 4, 5), fcs16(hdlc::kFcsInit, p, 9));
    }

    void encode_goldenFrames_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("frame");
        // 0x7E opens and closes the frame. The check bytes 27 ff follow the payload as they are,
        // since neither is 0x7E or 0x7D.
        QTest::newRow("key-info request") << QByteArray::fromHex("01011504000101")
                                          << QByteArray::fromHex("7e0101150400010127ff7e");
        // Each 0x7E or 0x7D in the payload becomes 0x7D followed by the byte xored with 0x20, so
        // 7e turns into 7d 5e and 7d into 7d 5d.
        QTest::newRow("flag and escape in payload")
            << QByteArray::fromHex("7e7d") << QByteArray::fromHex("7e7d5e7d5df1cd7e");
    }

    void encode_goldenFrames()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, frame);
        QCOMPARE(encode(payload).toHex(), frame.toHex());
        // Decoding the golden frame must give back exactly one payload, equal to the input.
        QCOMPARE(decodeAll(frame), QList<QByteArray>{payload});
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("one byte") << QByteArray("\x01", 1);
        QTest::newRow("all flags") << QByteArray(40, '\x7e');
        QTest::newRow("all escapes") << QByteArray(40, '\x7d');
        // 5e and 5d are the escaped forms themselves; sent bare in a payload they must pass
        // through as plain data.
        QTest::newRow("escaped xor values") << QByteArray::fromHex("5e5d207e7d00ff");
        QByteArray every;
        for (int i = 0; i < 256; ++i)
            every.append(char(i));
        QTest::newRow("every byte value") << every;
        QTest::newRow("check byte 0x7E") << payloadWithCheckByte(0x7E);
        QTest::newRow("check byte 0x7D") << payloadWithCheckByte(0x7D);
        // 1021 bytes, one fewer than the 1022 that overlongFrame_isDroppedAndDecoderRecovers
        // expects to be dropped. Every byte is 0x7E, so every byte doubles when encoded.
        QTest::newRow("largest payload") << QByteArray(1021, '\x7e');
    }

    void roundTrip()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(!payload.isEmpty());
        const QByteArray frame = encode(payload);
        // Checks that maxFrameLength really bounds the frame, even for payloads that double in
        // size.
        QVERIFY(frame.size() <= int(hdlc::maxFrameLength(size_t(payload.size()))));
        QCOMPARE(decodeAll(frame), QList<QByteArray>{payload});
    }

    void checkBytesNeedingEscape_areEscapedOnTheWire()
    {
        const QByteArray payload = payloadWithCheckByte(0x7E);
        QVERIFY(!payload.isEmpty());
        const QByteArray frame = encode(payload);
        // Only the two flags may appear unescaped.
        QCOMPARE(frame.count('\x7e'), 2);
        // A third 0x7E would mean a check byte went out raw; 7d 5e is its escaped form.
        QVERIFY(frame.contains(QByteArray::fromHex("7d5e")));
    }

    void zeroFillBeforeFlag_isIgnored()
    {
        const QByteArray payload = QByteArray::fromHex("01011504000101");
        // Zero bytes outside any frame, before the first flag and between frames, are skipped.
        const QByteArray stream =
            QByteArray(20, '\0') + encode(payload) + QByteArray(30, '\0') + encode(payload);
        QCOMPARE(decodeAll(stream), (QList<QByteArray>{payload, payload}));
    }

    void corruptedFrame_isDroppedAndNextDelivered()
    {
        const QByteArray first = QByteArray::fromHex("0101150400aa01");
        const QByteArray second = QByteArray::fromHex("0102");
        QByteArray bad = encode(first);
        // bad[0] is the opening flag, so bad[3] is the third payload byte, and 0x15 becomes 0x14.
        // The check then fails, and only this frame is lost.
        bad[3] = char(bad[3] ^ 0x01);
        QCOMPARE(decodeAll(bad + encode(second)), QList<QByteArray>{second});
    }

    void frameSplitAcrossReads_isReassembled()
    {
        const QByteArray payload(300, 'x');
        const QByteArray frame = encode(payload);
        Receiver receiver;
        // The first 100 bytes are only part of the 304-byte frame (300 payload, 2 check, 2 flags),
        // so nothing completes until the rest arrives.
        QVERIFY(receiver.feed(frame.left(100)).isEmpty());
        QCOMPARE(receiver.feed(frame.mid(100)), QList<QByteArray>{payload});
    }

    // The key's replies arrive in reads of any length up to a packet: how the
    // stream is cut must not change what is decoded.
    void everyCutIntoReads_givesTheSameFrames()
    {
        const QList<QByteArray> payloads{QByteArray(300, '\x7e'),
                                         QByteArray::fromHex("01011504000101"),
                                         QByteArray::fromHex("7d7e7d"), QByteArray(70, 'x')};
        // 00 55 of leading noise, then five zeros after each frame. The 300 flag bytes escape to
        // 600, so many cuts split an escape pair or the check bytes.
        QByteArray stream = QByteArray::fromHex("0055");
        for (const QByteArray &payload : payloads)
            stream += encode(payload) + QByteArray(5, '\0');
        // Every read length from 1 to 63 is tried, each with a fresh Receiver; mid() shortens the
        // last read at the end of the stream.
        for (int cut = 1; cut <= 63; ++cut) {
            Receiver receiver;
            QList<QByteArray> frames;
            for (int at = 0; at < stream.size(); at += cut)
                frames += receiver.feed(stream.mid(at, cut));
            QVERIFY2(frames == payloads, qPrintable(QStringLiteral("reads of %1 bytes").arg(cut)));
        }
    }

    void overlongFrame_isDroppedAndDecoderRecovers()
    {
        // 1022 payload bytes plus two check bytes reach the 1024-byte limit.
        const QByteArray tooLong(1022, 'a');
        const QByteArray next = QByteArray::fromHex("0203");
        Receiver receiver;
        QCOMPARE(receiver.feed(encode(tooLong) + encode(next)), QList<QByteArray>{next});
        // Once the good frame is delivered, no bytes remain collected, so the dropped frame left
        // nothing behind.
        QCOMPARE(receiver.state.collected, 0u);
    }

    void shortFragment_flagRestartsFrame()
    {
        // Noise: a flag, one byte, then a real frame whose opening flag follows.
        const QByteArray payload = QByteArray::fromHex("0a0b0c");
        // The noise flag opens a frame holding only 0x55. The encoded frame's own opening flag
        // ends that fragment, which yields no payload, and the real frame is decoded after it.
        const QByteArray stream = QByteArray::fromHex("7e55") + encode(payload);
        QCOMPARE(decodeAll(stream), QList<QByteArray>{payload});
    }

    // A damaged frame ending in an escape byte, then a good frame. The good
    // frame must start with a byte that is not itself escaped: an escaped
    // first byte re-sets the mark on its own and would hide a leak.
    void escapeBeforeClosingFlag_doesNotLeakIntoNextFrame_data()
    {
        QTest::addColumn<QByteArray>("between");
        QTest::newRow("next frame follows at once") << QByteArray();
        QTest::newRow("zero fill between") << QByteArray(20, '\0');
    }

    void escapeBeforeClosingFlag_doesNotLeakIntoNextFrame()
    {
        QFETCH(QByteArray, between);
        const QByteArray payload = QByteArray::fromHex("11007e");
        Receiver receiver;
        // 7d comes directly before the closing flag. The frame yields nothing, and the flag must
        // clear the pending escape rather than leave it to alter the next frame's first byte.
        QVERIFY(receiver.feed(QByteArray::fromHex("7e0102037d7e")).isEmpty());
        QVERIFY(!receiver.state.escapePending);
        QCOMPARE(receiver.feed(between + encode(payload)), QList<QByteArray>{payload});
    }

    void receiverCapacity_isHonoured()
    {
        const QByteArray payload(10, 'z');
        // 10 payload + 2 check bytes need 13 slots of capacity (12 would fill it).
        QVERIFY(Receiver(12).feed(encode(payload)).isEmpty());
        QCOMPARE(Receiver(13).feed(encode(payload)), QList<QByteArray>{payload});
    }
};

// Runs the slots without creating any application object.
QTEST_APPLESS_MAIN(FramingTest)
#include "tst_framing.moc"
