/*
 * Qt Test cases that pin PathLayer's rules for turning archive member names into paths below a
 * target folder. decodeName must accept only bytes that decode as UTF-8 and turn back into the
 * same bytes. combine joins a relative path to a folder after resolving dot segments, and returns
 * an empty string when the path climbs out, is absolute, starts with a drive, holds a backslash or
 * reaches the platform's length limit. createFolders must refuse a file or a symbolic link in the
 * way. Each _data function feeds rows to its slot, and LogCapture collects the warnings that
 * refusals log.
 */
#include "logcapture.h"
#include "pathlayer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class PathLayerTest : public QObject
{
    Q_OBJECT

private slots:
    void decodeName_data();
    void decodeName();
    void combine_data();
    void combine();
    void combine_respectsPlatformLengthLimit();
    void createFolders_data();
    void createFolders();
    void passesThroughLink_seesDanglingLinks();
};

void PathLayerTest::decodeName_data()
{
    // exact is what decodeName must answer: true only when the bytes decode with nothing replaced
    // or dropped.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("exact");

    QTest::newRow("ASCII") << QByteArray("sub/a.bin") << true;
    QTest::newRow("UTF-8") << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                         "e/\xe2\x82\xac.txt")
                           << true;
    // A replacement character spelled in valid UTF-8 bytes is an ordinary name; only bytes that
    // decoding itself would have to replace are refused.
    QTest::newRow("written U+FFFD is a name like any") << QByteArray("caf\xef\xbf\xbd.txt") << true;
    QTest::newRow("four-byte character") << QByteArray("\xf0\x9f\x94\x92") << true;
    QTest::newRow("Latin-1") << QByteArray("caf\xe9.txt") << false;
    QTest::newRow("cut sequence at the end") << QByteArray("a\xc3") << false;
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false;
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << false;
    // The leading byte-order mark is refused even though its bytes are well-formed UTF-8.
    QTest::newRow("leading byte-order mark") << QByteArray("\xef\xbb\xbf"
                                                           "a")
                                             << false;
}

void PathLayerTest::decodeName()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, exact);

    QString name;
    // For an exact row, both the UTF-8 encoding and QFile::encodeName must give back the input, so
    // the file created is spelled byte for byte like the member; for a refused row the output name
    // is not looked at.
    QCOMPARE(PathLayer::decodeName(bytes, &name), exact);
    if (exact) {
        QCOMPARE(name.toUtf8(), bytes);
        QCOMPARE(QFile::encodeName(name), bytes);
    }
}

void PathLayerTest::combine_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("joined"); // empty: refused

    QTest::newRow("plain") << "/t"
                           << "a/b.bin"
                           << "/t/a/b.bin";
    QTest::newRow("dot segments") << "/t"
                                  << "./a/./b.bin"
                                  << "/t/a/b.bin";
    // Each dot-dot removes the segment before it: a/c/../.. climbs back to the folder itself and
    // never above it, so the result is the folder plus b.bin.
    QTest::newRow("dot-dot inside") << "/t"
                                    << "a/c/../../b.bin"
                                    << "/t/b.bin";
    QTest::newRow("doubled and trailing slashes") << "/t/"
                                                  << "a//b/"
                                                  << "/t/a/b";
    QTest::newRow("empty is the folder") << "/t"
                                         << ""
                                         << "/t";
    QTest::newRow("dot is the folder") << "/t"
                                       << "./"
                                       << "/t";
    QTest::newRow("dot-dot leaves") << "/t"
                                    << "../b.bin"
                                    << "";
    // Escape is judged step by step: a/.. returns to the folder, the next .. would go above it, so
    // the whole path is refused.
    QTest::newRow("dot-dot leaves later") << "/t"
                                          << "a/../../b.bin"
                                          << "";
    // Once the path goes above the folder it is refused, even when the next segments lead back in.
    QTest::newRow("dot-dot back in is still refused") << "/t"
                                                      << "../t/b.bin"
                                                      << "";
    QTest::newRow("absolute") << "/t"
                              << "/etc/passwd"
                              << "";
    QTest::newRow("drive letter") << "/t"
                                  << "C:/evil.txt"
                                  << "";
    QTest::newRow("drive-relative") << "/t"
                                    << "c:evil.txt"
                                    << "";
    QTest::newRow("leading colon is no resource path") << "/t"
                                                       << ":colon.txt"
                                                       << "/t/:colon.txt";
    // A drive-like segment is refused only at the start; C: as a later segment and a colon inside
    // a name pass unchanged.
    QTest::newRow("colons further in") << "/t"
                                       << "a/C:/b:c"
                                       << "/t/a/C:/b:c";
    // With backslashes the path is refused, so a name that climbs out where a backslash separates
    // segments never passes.
    QTest::newRow("backslash") << "/t"
                               << "a\\..\\..\\b"
                               << "";
    // Only segments that are exactly "." or ".." are special; dots inside a name are kept.
    QTest::newRow("dots in a name are not segments") << "/t"
                                                     << "..a/b..c"
                                                     << "/t/..a/b..c";
}

void PathLayerTest::combine()
{
    QFETCH(QString, folder);
    QFETCH(QString, relative);
    QFETCH(QString, joined);
    QCOMPARE(PathLayer::combine(folder, relative), joined);
}

void PathLayerTest::combine_respectsPlatformLengthLimit()
{
    // The limit is the platform's, not the 260 of the old ANSI calls.
    const int limit = PathLayer::maxPathLength();
    QVERIFY(limit > 260);
    const QString folder = "/" + QString(limit - 20, 'f');
    // With limit L the folder is L-19 characters long; adding "/" and 17 characters gives L-1,
    // which is accepted, so the joined path must stay below L.
    QCOMPARE(PathLayer::combine(folder, QString(17, 'n')).size(), limit - 1);
    // Eighteen characters reach L and are refused; nine two-byte characters also encode to 18
    // bytes and are refused, though the string holds only nine characters.
    QVERIFY(PathLayer::combine(folder, QString(18, 'n')).isEmpty());
    // Measured in encoded bytes: two-byte characters count twice.
    QVERIFY(PathLayer::combine(folder, QString(9, QChar(0xe9))).isEmpty());
}

void PathLayerTest::createFolders_data()
{
    QTest::addColumn<QString>("existing"); // "d:" folder, "f:" file, "l:" link to outside
    QTest::addColumn<QStringList>("segments");
    QTest::addColumn<bool>("created");

    QTest::newRow("nothing there") << QString() << QStringList{"a", "b", "c"} << true;
    QTest::newRow("existing folders") << "d:a/b" << QStringList{"a", "b"} << true;
    QTest::newRow("part existing") << "d:a" << QStringList{"a", "b"} << true;
    QTest::newRow("file in the way") << "f:a" << QStringList{"a", "b"} << false;
    QTest::newRow("file at the end") << "f:a" << QStringList{"a"} << false;
    QTest::newRow("link in the way") << "l:a" << QStringList{"a", "b"} << false;
    QTest::newRow("link at the end") << "l:a" << QStringList{"a"} << false;
}

void PathLayerTest::createFolders()
{
    QFETCH(QString, existing);
    QFETCH(QStringList, segments);
    QFETCH(bool, created);

    QTemporaryDir dir;
    const QString target = dir.filePath("target");
    QVERIFY(QDir().mkpath(dir.filePath("outside")));
    QVERIFY(QDir().mkpath(target));
    // mid(2) drops the two-character code; for the empty row it gives an empty string and none of
    // the three branches below runs.
    const QString at = target + '/' + existing.mid(2);
    if (existing.startsWith("d:"))
        QVERIFY(QDir().mkpath(at));
    if (existing.startsWith("f:")) {
        QFile file(at);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    if (existing.startsWith("l:"))
        QVERIFY(QFile::link(dir.filePath("outside"), at));

    LogCapture log;
    QCOMPARE(PathLayer::createFolders(target, segments), created);
    if (created)
        QVERIFY(QFileInfo(target + '/' + segments.join('/')).isDir());
    // Every row, passing or not, must leave outside empty, which is where a followed link would
    // show.
    QVERIFY(QDir(dir.filePath("outside")).isEmpty());
    if (!created)
        QVERIFY(log.containsPart("PathLayer:"));
}

void PathLayerTest::passesThroughLink_seesDanglingLinks()
{
    QTemporaryDir dir;
    QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling")));
    // A link whose target does not exist still counts as a link, both as the last segment and as a
    // folder above a further segment.
    QVERIFY(PathLayer::passesThroughLink(dir.path(), {"dangling"}));
    QVERIFY(PathLayer::passesThroughLink(dir.path(), {"dangling", "below"}));
    // A segment that simply does not exist is no link, so the answer is false even though nothing
    // below it exists either.
    QVERIFY(!PathLayer::passesThroughLink(dir.path(), {"missing", "below"}));
}

QTEST_GUILESS_MAIN(PathLayerTest)
#include "tst_pathlayer.moc"
