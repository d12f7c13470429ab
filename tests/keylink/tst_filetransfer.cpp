/*
 * Tests USBfileTransfer's sendFile and removeFile against a simulated key opened through
 * LinkFixture, and against PausingLink, which replays queued replies in order. Most tests build a
 * Transfer, write a local file into its temporary folder and call sendFile. They then compare the
 * messages the key received, as reduced by trafficOf, along with the files the key stored, the
 * progress values and the captured log lines. Faults are set on the simulated key with setFault
 * before the call, so they shape the key's replies during that call. Each data function feeds rows
 * to the test of the same name without the _data ending.
 */
#include "bitmaps.h"
#include "filewire.h"
#include "keytags.h"
#include "linkfixture.h"
#include "logcapture.h"
#include "usbfiletransfer.h"

#include "../keyops/scriptedlink.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Request = SimulatedKey::Request;
using Fault = SimulatedKey::Fault;

// Content with every byte value, flags and escapes included.
QByteArray content(int size, int seed = 0)
{
    // Byte i is (i * 31 + seed) XOR (i >> 8), cut to its low eight bits; for example, seed 0 gives
    // 31 at i = 1, and 0x1F00 XOR 1 gives 0x01 at i = 256.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed) ^ (i >> 8));
    return bytes;
}

// Wraps the generated bytes with withBitmapHeader so that the transfer sees a bitmap;
// reducedPixels later gives what the key should store when reduction is asked for.
QByteArray bitmap(int size)
{
    return withBitmapHeader(content(size));
}

// What the key was asked to do, by message: "start name", "chunk n", "end".
QStringList trafficOf(const SimulatedKey &key)
{
    // The checks run in this order: the chunk code comes first, then a FileSize tag marks a start
    // and a TransferEnd tag marks an end. A chunk without FileData shows as "chunk -1", and NUL
    // bytes are stripped from the start's name.
    QStringList traffic;
    for (const auto &m : key.received()) {
        if (m.code == keycode::Chunk) {
            const auto *data = m.find(keytag::FileData);
            traffic << QStringLiteral("chunk %1").arg(data ? data->value.size() : -1);
        } else if (m.find(keytag::FileSize)) {
            traffic << "start " + QString::fromUtf8(m.find(keytag::FileName)->value).remove('\0');
        } else if (m.find(keytag::TransferEnd)) {
            traffic << QStringLiteral("end");
        } else {
            traffic << QStringLiteral("other");
        }
    }
    return traffic;
}

// Bundles everything one transfer test needs. Members are built in declaration order, so the
// fixture exists before the transfer that uses its link.
struct Transfer
{
    LinkFixture f;
    QTemporaryDir dir;
    std::unique_ptr<USBfileTransfer> transfer;
    std::unique_ptr<QSignalSpy> progress;

    // qFatal ends the whole test run, not only the current test, if the simulated key cannot be
    // opened. The spy is attached before any sendFile, so it records every progress emission.
    Transfer()
    {
        // A transfer is many exchanges; a wait of 500 ms (rather than 200)
        // keeps a busy machine from turning a slow reply into a retry.
        f.timeScale = 0.05;
        if (!f.open())
            qFatal("simulated key did not open");
        transfer = std::make_unique<USBfileTransfer>(f.link.get());
        progress = std::make_unique<QSignalSpy>(transfer.get(), &USBfileTransfer::progress);
    }

    // Writes the file under the temporary folder and returns its full path for sendFile; a short
    // write aborts the run instead of letting a test send a truncated file.
    QString write(const QString &name, const QByteArray &data)
    {
        const QString path = dir.path() + QLatin1Char('/') + name;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Takes the first argument of each recorded progress signal, in the order the signals were
    // emitted.
    QList<int> progressValues() const
    {
        QList<int> values;
        for (const auto &args : *progress)
            values << args.at(0).toInt();
        return values;
    }
};

// Answers as a key that takes the file; its pause ends as told.
class PausingLink : public ScriptedLink
{
public:
    // Returned by every pause call; false stands for a pause cut short, after which sendFile must
    // report failure.
    bool pauseResult = true;
    // Records every pause the transfer asks for, in milliseconds, so a test can check both the
    // count and the length.
    QList<uint32_t> pauses;

    bool pause(uint32_t ms) override
    {
        pauses << ms;
        return pauseResult;
    }
};

} // namespace

class FileTransferTest : public QObject
{
    Q_OBJECT

private slots:
    // Files the key takes, and exactly the bytes that reach its store.
    void sendFile_storesWhatWasSent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("reduce");
        QTest::addColumn<QString>("keyName");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("traffic");

        // A firmware file is converted by toFirmwareBlocks: 600 bytes go out as one 615-byte chunk
        // and are stored as "binary.bin", whatever the local name.
        const QByteArray firmware = content(600);
        QTest::newRow("firmware image") << "fw-9.9.1.bin" << firmware << true << "binary.bin"
                                        << filewire::toFirmwareBlocks(firmware)
                                        << QStringList{"start fw-9.9.1.bin", "chunk 615", "end"};
        // The same 2500-byte bitmap goes out as chunks of 1000, 1000 and 500 whether reduced or
        // not; only the stored bytes differ between the two rows.
        const QByteArray bmp = bitmap(2500);
        QTest::newRow("bitmap reduced")
            << "varn.bmp" << bmp << true << "varn.bmp" << reducedPixels(bmp)
            << QStringList{"start varn.bmp", "chunk 1000", "chunk 1000", "chunk 500", "end"};
        QTest::newRow("bitmap unreduced")
            << "varn.bmp" << bmp << false << "varn.bmp" << bmp
            << QStringList{"start varn.bmp", "chunk 1000", "chunk 1000", "chunk 500", "end"};
        const QByteArray pack = content(1000, 7);
        QTest::newRow("language pack") << "lang.klp" << pack << true << "lang.klp" << pack
                                       << QStringList{"start lang.klp", "chunk 1000", "end"};
        // 70000 bytes make 70 chunks of 1000. The file is named "logo.bmp" on the key even though
        // the local name is "icons.klp".
        const QByteArray big = content(70000, 3);
        QStringList bigTraffic{"start logo.bmp"};
        for (int i = 0; i < 70; ++i)
            bigTraffic << QStringLiteral("chunk 1000");
        QTest::newRow("70000 bytes are a logo")
            << "icons.klp" << big << false << "logo.bmp" << big << (bigTraffic << "end");
    }

    void sendFile_storesWhatWasSent()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, data);
        QFETCH(bool, reduce);
        QFETCH(QString, keyName);
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, traffic);

        Transfer t;
        // Preloads an older "binary.bin" at version 1, so the firmware row shows that the stored
        // file and its version are replaced.
        t.f.key.setFile("binary.bin", "old", 1);
        const QString path = t.write(name, data);
        // The version 0x00090901 is checked on the stored file below.
        QVERIFY(t.transfer->sendFile(path, 0x00090901, QString(), reduce));

        QCOMPARE(trafficOf(t.f.key), traffic);
        const auto files = t.f.key.files();
        QCOMPARE(files.value(keyName.toUtf8()).data, stored);
        QCOMPARE(files.value(keyName.toUtf8()).version, 0x00090901u);
        // For .bin files, the key's firmware image must equal the raw local bytes, while the
        // stored file holds the converted block form.
        if (name.endsWith("bin"))
            QCOMPARE(t.f.key.firmwareImage(), data);
        QCOMPARE(t.progressValues().last(), 100);
    }

    // A key name given by the caller stands for the local file's name, also
    // in deciding how the file is converted. Regression: a logo chosen as
    // "LOGO.BMP" was refused as of no kind, its ending being compared as it
    // was typed, though it goes to the key as "logo.bmp".
    void sendFile_keyNameReplacesLocalName_data()
    {
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("reduce");
        QTest::newRow("bitmap, unreduced") << "chosen.bmp" << false;
        QTest::newRow("bitmap, reduced") << "chosen.bmp" << true;
        QTest::newRow("ending in capitals, reduced") << "LOGO.BMP" << true;
        QTest::newRow("ending in capitals, unreduced") << "Logo.Bmp" << false;
    }

    void sendFile_keyNameReplacesLocalName()
    {
        QFETCH(QString, local);
        QFETCH(bool, reduce);
        Transfer t;
        const QByteArray logo = bitmap(3000);
        const QString path = t.write(local, logo);
        // The key name "logo.bmp" decides the conversion. A 3000-byte bitmap goes as three
        // 1000-byte chunks, and only one file is stored, so nothing is left under the local name.
        QVERIFY(t.transfer->sendFile(path, 1, "logo.bmp", reduce));
        QCOMPARE(trafficOf(t.f.key),
                 (QStringList{"start logo.bmp", "chunk 1000", "chunk 1000", "chunk 1000", "end"}));
        QCOMPARE(t.f.key.files().value("logo.bmp").data, reduce ? reducedPixels(logo) : logo);
        QCOMPARE(t.f.key.files().size(), 1);
    }

    void chunkSizeNamedByKey_data()
    {
        QTest::addColumn<uint>("named");
        QTest::addColumn<QStringList>("traffic");
        QTest::addColumn<QList<int>>("progress");
        // 1800 bytes in steps of 500 leave 300 at the end. Progress is truncated: 500/1800 gives
        // 27, 1000/1800 gives 55, 1500/1800 gives 83, and the last step gives 100.
        QTest::newRow("500") << 500u << QStringList{"start lang.klp", "chunk 500", "chunk 500",
                                                    "chunk 500",      "chunk 300", "end"}
                             << QList<int>{27, 55, 83, 100};
        // An odd size of 1013 is used as 1012. That leaves 788 bytes for the second chunk, and
        // 1012/1800 gives a progress value of 56.
        QTest::newRow("1013 is used as 1012")
            << 1013u << QStringList{"start lang.klp", "chunk 1012", "chunk 788", "end"}
            << QList<int>{56, 100};
        // A chunk size of 0 stops the transfer after the start; no chunk is sent and no progress
        // is emitted.
        QTest::newRow("0 fails") << 0u << QStringList{"start lang.klp"} << QList<int>{};
    }

    void chunkSizeNamedByKey()
    {
        QFETCH(uint, named);
        QFETCH(QStringList, traffic);
        QFETCH(QList<int>, progress);

        Transfer t;
        t.f.key.setChunkSize(named);
        const QByteArray pack = content(1800);
        LogCapture log;
        const bool sent = t.transfer->sendFile(t.write("lang.klp", pack), 1, QString(), false);
        // Whether the send should succeed is inferred from the row: any expected progress means
        // success.
        QCOMPARE(sent, !progress.isEmpty());
        QCOMPARE(trafficOf(t.f.key), traffic);
        QCOMPARE(t.progressValues(), progress);
        QCOMPARE(t.f.key.files().value("lang.klp").data, sent ? pack : QByteArray());
        if (!sent)
            QVERIFY(log.containsPart("chunk size of 0"));
    }

    // Files that go nowhere: refused before any traffic, or turned down by the key.
    void sendFile_fails_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("request"); // the faulted request, -1 none
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("param");
        QTest::addColumn<int>("after");
        QTest::addColumn<QStringList>("traffic");
        QTest::addColumn<QString>("logLine");

        // A request of -1 leaves the key without a fault, so those rows are refused before any
        // traffic.
        const int none = -1;
        QTest::newRow("other ending")
            << "notes.txt" << 100 << none << 0 << 0 << 0 << QStringList{} << "";
        QTest::newRow("empty file")
            << "lang.klp" << 0 << none << 0 << 0 << 0 << QStringList{} << "";
        // One byte more than the largest accepted firmware makes an image of 524289 bytes, which
        // is rejected locally; the next row shows that 514243 bytes still reach the start.
        QTest::newRow("firmware too big for the key")
            << "fw.bin" << 514244 << none << 0 << 0 << 0 << QStringList{}
            << "makes an image of 524289 bytes";
        QTest::newRow("largest firmware the key takes, start refused")
            << "fw.bin" << 514243 << int(Request::FileStart) << int(Fault::Refuse) << 0 << 0
            << QStringList{"start fw.bin"} << "";
        QTest::newRow("name too long for the key")
            << "a-name-that-is-far-too-long-for-the-key.klp" << 100 << none << 0 << 0 << 0
            << QStringList{} << "does not fit";
        QTest::newRow("start refused")
            << "lang.klp" << 100 << int(Request::FileStart) << int(Fault::Refuse) << 0 << 0
            << QStringList{"start lang.klp"} << "";
        QTest::newRow("start reply with code 1")
            << "lang.klp" << 100 << int(Request::FileStart) << int(Fault::WrongCode) << 1 << 0
            << QStringList{"start lang.klp"} << "";
        // An unanswered start goes out three times in all before the transfer gives up.
        QTest::newRow("start unanswered")
            << "lang.klp" << 100 << int(Request::FileStart) << int(Fault::Silent) << 0 << 0
            << QStringList{"start lang.klp", "start lang.klp", "start lang.klp"} << "";
        // An "after" of 1 lets the first chunk through; the second chunk then goes out three
        // times, and the log reports its size of 1000.
        QTest::newRow("second chunk unacknowledged")
            << "lang.klp" << 2500 << int(Request::FileChunk) << int(Fault::Silent) << 0 << 1
            << QStringList{"start lang.klp", "chunk 1000", "chunk 1000", "chunk 1000", "chunk 1000"}
            << "USB session Transfer failed: 1000";
        // The key took the chunk but its answer was spoilt: sent again, the
        // chunk runs past the announced size and is refused, so a duplicate
        // never ends up stored.
        QTest::newRow("acknowledgements corrupted from the second chunk")
            << "lang.klp" << 2500 << int(Request::FileChunk) << int(Fault::CorruptFcs) << 0 << 1
            << QStringList{"start lang.klp", "chunk 1000", "chunk 1000", "chunk 1000", "chunk 1000"}
            << "USB session Transfer failed: 1000";
        // Regression: any acknowledgement was taken for the chunk sent. One
        // naming another chunk's check answers another chunk: it is dropped,
        // and the chunk goes again until the key turns the copies down.
        QTest::newRow("acknowledgements naming another chunk")
            << "lang.klp" << 2500 << int(Request::FileChunk) << int(Fault::WrongEcho) << 0 << 0
            << QStringList{"start lang.klp", "chunk 1000", "chunk 1000", "chunk 1000"}
            << "Dropped a reply to chunk";
        // The third chunk, of 500 bytes, is refused at once without a retry, and the log names its
        // size.
        QTest::newRow("chunk refused")
            << "lang.klp" << 2500 << int(Request::FileChunk) << int(Fault::Refuse) << 0 << 2
            << QStringList{"start lang.klp", "chunk 1000", "chunk 1000", "chunk 500"}
            << "USB session Transfer failed: 500";
    }

    void sendFile_fails()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(int, request);
        QFETCH(int, fault);
        QFETCH(int, param);
        QFETCH(int, after);
        QFETCH(QStringList, traffic);
        QFETCH(QString, logLine);

        Transfer t;
        // Passes -1 as setFault's third argument and forwards the row's param and after unchanged.
        if (request >= 0)
            t.f.key.setFault(Request(request), Fault(fault), -1, param, after);
        const QString path = t.write(name, content(size));
        LogCapture log;
        QVERIFY(!t.transfer->sendFile(path, 1, QString(), false));
        QCOMPARE(trafficOf(t.f.key), traffic);
        // No traffic must also mean no packet at all on the bus, not just no recognised message.
        if (traffic.isEmpty())
            QVERIFY(t.f.bus.outPackets().isEmpty());
        // No failing row may leave any file on the key, including a partial one.
        QVERIFY(t.f.key.files().isEmpty());
        if (!logLine.isEmpty())
            QVERIFY2(log.containsPart(logLine), qPrintable(log.lines().join('\n')));
    }

    void sendFile_missingFileIsNotSent()
    {
        Transfer t;
        LogCapture log;
        const QString path = t.dir.path() + "/absent.bmp";
        QVERIFY(!t.transfer->sendFile(path, 1, QString(), false));
        // A missing file is reported with its full path and never reaches the bus.
        QVERIFY(log.contains("Could not open " + path));
        QVERIFY(t.f.bus.outPackets().isEmpty());
    }

    // The key's time to store the file: cut short by a pulled key or a
    // closing window, after which nobody can say the file was kept.
    void sendFile_pauseAfterTheFile_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("pauseEnds");
        QTest::addColumn<uint>("pause");
        QTest::addColumn<bool>("sent");
        // These two rows mark the size boundary: 61000 bytes get a 500 ms pause, while 61001 bytes
        // get 5 s.
        QTest::newRow("61000 bytes, 500 ms") << 61000 << true << 500u << true;
        QTest::newRow("61001 bytes, 5 s") << 61001 << true << 5000u << true;
        // The key acknowledges every chunk, but a pause that does not run its full length still
        // makes sendFile return false.
        QTest::newRow("cut short") << 100 << false << 500u << false;
    }

    void sendFile_pauseAfterTheFile()
    {
        QFETCH(int, size);
        QFETCH(bool, pauseEnds);
        QFETCH(uint, pause);
        QFETCH(bool, sent);
        QTemporaryDir dir;
        const QString path = dir.path() + "/lang.klp";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content(size));
        file.close();

        PausingLink link;
        link.pauseResult = pauseEnds;
        // Replies are consumed in request order: first the start's answer echoing the name from
        // nameOnKey, then one acknowledgement per 1000-byte chunk carrying that chunk's FCS.
        const QByteArray name = filewire::nameOnKey(path, uint32_t(size));
        link.replies << ReplyBuilder(keycode::Command).text(keytag::FileName, name).bytes();
        const QByteArray data = content(size);
        for (int at = 0; at < size; at += 1000) {
            const QByteArray chunk = data.mid(at, 1000);
            const uint16_t fcs = filewire::chunkFcs(
                reinterpret_cast<const uint8_t *>(chunk.constData()), size_t(chunk.size()));
            link.replies << ReplyBuilder(keycode::Chunk).u16(keytag::ChunkFcs, fcs).bytes();
        }
        USBfileTransfer transfer(&link);
        QCOMPARE(transfer.sendFile(path, 1, QString(), false), sent);
        // Exactly one pause is requested, after the whole file has gone.
        QCOMPARE(link.pauses, QList<uint32_t>{pause});
        // The end went out just before the pause.
        QCOMPARE(link.requests.last(), QByteArray::fromHex("01011b02000400000000"));
    }

    // The acknowledgement is checked by the transfer itself too, whatever
    // link it runs on.
    void sendFile_acknowledgementOfAnotherChunk_failsTheTransfer()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/lang.klp";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray data = content(1500);
        file.write(data);
        file.close();

        PausingLink link;
        link.replies << ReplyBuilder(keycode::Command).text(keytag::FileName, "lang.klp").bytes();
        const uint16_t fcs =
            filewire::chunkFcs(reinterpret_cast<const uint8_t *>(data.constData()), 1000);
        // The first acknowledgement carries the complement of the first chunk's FCS, so it names
        // no chunk that was sent; the correct reply queued after it is never read.
        link.replies << ReplyBuilder(keycode::Chunk).u16(keytag::ChunkFcs, uint16_t(~fcs)).bytes()
                     << ReplyBuilder(keycode::Chunk).u16(keytag::ChunkFcs, fcs).bytes();
        USBfileTransfer transfer(&link);
        LogCapture log;
        QVERIFY(!transfer.sendFile(path, 1, QString(), false));
        QVERIFY(log.containsPart("USB session Transfer failed: 1000"));
        // No resend and no end follow on this link, and no pause is requested because the file
        // never finished.
        QCOMPARE(link.requests.size(), 2); // the start and the first chunk
        QVERIFY(link.pauses.isEmpty());
    }

    void removeFile_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("answered") << int(Fault::None) << true << "";
        QTest::newRow("unanswered") << int(Fault::Silent) << false << "Remove file timed out";
        // Here the Refuse fault answers without the file name, which leaves the file on the key.
        QTest::newRow("answered without the name") << int(Fault::Refuse) << false << "";
        QTest::newRow("answered with code 0") << int(Fault::WrongCode) << false << "";
    }

    void removeFile()
    {
        QFETCH(int, fault);
        QFETCH(bool, removed);
        QFETCH(QString, logLine);
        Transfer t;
        t.f.key.setFile("logo.bmp", "logo", 1);
        t.f.key.setFault(Request::FileRemove, Fault(fault));
        LogCapture log;
        // Only the last path component is sent, as the "Removing logo.bmp" log line shows.
        QCOMPARE(t.transfer->removeFile("/some/folder/logo.bmp"), removed);
        QVERIFY(log.contains("Removing logo.bmp"));
        if (!logLine.isEmpty())
            QVERIFY(log.contains(logLine));
        // After a silent key the file state is not checked. With None the file is gone, and with
        // Refuse it stays. With WrongCode the expression is false, so the file is gone even though
        // removeFile returns false.
        if (fault != int(Fault::Silent))
            QCOMPARE(t.f.key.files().contains("logo.bmp"), !removed && fault == int(Fault::Refuse));
    }
};

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(FileTransferTest)
#include "tst_filetransfer.moc"
