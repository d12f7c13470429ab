/*
 * Tests the icon-sync session by running it through the worker against a simulated key, and tests
 * its file-list parser on its own. SyncRig builds an asset store of images, their TRULY twins and
 * a 9.9.1 package, and swaps the real cSessWriteIcons into the rig's sessions. A test seeds the
 * simulated key's files, calls start(), notes the key's receivedCount(), then runs sync(). It then
 * checks the requests the key got after that count (through requestsOf), the progress and
 * currentFile signals, the key's resulting files and the commissioning record. readKeyFiles
 * instead drives the session directly over a ScriptedLink that answers with scripted reply bytes.
 */
#include "assetstore.h"
#include "bitmaps.h"
#include "csesswriteicons.h"
#include "filesessionrig.h"
#include "keytags.h"
#include "logcapture.h"
#include "plantedfiles.h"
#include "tempsettings.h"

#include "../keyops/scriptedlink.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <memory>

namespace {

// A 10 s wait lasts 1 s, a 5 s pause 500 ms: a sync is many exchanges, and a
// busy machine must not turn a slow reply into a retry.
constexpr double kTimeScale = 0.1;

using Request = SimulatedKey::Request;
using Fault = SimulatedKey::Fault;

// Overrides only writeIcons, so the worker runs the real icon session while every other session
// kind comes from NoFileSessions.
class IconSessions : public NoFileSessions
{
public:
    std::unique_ptr<cFileSession> writeIcons(duplexInterface *link, const KeyInfo &info,
                                             const FileVersionMeta &binary,
                                             bool keepOwnLogo) override
    {
        return std::make_unique<cSessWriteIcons>(link, info, binary, keepOwnLogo);
    }
};

// What the key was asked, leaving out chunks and transfer ends: "list",
// "format", "start name", "notice", "read".
QStringList requestsOf(const SimulatedKey &key, int from)
{
    // Builds one label per request, in the order the key received them.
    QStringList out;
    const auto received = key.received();
    // Starting at from lets a test ignore what the key was asked during start(), by passing the
    // count it noted before the sync.
    for (int i = from; i < received.size(); ++i) {
        const auto &m = received.at(i);
        const auto *name = m.find(keytag::FileName);
        // NUL characters are dropped from the name so it compares equal to the plain file name.
        const QString text = name ? QString::fromUtf8(name->value).remove(QChar(0)) : QString();
        // Chunks and transfer ends are skipped, so a whole file transfer shows as a single "start"
        // entry.
        if (m.code == keycode::Chunk || m.find(keytag::TransferEnd))
            continue;
        // The checks run in this order, so a message with a FileSize tag is always a "start",
        // whatever else it carries. A message whose only tag is ChunkSize is the file list.
        if (m.find(keytag::FileSize))
            out << "start " + text;
        else if (m.tags() == QVector<uint8_t>{keytag::ChunkSize})
            out << QStringLiteral("list");
        else if (text == QLatin1String("EBYXZV RMAK"))
            out << QStringLiteral("format");
        else if (m.tags() == QVector<uint8_t>{keytag::SoftwareVersion})
            out << QStringLiteral("notice");
        else if (m.find(keytag::KeyInfoRequest))
            out << QStringLiteral("read");
        else
            out << QStringLiteral("other");
    }
    // Anything unclassified becomes "other", which no expected list contains, so an unexpected
    // request fails the comparison.
    return out;
}

// An asset set with three images (and their TRULY twins) and a package 9.9.1,
// the worker over a simulated bus with the real icon session, and a key.
struct SyncRig : FileSessionRig
{
    // The expected lists in the tests take the file name "binary.bin" for this package.
    AssetStore store;
    AssetFileVersion::meta package;
    QList<AssetStore::Image> images;
    QList<AssetStore::Image> trulyImages;

    // The default software 9.9.0 is older than the package's 9.9.1, so by default the binary is
    // sent.
    explicit SyncRig(const QByteArray &software = "9.9.0", bool truly = false, int imageCount = 3)
        : FileSessionRig(kTimeScale, std::make_unique<IconSessions>(), software, truly)
    {
        // Four names are available, so imageCount can be at most four.
        const QStringList names{"varn.bmp", "lock.bmp", "signal.bmp", "battery.bmp"};
        for (int i = 0; i < imageCount; ++i) {
            // Manifest versions are 3 - i with a floor of 1: varn 3, lock 2, signal 1, battery 1.
            // The first bitmap argument grows by 100 per image and the fill byte differs per
            // image, so each image's data is distinct.
            images.append({names.at(i), AssetStore::bitmap(400 + 100 * i, char(0xC0 + i)),
                           uint32_t(3 - i > 0 ? 3 - i : 1)});
            // A TRULY twin has different data from its image but the same version.
            trulyImages.append({names.at(i), AssetStore::bitmap(420 + 100 * i, char(0xE0 + i)),
                                images.last().version});
        }
        store.addImages(QStringLiteral("images"), images);
        store.addImages(QStringLiteral("images/truly"), trulyImages);
        // The firmware is 600 bytes of i*7 truncated to a char; pullAtEveryPacket checks that the
        // key ends up with exactly 600 bytes.
        QByteArray firmware(600, '\0');
        for (int i = 0; i < firmware.size(); ++i)
            firmware[i] = char(i * 7);
        const QString path =
            store.addPackage(QStringLiteral("pkg"), QStringLiteral("9.9.1"), firmware);
        package = {path, 0x090901, QStringLiteral("9.9.1"), 9};
    }

    // Holds every image at its manifest version.
    void keyHoldsImages()
    {
        // Once the key holds a file at the manifest version, the sync does not resend it; the
        // binary tests rely on this so that only the binary goes.
        for (const auto &image : images)
            key.setFile(image.name.toUtf8(), image.data, image.version);
    }

    // Runs one sync; its outcome, or nothing when none came.
    QString sync(const AssetFileVersion::meta &binary)
    {
        // The wait of 20000 is handed to outcomeOf; an empty string means no outcome arrived
        // within it.
        return outcomeOf([&] { worker->syncIcons(binary); }, 20000);
    }

    // The syncs in the commissioning record: "outcome: name=version ...".
    QStringList recordedSyncs() const
    {
        QStringList syncs;
        // Each "sync icons" entry gives one line: its outcome, then the files it wrote with their
        // versions.
        for (const QJsonObject &entry : recordOf(QStringLiteral("sync icons"))) {
            QStringList files;
            // JSON numbers come back as doubles, so each version is cast to qint64. This prints
            // 0x090901 as 592129, not as a float.
            for (const QJsonValue &file : entry.value("files").toArray())
                files << QStringLiteral("%1=%2")
                             .arg(file.toObject().value("name").toString())
                             .arg(qint64(file.toObject().value("version").toDouble()));
            syncs << entry.value("outcome").toString() + QStringLiteral(": ") +
                         files.join(QLatin1Char(' '));
        }
        return syncs;
    }
};

} // namespace

class WriteIconsTest : public QObject
{
    Q_OBJECT

private slots:
    // Each test gets its own TempSettings, which cleanup destroys.
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup() { settings.reset(); }

    // Only a key that holds exactly one file gets the "format" request. With two files, varn.bmp
    // already at version 3 is also skipped. lang.klp is not in the manifest and stays on the key,
    // since no request touches it.
    void formatRequest_onlyForAKeyWithOneFile_data()
    {
        QTest::addColumn<QStringList>("onKey"); // "name=version"
        QTest::addColumn<QStringList>("requests");
        // New software went out: the key is read again to show what it now runs.
        const QStringList all{"start varn.bmp",   "start lock.bmp", "start signal.bmp",
                              "start binary.bin", "notice",         "read"};
        QTest::newRow("no files") << QStringList{} << QStringList{"list"} + all;
        QTest::newRow("one file") << QStringList{"lang.klp=1"}
                                  << QStringList{"list", "format"} + all;
        QTest::newRow("two files")
            << QStringList{"lang.klp=1", "varn.bmp=3"}
            << QStringList{
                   "list", "start lock.bmp", "start signal.bmp", "start binary.bin", "notice",
                   "read"};
    }

    void formatRequest_onlyForAKeyWithOneFile()
    {
        QFETCH(QStringList, onKey);
        QFETCH(QStringList, requests);
        SyncRig rig;
        for (const QString &file : onKey)
            rig.key.setFile(file.section('=', 0, 0).toUtf8(), "x", file.section('=', 1).toUInt());
        QVERIFY(rig.start());
        const int before = rig.key.receivedCount();
        // The file list the key answers with decides the format request, so start() must have run
        // before the sync.
        QCOMPARE(rig.sync(rig.package), QStringLiteral("syncIconsResult(true)"));
        // QTRY because the "read" request that follows the notice can arrive after the outcome.
        QTRY_COMPARE(requestsOf(rig.key, before), requests);
    }

    void binary_lastAndOnlyWhenTheKeysIsOlder_data()
    {
        // keyBinary -1 means no binary.bin entry at all. 0xFFFFFFFF is taken as having no version,
        // so the binary is sent just as when there is none.
        QTest::addColumn<qlonglong>("keyBinary"); // -1: the key lists none
        QTest::addColumn<bool>("lackSignal");
        QTest::addColumn<QStringList>("requests");
        const QStringList sent{"list", "start binary.bin", "notice", "read"};
        QTest::newRow("key lists no binary") << -1ll << false << sent;
        QTest::newRow("older") << qlonglong(0x090900) << false << sent;
        QTest::newRow("same version") << qlonglong(0x090901) << false << QStringList{"list"};
        QTest::newRow("newer") << qlonglong(0x090902) << false << QStringList{"list"};
        QTest::newRow("no version (0xFFFFFFFF)") << qlonglong(0xFFFFFFFF) << false << sent;
        // signal.bmp held at version 0 is older than its manifest version 1. It goes first, which
        // shows the binary is sent after the images.
        QTest::newRow("after the images")
            << qlonglong(0x090900) << true
            << QStringList{"list", "start signal.bmp", "start binary.bin", "notice", "read"};
    }

    void binary_lastAndOnlyWhenTheKeysIsOlder()
    {
        QFETCH(qlonglong, keyBinary);
        QFETCH(bool, lackSignal);
        QFETCH(QStringList, requests);
        SyncRig rig;
        rig.keyHoldsImages();
        if (lackSignal)
            rig.key.setFile("signal.bmp", "old", 0);
        if (keyBinary >= 0)
            rig.key.setFile("binary.bin", "old", uint32_t(keyBinary));
        QVERIFY(rig.start());
        const int before = rig.key.receivedCount();
        QCOMPARE(rig.sync(rig.package), QStringLiteral("syncIconsResult(true)"));
        QTRY_COMPARE(requestsOf(rig.key, before), requests);
        // The record names only the files actually written. When nothing was written it reads "ok:
        // " with an empty list.
        QCOMPARE(rig.recordedSyncs(),
                 QStringList{requests.contains("start signal.bmp")
                                 ? "ok: signal.bmp=1 binary.bin=592129"
                             : requests.contains("start binary.bin") ? "ok: binary.bin=592129"
                                                                     : "ok: "});
        // After the notice the key holds the package's version and reports 9.9.1 as its software;
        // the "read" that follows brings that back.
        if (requests.contains("notice")) {
            QCOMPARE(rig.key.files().value("binary.bin").version, 0x090901u);
            QTRY_COMPARE(rig.key.info().softwareVersion, QByteArray("9.9.1"));
        }
    }

    void bitmaps_reducedExceptForTrulyDisplays_data()
    {
        QTest::addColumn<bool>("truly");
        QTest::newRow("TRULY display, from truly/, unchanged") << true;
        QTest::newRow("other display, pixels divided by 4") << false;
    }

    void bitmaps_reducedExceptForTrulyDisplays()
    {
        QFETCH(bool, truly);
        // The truly flag selects the display kind. TRULY images come from images/truly byte for
        // byte, while the others go through reducedPixels.
        SyncRig rig("9.9.0", truly);
        QVERIFY(rig.start());
        // An empty meta means no package, so only the three images are written and no notice or
        // read follows.
        QCOMPARE(rig.sync({}), QStringLiteral("syncIconsResult(true)"));
        const auto files = rig.key.files();
        for (const auto &image : truly ? rig.trulyImages : rig.images) {
            const QByteArray expected = truly ? image.data : reducedPixels(image.data);
            QCOMPARE(files.value(image.name.toUtf8()).data, expected);
            QCOMPARE(files.value(image.name.toUtf8()).version, image.version);
        }
        // Three images and no package: four entries, steps of 22.
        QCOMPARE(rig.only({"progress"}),
                 (QStringList{"progress(10)", "progress(32)", "progress(54)", "progress(76)"}));
        QCOMPARE(rig.only({"currentFile"}),
                 (QStringList{"currentFile(varn)", "currentFile(lock)", "currentFile(signal)"}));
    }

    void secondOfFiveFailing_stopsAt46()
    {
        // Four images plus the package make five files. Here the step is 18, so progress runs 10,
        // 28, 46 before it stops.
        SyncRig rig("9.9.0", false, 4);
        // The expected requests show that the second file start, lock.bmp, is the one refused.
        rig.key.setFault(Request::FileStart, Fault::Refuse, -1, 0, 1);
        QVERIFY(rig.start());
        const int before = rig.key.receivedCount();
        QCOMPARE(rig.sync(rig.package), QStringLiteral("syncIconsResult(false)"));
        QCOMPARE(rig.only({"progress", "currentFile", "syncIconsResult"}),
                 (QStringList{"progress(10)", "progress(28)", "currentFile(varn)", "progress(46)",
                              "currentFile(lock)", "syncIconsResult(false)"}));
        QCOMPARE(requestsOf(rig.key, before),
                 (QStringList{"list", "start varn.bmp", "start lock.bmp"}));
        // varn.bmp was written before the refusal and stays on the key; nothing after it is
        // written.
        QCOMPARE(rig.key.files().keys(), QList<QByteArray>{"varn.bmp"});
        // A failed sync still records what it wrote before failing.
        QCOMPARE(rig.recordedSyncs(), QStringList{"failed: varn.bmp=3"});
    }

    void typeSevenKey_getsTheBinaryOnly()
    {
        // A key reporting software 7.9.0 receives no images, only the binary, given here the
        // version 0x070A00, which is newer than 7.9.0.
        SyncRig rig("7.9.0");
        QVERIFY(rig.start());
        const int before = rig.key.receivedCount();
        AssetFileVersion::meta seven = rig.package;
        seven.version = 0x070A00;
        QCOMPARE(rig.sync(seven), QStringLiteral("syncIconsResult(true)"));
        QTRY_COMPARE(requestsOf(rig.key, before),
                     (QStringList{"list", "start binary.bin", "notice", "read"}));
    }

    // Regression: a FIFO or a huge file among the images held the worker's
    // sync (its file list hashed each to the end), and an image linked out
    // of the store was sent to the key. The other files still go.
    void plantedImage_isNeitherWaitedOnNorSent_data()
    {
        QTest::addColumn<QString>("thing");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to a FIFO") << "link to fifo";
        QTest::newRow("64 GiB sparse file") << "sparse";
        QTest::newRow("link out of the store") << "link out";
    }

    void plantedImage_isNeitherWaitedOnNorSent()
    {
        QFETCH(QString, thing);
        using plantedfiles::Kind;
        SyncRig rig;
        // lock.bmp is the file replaced in every row, so the expected requests skip it and send
        // varn.bmp, signal.bmp and the binary.
        const QString lock = rig.store.share() + QStringLiteral("images/lock.bmp");
        if (thing == QLatin1String("link out")) {
            // The file it leads to is the one the manifest names, sum and all.
            const QString elsewhere = settings->path() + QStringLiteral("/elsewhere/lock.bmp");
            QVERIFY(QDir().mkpath(QFileInfo(elsewhere).absolutePath()));
            QVERIFY(QFile::rename(lock, elsewhere) && QFile::link(elsewhere, lock));
        } else {
            QVERIFY(plantedfiles::plant(thing == QLatin1String("fifo")           ? Kind::Fifo
                                        : thing == QLatin1String("link to fifo") ? Kind::LinkToFifo
                                                                                 : Kind::Sparse,
                                        lock));
        }
        QVERIFY(rig.start());
        const int before = rig.key.receivedCount();
        const QString outcome = rig.sync(rig.package);
        // An empty outcome means the worker is still blocked. Both the planted path and its
        // .fifo-target, the link's target, are released so the rig's teardown does not wait
        // forever.
        if (outcome.isEmpty()) { // let the stuck worker go before the rig waits for it
            plantedfiles::releaseFifo(lock);
            plantedfiles::releaseFifo(lock + QStringLiteral(".fifo-target"));
        }
        QCOMPARE(outcome, QStringLiteral("syncIconsResult(true)"));
        QTRY_COMPARE(requestsOf(rig.key, before),
                     (QStringList{"list", "start varn.bmp", "start signal.bmp", "start binary.bin",
                                  "notice", "read"}));
        QVERIFY(!rig.key.files().contains("lock.bmp"));
    }

    // A technician pulls the key at any moment of a transfer. Whatever packet
    // it is pulled at, the sync reports failure without hanging, and the next
    // key plugged in is read as usual.
    void pullAtEveryPacket_failsAndTheNextKeyIsRead()
    {
        SyncRig rig;
        rig.keyHoldsImages();
        QVERIFY(rig.start());

        // Pulled after 1, 2, 3, ... packets; once the pull comes after the
        // transfer's end the sync succeeds, and the round is over.
        int failed = 0;
        for (int k = 1;; ++k) {
            // Each round puts the key back to 9.9.0 with an older binary, so the next sync sends
            // the binary again and can be cut at a later packet.
            SimulatedKey::Info info = rig.key.info();
            info.softwareVersion = "9.9.0";
            rig.key.setInfo(info);
            rig.key.setFile("binary.bin", "old", 0x090900);
            // Round k cuts the key after k packets, so successive rounds move the pull one packet
            // further through the exchange.
            rig.key.pullAfterPackets(k);
            const QString outcome = rig.sync(rig.package);
            if (outcome == QStringLiteral("syncIconsResult(true)"))
                break;
            QCOMPARE(outcome, QStringLiteral("syncIconsResult(false)"));
            // Each round: the pulled key goes, the other comes and goes, the key comes back.
            ++failed;
            // The counts include the connection made by start(). After n failed rounds that gives
            // 2n-1 disconnects so far; the plug of the other key then makes 2n connects, its
            // unplug 2n disconnects, and the key's return 2n+1 connects.
            QVERIFY(rig.waitFor("usbConnectionChanged(false)", 2 * failed - 1));

            rig.bus.plug(&rig.other);
            QVERIFY(rig.waitFor("usbConnectionChanged(true)", 2 * failed));
            // Reading the other key's serial shows that a key plugged in after a cut sync is read
            // as usual.
            QCOMPARE(rig.connectedInfo().serial, QStringLiteral("00C0FFEE"));
            rig.bus.unplug();
            QVERIFY(rig.waitFor("usbConnectionChanged(false)", 2 * failed));
            rig.bus.plug(&rig.key);
            QVERIFY(rig.waitFor("usbConnectionChanged(true)", 2 * failed + 1));
            QCOMPARE(rig.connectedInfo().serial, QStringLiteral("0A0B0C0D"));
            // Caps the loop, so a transfer that never completes fails the test instead of looping
            // forever.
            QVERIFY2(k < 100, "the transfer never got through");
        }
        // The file list, the start, the chunk in several packets and the end:
        // a pull at each of them failed the sync.
        QVERIFY2(failed >= 10, qPrintable(QString::number(failed)));
        // The successful round left the key with the whole 600-byte package.
        QCOMPARE(rig.key.firmwareImage().size(), 600);
    }

    void readKeyFiles_data()
    {
        // An empty QByteArray stands for the key sending no reply.
        QTest::addColumn<QByteArray>("reply"); // null: no answer
        QTest::addColumn<QStringList>("files");
        const QByteArray longName(32, 'n');
        QTest::newRow("pairs") << ReplyBuilder()
                                      .text(keytag::FileName, "logo.bmp")
                                      .u32(keytag::FileVersion, 1)
                                      .text(keytag::FileName, "binary.bin")
                                      .u32(keytag::FileVersion, 0x090901)
                                      .bytes()
                               << QStringList{"logo.bmp=1", "binary.bin=592129"};
        QTest::newRow("other items between pairs are skipped")
            << ReplyBuilder()
                   .u32(keytag::ChunkSize, 0)
                   .text(keytag::FileName, "a.bmp")
                   .u32(keytag::FileVersion, 2)
                   .u8(keytag::Truly, 1)
                   .text(keytag::FileName, "b.bmp")
                   .u32(keytag::FileVersion, 3)
                   .bytes()
            << QStringList{"a.bmp=2", "b.bmp=3"};
        QTest::newRow("a name without its version ends the list")
            << ReplyBuilder()
                   .text(keytag::FileName, "a.bmp")
                   .u32(keytag::FileVersion, 2)
                   .text(keytag::FileName, "b.bmp")
                   .text(keytag::FileName, "c.bmp")
                   .u32(keytag::FileVersion, 3)
                   .bytes()
            << QStringList{"a.bmp=2"};
        QTest::newRow("a name at the very end") << ReplyBuilder()
                                                       .text(keytag::FileName, "a.bmp")
                                                       .u32(keytag::FileVersion, 2)
                                                       .text(keytag::FileName, "b.bmp")
                                                       .bytes()
                                                << QStringList{"a.bmp=2"};
        // A 32-byte name is dropped while a 31-byte one is kept, so 31 bytes is the longest name
        // accepted.
        QTest::newRow("a name too long for the key is skipped")
            << ReplyBuilder()
                   .text(keytag::FileName, longName)
                   .u32(keytag::FileVersion, 2)
                   .text(keytag::FileName, QByteArray(31, 'k'))
                   .u32(keytag::FileVersion, 3)
                   .bytes()
            << QStringList{QString(31, 'k') + "=3"};
        QTest::newRow("an empty store")
            << ReplyBuilder().u32(keytag::ChunkSize, 0).bytes() << QStringList{};
        QTest::newRow("no answer") << QByteArray() << QStringList{};
        QTest::newRow("does not parse") << QByteArray::fromHex("0102260100") << QStringList{};
    }

    void readKeyFiles()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, files);
        ScriptedLink link;
        link.replies << reply;
        // The session is built with an empty KeyInfo and an empty meta; only its file-list request
        // and parser are exercised.
        cSessWriteIcons session(&link, KeyInfo(), {});
        QStringList got;
        for (const auto &f : session.readKeyFiles())
            got << QStringLiteral("%1=%2").arg(f.path).arg(f.version);
        QCOMPARE(got, files);
        // Exactly one request goes out whatever the reply, including none or an unparsable one,
        // and its bytes are fixed.
        QCOMPARE(link.requests.size(), 1);
        QCOMPARE(link.requests.first(), QByteArray::fromHex("0101280200040000"
                                                            "0001"));
    }

private:
    std::unique_ptr<TempSettings> settings;
};

QTEST_MAIN(WriteIconsTest)
#include "tst_writeicons.moc"
