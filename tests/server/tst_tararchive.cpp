/*
 * Qt Test cases for TarArchive and TarEntry, the reader that extracts a downloaded tar archive
 * into a target folder. Most archives are built in memory with TarBuilder, written to a temporary
 * file and read back. They are read either member by member through first(), next() and
 * extractTo(), as the local extractAll does, or at once through TarArchive::extractAll. The cases
 * pin how headers are decoded, how ends and truncation are handled, the refusal of names, links
 * and member types that could write outside the target or misspell a name, the member and size
 * limits, and agreement with the system tar on archives made by real tar programs. snapshot
 * records whole trees without following links, so a case can prove that nothing beyond the
 * expected entries changed.
 */
#include "logcapture.h"
#include "tararchive.h"
#include "tarbuilder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as failure as well as a failed open.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unopenable file reads as an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything below root, without following links: "D" for a folder, "F" and
// the content for a file, "L" and the target for a symbolic link.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString key = base.relativeFilePath(path);
        // isSymLink is tested before isDir because isDir follows the link; a link to a folder is
        // recorded as a link, with its target, and not as a folder.
        if (info.isSymLink())
            tree[key] = "L" + QFile::encodeName(info.symLinkTarget());
        else if (info.isDir())
            tree[key] = "D";
        else
            tree[key] = "F" + readFile(path);
    }
    return tree;
}

// The way the download client uses the reader: extract the first member, then
// each next one, stopping at the first failure; reaching the end is success.
bool extractAll(const QString &archivePath, const QString &target)
{
    // The result of open is not checked: after a failed open first() yields an end mark whose
    // extractTo fails, so the download still fails. The do-while extracts the first entry even
    // when it is already the end mark, which is how an archive without members fails instead of
    // passing empty.
    TarArchive archive;
    archive.open(archivePath);
    TarEntry entry = archive.first();
    do {
        if (!entry.extractTo(target))
            return false;
        entry = archive.next();
    } while (!entry.isEnd());
    return true;
}

QByteArray withChecksumField(QByteArray block, const QByteArray &field)
{
    // The checksum field is the 8 bytes at offset 148 of a header block; replace overwrites
    // exactly those and keeps the block at 512 bytes.
    block.replace(148, 8, field);
    return block;
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // waitForFinished(-1) waits with no timeout; a failure to start, a crash and a non-zero exit
    // code all count as failure, and the program's standard error is logged.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(' ')
                             << "failed:" << process.readAllStandardError();
        return false;
    }
    return true;
}

// What hostileArchive plants in the target before extracting; rows store it as an int column.
enum Setup
{
    NoSetup,
    LinkedFolder,
    LinkedFile,
    DanglingLink
};

} // namespace

class TarArchiveTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void octalField_data();
    void octalField();
    void checksum_data();
    void checksum();
    void variant_data();
    void variant();
    void oneFileThenZeroBlock_yieldsFileThenEndMark();
    void onlyZeroBlocks_failsTheDownload();
    void unopenableArchive_yieldsEndMarkThatFails();
    void missingEndBlocks_accepted();
    void nestedFilesWithoutFolderMembers_getTheirFolders();
    void folderMemberForExistingFolder_succeeds();
    void truncatedArchive_neverSucceeds_data();
    void truncatedArchive_neverSucceeds();
    void truncatedMember_keepsEarlierFileIntact();
    void extractAfterClose_fails();
    void hostileArchive_staysInsideTarget_data();
    void hostileArchive_staysInsideTarget();
    void memberNameNotSpelledExactly_isRefused_data();
    void memberNameNotSpelledExactly_isRefused();
    void realTarPrograms_sameTreeAsTarExtract_data();
    void realTarPrograms_sameTreeAsTarExtract();
    void bsdtarPaxHeader_isRefused();
    void extractAll_limits_data();
    void extractAll_limits();

private:
    // shared lives for the whole run and root is its path; hostileArchive's data function builds
    // absolute member names from root, which works because initTestCase runs before any data
    // function.
    QTemporaryDir shared;
    QString root;
};

void TarArchiveTest::initTestCase()
{
    QVERIFY(shared.isValid());
    root = shared.path();
}

void TarArchiveTest::octalField_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<quint64>("value");
    QTest::addColumn<bool>("clean");

    QTest::newRow("GNU mode") << QByteArray("0000644\0", 8) << quint64(0644) << true;
    // Leading blanks are skipped and the first blank or NUL after the digits ends the number.
    QTest::newRow("old blank padded") << QByteArray(" 644 \0\0\0", 8) << quint64(0644) << true;
    QTest::newRow("all zeros, no NUL") << QByteArray("00000000") << quint64(0) << true;
    QTest::newRow("all NUL") << QByteArray(8, '\0') << quint64(0) << true;
    QTest::newRow("full width, no NUL") << QByteArray("17777777") << quint64(017777777) << true;
    // Decoding stops at the first blank after the digits; what follows is ignored and the field
    // still counts as clean.
    QTest::newRow("stops at blank") << QByteArray("12 34567") << quint64(012) << true;
    // A non-octal character counts as a 0 digit and marks the field unclean: 1, 2 and then 8 as 0
    // give 1*64 + 2*8 + 0 = 0120.
    QTest::newRow("digit 8 shifts as 0") << QByteArray("0000128\0", 8) << quint64(0120) << false;
    // The letter likewise counts as 0, so 0, 0, x and 1 give 01.
    QTest::newRow("letters") << QByteArray("00x1\0\0\0\0", 8) << quint64(01) << false;
    // A first byte with its high bit set is not decoded; the value is 0 and the field is unclean.
    QTest::newRow("base-256 marker")
        << QByteArray("\x80\0\0\0\0\0\0\x01", 8) << quint64(0) << false;
}

void TarArchiveTest::octalField()
{
    QFETCH(QByteArray, field);
    QFETCH(quint64, value);
    QFETCH(bool, clean);

    // decoded starts at 99, so each row proves the function writes its value, even when it reports
    // the field unclean.
    quint64 decoded = 99;
    QCOMPARE(decodeTarOctal(field.constData(), 8, &decoded), clean);
    QCOMPARE(decoded, value);
}

void TarArchiveTest::checksum_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("accepted");

    const QByteArray plain = TarBuilder::header("a.bin", '0', 3);
    QByteArray high = TarBuilder::header("Gr\xc3\xbc\xc3\x9f"
                                         "e.bin",
                                         '0', 3);
    QTest::newRow("unsigned sum") << plain << true;
    QTest::newRow("unsigned sum, bytes above 0x7f") << high << true;
    // setChecksum with true recomputes the sum over signed bytes, which differs from the unsigned
    // sum only when bytes above 0x7f are present; both sums are accepted.
    TarBuilder::setChecksum(high, true);
    QTest::newRow("signed sum, bytes above 0x7f") << high << true;

    quint64 stored = 0;
    decodeTarOctal(plain.constData() + 148, 8, &stored);
    // The stored sum plus one, written as six octal digits, a NUL and a blank, the layout of the
    // field.
    const QByteArray offByOne =
        QByteArray::number(stored + 1, 8).rightJustified(6, '0') + '\0' + ' ';
    QTest::newRow("off by one") << withChecksumField(plain, offByOne) << false;
    QTest::newRow("stored 0 with a name") << withChecksumField(plain, QByteArray(8, '\0')) << true;
    QByteArray unnamed = plain;
    unnamed.replace(0, 5, QByteArray(5, '\0'));
    // A checksum field of all NULs is accepted when the header has a name, but not once the five
    // bytes of the name are cleared.
    QTest::newRow("stored 0 without a name")
        << withChecksumField(unnamed, QByteArray(8, '\0')) << false;
    QTest::newRow("garbage in checksum")
        << withChecksumField(plain, QByteArray("01x345\0 ", 8)) << false;
    QByteArray flipped = plain;
    flipped[0] = 'b';
    // Changing one name byte after the sum was computed breaks the checksum.
    QTest::newRow("name changed after summing") << flipped << false;
}

void TarArchiveTest::checksum()
{
    QFETCH(QByteArray, block);
    QFETCH(bool, accepted);

    // A refused header comes back with an empty name and a NUL typeflag, yet is no end mark.
    const TarEntry entry = TarEntry::decode(block.constData(), 0);
    QVERIFY(!entry.isEnd());
    QCOMPARE(entry.refusal().isEmpty(), accepted);
    if (accepted) {
        QCOMPARE(entry.header().size, quint64(3));
        QCOMPARE(entry.header().typeflag, '0');
    } else {
        QVERIFY(entry.header().name.isEmpty());
        QCOMPARE(entry.header().typeflag, '\0');
    }
}

void TarArchiveTest::variant_data()
{
    QTest::addColumn<QByteArray>("magic");
    QTest::addColumn<int>("variant");

    QTest::newRow("old GNU") << QByteArray("ustar  \0", 8) << 1;
    QTest::newRow("GNUtar") << QByteArray("GNUtar \0", 8) << 2;
    QTest::newRow("ustar and NULs") << QByteArray("ustar\0\0\0", 8) << 3;
    QTest::newRow("POSIX ustar 00") << QByteArray("ustar\0"
                                                  "00",
                                                  8)
                                    << 0;
    QTest::newRow("none") << QByteArray(8, '\0') << 0;
}

void TarArchiveTest::variant()
{
    QFETCH(QByteArray, magic);
    QFETCH(int, variant);

    QByteArray block = TarBuilder::header("a.bin", '0', 0);
    // Offset 345 holds the prefix and offset 257 the magic that picks the variant.
    TarBuilder::poke(block, 345, "pre/fix");
    TarBuilder::poke(block, 257, magic);
    const TarEntry entry = TarEntry::decode(block.constData(), 0);
    const TarHeader &h = entry.header();
    QCOMPARE(h.variant, variant);
    // The fields after linkname are decoded only for a known variant, and the
    // prefix is never joined to the name.
    QCOMPARE(h.uname, variant ? QByteArray("tester") : QByteArray());
    QCOMPARE(h.prefix, variant ? QByteArray("pre/fix") : QByteArray());
    QCOMPARE(h.name, QByteArray("a.bin"));
}

void TarArchiveTest::oneFileThenZeroBlock_yieldsFileThenEndMark()
{
    QTemporaryDir dir;
    // 700 bytes fill one 512-byte block and part of a second; the data starts right after the
    // 512-byte header, which dataPosition checks.
    const QByteArray data(700, 'q'); // spans two blocks
    const QString archivePath = dir.filePath("out.tar");
    QVERIFY(writeFile(archivePath,
                      TarBuilder().file("a.bin", data).bytes(false) + QByteArray(512, '\0')));

    TarArchive archive;
    QVERIFY(archive.open(archivePath));
    TarEntry entry = archive.first();
    QVERIFY(!entry.isEnd());
    QCOMPARE(entry.header().name, QByteArray("a.bin"));
    QCOMPARE(entry.dataPosition(), qint64(512));
    QVERIFY(entry.extractTo(dir.filePath("t")));
    QCOMPARE(entry.copiedBytes(), quint64(700));
    QCOMPARE(readFile(dir.filePath("t/a.bin")), data);
    QVERIFY(archive.next().isEnd());
    // first() starts over.
    QCOMPARE(archive.first().header().name, QByteArray("a.bin"));
}

void TarArchiveTest::onlyZeroBlocks_failsTheDownload()
{
    QTemporaryDir dir;
    // 10240 zero bytes are twenty empty blocks: first() yields the end mark at once, and
    // extracting it fails the download.
    QVERIFY(writeFile(dir.filePath("out.tar"), QByteArray(10240, '\0')));
    LogCapture log;
    QVERIFY(!extractAll(dir.filePath("out.tar"), dir.filePath("t")));
    QVERIFY(log.contains("TarEntry: no member to extract"));
}

void TarArchiveTest::unopenableArchive_yieldsEndMarkThatFails()
{
    QTemporaryDir dir;
    LogCapture log;
    TarArchive archive;
    QVERIFY(!archive.open(dir.filePath("missing.tar")));
    QVERIFY(log.containsPart("TarArchive: cannot open"));
    QVERIFY(archive.first().isEnd());
    QVERIFY(archive.next().isEnd());
    // Even after a failed open, first() and next() stay usable and yield end marks that refuse to
    // extract.
    QVERIFY(!archive.first().extractTo(dir.path()));
}

void TarArchiveTest::missingEndBlocks_accepted()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("out.tar"),
                      TarBuilder().file("a.bin", "A").file("b.bin", "BB").bytes(false)));
    QVERIFY(extractAll(dir.filePath("out.tar"), dir.filePath("t")));
    QCOMPARE(readFile(dir.filePath("t/a.bin")), QByteArray("A"));
    QCOMPARE(readFile(dir.filePath("t/b.bin")), QByteArray("BB"));
}

void TarArchiveTest::nestedFilesWithoutFolderMembers_getTheirFolders()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("out.tar"),
                      TarBuilder().file("sub/b.bin", "b").file("x/y/c.bin", "c").bytes()));
    QVERIFY(extractAll(dir.filePath("out.tar"), dir.filePath("t")));
    QCOMPARE(readFile(dir.filePath("t/sub/b.bin")), QByteArray("b"));
    QCOMPARE(readFile(dir.filePath("t/x/y/c.bin")), QByteArray("c"));
}

void TarArchiveTest::folderMemberForExistingFolder_succeeds()
{
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("t/sub")));
    QVERIFY(writeFile(
        dir.filePath("out.tar"),
        TarBuilder().folder("sub/").folder("./").file("sub/b.bin", "b").folder("sub/").bytes()));
    QVERIFY(extractAll(dir.filePath("out.tar"), dir.filePath("t")));
    QCOMPARE(readFile(dir.filePath("t/sub/b.bin")), QByteArray("b"));
}

void TarArchiveTest::truncatedArchive_neverSucceeds_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QStringList>("written");

    // Layout: a.bin takes a 512-byte header and one data block, so b.bin's header starts at 1024,
    // its data at 1536, and its 2000 bytes are padded to 2048, ending at 3584. The cuts fall at
    // 2236 inside b.bin's data, at 3536 after its last data byte but inside its padding, at 1324
    // inside its header, and at 100 inside a.bin's header.
    const QByteArray whole = TarBuilder()
                                 .file("a.bin", QByteArray(100, 'a'))
                                 .file("b.bin", QByteArray(2000, 'b'))
                                 .bytes(false);
    QTest::newRow("inside the data") << whole.left(1024 + 512 + 700) << QStringList{"a.bin"};
    QTest::newRow("inside the padding")
        << whole.left(1024 + 512 + 2000) << QStringList{"a.bin", "b.bin"};
    QTest::newRow("inside a header") << whole.left(1024 + 300) << QStringList{"a.bin"};
    QTest::newRow("inside the first header") << whole.left(100) << QStringList{};
}

void TarArchiveTest::truncatedArchive_neverSucceeds()
{
    QFETCH(QByteArray, archive);
    QFETCH(QStringList, written);

    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("out.tar"), archive));
    LogCapture log;
    QVERIFY(!extractAll(dir.filePath("out.tar"), dir.filePath("t")));
    // Every cut is reported as the archive ending inside something.
    QVERIFY(log.containsPart("archive ends inside"));
    QCOMPARE(
        QDir(dir.filePath("t")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        written);
}

void TarArchiveTest::truncatedMember_keepsEarlierFileIntact()
{
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("t")));
    QVERIFY(writeFile(dir.filePath("t/b.bin"), "from an earlier download"));
    const QByteArray cut =
        TarBuilder().file("b.bin", QByteArray(2000, 'b')).bytes(false).left(1000);
    QVERIFY(writeFile(dir.filePath("out.tar"), cut));
    QVERIFY(!extractAll(dir.filePath("out.tar"), dir.filePath("t")));
    // The earlier b.bin keeps its content and nothing else appears next to it: a cut member never
    // replaces an existing file.
    QCOMPARE(snapshot(dir.filePath("t")),
             (QMap<QString, QByteArray>{{"b.bin", "Ffrom an earlier download"}}));

    // A whole member does replace it, and nothing written aside stays behind.
    QVERIFY(writeFile(dir.filePath("out.tar"), TarBuilder().file("b.bin", "new").bytes()));
    QVERIFY(extractAll(dir.filePath("out.tar"), dir.filePath("t")));
    QCOMPARE(snapshot(dir.filePath("t")), (QMap<QString, QByteArray>{{"b.bin", "Fnew"}}));
}

void TarArchiveTest::extractAfterClose_fails()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("out.tar"), TarBuilder().file("a.bin", "A").bytes()));
    TarArchive archive;
    QVERIFY(archive.open(dir.filePath("out.tar")));
    TarEntry entry = archive.first();
    archive.close();
    // The entry depends on the archive's open file: after close() extracting it fails and writes
    // nothing, and next() yields only the end.
    QVERIFY(!entry.extractTo(dir.filePath("t")));
    QVERIFY(!QFile::exists(dir.filePath("t/a.bin")));
    QVERIFY(archive.next().isEnd());
}

void TarArchiveTest::hostileArchive_staysInsideTarget_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("setup");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QStringList>("created"); // below root, besides what was there
    QTest::addColumn<QString>("logPart");

    // outside is the absolute path of root's outside folder, in bytes as a member name would carry
    // it.
    const QByteArray outside = QFile::encodeName(root) + "/outside/";
    const QString leaves = QStringLiteral("leaves the target folder");
    const QString link = QStringLiteral("symbolic link on the path");

    QTest::newRow("../ name") << TarBuilder().file("../evil.txt", "x").bytes() << int(NoSetup)
                              << false << QStringList{} << leaves;
    QTest::newRow(".. after a folder") << TarBuilder().file("a/../../evil.txt", "x").bytes()
                                       << int(NoSetup) << false << QStringList{} << leaves;
    QTest::newRow("../ onto a file outside")
        << TarBuilder().file("../outside/victim.txt", "x").bytes() << int(NoSetup) << false
        << QStringList{} << leaves;
    QTest::newRow("../ folder") << TarBuilder().folder("../newdir/").bytes() << int(NoSetup)
                                << false << QStringList{} << leaves;
    QTest::newRow("absolute name") << TarBuilder().file(outside + "abs.txt", "x").bytes()
                                   << int(NoSetup) << false << QStringList{} << leaves;
    QTest::newRow("absolute folder") << TarBuilder().folder(outside + "newdir/").bytes()
                                     << int(NoSetup) << false << QStringList{} << leaves;
    QTest::newRow("drive letter name") << TarBuilder().file("C:/evil.txt", "x").bytes()
                                       << int(NoSetup) << false << QStringList{} << leaves;
    QTest::newRow("backslash name") << TarBuilder().file("..\\evil.txt", "x").bytes()
                                    << int(NoSetup) << false << QStringList{} << leaves;
    QTest::newRow("symlink member")
        << TarBuilder().special("link", '2', "../outside/victim.txt").file("link", "x").bytes()
        << int(NoSetup) << false << QStringList{} << "unsupported member type symbolic link";
    QTest::newRow("hardlink member")
        << TarBuilder().special("hard", '1', "../outside/victim.txt").bytes() << int(NoSetup)
        << false << QStringList{} << "unsupported member type hard link";
    QTest::newRow("FIFO member") << TarBuilder().special("fifo", '6').bytes() << int(NoSetup)
                                 << false << QStringList{} << "unsupported member type FIFO";
    QTest::newRow("device member")
        << TarBuilder().special("dev", '3').bytes() << int(NoSetup) << false << QStringList{}
        << "unsupported member type character device";
    QTest::newRow("GNU long name member")
        << TarBuilder()
               .raw(TarBuilder::header("././@LongLink", 'L', 4), "abc\0")
               .file("x", "x")
               .bytes()
        << int(NoSetup) << false << QStringList{} << "unsupported member type long name";
    QTest::newRow("file through a linked folder")
        << TarBuilder().file("sub/evil.txt", "x").bytes() << int(LinkedFolder) << false
        << QStringList{} << link;
    QTest::newRow("folder through a linked folder")
        << TarBuilder().folder("sub/newdir/").bytes() << int(LinkedFolder) << false << QStringList{}
        << link;
    QTest::newRow("file onto a symlink") << TarBuilder().file("victim-link", "x").bytes()
                                         << int(LinkedFile) << false << QStringList{} << link;
    QTest::newRow("file onto a dangling symlink")
        << TarBuilder().file("dangling", "x").bytes() << int(DanglingLink) << false << QStringList{}
        << link;

    QByteArray bad = TarBuilder::header("bad.txt", '0', 1);
    // The name changes after the header's checksum was computed.
    bad[0] = 'c';
    QTest::newRow("bad checksum") << TarBuilder().raw(bad, "x").bytes() << int(NoSetup) << false
                                  << QStringList{} << "bad header checksum";
    QTest::newRow("size past the end")
        << TarBuilder()
               .raw(TarBuilder::header("big.bin", '0', 5000), QByteArray(100, 'b'))
               .bytes(false)
        << int(NoSetup) << false << QStringList{}
        << "archive ends inside big.bin after 512 of 5000 bytes";
    QByteArray garbageSize = TarBuilder::header("g.bin", '0', 1);
    // The size field is the 12 bytes at offset 124, here with an x among the digits.
    TarBuilder::poke(garbageSize, 124, QByteArray("0000000x001\0", 12));
    QTest::newRow("garbage in size")
        << TarBuilder().raw(garbageSize, "x").bytes() << int(NoSetup) << false << QStringList{}
        << "size field is not an octal number";
    QByteArray garbageSum = TarBuilder::header("g.bin", '0', 1);
    garbageSum.replace(148, 8, QByteArray("0?1234\0 ", 8));
    QTest::newRow("garbage in checksum")
        << TarBuilder().raw(garbageSum, "x").bytes() << int(NoSetup) << false << QStringList{}
        << "checksum field is not an octal number";

    // The name field is full, so the mode field follows it directly.
    const QByteArray longName = QByteArray(96, 'n') + ".txt";
    // 96 + 4 = 100 bytes fill the name field exactly.
    QTest::newRow("100-character name without NUL")
        << TarBuilder().file(longName, "x").bytes() << int(NoSetup) << true
        << QStringList{"target/" + QString::fromLatin1(longName)} << QString();
    QTest::newRow("leading colon")
        << TarBuilder().folder(":dir/").file(":dir/:colon.txt", "x").bytes() << int(NoSetup) << true
        << QStringList{"target/:dir", "target/:dir/:colon.txt"} << QString();
    QTest::newRow(".. that stays inside")
        << TarBuilder().file("a/../b.txt", "x").bytes() << int(NoSetup) << true
        << QStringList{"target/b.txt"} << QString();
    QTest::newRow("good member, then an escape")
        << TarBuilder().file("ok.txt", "x").file("../evil.txt", "x").file("late.txt", "x").bytes()
        << int(NoSetup) << false << QStringList{"target/ok.txt"} << leaves;
    QTest::newRow("file with an empty name")
        << TarBuilder().file("./", "x").bytes() << int(NoSetup) << false << QStringList{}
        << "file member without a name";
}

void TarArchiveTest::hostileArchive_staysInsideTarget()
{
    QFETCH(QByteArray, archive);
    QFETCH(int, setup);
    QFETCH(bool, succeeds);
    QFETCH(QStringList, created);
    QFETCH(QString, logPart);

    // root holds target/, outside/ and the archive; rows share root, so it is
    // rebuilt for each.
    for (const QString &entry :
         QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QFileInfo info(root + '/' + entry);
        // A link to a folder is removed as a file rather than recursively, so the cleanup never
        // deletes through it into outside.
        if (info.isDir() && !info.isSymLink())
            QVERIFY(QDir(info.filePath()).removeRecursively());
        else
            QVERIFY(QFile::remove(info.filePath()));
    }
    const QString target = root + "/target";
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QDir().mkpath(root + "/outside"));
    QVERIFY(writeFile(root + "/outside/victim.txt", "original"));
    switch (setup) {
    case LinkedFolder:
        QVERIFY(QFile::link(root + "/outside", target + "/sub"));
        break;
    case LinkedFile:
        QVERIFY(QFile::link(root + "/outside/victim.txt", target + "/victim-link"));
        break;
    case DanglingLink:
        QVERIFY(QFile::link(root + "/outside/new.txt", target + "/dangling"));
        break;
    }
    const QString archivePath = root + "/outside/out.tar";
    QVERIFY(writeFile(archivePath, archive));
    // before includes outside, the victim file and the archive; after the expected entries are
    // removed, after must equal before exactly, so any other write, change or new entry anywhere
    // below root fails the row.
    const QMap<QString, QByteArray> before = snapshot(root);

    LogCapture log;
    QCOMPARE(extractAll(archivePath, target), succeeds);

    QMap<QString, QByteArray> after = snapshot(root);
    for (const QString &path : created)
        QVERIFY2(after.remove(path) == 1, qPrintable(path + " was not extracted"));
    QCOMPARE(after, before);
    if (!logPart.isEmpty())
        QVERIFY2(log.containsPart(logPart), qPrintable(log.lines().join('\n')));
}

// Member names used to go through QFile::decodeName and back, which turns
// every byte that is not UTF-8 into U+FFFD and drops a leading byte-order mark.
// "caf\xE9.txt" and "caf\xE8.txt" were both written to "caf\xEF\xBF\xBD.txt",
// the second over the first, and the download reported success. A name that
// cannot be written byte for byte is now refused, naming the member.
void TarArchiveTest::memberNameNotSpelledExactly_isRefused_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QStringList>("written"); // the target's entries afterwards
    QTest::addColumn<QString>("logLine");

    const QString refused =
        QStringLiteral("TarEntry: member name cannot be written byte for byte ");
    QTest::newRow("two Latin-1 names one byte apart")
        << TarBuilder().file("caf\xe9.txt", "first").file("caf\xe8.txt", "second").bytes()
        << QStringList{} << refused + "caf\\xE9.txt";
    QTest::newRow("UTF-8 name, then its Latin-1 twin")
        << TarBuilder().file("caf\xc3\xa9.txt", "utf-8").file("caf\xe9.txt", "latin-1").bytes()
        << QStringList{QString::fromUtf8("café.txt")} << refused + "caf\\xE9.txt";
    QTest::newRow("byte-order mark, then the bare name")
        << TarBuilder()
               .file("\xef\xbb\xbf"
                     "a.txt",
                     "marked")
               .file("a.txt", "bare")
               .bytes()
        << QStringList{} << refused + "\\xEF\\xBB\\xBFa.txt";
    QTest::newRow("overlong slash") << TarBuilder()
                                           .file("a\xc0\xaf..\xc0\xaf"
                                                 "b.txt",
                                                 "x")
                                           .bytes()
                                    << QStringList{} << refused + "a\\xC0\\xAF..\\xC0\\xAFb.txt";
    QTest::newRow("encoded surrogate in a folder member")
        << TarBuilder().folder("d\xed\xa0\x80/").bytes() << QStringList{}
        << refused + "d\\xED\\xA0\\x80/";
}

void TarArchiveTest::memberNameNotSpelledExactly_isRefused()
{
    QFETCH(QByteArray, archive);
    QFETCH(QStringList, written);
    QFETCH(QString, logLine);

    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("out.tar"), archive));
    LogCapture log;
    const bool extracted = extractAll(dir.filePath("out.tar"), dir.filePath("t"));
    QCOMPARE(QDir(dir.filePath("t"))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             written);
    for (const QString &name : written)
        QCOMPARE(readFile(dir.filePath("t/" + name)), QByteArray("utf-8"));
    QVERIFY(!extracted);
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
}

void TarArchiveTest::realTarPrograms_sameTreeAsTarExtract_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("members");

    const QStringList everything{"."};
    // Named one by one, files come without members for their folders.
    const QStringList filesOnly{"a.bin",
                                "block.bin",
                                "empty.txt",
                                ":colon.txt",
                                "sub/b.bin",
                                "x/y/c.bin",
                                QString::fromUtf8("Grüße/naïve €.txt")};
    QTest::newRow("GNU tar, gnu") << "tar" << QStringList{"--format=gnu"} << everything;
    QTest::newRow("GNU tar, oldgnu") << "tar" << QStringList{"--format=oldgnu"} << everything;
    QTest::newRow("GNU tar, ustar") << "tar" << QStringList{"--format=ustar"} << everything;
    // Members named one by one leave out emptydir and the folder members; the reference is
    // extracted from the same archive, so it lacks them too.
    QTest::newRow("GNU tar, files only") << "tar" << QStringList{} << filesOnly;
    QTest::newRow("bsdtar, ustar") << "bsdtar" << QStringList{"--format=ustar"} << everything;
    QTest::newRow("bsdtar, gnutar") << "bsdtar" << QStringList{"--format=gnutar"} << everything;
    QTest::newRow("bsdtar, files only") << "bsdtar" << QStringList{"--format=ustar"} << filesOnly;
}

void TarArchiveTest::realTarPrograms_sameTreeAsTarExtract()
{
    QFETCH(QString, program);
    QFETCH(QStringList, options);
    QFETCH(QStringList, members);

    const QString tar = QStandardPaths::findExecutable("tar");
    const QString tool = QStandardPaths::findExecutable(program);
    QVERIFY2(!tar.isEmpty() && !tool.isEmpty(),
             "tar and bsdtar are needed (tools/ensure-deps installs libarchive-tools)");

    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    QByteArray mixed(1500, '\0');
    for (int i = 0; i < mixed.size(); ++i)
        mixed[i] = char(i * 7 + 3);
    QVERIFY(QDir().mkpath(src + "/sub") && QDir().mkpath(src + "/x/y") &&
            QDir().mkpath(src + "/emptydir") && QDir().mkpath(src + QString::fromUtf8("/Grüße")));
    QVERIFY(writeFile(src + "/a.bin", mixed));
    // Exactly one block of data needs no padding; empty.txt is a member with no data block at all.
    QVERIFY(writeFile(src + "/block.bin", QByteArray(512, 'k')));
    QVERIFY(writeFile(src + "/empty.txt", QByteArray()));
    QVERIFY(writeFile(src + "/:colon.txt", "relative here, whatever Qt makes of a leading colon"));
    QVERIFY(writeFile(src + "/sub/b.bin", "b"));
    QVERIFY(writeFile(src + "/x/y/c.bin", "c"));
    QVERIFY(writeFile(src + QString::fromUtf8("/Grüße/naïve €.txt"), "non-ASCII"));

    const QString archivePath = dir.filePath("out.tar");
    QVERIFY(run(tool, options + QStringList{"-cf", archivePath, "-C", src} + members));
    QVERIFY(QDir().mkpath(dir.filePath("reference")));
    // The system tar extracts the same archive into reference, and the reader's tree must then
    // match it entry for entry, content and kind included.
    QVERIFY(run(tar, {"-xf", archivePath, "-C", dir.filePath("reference")}));

    QVERIFY(extractAll(archivePath, dir.filePath("ours")));
    const QMap<QString, QByteArray> reference = snapshot(dir.filePath("reference"));
    // These checks make sure the reference really holds the non-ASCII and colon names, so equality
    // cannot come from both trees lacking them.
    QVERIFY(reference.contains(QString::fromUtf8("Grüße/naïve €.txt")));
    QVERIFY(reference.contains(":colon.txt"));
    QCOMPARE(snapshot(dir.filePath("ours")), reference);
}

void TarArchiveTest::bsdtarPaxHeader_isRefused()
{
    // bsdtar's default format carries a non-ASCII name in a pax extended
    // header, which this reader does not read: it must fail, not misname.
    const QString bsdtar = QStandardPaths::findExecutable("bsdtar");
    QVERIFY2(!bsdtar.isEmpty(), "bsdtar is needed (tools/ensure-deps installs libarchive-tools)");
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("src")));
    QVERIFY(writeFile(dir.filePath("src/") + QString::fromUtf8("Grüße.txt"), "x"));
    QVERIFY(run(bsdtar, {"-cf", dir.filePath("out.tar"), "-C", dir.filePath("src"), "."}));

    LogCapture log;
    QVERIFY(!extractAll(dir.filePath("out.tar"), dir.filePath("ours")));
    QVERIFY(log.containsPart("unsupported member type extended header"));
    const QMap<QString, QByteArray> ours = snapshot(dir.filePath("ours"));
    // The non-ASCII name must not appear under its real spelling either.
    QVERIFY(!ours.contains(QString::fromUtf8("Grüße.txt")));
}

// The limits are checked on the headers before anything is written; these
// rows pin where they lie.
void TarArchiveTest::extractAll_limits_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("extracted");
    QTest::addColumn<int>("written");
    QTest::addColumn<QString>("logPart");

    TarBuilder atLimit;
    for (int i = 0; i < TarArchive::kMaxMembers; ++i)
        atLimit.file("m" + QByteArray::number(i), QByteArray());
    const QByteArray tenThousand = atLimit.bytes(false);
    // Two closing zero blocks follow the members; all kMaxMembers files are written and nothing is
    // logged.
    QTest::newRow("as many members as the limit")
        << tenThousand + QByteArray(1024, '\0') << true << TarArchive::kMaxMembers << QString();
    // One member past the limit is refused before anything is written, so not one file appears.
    QTest::newRow("one more") << tenThousand + TarBuilder().file("one-more", QByteArray()).bytes()
                              << false << 0 << "TarArchive: refused, more than 10000 members";
    // Data as large as the limit passes the check; only the missing data stops it.
    QTest::newRow("size at the limit")
        << TarBuilder()
               .file("a.bin", "A")
               .raw(TarBuilder::header("big.bin", '0', TarArchive::kMaxTotalSize - 1))
               .bytes(false)
        << false << 1 << "archive ends inside big.bin";
    QTest::newRow("one byte more")
        << TarBuilder()
               .file("a.bin", "A")
               .raw(TarBuilder::header("big.bin", '0', TarArchive::kMaxTotalSize))
               .bytes(false)
        << false << 0 << "TarArchive: refused, members hold more than 268435456 bytes";
}

void TarArchiveTest::extractAll_limits()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, extracted);
    QFETCH(int, written);
    QFETCH(QString, logPart);

    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("out.tar"), archive));
    LogCapture log;
    TarArchive reader;
    QVERIFY(reader.open(dir.filePath("out.tar")));
    // TarArchive's own extractAll, not the local helper of the same name.
    QCOMPARE(reader.extractAll(dir.filePath("t")), extracted);
    // Only regular files are counted.
    QCOMPARE(QDir(dir.filePath("t")).entryList(QDir::Files).size(), written);
    if (!logPart.isEmpty())
        QVERIFY2(log.containsPart(logPart), qPrintable(log.lines().join('\n')));
    else
        QVERIFY2(log.lines().isEmpty(), qPrintable(log.lines().join('\n')));
}

QTEST_GUILESS_MAIN(TarArchiveTest)
#include "tst_tararchive.moc"
