/*
 * Checks how Vocabulary reads a vocabulary XML file and turns it into a pack of 23-byte records:
 * the name, then the lock, transfer and mode lists, each closed by an all-zero record. Each test
 * writes its XML into a fresh temporary folder through writeXml and builds a Vocabulary from that
 * path. It then compares the lists, the reading state, the problem text, the packed bytes or the
 * captured log lines. record and zeroRecord build expected records byte for byte, so an expected
 * pack is simply their concatenation in list order.
 */
#include "logcapture.h"
#include "vocabulary.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// What a record must hold for a text already in Latin-1.
QByteArray record(const QByteArray &latin1)
{
    // Keeps at most 22 bytes and pads with zero bytes to 23, so a record always ends in at least
    // one zero: "English" (7 bytes) becomes 7 letters followed by 16 zeros.
    return latin1.left(22).leftJustified(23, '\0');
}

// The terminator that closes each list; an empty name packs to the same 23 zero bytes.
const QByteArray zeroRecord(23, '\0');

// Packs to ten records: the name, two lock messages and a terminator, one transfer message and a
// terminator, three mode messages and a terminator. The transfer list is spelled tranferMessages,
// the element name the reader matches.
const char typicalFile[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<vocabulary>
  <name>English</name>
  <lockMessages>
    <msg>Locked</msg>
    <msg>Unlocked</msg>
  </lockMessages>
  <tranferMessages>
    <msg>Sending</msg>
  </tranferMessages>
  <modeMessages>
    <msg>Mode one</msg>
    <msg>Mode two</msg>
    <msg>Mode three</msg>
  </modeMessages>
</vocabulary>
)";

} // namespace

// Each slot is a Qt Test function; a slot ending in _data feeds the slot of the same name one row
// at a time.
class VocabularyTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void reading_data();
    void reading();
    void typicalFile_packsTo230Bytes();
    void missingLists_leaveOnlyTheirTerminators();
    void emptyMessages_leaveNoZeroRecordInsideAList();
    void textRecord_data();
    void textRecord();
    void characterWithoutLatin1Form_isLoggedWithItsMessage();
    void unopenableFile_packsTo92ZeroBytes();
    void fileCutInsideModeMessages_keepsWhatCameBefore();
    void hostileFile_isUnreadable_data();
    void hostileFile_isUnreadable();
    void nestingAtTheCap_isRead();
    void writePack_replacesOrReportsFailure();

private:
    QString writeXml(const QByteArray &xml);
    std::unique_ptr<QTemporaryDir> dir;
};

void VocabularyTest::init()
{
    // init runs before every test function, so each test writes into its own empty folder;
    // replacing the pointer removes the previous folder.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

// Every call writes the same vocabulary.xml, replacing what an earlier call in the same test
// wrote. An empty path comes back when the file cannot be written in full, so the Vocabulary built
// from it cannot open anything.
QString VocabularyTest::writeXml(const QByteArray &xml)
{
    const QString path = dir->filePath("vocabulary.xml");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size())
        return QString();
    return path;
}

// whole is true when the reader reaches the end of the document and false when it breaks off; the
// name and the three lists are what must be kept either way.
void VocabularyTest::reading_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("lock");
    QTest::addColumn<QStringList>("transfer");
    QTest::addColumn<QStringList>("mode");
    QTest::addColumn<bool>("whole");

    QTest::newRow("typical") << QByteArray(typicalFile) << "English"
                             << QStringList{"Locked", "Unlocked"} << QStringList{"Sending"}
                             << QStringList{"Mode one", "Mode two", "Mode three"} << true;
    // Lists are found at any depth and in any order, and a list that is absent stays empty.
    QTest::newRow("lists in another order, any root, nested deeper")
        << QByteArray("<x><modeMessages><msg>m</msg></modeMessages><g><lockMessages><msg>l</msg>"
                      "</lockMessages></g><name>N</name></x>")
        << "N" << QStringList{"l"} << QStringList{} << QStringList{"m"} << true;
    QTest::newRow("name keeps its white space")
        << QByteArray("<v><name> Deutsch\n</name></v>") << " Deutsch\n"
        << QStringList{} << QStringList{} << QStringList{} << true;
    QTest::newRow("empty msg adds none")
        << QByteArray("<v><lockMessages><msg/><msg></msg><msg>a</msg></lockMessages></v>")
        << QString() << QStringList{"a"} << QStringList{} << QStringList{} << true;
    QTest::newRow("empty CDATA adds none")
        << QByteArray("<v><lockMessages><msg><![CDATA[]]></msg><msg>a</msg></lockMessages></v>")
        << QString() << QStringList{"a"} << QStringList{} << QStringList{} << true;
    QTest::newRow("pieces of one msg are one message")
        << QByteArray("<v><lockMessages><msg>x<![CDATA[]]>y</msg><msg>a<!-- c -->b</msg>"
                      "<msg>c<![CDATA[<d>]]>&amp;</msg></lockMessages></v>")
        << QString() << QStringList{"xy", "ab", "c<d>&"} << QStringList{} << QStringList{} << true;
    // The b element inside the first msg marks markup: that msg still gives "axy", but the lock
    // list stops there, so "z" is dropped while the later mode list is read as usual.
    QTest::newRow("markup inside a msg ends the list")
        << QByteArray("<v><lockMessages><msg>a<b>x</b>y</msg><msg>z</msg></lockMessages>"
                      "<modeMessages><msg>m</msg></modeMessages></v>")
        << QString() << QStringList{"axy"} << QStringList{} << QStringList{"m"} << true;
    // The second msg never closes, so its text "bcd" is dropped and the reading ends as BrokenOff.
    QTest::newRow("msg cut off by the end adds none")
        << QByteArray("<v><lockMessages><msg>a</msg><msg>b<![CDATA[c]]>d<") << QString()
        << QStringList{"a"} << QStringList{} << QStringList{} << false;
    // An element with no text around it gives no message but still ends the list, so "z" is lost
    // as well.
    QTest::newRow("only markup inside a msg")
        << QByteArray("<v><lockMessages><msg>a</msg><msg><b/></msg><msg>z</msg></lockMessages></v>")
        << QString() << QStringList{"a"} << QStringList{} << QStringList{} << true;
    QTest::newRow("entities stay one message")
        << QByteArray("<v><lockMessages><msg>R&amp;D &#233;t&lt;e</msg></lockMessages></v>")
        << QString() << QStringList{QString::fromUtf8("R&D ét<e")} << QStringList{} << QStringList{}
        << true;
    // Each list read is assigned, not appended, so the last list of that name in the document
    // wins.
    QTest::newRow("a second list replaces the first")
        << QByteArray("<v><tranferMessages><msg>old</msg></tranferMessages>"
                      "<tranferMessages><msg>new</msg></tranferMessages></v>")
        << QString() << QStringList{} << QStringList{"new"} << QStringList{} << true;
    // The reader matches only the name tranferMessages, so this element and its msg are passed
    // over like any unknown markup.
    QTest::newRow("correctly spelled transfer list is not the transfer list")
        << QByteArray("<v><transferMessages><msg>t</msg></transferMessages></v>") << QString()
        << QStringList{} << QStringList{} << QStringList{} << true;
}

void VocabularyTest::reading()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, name);
    QFETCH(QStringList, lock);
    QFETCH(QStringList, transfer);
    QFETCH(QStringList, mode);
    QFETCH(bool, whole);

    const Vocabulary vocabulary(writeXml(xml));
    QCOMPARE(vocabulary.name, name);
    QCOMPARE(vocabulary.lockMessages, lock);
    QCOMPARE(vocabulary.transferMessages, transfer);
    QCOMPARE(vocabulary.modeMessages, mode);
    // A whole reading must leave problem() empty, and a broken-off one must say why.
    QCOMPARE(vocabulary.reading(),
             whole ? Vocabulary::Reading::Whole : Vocabulary::Reading::BrokenOff);
    QCOMPARE(vocabulary.problem().isEmpty(), whole);
}

void VocabularyTest::typicalFile_packsTo230Bytes()
{
    const QString packPath = dir->filePath("lang.klp");
    QVERIFY(Vocabulary(writeXml(typicalFile)).writePack(packPath));
    QFile file(packPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray pack = file.readAll();

    // Ten records of 23 bytes: the name, 2 + 1 lock records, 1 + 1 transfer records and 3 + 1 mode
    // records.
    QCOMPARE(pack.size(), 230);
    const QByteArray expected = record("English") + record("Locked") + record("Unlocked") +
                                zeroRecord + record("Sending") + zeroRecord + record("Mode one") +
                                record("Mode two") + record("Mode three") + zeroRecord;
    QCOMPARE(pack, expected);
    // Offset 69 is 3 * 23, the fourth record: the terminator that closes the lock list.
    QCOMPARE(pack.mid(69, 23), zeroRecord);
}

void VocabularyTest::missingLists_leaveOnlyTheirTerminators()
{
    const Vocabulary vocabulary(writeXml("<v><name>N</name><lockMessages/>"
                                         "<modeMessages><msg>m</msg></modeMessages></v>"));
    // An empty lockMessages element and an absent transfer list pack the same way, each leaving
    // only its terminator.
    QCOMPARE(vocabulary.pack(), record("N") + zeroRecord + zeroRecord + record("m") + zeroRecord);
}

// An empty text in a msg (an empty CDATA section, alone or between two pieces)
// used to become a message of its own, packed as a zero record in the middle
// of its list. The key takes a zero record for the end of the list, so the
// messages after it were shown from the next list.
void VocabularyTest::emptyMessages_leaveNoZeroRecordInsideAList()
{
    const QByteArray xml = "<v><name>N</name>"
                           "<lockMessages><msg>a</msg><msg><![CDATA[]]></msg><msg>b</msg>"
                           "</lockMessages>"
                           "<tranferMessages><msg>x<![CDATA[]]>y</msg></tranferMessages>"
                           "<modeMessages><msg><![CDATA[]]></msg></modeMessages></v>";
    const QString packPath = dir->filePath("lang.klp");
    QVERIFY(Vocabulary(writeXml(xml)).writePack(packPath));
    QFile file(packPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The empty msg in the lock list adds nothing, the empty CDATA between x and y joins them into
    // "xy", and the mode list's only msg is empty, so that list is its terminator alone.
    QCOMPARE(file.readAll(), record("N") + record("a") + record("b") + zeroRecord + record("xy") +
                                 zeroRecord + zeroRecord);

    // Lists filled in code get the same guard.
    Vocabulary filled;
    filled.lockMessages = QStringList{"a", QString(), "b"};
    filled.modeMessages = QStringList{QString()};
    // The empty name packs to a zero record at the front, and pack itself skips the empty strings:
    // six records in all.
    QCOMPARE(filled.pack(),
             zeroRecord + record("a") + record("b") + zeroRecord + zeroRecord + zeroRecord);
}

void VocabularyTest::textRecord_data()
{
    // Each row is packed as the only mode message; expected is the single 23-byte record it must
    // become.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("22 characters")
        << "abcdefghijklmnopqrstuv" << QByteArray("abcdefghijklmnopqrstuv\0", 23);
    QTest::newRow("30 characters keep 22")
        << "abcdefghijklmnopqrstuvwxyz0123" << QByteArray("abcdefghijklmnopqrstuv\0", 23);
    QTest::newRow("Latin-1 letters are one byte") << QString::fromUtf8("Grüße")
                                                  << record("Gr\xfc\xdf"
                                                            "e");
    // 0xE9 is at most 0xFF, so each letter is one byte: 22 bytes, then the zero that ends the
    // record.
    QTest::newRow("22 accented letters fill the record")
        << QString(22, QChar(0xe9)) << QByteArray(22, '\xe9') + '\0';
    QTest::newRow("no Latin-1 form") << QString::fromUtf8("日本") << record("??");
    // The four UTF-8 bytes form one code point above 0xFFFF; the packer works on whole code
    // points, so the surrogate pair gives one '?' rather than two.
    QTest::newRow("outside the BMP is one ?") << QString::fromUtf8("a\xF0\x9F\x94\x92"
                                                                   "b")
                                              << record("a?b");
    QTest::newRow("line feed stays one byte") << "a\nb" << record("a\nb");
}

void VocabularyTest::textRecord()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, expected);

    Vocabulary vocabulary;
    vocabulary.modeMessages = QStringList{message};
    const QByteArray pack = vocabulary.pack();
    // With one mode message the pack is the empty name, the lock and transfer terminators, the
    // message and the mode terminator: 5 records, with the message at offset 3 * 23.
    QCOMPARE(pack.size(), 23 * 5);
    QCOMPARE(pack.mid(3 * 23, 23), expected);
}

void VocabularyTest::characterWithoutLatin1Form_isLoggedWithItsMessage()
{
    Vocabulary vocabulary;
    vocabulary.name = QString::fromUtf8("Ελληνικά");
    LogCapture log;
    // Each of the eight letters lacks a Latin-1 form, so the name record holds eight '?' and one
    // warning is logged per letter, naming its code point and the whole message.
    QCOMPARE(vocabulary.pack().left(23), record("????????"));
    QVERIFY(log.contains(QString::fromUtf8(
        "Vocabulary: no Latin-1 form for U+0395 in message Ελληνικά written as ?")));
    QCOMPARE(log.lines().size(), 8);
}

void VocabularyTest::unopenableFile_packsTo92ZeroBytes()
{
    LogCapture log;
    // A missing file reads as Failed with no content, yet its pack is still written: the empty
    // name and three terminators, 4 * 23 = 92 bytes.
    const Vocabulary vocabulary(dir->filePath("missing.xml"));
    QVERIFY(log.containsPart("Vocabulary: cannot open"));
    QCOMPARE(vocabulary.reading(), Vocabulary::Reading::Failed);
    QVERIFY(vocabulary.problem().startsWith("it cannot be opened"));
    const QString packPath = dir->filePath("lang.klp");
    QVERIFY(vocabulary.writePack(packPath));
    QFile file(packPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray(92, '\0'));
}

void VocabularyTest::fileCutInsideModeMessages_keepsWhatCameBefore()
{
    const QByteArray whole(typicalFile);
    // Cut just before the third mode message, so the reader hits the premature end while already
    // inside modeMessages.
    const QByteArray cut = whole.left(whole.indexOf("<msg>Mode three"));
    LogCapture log;
    const Vocabulary vocabulary(writeXml(cut));
    QCOMPARE(vocabulary.name, QString("English"));
    QCOMPARE(vocabulary.lockMessages, (QStringList{"Locked", "Unlocked"}));
    QCOMPARE(vocabulary.transferMessages, QStringList{"Sending"});
    QCOMPARE(vocabulary.modeMessages, (QStringList{"Mode one", "Mode two"}));
    QVERIFY(log.containsPart("Vocabulary: reading"));
    QCOMPARE(vocabulary.reading(), Vocabulary::Reading::BrokenOff);
    QVERIFY(vocabulary.problem().startsWith("it breaks off at line"));
    // Nine records: the name, 2 + 1 lock, 1 + 1 transfer, and the two mode messages kept plus
    // their terminator.
    QCOMPARE(vocabulary.pack().size(), 23 * 9);
}

void VocabularyTest::hostileFile_isUnreadable_data()
{
    QTest::addColumn<QByteArray>("xml");
    // reason is a part of both the log line and problem() that names why the file is refused.
    QTest::addColumn<QString>("reason");

    const QByteArray list = "<name>N</name><lockMessages><msg>&e;</msg></lockMessages>";
    // Each entity from e1 to e11 repeats the previous one eight times, so e would expand to 8^11
    // copies of "ha"; the reader must stop at the DTD token before expanding anything.
    QByteArray laughs = "<!DOCTYPE v [<!ENTITY e0 \"ha\">";
    for (int i = 1; i < 12; ++i)
        laughs += QByteArray("<!ENTITY e%1 \"&e%2;&e%2;&e%2;&e%2;&e%2;&e%2;&e%2;&e%2;\">")
                      .replace("%1", QByteArray::number(i))
                      .replace("%2", QByteArray::number(i - 1));
    laughs += "<!ENTITY e \"&e11;\">]>";
    QTest::newRow("entity expansion") << laughs + "<v>" + list + "</v>"
                                      << "holds a document type declaration";
    QTest::newRow("external entity")
        << "<!DOCTYPE v [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><v>" + list + "</v>"
        << "holds a document type declaration";
    // Even a DTD that declares nothing is refused.
    QTest::newRow("plain DOCTYPE")
        << QByteArray("<!DOCTYPE v><v><name>N</name></v>") << "holds a document type declaration";

    QByteArray big = "<v><name>N</name><!--";
    // maxFileSize bytes of comment body plus the markup around it go past the cap. "--" is not
    // allowed inside an XML comment, so each pair becomes "- " of the same length.
    big += QByteArray(int(Vocabulary::maxFileSize), '-').replace("--", "- ");
    big += "--></v>";
    QTest::newRow("larger than the cap") << big << "is larger than";

    const int depth = Vocabulary::maxDepth;
    // The root is level 1, so depth nested d elements reach depth + 1, one level past the cap.
    QTest::newRow("nested past the cap")
        << QByteArray("<v><name>N</name>") + QByteArray("<d>").repeated(depth) +
               QByteArray("</d>").repeated(depth) + "</v>"
        << QString("nests deeper than %1 levels").arg(depth);
}

void VocabularyTest::hostileFile_isUnreadable()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, reason);

    LogCapture log;
    const Vocabulary vocabulary(writeXml(xml));
    QVERIFY2(log.containsPart("Vocabulary: unreadable") && log.containsPart(reason),
             qPrintable(log.lines().join('\n')));
    // A refused file keeps nothing read before the refusal (the nesting row's name N included), so
    // the pack is the 92 zero bytes of an empty Vocabulary.
    QVERIFY(vocabulary.name.isEmpty());
    QVERIFY(vocabulary.lockMessages.isEmpty());
    QCOMPARE(vocabulary.pack(), QByteArray(92, '\0'));
    QCOMPARE(vocabulary.reading(), Vocabulary::Reading::Failed);
    QVERIFY(vocabulary.problem().contains(reason));
}

void VocabularyTest::nestingAtTheCap_isRead()
{
    const int depth = Vocabulary::maxDepth;
    // Root, depth - 2 wrappers, the list and its msg: exactly the cap.
    const QByteArray xml = "<v>" + QByteArray("<d>").repeated(depth - 3) +
                           "<lockMessages><msg>deep</msg></lockMessages>" +
                           QByteArray("</d>").repeated(depth - 3) + "</v>";
    // Counted from the code: v, depth - 3 d elements, lockMessages and msg make exactly maxDepth
    // levels, which must still read as Whole.
    const Vocabulary vocabulary(writeXml(xml));
    QCOMPARE(vocabulary.lockMessages, QStringList{"deep"});
    QCOMPARE(vocabulary.reading(), Vocabulary::Reading::Whole);
}

void VocabularyTest::writePack_replacesOrReportsFailure()
{
    const QString packPath = dir->filePath("lang.klp");
    {
        QFile old(packPath);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // An earlier, longer file: the check below proves the new 92-byte pack replaces it
        // entirely rather than leaving its tail.
        old.write(QByteArray(1000, 'x'));
    }
    Vocabulary vocabulary;
    vocabulary.name = "N";
    QVERIFY(vocabulary.writePack(packPath));
    QFile file(packPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), record("N") + zeroRecord + zeroRecord + zeroRecord);

    LogCapture log;
    // The folder does not exist, so opening fails and writePack logs the failure and returns
    // false.
    QVERIFY(!vocabulary.writePack(dir->filePath("no/such/folder/lang.klp")));
    QVERIFY(log.containsPart("Vocabulary: cannot write"));
}

// Runs the tests with a core application object and no GUI.
QTEST_GUILESS_MAIN(VocabularyTest)
#include "tst_vocabulary.moc"
