/*
 * Checks the tag-message codec in ktag.h against fixed byte strings and against itself. Single
 * items are serialised through KTag::serialise, and whole messages through KMessage::serialise,
 * then read back with KMessage::parse, which returns null for anything malformed. Parsed messages
 * are walked with rewind() and then next() until null, or searched with find(). The size asserts
 * fix the layout the other tests rely on: a two-byte message header, then for each item a
 * four-byte header whose last two bytes hold the value length, high byte first, followed by the
 * value.
 */
#include "ktag.h"

#include <QtTest>

#include <memory>
#include <vector>

// Registers the shared pointer type so a QTest data column can hold items. A shared rather than
// unique pointer is used because QVariant stores copyable values and each row's data is copied out
// by QFETCH.
Q_DECLARE_METATYPE(std::shared_ptr<KTag>)

namespace {

QByteArray serialiseItem(const KTag &item)
{
    // 1100 bytes leave room for the largest value the builders allow, 1024 bytes, plus the item's
    // four-byte header.
    uint8_t buffer[1100];
    const size_t n = item.serialise(buffer, sizeof buffer);
    // Only the n bytes the item reports writing are kept.
    return QByteArray(reinterpret_cast<const char *>(buffer), int(n));
}

QByteArray serialise(KMessage &message, size_t size = 1024)
{
    // The vector holds one byte more than the size handed to serialise. When a message is refused
    // and serialise returns 0, the result is an empty array.
    std::vector<uint8_t> buffer(size + 1);
    const size_t n = message.serialise(buffer.data(), size);
    return QByteArray(reinterpret_cast<const char *>(buffer.data()), int(n));
}

std::unique_ptr<KMessage> parse(const QByteArray &bytes)
{
    // Returns null when the bytes do not form a valid message, which the malformed-message tests
    // rely on.
    return KMessage::parse(reinterpret_cast<const uint8_t *>(bytes.constData()),
                           size_t(bytes.size()));
}

} // namespace

class TagCodecTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs an item with its exact wire bytes. The rows cover each integer width, a null
    // item, and strings with and without text.
    void items_serialiseToGoldenBytes_data()
    {
        QTest::addColumn<std::shared_ptr<KTag>>("item");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("string abc") << std::shared_ptr<KTag>(new KTagString(9, "abc"))
                                    << QByteArray::fromHex("090100046162630"
                                                           "0");
        QTest::newRow("16-bit 8088") << std::shared_ptr<KTag>(new KTagUInt16(44, 8088))
                                     << QByteArray::fromHex("2c0300021f98");
        QTest::newRow("32-bit 1000") << std::shared_ptr<KTag>(new KTagUInt32(40, 1000))
                                     << QByteArray::fromHex("2802000400 0003e8");
        QTest::newRow("8-bit 1") << std::shared_ptr<KTag>(new KTagUInt8(21, 1))
                                 << QByteArray::fromHex("1504000101");
        QTest::newRow("null") << std::shared_ptr<KTag>(new KTagNull(7))
                              << QByteArray::fromHex("07000000");
        QTest::newRow("empty string")
            << std::shared_ptr<KTag>(new KTagString(8, "")) << QByteArray::fromHex("0801000100");
    }

    void items_serialiseToGoldenBytes()
    {
        QFETCH(std::shared_ptr<KTag>, item);
        QFETCH(QByteArray, wire);
        // Comparing hex forms makes a mismatch print readable bytes rather than raw data.
        QCOMPARE(serialiseItem(*item).toHex(), wire.toHex());
    }

    void keyInfoRequest_serialisesToGoldenMessage()
    {
        KMessage request(1);
        request.append(std::make_unique<KTagUInt8>(21, 1));
        // The USB link tests send these same bytes as their key-info request, so this pins down
        // the request the key is given.
        QCOMPARE(serialise(request, 256).toHex(), QByteArray("01011504000101"));
    }

    // Lengths around 256 show that the length is split over two bytes: 255 gives high 0 and low
    // 255, 256 gives 1 and 0, 510 gives 1 and 254, and 1000 gives 3 and 232.
    void valueLengths_useBothLengthBytes_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("highByte");
        QTest::newRow("255") << 255 << 0;
        QTest::newRow("256") << 256 << 1;
        QTest::newRow("510") << 510 << 1;
        QTest::newRow("1000") << 1000 << 3;
    }

    void valueLengths_useBothLengthBytes()
    {
        QFETCH(int, length);
        QFETCH(int, highByte);
        QByteArray data(length, '\0');
        // A repeating pattern rather than zeros, so a value copied from the wrong offset would not
        // compare equal; the char conversion keeps only the low byte of i * 7.
        for (int i = 0; i < length; ++i)
            data[i] = char(i * 7);
        KMessage message(5);
        message.append(std::make_unique<KTagBytes>(
            37, reinterpret_cast<const uint8_t *>(data.constData()), size_t(length)));
        // The default 1024 bytes of room fit even the 1000-byte value with its six header bytes.
        const QByteArray wire = serialise(message);
        // Two message header bytes plus four item header bytes, so bytes 4 and 5 of the wire are
        // the item's length, high byte first.
        QCOMPARE(wire.size(), length + 6);
        QCOMPARE(int(uint8_t(wire[4])), highByte);
        QCOMPARE(int(uint8_t(wire[5])), length & 0xFF);

        auto parsed = parse(wire);
        QVERIFY(parsed);
        // rewind() both resets the walk and returns the first item, or null when there is none.
        const KTag *item = parsed->rewind();
        QVERIFY(item);
        QCOMPARE(int(item->length()), length);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(item->value()), length), data);
    }

    // Appends five items of different kinds, checks the byte count against total(), then reads
    // each value back in append order.
    void message_roundTripsEveryKind()
    {
        KMessage message(0);
        message.append(std::make_unique<KTagUInt8>(15, 200));
        message.append(std::make_unique<KTagUInt32>(0, 0x1234ABCD));
        message.append(std::make_unique<KTagString>(3, QByteArray("4321")));
        message.append(std::make_unique<KTagUInt16>(36, 65535));
        message.append(std::make_unique<KTagNull>(22));
        QCOMPARE(int(message.count()), 5);
        const QByteArray wire = serialise(message, 256);
        // total() counts only the items; the two extra bytes are the message header.
        QCOMPARE(wire.size(), int(message.total()) + 2);

        auto parsed = parse(wire);
        QVERIFY(parsed);
        QCOMPARE(int(parsed->code()), 0);
        QCOMPARE(int(parsed->count()), 5);
        KTag *item = parsed->rewind();
        QCOMPARE(int(item->tag()), 15);
        QCOMPARE(int(item->uint8Value()), 200);
        item = parsed->next();
        QCOMPARE(item->uint32Value(), 0x1234ABCDu);
        item = parsed->next();
        QCOMPARE(item->text(), QByteArray("4321"));
        char pin[32];
        // stringValue copies the text with its terminating NUL and returns 5 for the four
        // characters. With only 4 bytes of room it refuses and returns 0.
        QCOMPARE(int(item->stringValue(pin, sizeof pin)), 5);
        QCOMPARE(QByteArray(pin), QByteArray("4321"));
        QCOMPARE(int(item->stringValue(pin, 4)), 0);
        item = parsed->next();
        QCOMPARE(int(item->uint16Value()), 65535);
        item = parsed->next();
        QCOMPARE(int(item->kind()), int(KTag::Null));
        // next() past the last item returns null, which is what ends walk loops.
        QCOMPARE(parsed->next(), nullptr);
    }

    // Loops of the form rewind(); next() once handled the first item twice,
    // so every reply walked that way logged its first item twice.
    void walk_visitsEachItemOnce()
    {
        auto parsed = parse(QByteArray::fromHex("0103"
                                                "3d04000105"
                                                "3f040001ff"
                                                "0f04000107"));
        QVERIFY(parsed);
        QVector<int> tags;
        for (KTag *item = parsed->rewind(); item; item = parsed->next())
            tags << item->tag();
        QCOMPARE(tags, (QVector<int>{61, 63, 15}));
        // A second walk starts again at the first item.
        QCOMPARE(int(parsed->rewind()->tag()), 61);
        // next() after a fresh rewind() moves to the second item, so rewind() resets the position
        // rather than carrying it over.
        QCOMPARE(int(parsed->next()->tag()), 63);
    }

    // Each row breaks one rule that parse() checks: the overall length, the announced item count,
    // the kind code, an item length past the buffer, a cut-off item header, or an integer item too
    // short for its width.
    void malformedMessages_doNotParse_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("too short") << QByteArray::fromHex("01");
        QTest::newRow("announces two holds one") << QByteArray::fromHex("01021504000101");
        QTest::newRow("announces one holds two") << QByteArray::fromHex("010115040001011604000102");
        QTest::newRow("kind code 6") << QByteArray::fromHex("01011506000101");
        QTest::newRow("length past end") << QByteArray::fromHex("0101010100056162");
        QTest::newRow("truncated header") << QByteArray::fromHex("01011504");
        QTest::newRow("32-bit item of 2 bytes") << QByteArray::fromHex("010100020002abcd");
        QTest::newRow("16-bit item of 1 byte") << QByteArray::fromHex("0101240300 01ab");
        QTest::newRow("8-bit item of 0 bytes") << QByteArray::fromHex("010115040000");
    }

    void malformedMessages_doNotParse()
    {
        QFETCH(QByteArray, wire);
        // Any of these must yield null rather than a partly parsed message.
        QVERIFY(!parse(wire));
    }

    // An item whose wire length is not what its kind suggests must not throw the
    // items behind it out of step, nor lend them its bytes.
    void oddItems_keepFollowingItemsInStep_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<int>("firstTag");
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("secondTag");
        QTest::addColumn<QString>("second");
        // A 16-bit item carrying four value bytes still reads as 8088, and the tag after it is
        // found at its own offset rather than inside the extra bytes.
        QTest::newRow("16-bit item with 4 bytes on the wire")
            << QByteArray::fromHex("0102"
                                   "240300041f98aaaa"
                                   "2c0300020050")
            << 36 << "8088" << 44 << "80";
        // A string with no NUL on the wire is still read in full. One with an embedded NUL reads
        // only up to the NUL, and the item after it is still parsed.
        QTest::newRow("string without NUL") << QByteArray::fromHex("0102"
                                                                   "01010003616263"
                                                                   "02010003646500")
                                            << 1 << "abc" << 2 << "de";
        QTest::newRow("string with an embedded NUL") << QByteArray::fromHex("0102"
                                                                            "010100056162006300"
                                                                            "1504000107")
                                                     << 1 << "ab" << 21 << "7";
    }

    void oddItems_keepFollowingItemsInStep()
    {
        QFETCH(QByteArray, wire);
        QFETCH(int, firstTag);
        QFETCH(QString, first);
        QFETCH(int, secondTag);
        QFETCH(QString, second);
        auto parsed = parse(wire);
        QVERIFY(parsed);
        // Looks an item up by tag and formats it by kind, so each row can compare its values as
        // text. Any kind not listed falls back to the 32-bit reading.
        auto valueOf = [&parsed](int tag) {
            const KTag *item = parsed->find(uint8_t(tag));
            if (!item)
                return QStringLiteral("(missing)");
            switch (item->kind()) {
            case KTag::String:
                return QString::fromLatin1(item->text());
            case KTag::UInt16:
                return QString::number(item->uint16Value());
            case KTag::UInt8:
                return QString::number(item->uint8Value());
            default:
                return QString::number(item->uint32Value());
            }
        };
        QCOMPARE(valueOf(firstTag), first);
        QCOMPARE(valueOf(secondTag), second);
    }

    void serialise_refusesEmptyAndOversizedMessages()
    {
        KMessage empty(1);
        // A message with no items is refused: serialise returns 0.
        QCOMPARE(serialise(empty).size(), 0);

        KMessage message(1);
        message.append(std::make_unique<KTagString>(1, QByteArray(250, 'x')));
        // 250 characters plus the NUL make a 251-byte value, and with the four-byte header the
        // item totals 255.
        QCOMPARE(int(message.total()), 255);
        uint8_t small[256];
        QCOMPARE(int(message.serialise(small, 256)), 0); // needs 257
        // Exactly total() plus two bytes is enough room.
        QCOMPARE(serialise(message, 257).size(), 257);

        KMessage big(1);
        big.append(std::make_unique<KTagString>(1, QByteArray(1019, 'x'))); // 1020 + 4 bytes
        std::vector<uint8_t> room(2048);
        // Even with 2048 bytes of room this 1026-byte message is refused, so the limit is on the
        // message size and not only on the room given.
        QCOMPARE(int(big.serialise(room.data(), room.size())), 0);
    }

    void builders_capValueSizes()
    {
        QByteArray data(1500, 'q');
        KTagBytes bytes(37, reinterpret_cast<const uint8_t *>(data.constData()), 1500);
        // Byte values are cut to 1024 bytes.
        QCOMPARE(int(bytes.length()), 1024);

        KTagString longText(1, QByteArray(2000, 'w'));
        // Strings are cut so that the 1023 kept characters plus the NUL fill 1024 bytes.
        QCOMPARE(int(longText.length()), 1024);
        QCOMPARE(longText.text().size(), 1023);

        KTagString early(1, QByteArray("ab\0cd", 5));
        // The text stops at the first NUL, and the length counts the two characters plus one
        // terminating NUL.
        QCOMPARE(early.text(), QByteArray("ab"));
        QCOMPARE(int(early.length()), 3);
    }

    void append_refusesNullItemAndCountsTotal()
    {
        KMessage message(1);
        // append returns the new item count, and for null it leaves the count unchanged.
        QCOMPARE(int(message.append(nullptr)), 0);
        QCOMPARE(int(message.append(std::make_unique<KTagUInt8>(1, 1))), 1);
        QCOMPARE(int(message.append(std::make_unique<KTagString>(2, "abc"))), 2);
        // The 8-bit item takes 5 bytes and the three-character string takes 8, since its value is
        // the text plus a NUL.
        QCOMPARE(int(message.total()), 5 + 8);
        message.clear();
        QCOMPARE(int(message.count()), 0);
        // After clear() a walk has nothing to return.
        QCOMPARE(message.rewind(), nullptr);
    }

    void find_laterItemWins()
    {
        const QByteArray wire = QByteArray::fromHex("0102"
                                                    "2403000200 50"
                                                    "2403000200 51");
        auto parsed = parse(wire);
        QVERIFY(parsed);
        // Both items carry tag 36, and find() returns the second one's value.
        QCOMPARE(int(parsed->find(36)->uint16Value()), 0x51);
    }

    void numbersOfEmptyOrShortValues_readAsZero()
    {
        KTagNull null(1);
        // A null item has no value bytes, so every integer reading gives 0.
        QCOMPARE(int(null.uint8Value()), 0);
        QCOMPARE(int(null.uint16Value()), 0);
        QCOMPARE(null.uint32Value(), 0u);
        KTagUInt8 small(2, 9);
        // A one-byte value is too short for a 16-bit reading, which then gives 0 rather than
        // reading past it.
        QCOMPARE(int(small.uint16Value()), 0);
        QCOMPARE(int(small.uint8Value()), 9);
    }
};

// No application object is created, since nothing here needs an event loop.
QTEST_APPLESS_MAIN(TagCodecTest)
#include "tst_tagcodec.moc"
