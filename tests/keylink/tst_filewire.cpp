/*
 * Checks the file-transfer helpers against expected bytes built by hand. Covered are the CRC-8
 * over each firmware block, the split of a firmware file into blocks that each carry a length and
 * a CRC, and the colour reduction of bitmap pixel data. Also covered are the chunk, start, end and
 * removal messages with their serialised layout, and the naming and file-kind rules applied before
 * a file goes to the key. The helpers in the anonymous namespace give the tests a reference CRC, a
 * fixed payload and a way to turn a KMessage into bytes. The test slots share no state.
 */
#include "crc8.h"
#include "filewire.h"

#include <QtTest>

namespace {

// The CRC-8 as its definition reads, bit by bit, to check the table against.
uint8_t crc8ByDefinition(const QByteArray &bytes)
{
    // Reflected bit order: each byte is xored into the low end, then shifted right eight times,
    // xoring 0x8C whenever a 1 bit drops out. It starts at 0 with no final xor, so empty input
    // gives 0.
    uint8_t crc = 0;
    for (char c : bytes) {
        crc ^= uint8_t(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
    }
    return crc;
}

// Adapts a QByteArray to crc8's pointer-and-length form, passing no third argument, so the
// register starts fresh.
uint8_t crc8Of(const QByteArray &bytes)
{
    return crc8(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
}

QByteArray serialised(KMessage &message)
{
    // The buffer is larger than the 1024 bytes offered to serialise. The returned count trims it,
    // so a message that does not fit gives an empty array, as chunkMessage_largestThatSerialises
    // expects.
    QByteArray out(2048, '\0');
    const size_t n = message.serialise(reinterpret_cast<uint8_t *>(out.data()), 1024);
    out.resize(int(n));
    return out;
}

// Bytes 0..n-1 counting up, so every block holds different data.
QByteArray counting(int n)
{
    QByteArray bytes(n, '\0');
    // The char conversion keeps i * 7 + 3 modulo 256. Because 7 is odd, any 256 consecutive bytes
    // hold every value once. Example: i = 37 gives 262, stored as 6.
    for (int i = 0; i < n; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

} // namespace

class FileWireTest : public QObject
{
    Q_OBJECT

private slots:
    void crc8_checkValue()
    {
        // 0xA1 is this CRC's usual check value over the nine ASCII digits.
        QCOMPARE(int(crc8Of("123456789")), 0xA1);
        QCOMPARE(int(crc8Of(QByteArray())), 0);
        // Continuing over a second part gives the CRC of the whole.
        const uint8_t first = crc8Of("1234");
        // Passing the first part's CRC as the third argument continues the register across calls.
        QCOMPARE(int(crc8(reinterpret_cast<const uint8_t *>("56789"), 5, first)), 0xA1);
        const QByteArray all = counting(256);
        // 256 counting bytes feed every byte value through crc8 once, compared against the
        // bit-by-bit reference.
        QCOMPARE(crc8Of(all), crc8ByDefinition(all));
    }

    void firmware_600BytesBecomeThreeBlocks()
    {
        const QByteArray file = counting(600);
        const QByteArray image = filewire::toFirmwareBlocks(file);
        // 600 bytes split into blocks of 256, 256 and 88. Each block adds a 4-byte length and one
        // CRC byte, so 600 + 3 × 5 = 615.
        QCOMPARE(image.size(), 615);
        QCOMPARE(filewire::firmwareImageLength(600), uint64_t(615));

        QByteArray expected;
        // Each block starts with its length as a 32-bit little-endian number: 00010000 is 256 and
        // 58000000 is 88. The CRC byte covers only the block's data, not its length.
        expected += QByteArray::fromHex("00010000") + file.mid(0, 256);
        expected += char(crc8ByDefinition(file.mid(0, 256)));
        expected += QByteArray::fromHex("00010000") + file.mid(256, 256);
        expected += char(crc8ByDefinition(file.mid(256, 256)));
        expected += QByteArray::fromHex("58000000") + file.mid(512, 88);
        expected += char(crc8ByDefinition(file.mid(512, 88)));
        QCOMPARE(image, expected);
    }

    void firmware_imageLengthAtTheKeysLimit_data()
    {
        QTest::addColumn<qulonglong>("fileLength");
        QTest::addColumn<qulonglong>("imageLength");
        // Rows check the rounding to blocks: 1 byte is one block (1 + 5 = 6), and 257 bytes need
        // two (257 + 10 = 267).
        QTest::newRow("one byte") << 1ull << 6ull;
        QTest::newRow("one full block") << 256ull << 261ull;
        QTest::newRow("one byte more") << 257ull << 267ull;
        // 514243 bytes need 2009 blocks, so 514243 + 2009 × 5 = 524288 (512 KiB). One more file
        // byte still lands in the last block and gives 524289.
        QTest::newRow("largest that fits") << 514243ull << 524288ull;
        QTest::newRow("one byte too many") << 514244ull << 524289ull;
    }

    void firmware_imageLengthAtTheKeysLimit()
    {
        QFETCH(qulonglong, fileLength);
        QFETCH(qulonglong, imageLength);
        // Checks that the length formula and the real block image agree for every row.
        QCOMPARE(qulonglong(filewire::firmwareImageLength(fileLength)), imageLength);
        QCOMPARE(qulonglong(filewire::toFirmwareBlocks(QByteArray(int(fileLength), 'x')).size()),
                 imageLength);
    }

    void bitmap_reducedFromPixelOffset()
    {
        QByteArray bitmap = counting(200);
        // The offset is read from bytes 10 to 13. counting left nonzero values there, so the upper
        // three are cleared to make the offset exactly 54.
        bitmap[10] = 54; // pixel data at 54, little-endian
        bitmap[11] = bitmap[12] = bitmap[13] = 0;
        const QByteArray original = bitmap;
        QVERIFY(filewire::reduceColours(bitmap));
        QCOMPARE(bitmap.size(), original.size());
        QCOMPARE(bitmap.left(54), original.left(54));
        // Every byte from the offset on is divided by 4 and every header byte is kept. Example:
        // byte 54 holds 54 × 7 + 3 = 381, modulo 256 that is 125, and it becomes 31.
        for (int i = 54; i < bitmap.size(); ++i)
            QCOMPARE(int(uint8_t(bitmap[i])), int(uint8_t(original[i])) / 4);
    }

    void bitmap_offsetOutsideFileLeavesItAlone_data()
    {
        QTest::addColumn<QByteArray>("bitmap");
        QByteArray header(60, '\x80');
        // The offset is stored little-endian. An offset equal to the buffer's size leaves no pixel
        // byte, so it must be refused.
        header.replace(10, 4, QByteArray::fromHex("3c000000")); // 60: the length itself
        QTest::newRow("offset equals length") << header;
        header.replace(10, 4, QByteArray::fromHex("ffffffff"));
        QTest::newRow("offset far past the end") << header;
        // 13 bytes stop short of byte 13, the last byte of the offset field, so no offset can be
        // read.
        QTest::newRow("too short for an offset") << QByteArray(13, '\x80');
    }

    void bitmap_offsetOutsideFileLeavesItAlone()
    {
        QFETCH(QByteArray, bitmap);
        const QByteArray original = bitmap;
        // A refused bitmap reports false and must come back byte for byte unchanged.
        QVERIFY(!filewire::reduceColours(bitmap));
        QCOMPARE(bitmap, original);
    }

    void chunkMessage_ofAThousandBytesIs1012()
    {
        const QByteArray chunk = counting(1000);
        auto message = filewire::chunkMessage(reinterpret_cast<const uint8_t *>(chunk.constData()),
                                              size_t(chunk.size()));
        const QByteArray bytes = serialised(*message);
        // 2 message header bytes, a 4-byte item header, 1000 data bytes, another 4-byte item
        // header and 2 FCS bytes make 1012.
        QCOMPARE(bytes.size(), 1012);
        // Code 5, two items: tag 37 bytes of 1000 (0x03E8), then tag 41 16-bit.
        QCOMPARE(bytes.left(6), QByteArray::fromHex("0502250503e8"));
        QCOMPARE(bytes.mid(6, 1000), chunk);
        QCOMPARE(bytes.mid(1006, 4), QByteArray::fromHex("29030002"));
        const uint16_t fcs = filewire::chunkFcs(
            reinterpret_cast<const uint8_t *>(chunk.constData()), size_t(chunk.size()));
        // The FCS is compared as big-endian bytes. number() gives hex text, padded to four digits:
        // 0x0A1B becomes "0a1b" and then bytes 0a 1b.
        QCOMPARE(bytes.mid(1010),
                 QByteArray::fromHex(QByteArray::number(fcs, 16).rightJustified(4, '0')));
    }

    void chunkMessage_largestThatSerialises()
    {
        // 1013 bytes so that kMaxChunkSize + 1 bytes can be read. With 12 bytes of message
        // overhead, a chunk of kMaxChunkSize fills the 1024 bytes exactly.
        const QByteArray chunk(1013, 'c');
        const auto *data = reinterpret_cast<const uint8_t *>(chunk.constData());
        auto fits = filewire::chunkMessage(data, filewire::kMaxChunkSize);
        QCOMPARE(serialised(*fits).size(), 1024);
        auto tooBig = filewire::chunkMessage(data, filewire::kMaxChunkSize + 1);
        // One byte more no longer fits the 1024 bytes that serialised offers, so serialise returns
        // 0.
        QCOMPARE(serialised(*tooBig).size(), 0);
    }

    // ~0x906E is 0x6F91, so chunkFcs must hand back the register before the final inversion.
    void chunkFcs_isTheRegisterWithoutComplement()
    {
        // CRC-16/X-25 of "123456789" is 0x906E after the final complement.
        QCOMPARE(filewire::chunkFcs(reinterpret_cast<const uint8_t *>("123456789"), 9),
                 uint16_t(0x6F91));
    }

    void messages_golden()
    {
        // Code 1 with four items. The name is sent NUL-terminated (6 bytes for "a.bin"), followed
        // by 32-bit items holding 0x267 = 615 (the 600-byte file's image length), 0x3e8 = 1000,
        // and the version exactly as given.
        auto start = filewire::startMessage("a.bin", 615, 0x00090901);
        QCOMPARE(serialised(*start), QByteArray::fromHex("0104"
                                                         "26010006612e62696e00"
                                                         "2702000400000267"
                                                         "28020004000003e8"
                                                         "2a02000400090901"));
        // Code 1 with one 32-bit item, tag 0x1b, holding 0.
        auto end = filewire::endMessage();
        QCOMPARE(serialised(*end), QByteArray::fromHex("01011b020004"
                                                       "00000000"));
        // The name takes 9 bytes: eight characters and the closing NUL.
        auto remove = filewire::removeMessage("logo.bmp");
        QCOMPARE(serialised(*remove), QByteArray::fromHex("010126010009"
                                                          "6c6f676f2e626d7000"));
    }

    void nameOnKey_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("length");
        QTest::addColumn<QByteArray>("expected");
        // Only the last path component is kept, encoded as UTF-8; the "ä" row gives the two bytes
        // c3 a4.
        QTest::newRow("last part")
            << "/store/share/images/varn.bmp" << 50000u << QByteArray("varn.bmp");
        QTest::newRow("bare name") << "lang.klp" << 10u << QByteArray("lang.klp");
        QTest::newRow("UTF-8") << QString::fromUtf8("/x/\xc3\xa4.klp") << 10u
                               << QByteArray("\xc3\xa4.klp");
        QTest::newRow("60000 keeps its name") << "/x/icon.bmp" << 60000u << QByteArray("icon.bmp");
        // Lengths from 60001 to 99999 replace any name with logo.bmp, whatever the kind. 60000 and
        // 100000 lie just outside that range and keep their names.
        QTest::newRow("60001 is a logo") << "/x/icon.bmp" << 60001u << QByteArray("logo.bmp");
        QTest::newRow("70000 firmware is a logo")
            << "/x/binary.bin" << 70000u << QByteArray("logo.bmp");
        QTest::newRow("99999 is a logo") << "/x/lang.klp" << 99999u << QByteArray("logo.bmp");
        QTest::newRow("100000 keeps its name")
            << "/x/lang.klp" << 100000u << QByteArray("lang.klp");
    }

    void nameOnKey()
    {
        QFETCH(QString, name);
        QFETCH(uint, length);
        QFETCH(QByteArray, expected);
        QCOMPARE(filewire::nameOnKey(name, length), expected);
    }

    void kindOf_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind");
        // The kind follows the extension, compared case-sensitively, so .BMP is refused. An empty
        // name is refused too.
        QTest::newRow("bin") << "/a/binary.bin" << int(filewire::FileKind::Firmware);
        QTest::newRow("bmp") << "/a/varn.bmp" << int(filewire::FileKind::Bitmap);
        QTest::newRow("klp") << "/a/lang.klp" << int(filewire::FileKind::Pack);
        QTest::newRow("upper case") << "/a/VARN.BMP" << int(filewire::FileKind::Refused);
        QTest::newRow("other") << "/a/notes.txt" << int(filewire::FileKind::Refused);
        QTest::newRow("no name") << "" << int(filewire::FileKind::Refused);
    }

    void kindOf()
    {
        QFETCH(QString, name);
        QFETCH(int, kind);
        QCOMPARE(int(filewire::kindOf(name)), kind);
    }
};

// Runs the slots under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(FileWireTest)
#include "tst_filewire.moc"
