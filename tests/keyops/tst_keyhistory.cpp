/*
 * Exercises the key tool's commissioning record, CSV export, history descriptions, settings
 * snapshots and write splitting through their public calls, using temporary settings folders and
 * planted special files. Each test builds a fixed key record or profile and puts it through a
 * CommissioningRecord or KeySnapshot. It then checks the bytes, messages, file modes or log lines
 * that come out. Rows that plant FIFOs run the blocking call through plantedfiles::finishes, so
 * that a hang shows up as a failed row and not as a stuck test. The last tests check
 * keyfields::notKept and cSessWriteInfo::fittingParts directly against hand-counted sizes.
 */
#include "commissioningrecord.h"
#include "keyfields.h"
#include "keysessions.h"
#include "keysnapshot.h"
#include "logcapture.h"
#include "plantedfiles.h"
#include "tempsettings.h"

#include <QJsonDocument>
#include <QtTest>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixed key data shared by most tests. The serial "0A0B0C0D" reappears in expected snapshot names,
// CSV rows and listing serials, and the pin and passwords are the secrets that the masking tests
// must hide.
KeyInfo keyRecord()
{
    KeyInfo info;
    info.valid = true;
    info.serial = QStringLiteral("0A0B0C0D");
    info.box = QStringLiteral("BOX-0001");
    info.softwareVersion = QStringLiteral("10.10.0");
    info.hardwareVersion = QStringLiteral("2.1");
    info.cell = QStringLiteral("+4711");
    info.pin = QStringLiteral("5790");
    info.puk = QStringLiteral("87654321");
    info.apn = QStringLiteral("plain.apn");
    info.password = QStringLiteral("apn-secret");
    info.server = QStringLiteral("locks.plain");
    info.port = QStringLiteral("7000");
    info.assetServer = QStringLiteral("assets.plain");
    info.assetPort = QStringLiteral("7001");
    info.options = 1;
    return info;
}

// Builds a profile whose texts derive from its name. For example, profile(3, "site") gives apn
// "site.apn" and password "pw-site", which the round-trip test reads back from the second profile.
NetProfile profile(uint8_t slot, const QString &name)
{
    NetProfile p;
    p.index = slot;
    p.name = name;
    p.apn = name + QStringLiteral(".apn");
    p.password = QStringLiteral("pw-") + name;
    p.server = QStringLiteral("locks");
    p.port = QStringLiteral("9000");
    p.assetServer = QStringLiteral("assets");
    p.assetPort = QStringLiteral("8088");
    return p;
}

// Gives an empty array when the file cannot be opened. The FIFO row of the record test relies on
// this, because it never fills outside and so skips the comparison.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Appends raw bytes with no newline, which is how the torn-line test plants an unfinished last
// line.
void appendBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// A snapshot file as the tool writes it, as a JSON object to spoil.
QJsonObject goodSnapshot()
{
    // The time has a nonzero millisecond part and is in UTC, so a round trip that dropped either
    // would fail the taken comparison. The second profile sits in slot 3 and is the active one,
    // which lets the spoiling rows name slot 3 twice or an active slot that no profile has.
    KeySnapshot snapshot;
    snapshot.taken = QDateTime(QDate(2024, 5, 1), QTime(10, 15, 30, 250), Qt::UTC);
    snapshot.info = keyRecord();
    snapshot.profilesRead = true;
    snapshot.profiles = {profile(0, QStringLiteral("home")), profile(3, QStringLiteral("site"))};
    snapshot.active = 3;
    return QJsonDocument::fromJson(snapshot.toJson()).object();
}

// The permission bits of path, as stat gives them.
int modeOf(const QString &path)
{
    // stat follows links. Masking with 07777 keeps the setuid, setgid and sticky bits as well as
    // rwx, and the function returns -1 when the path cannot be stat'ed.
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Sets the process's umask for its life, then puts the old one back.
struct Umask
{
    // umask returns the previous mask, which the destructor restores. The object is scoped tightly
    // around save, so the rest of the test runs under the usual mask.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

// The names in a folder whose attributes (their mode among them) were changed
// while it was watched; a file created with the right mode never is.
class AttributeWatch
{
public:
    // The descriptor is non-blocking, so changed() can read until the queue is empty instead of
    // waiting. Only IN_ATTRIB is watched, which covers chmod but not creation or writes.
    explicit AttributeWatch(const QString &folder) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0)
            inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_ATTRIB);
    }
    ~AttributeWatch()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Tells only whether inotify_init1 succeeded, not whether the watch was added.
    bool isValid() const { return fd >= 0; }
    // Events are queued as the changes happen; everything done before the
    // call is there to read.
    QStringList changed() const
    {
        QStringList names;
        // The buffer is aligned for inotify_event so that casting its offsets to event pointers is
        // valid.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            // On a non-blocking descriptor an empty queue makes read fail. That is the only way
            // out of the loop. Each call drains what it reads, so a second call sees only later
            // events.
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return names;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0) // the folder's own changes come without a name
                    names << QString::fromLocal8Bit(event->name);
                // Each record is the fixed header plus len bytes of padded name, so this steps to
                // the next event in the same read.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    // The inotify descriptor, or negative when inotify_init1 failed. It is closed in the
    // destructor only when it is valid.
    int fd;
};

} // namespace

// Qt Test case whose private slots each run as a test, with each _data slot feeding its namesake
// one row at a time.
class KeyHistoryTest : public QObject
{
    Q_OBJECT

private slots:
    // A crash mid-line leaves a torn last line: reading skips it, and the
    // next entry still lands whole on a line of its own, the old bytes untouched.
    void record_tornLineIsSkippedAndNeverSwallowsTheNext()
    {
        // TempSettings supplies a fresh folder for each test. The record's file lives under it, so
        // no row sees another's entries.
        TempSettings settings;
        const CommissioningRecord record(settings.path());
        QVERIFY(record.append(CommissioningRecord::entry("read", keyRecord())));
        QVERIFY(record.append(CommissioningRecord::entry("write key info", keyRecord())));
        // A JSON object cut off mid-key with no newline, standing for a write that stopped
        // partway.
        appendBytes(record.path(), QByteArray("{\"time\":\"2024-05-01T10:00:00.000Z\",\"ser"));
        // Keeps the file as it stands with the torn line, so that after the next append the old
        // bytes can be checked as an untouched prefix.
        const QByteArray torn = fileBytes(record.path());

        // The two whole lines parse and the torn tail is dropped. Its position is the second
        // entry, which is why read.at(1) is still the key-info write.
        QList<QJsonObject> read = record.read();
        QCOMPARE(read.size(), 2);
        QCOMPARE(read.at(1).value("event").toString(), QStringLiteral("write key info"));

        QVERIFY(record.append(CommissioningRecord::entry("delete profile", keyRecord())));
        // The new entry went after the torn bytes without rewriting them. Reading it back whole as
        // the third entry shows it was not joined onto the torn line.
        QVERIFY(fileBytes(record.path()).startsWith(torn));
        read = record.read();
        QCOMPARE(read.size(), 3);
        QCOMPARE(read.at(2).value("event").toString(), QStringLiteral("delete profile"));
        QCOMPARE(read.at(2).value("serial").toString(), QStringLiteral("0A0B0C0D"));
    }

    // A FIFO in the record's place hung History's read; a link there led the
    // record's lines into a file elsewhere and History showed that file.
    // Neither is read or written now, and the tool says so.
    void record_onlyARegularFileInItsFolder_data()
    {
        QTest::addColumn<QString>("thing");
        QTest::addColumn<QString>("readLog");
        QTest::newRow("FIFO") << "fifo"
                              << "not read: it is a FIFO, not a regular file";
        QTest::newRow("link to a record elsewhere") << "link out"
                                                    << "not read: it leads out of its folder";
    }

    void record_onlyARegularFileInItsFolder()
    {
        QFETCH(QString, thing);
        QFETCH(QString, readLog);
        TempSettings settings;
        // The record is put one level down in a data folder, so a link planted there can point to
        // a file outside that folder.
        const QString data = settings.path() + QStringLiteral("/data");
        const CommissioningRecord record(data);
        const QString elsewhere = settings.path() + QStringLiteral("/elsewhere.jsonl");
        QByteArray outside;
        if (thing == QLatin1String("fifo")) {
            QVERIFY(plantedfiles::plant(plantedfiles::Kind::Fifo, record.path()));
        } else {
            // A genuine record written at the top level and then moved to elsewhere.jsonl. A
            // successful read through the link would therefore return a real entry, not nothing.
            const CommissioningRecord other(settings.path());
            QVERIFY(other.append(CommissioningRecord::entry("read", keyRecord())));
            QVERIFY(QFile::rename(other.path(), elsewhere));
            outside = fileBytes(elsewhere);
            QVERIFY(QDir().mkpath(data));
            QVERIFY(QFile::link(elsewhere, record.path()));
        }

        LogCapture log;
        // Seeded with a sentinel entry, so the later comparison with an empty list proves read()
        // returned and replaced it.
        QList<QJsonObject> read{QJsonObject{{"not", "read"}}};
        const bool done =
            plantedfiles::finishes<QList<QJsonObject>>([&record] { return record.read(); }, &read);
        // When the read did not come back, the planted FIFO path is released before QVERIFY2 fails
        // the row.
        if (!done)
            plantedfiles::releaseFifo(record.path());
        QVERIFY2(done, "reading the record never came back");
        QCOMPARE(read, QList<QJsonObject>());
        // The log must name the record's path followed by the reason from the row, for example
        // "…/data/… not read: it is a FIFO, not a regular file".
        QVERIFY2(log.containsPart(record.path() + " " + readLog),
                 qPrintable(log.lines().join('\n')));

        // Appending must also refuse the same special path, and the bytes of the file the link
        // points to must stay as they were.
        QVERIFY(!record.append(CommissioningRecord::entry("write key info", keyRecord())));
        QVERIFY(log.containsPart("Record: cannot open " + record.path()));
        if (!outside.isEmpty())
            QCOMPARE(fileBytes(elsewhere), outside);
    }

    void record_changesMaskSecrets_data()
    {
        // The mask holds keyfield bits that stand for the fields written. Only those fields are
        // compared, although after differs from before in five of them.
        QTest::addColumn<uint16_t>("mask");
        QTest::addColumn<QString>("expected"); // the changes as compact JSON
        // Secret fields are reported as "value": "changed" and never show old or new text. The
        // "pin" row reports only the pin, even though apn and port differ too.
        QTest::newRow("pin") << keyfield::Pin << "[{\"field\":\"pin\",\"value\":\"changed\"}]";
        QTest::newRow("puk and password") << uint16_t(keyfield::Puk | keyfield::Password)
                                          << "[{\"field\":\"puk\",\"value\":\"changed\"},{"
                                             "\"field\":\"password\",\"value\":\"changed\"}]";
        // The quotes in the new apn come out escaped in the JSON. "new" precedes "old" because
        // QJsonObject keeps its keys sorted.
        QTest::newRow("apn and port")
            << uint16_t(keyfield::Apn | keyfield::Port)
            << "[{\"field\":\"apn\",\"new\":\"new,\\\"apn\\\"\",\"old\":\"plain.apn\"},"
               "{\"field\":\"port\",\"new\":\"7100\",\"old\":\"7000\"}]";
        // Written but the same as before: nothing changed.
        QTest::newRow("unchanged cell") << keyfield::Cell << "[]";
    }

    void record_changesMaskSecrets()
    {
        QFETCH(uint16_t, mask);
        QFETCH(QString, expected);
        // Pin, puk, password, apn and port all change; cell does not, so the "unchanged cell" row
        // gives an empty array.
        const KeyInfo before = keyRecord();
        KeyInfo after = before;
        after.pin = QStringLiteral("6813");
        after.puk = QStringLiteral("11112222");
        after.password = QStringLiteral("other-secret");
        after.apn = QStringLiteral("new,\"apn\"");
        after.port = QStringLiteral("7100");
        const QJsonArray changes = CommissioningRecord::changes(before, after, mask);
        QCOMPARE(QString::fromUtf8(QJsonDocument(changes).toJson(QJsonDocument::Compact)),
                 expected);
    }

    void record_profileChangesMaskThePassword()
    {
        // changes takes a pointer to the old profile. Passing nullptr further down stands for a
        // profile that did not exist before.
        const NetProfile before = profile(2, QStringLiteral("depot"));
        NetProfile after = before;
        after.password = QStringLiteral("fresh-pw");
        after.server = QStringLiteral("locks.new");
        const QByteArray changed = QJsonDocument(CommissioningRecord::changes(&before, after))
                                       .toJson(QJsonDocument::Compact);
        QCOMPARE(changed,
                 QByteArray("[{\"field\":\"password\",\"value\":\"changed\"},"
                            "{\"field\":\"server\",\"new\":\"locks.new\",\"old\":\"locks\"}]"));
        // A new profile lists every field, its password still masked.
        const QByteArray added =
            QJsonDocument(CommissioningRecord::changes(nullptr, after)).toJson();
        // A new profile's listing shows plain fields such as the apn, but the new password text
        // never appears.
        QVERIFY(added.contains("depot.apn"));
        QVERIFY(!added.contains("fresh-pw"));
    }

    void csv_quotesCommasQuotesAndLineBreaks_data()
    {
        // Only the box text varies between rows. Every other column comes from keyRecord, so the
        // expected line differs in one field.
        QTest::addColumn<QString>("box");
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("plain") << "BOX-1" << QByteArray("BOX-1");
        // A field with a comma, quote or line break is wrapped in quotes, and inner quotes are
        // doubled: say "hi" becomes "say ""hi""". An empty box stays an empty field.
        QTest::newRow("comma") << "a,b" << QByteArray("\"a,b\"");
        QTest::newRow("quote") << "say \"hi\"" << QByteArray("\"say \"\"hi\"\"\"");
        QTest::newRow("line break") << "one\ntwo" << QByteArray("\"one\ntwo\"");
        QTest::newRow("empty") << "" << QByteArray("");
    }

    void csv_quotesCommasQuotesAndLineBreaks()
    {
        QFETCH(QString, box);
        QFETCH(QByteArray, field);
        KeyInfo info = keyRecord();
        info.box = box;
        QJsonObject entry = CommissioningRecord::entry("read", info);
        // The time is set by hand, so the expected line does not depend on when the test runs.
        entry.insert("time", "2024-05-01T10:00:00.000Z");
        CommissioningRecord::setOutcome(entry, true);
        const QByteArray csv = CommissioningRecord::toCsv({entry});
        // The export starts with the UTF-8 byte order mark and a fixed header, and ends each row
        // with CRLF. A read entry has empty details, and a true outcome prints as ok.
        QCOMPARE(csv, QByteArray("\xEF\xBB\xBF"
                                 "time,serial,box,software,hardware,event,details,outcome\r\n"
                                 "2024-05-01T10:00:00.000Z,0A0B0C0D,") +
                          field + ",10.10.0,2.1,read,,ok\r\n");
    }

    // Regression: a key text starting like a formula became a live formula
    // when the export was opened in a spreadsheet. Such a cell now starts
    // with an apostrophe, the text after it as it was, quoted as before.
    void csv_neutralisesFormulas_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QByteArray>("field");
        // The apostrophe goes first and quoting applies to the result. The quotes and comma in
        // this text therefore put the whole cell, apostrophe included, inside quotes.
        QTest::newRow("=") << "=HYPERLINK(\"http://x\",\"y\")"
                           << QByteArray("\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"");
        QTest::newRow("+") << "+1" << QByteArray("'+1");
        QTest::newRow("-") << "-2+3" << QByteArray("'-2+3");
        QTest::newRow("@") << "@SUM(A1)" << QByteArray("'@SUM(A1)");
        // A leading tab is neutralised but not quoted, while a leading carriage return is both
        // neutralised and quoted as a line break.
        QTest::newRow("tab") << "\t=1" << QByteArray("'\t=1");
        QTest::newRow("carriage return") << "\r=1" << QByteArray("\"'\r=1\"");
        QTest::newRow("= with a comma") << "=1,2" << QByteArray("\"'=1,2\"");
        // Only the first character counts, so an = further in is left as plain text.
        QTest::newRow("= inside is text") << "BOX=1" << QByteArray("BOX=1");
    }

    void csv_neutralisesFormulas()
    {
        QFETCH(QString, box);
        QFETCH(QByteArray, field);
        TempSettings settings;
        const CommissioningRecord record(settings.path());
        KeyInfo info = keyRecord();
        info.box = box;
        QJsonObject entry = CommissioningRecord::entry("read", info);
        entry.insert("time", "2024-05-01T10:00:00.000Z");
        CommissioningRecord::setOutcome(entry, true);
        // The entry goes through the record file and back before export, so the neutralising is
        // checked on entries as read() returns them.
        QVERIFY(record.append(entry));
        QCOMPARE(CommissioningRecord::toCsv(record.read()),
                 QByteArray("\xEF\xBB\xBF"
                            "time,serial,box,software,hardware,event,details,outcome\r\n"
                            "2024-05-01T10:00:00.000Z,0A0B0C0D,") +
                     field + ",10.10.0,2.1,read,,ok\r\n");
    }

    void describe_namesTheFilesSent_data()
    {
        QTest::addColumn<QJsonArray>("files");
        QTest::addColumn<QJsonArray>("removed"); // empty: the entry has none
        QTest::addColumn<QString>("details");
        QTest::newRow("images and software")
            << QJsonArray{QJsonObject{{"name", "varn.bmp"}, {"version", 3}},
                          QJsonObject{{"name", "binary.bin"}, {"version", 592129}}}
            << QJsonArray{} << "sent varn.bmp (3), binary.bin (9.9.1)";
        // A number no software version packs to stays as it is.
        QTest::newRow("a version of more than three parts")
            << QJsonArray{QJsonObject{{"name", "binary.bin"}, {"version", 0x1000000}}}
            << QJsonArray{} << "sent binary.bin (16777216)";
        QTest::newRow("nothing to send") << QJsonArray{} << QJsonArray{} << "no file sent";
        // Removed names come first, then a semicolon and the sent files, so a replaced logo
        // appears on both sides.
        QTest::newRow("a logo replaced")
            << QJsonArray{QJsonObject{{"name", "logo.bmp"}, {"version", 1}}}
            << QJsonArray{"logo.bmp"} << "removed logo.bmp; sent logo.bmp (1)";
        QTest::newRow("a language pack removed")
            << QJsonArray{} << QJsonArray{"lang.klp"} << "removed lang.klp; no file sent";
    }

    void describe_namesTheFilesSent()
    {
        QFETCH(QJsonArray, files);
        QFETCH(QJsonArray, removed);
        QFETCH(QString, details);
        QJsonObject entry = CommissioningRecord::entry("sync icons", keyRecord());
        entry.insert("files", files);
        // The removed key is set only for rows that list something, so entries without that key
        // are covered too.
        if (!removed.isEmpty())
            entry.insert("removed", removed);
        CommissioningRecord::setOutcome(entry, true);
        QCOMPARE(CommissioningRecord::describe(entry), details);
    }

    void snapshot_roundTripsThroughItsFile()
    {
        TempSettings settings;
        KeySnapshot snapshot;
        // Goes through fromJson, as a snapshot read from disk would, instead of using the struct
        // goodSnapshot built.
        QVERIFY(KeySnapshot::fromJson(QJsonDocument(goodSnapshot()).toJson(), &snapshot, nullptr));
        const QString path = snapshot.save(settings.path());
        QVERIFY(!path.isEmpty());
        // The file name begins with the serial and an underscore; the rest is not checked here.
        QCOMPARE(QFileInfo(path).fileName().left(9), QStringLiteral("0A0B0C0D_"));
        // Neither group nor others may read the file.
        QCOMPARE(QFile::permissions(path) & (QFile::ReadOther | QFile::ReadGroup),
                 QFile::Permissions());

        KeySnapshot loaded;
        QString problem;
        QVERIFY2(KeySnapshot::load(path, &loaded, &problem), qPrintable(problem));
        QCOMPARE(loaded.taken, snapshot.taken);
        // Secrets come back as they were written, so the snapshot holds them in plain text. That
        // is why its mode is checked so strictly further down.
        QCOMPARE(loaded.info.pin, QStringLiteral("5790"));
        QCOMPARE(loaded.info.password, QStringLiteral("apn-secret"));
        QCOMPARE(loaded.info.port, QStringLiteral("7000"));
        QCOMPARE(int(loaded.info.options), 1);
        QCOMPARE(loaded.profiles.size(), 2);
        QCOMPARE(int(loaded.profiles.at(1).index), 3);
        QCOMPARE(loaded.profiles.at(1).password, QStringLiteral("pw-site"));
        QCOMPARE(int(loaded.active), 3);

        // A second one of the same moment gets a name of its own.
        const QString again = snapshot.save(settings.path());
        // Saving again with the same taken time must still give a new path, and the folder then
        // lists both files.
        QVERIFY(!again.isEmpty() && again != path);
        QCOMPARE(KeySnapshot::list(settings.path()).size(), 2);
    }

    void snapshot_refused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("problem");
        // Starts from a good snapshot, applies one change and serialises it, so each row has
        // exactly one thing wrong.
        const auto spoiled = [](const std::function<void(QJsonObject &)> &spoil) {
            QJsonObject root = goodSnapshot();
            spoil(root);
            return QJsonDocument(root).toJson();
        };
        // Edits the first profile, which sits in slot 0. Setting its slot to 3 collides with the
        // second profile, which gives the "twice" message.
        const auto spoilProfile = [&spoiled](const char *key, const QJsonValue &value) {
            return spoiled([&](QJsonObject &root) {
                QJsonArray profiles = root.value("profiles").toArray();
                QJsonObject first = profiles.at(0).toObject();
                first.insert(key, value);
                profiles.replace(0, first);
                root.insert("profiles", profiles);
            });
        };
        const auto spoilKey = [&spoiled](const char *key, const QJsonValue &value) {
            return spoiled([&](QJsonObject &root) {
                QJsonObject k = root.value("key").toObject();
                k.insert(key, value);
                root.insert("key", k);
            });
        };
        const QByteArray good = QJsonDocument(goodSnapshot()).toJson();

        // Half of the good bytes end inside an object, which is not valid JSON.
        QTest::newRow("cut short") << good.left(good.size() / 2) << "it is not valid JSON";
        QTest::newRow("not JSON") << QByteArray("serial=0A0B0C0D") << "it is not valid JSON";
        QTest::newRow("a list") << QByteArray("[1,2]") << "it is not a settings snapshot";
        QTest::newRow("slot 16") << spoilProfile("slot", 16)
                                 << "it names profile slot 16; a key has slots 0 to 15";
        QTest::newRow("slot 255") << spoilProfile("slot", 255)
                                  << "it names profile slot 255; a key has slots 0 to 15";
        QTest::newRow("slot -1") << spoilProfile("slot", -1)
                                 << "it names profile slot -1; a key has slots 0 to 15";
        QTest::newRow("slot twice") << spoilProfile("slot", 3) << "it names profile slot 3 twice";
        // A slot given as the text "0" is not read as a number at all, so the message speaks of a
        // missing slot number, not a bad one.
        QTest::newRow("slot as text")
            << spoilProfile("slot", "0") << "a profile has no slot number";
        // 70000 is above 65535, the largest TCP port.
        QTest::newRow("profile port 70000")
            << spoilProfile("port", "70000") << "profile 0 \"port\" is not a port";
        // 64 characters is one more than the 63 allowed.
        QTest::newRow("profile name too long") << spoilProfile("name", QString(64, 'n'))
                                               << "profile 0 \"name\" is longer than 63 characters";
        // U+20AC lies outside Latin-1 (0 to 255), so the key cannot store it.
        QTest::newRow("pin beyond Latin-1")
            << spoilKey("pin", QStringLiteral("\u20AC12"))
            << "the key \"pin\" holds characters a key cannot store";
        QTest::newRow("serial not hex")
            << spoilKey("serial", "0A0B0C0G") << "its serial is not 8 hexadecimal digits";
        QTest::newRow("no pin") << spoiled([](QJsonObject &root) {
            QJsonObject k = root.value("key").toObject();
            k.remove("pin");
            root.insert("key", k);
        }) << "the key has no text \"pin\"";
        QTest::newRow("options 256")
            << spoilKey("options", 256) << "the key \"options\" is not a number from 0 to 255";
        // Found by fuzzing: made an int before its range was checked.
        QTest::newRow("slot beyond int")
            << spoilProfile("slot", 1e30) << "it names profile slot 1e+30; a key has slots 0 to 15";
        QTest::newRow("active beyond int")
            << spoiled([](QJsonObject &root) { root.insert("active", 3.7e24); })
            << "the snapshot \"active\" is not a number from 0 to 255";
        QTest::newRow("options below int")
            << spoilKey("options", -1e20) << "the key \"options\" is not a number from 0 to 255";
        // The remaining profiles use slots 0 and 3, so active 7 names none of them.
        QTest::newRow("active not held")
            << spoiled([](QJsonObject &root) { root.insert("active", 7); })
            << "its active profile 7 is not among its profiles";
    }

    void snapshot_refused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, problem);
        KeySnapshot snapshot;
        // A marker serial checks that a refused fromJson leaves its output struct as it was and
        // does not fill it partway.
        snapshot.info.serial = QStringLiteral("untouched");
        QString why;
        QVERIFY(!KeySnapshot::fromJson(bytes, &snapshot, &why));
        // Only the start of the reason is fixed, so the message may carry more after it.
        QVERIFY2(why.startsWith(problem), qPrintable(why));
        QCOMPARE(snapshot.info.serial, QStringLiteral("untouched"));
    }

    void snapshot_withoutProfilesLeavesThemOut()
    {
        QJsonObject root = goodSnapshot();
        root.remove("profiles");
        root.remove("active");
        KeySnapshot snapshot;
        QVERIFY(KeySnapshot::fromJson(QJsonDocument(root).toJson(), &snapshot, nullptr));
        // Removing both profiles and active gives a snapshot that loads, with profilesRead false
        // and no profiles.
        QVERIFY(!snapshot.profilesRead);
        QVERIFY(snapshot.profiles.isEmpty());
    }

    // Regression: a FIFO named like a snapshot (or a link to one, or to a
    // device) hung KeySnapshot::load, and with it the restore dialog's list.
    // Now each is listed, refused with its reason, beside the good one.
    void snapshotFolder_listsWhatItRefusesWithWhy_data()
    {
        QTest::addColumn<QString>("thing");
        QTest::addColumn<QString>("problem"); // empty: it reads
        QTest::newRow("FIFO") << "fifo"
                              << "it is a FIFO, not a regular file";
        QTest::newRow("link to a FIFO") << "link to fifo"
                                        << "it is a FIFO, not a regular file";
        QTest::newRow("device") << "device"
                                << "it is a character device, not a regular file";
        // A link to /dev/zero is refused for leading outside the folder, before its device type is
        // looked at.
        QTest::newRow("link to /dev/zero") << "link to /dev/zero"
                                           << "it leads out of its folder";
        // A sparse file can report 64 GiB without using the space, so the size limit must be
        // checked before any read.
        QTest::newRow("64 GiB sparse file") << "sparse"
                                            << "it is larger than any snapshot";
        QTest::newRow("link to a snapshot elsewhere") << "link out"
                                                      << "it leads out of its folder";
        // A link to the good snapshot in the same folder is read. The problem is empty, and the
        // serial then comes from the file's contents.
        QTest::newRow("link to a snapshot beside it") << "link beside"
                                                      << "";
    }

    void snapshotFolder_listsWhatItRefusesWithWhy()
    {
        QFETCH(QString, thing);
        QFETCH(QString, problem);
        using plantedfiles::Kind;
        // Creating a character device needs root, so this row is skipped otherwise.
        if (thing == QLatin1String("device") && !plantedfiles::canMakeDevices())
            QSKIP("only root can make a device node");
        TempSettings settings;
        KeySnapshot good;
        QVERIFY(KeySnapshot::fromJson(QJsonDocument(goodSnapshot()).toJson(), &good, nullptr));
        const QString goodPath = good.save(settings.path());
        QVERIFY(!goodPath.isEmpty());

        // The planted name follows the snapshot naming pattern with serial 0BADF00D, so a refused
        // entry's serial can only have come from its name.
        const QString planted = KeySnapshot::folder(settings.path()) +
                                QStringLiteral("/0BADF00D_2020-01-01_00-00-00-000Z.json");
        if (thing == QLatin1String("link out") || thing == QLatin1String("link beside")) {
            const QString target = thing == QLatin1String("link out")
                                       ? settings.path() + QStringLiteral("/elsewhere.json")
                                       : goodPath;
            // For the link-out row the good file is copied outside the folder, so the link leads
            // to valid snapshot data that must still be refused.
            if (target != goodPath)
                QVERIFY(QFile::copy(goodPath, target));
            QVERIFY(QFile::link(target, planted));
        } else {
            QVERIFY(plantedfiles::plant(thing == QLatin1String("fifo")           ? Kind::Fifo
                                        : thing == QLatin1String("link to fifo") ? Kind::LinkToFifo
                                        : thing == QLatin1String("device")       ? Kind::Device
                                        : thing == QLatin1String("sparse")       ? Kind::Sparse
                                                                           : Kind::LinkToDevZero,
                                        planted));
        }

        QList<KeySnapshot::Listed> listed;
        const bool done = plantedfiles::finishes<QList<KeySnapshot::Listed>>(
            [&settings] { return KeySnapshot::list(settings.path()); }, &listed);
        // On a hang both the planted name and its .fifo-target companion are released before the
        // row fails.
        if (!done) {
            plantedfiles::releaseFifo(planted);
            plantedfiles::releaseFifo(planted + QStringLiteral(".fifo-target"));
        }
        QVERIFY2(done, "listing the snapshots never came back");
        // Exactly two entries: the good snapshot and the planted one, which is listed even when
        // refused.
        QCOMPARE(listed.size(), 2);
        for (const KeySnapshot::Listed &entry : listed) {
            if (entry.path == goodPath) {
                QVERIFY(entry.readable);
                continue;
            }
            QCOMPARE(entry.path, planted);
            // From its name when refused, else from what it holds.
            QCOMPARE(entry.serial,
                     problem.isEmpty() ? QStringLiteral("0A0B0C0D") : QStringLiteral("0BADF00D"));
            QCOMPARE(entry.readable, problem.isEmpty());
            QCOMPARE(entry.problem, problem);
        }
        KeySnapshot loaded;
        QString why;
        // load and the listing must agree: it succeeds with an empty reason exactly when the
        // listing found no problem.
        QCOMPARE(KeySnapshot::load(planted, &loaded, &why), problem.isEmpty());
        QCOMPARE(why, problem);
    }

    // Regression: the snapshot, which holds the SIM PIN, PUK and passwords,
    // was created with the default mode and narrowed afterwards, and its
    // folder made 0755. Now the folder is 0700 and the file 0600 from its
    // first byte: its mode is never changed after it was created, whatever
    // the umask (0: nothing taken away from what the tool asks for).
    void snapshot_isTheOwnersAloneFromItsFirstByte_data()
    {
        QTest::addColumn<int>("umask");
        QTest::addColumn<int>("folderBefore");  // -1: none yet
        // 0600 with the umask bits cleared. For 022 and 077 that is still 0600, but 0277 clears
        // owner write and leaves 0400.
        QTest::addColumn<bool>("createdExact"); // asking 0600 under this umask gives 0600
        QTest::newRow("new folder, umask 000") << 0 << -1 << true;
        QTest::newRow("new folder, umask 022") << 022 << -1 << true;
        QTest::newRow("folder 0755 from before, umask 000") << 0 << 0755 << true;
        QTest::newRow("folder 0700, umask 022") << 022 << 0700 << true;
        QTest::newRow("folder 0700, umask 077") << 077 << 0700 << true;
        // The umask takes the owner's write: the tool gives it back, still 0600.
        QTest::newRow("folder 0700, umask 277") << 0277 << 0700 << false;
    }

    void snapshot_isTheOwnersAloneFromItsFirstByte()
    {
        QFETCH(int, umask);
        QFETCH(int, folderBefore);
        QFETCH(bool, createdExact);
        TempSettings settings;
        const QString folder = KeySnapshot::folder(settings.path());
        std::unique_ptr<AttributeWatch> watch;
        // A watch needs an existing folder, so only rows with a folder from before can check that
        // no mode changed afterwards. The watch starts after the chmod, so that change is not
        // seen.
        if (folderBefore >= 0) {
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderBefore)), 0);
            watch = std::make_unique<AttributeWatch>(folder);
            QVERIFY(watch->isValid());
        }
        KeySnapshot snapshot;
        QVERIFY(KeySnapshot::fromJson(QJsonDocument(goodSnapshot()).toJson(), &snapshot, nullptr));
        QString path;
        {
            const Umask mask{mode_t(umask)};
            // Only save runs under the row's umask; the Umask destructor restores the old mask at
            // the closing brace.
            path = snapshot.save(settings.path());
        }
        QVERIFY(!path.isEmpty());
        // QString::number with base 8 turns mode 0700 into "700". The 0755 folder from before must
        // have been narrowed to 0700.
        QCOMPARE(QString::number(modeOf(folder), 8), QStringLiteral("700"));
        QCOMPARE(QString::number(modeOf(path), 8), QStringLiteral("600"));
        // The folder's own chmod comes without a name and so is not counted. Any named entry means
        // a file in it had its mode changed after creation. The 0277 row is exempt, since its file
        // has to be widened from 0400 to 0600.
        if (watch && createdExact)
            QCOMPARE(watch->changed(), QStringList());
        KeySnapshot loaded;
        QVERIFY(KeySnapshot::load(path, &loaded, nullptr));
        QCOMPARE(loaded.info.pin, snapshot.info.pin);
        // Nothing half-written is left beside it.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QFileInfo(path).fileName()});
    }

    // A snapshots folder that is a link could lead the secrets anywhere.
    void snapshot_notWrittenThroughALinkedFolder()
    {
        TempSettings settings;
        const QString elsewhere = settings.path() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        // The snapshots folder itself is made a link to a real folder elsewhere.
        QVERIFY(QFile::link(elsewhere, KeySnapshot::folder(settings.path())));
        KeySnapshot snapshot;
        QVERIFY(KeySnapshot::fromJson(QJsonDocument(goodSnapshot()).toJson(), &snapshot, nullptr));
        // save must refuse and return an empty path, and nothing may appear in the folder the link
        // points to.
        QVERIFY(snapshot.save(settings.path()).isEmpty());
        QVERIFY(QDir(elsewhere).isEmpty());
    }

    void notKept_comparesAsTheKeyStores_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("readBack");
        QTest::addColumn<uint16_t>("bit");
        QTest::addColumn<bool>("kept");
        QTest::newRow("same pin") << "1234"
                                  << "1234" << keyfield::Pin << true;
        QTest::newRow("old pin") << "4321"
                                 << "1234" << keyfield::Pin << false;
        // Ports compare as numbers, so " 09000" written and "9000" read back count as kept.
        QTest::newRow("port as number") << " 09000"
                                        << "9000" << keyfield::Port << true;
        QTest::newRow("port not kept") << "9001"
                                       << "9000" << keyfield::Port << false;
        // The key returns at most 31 characters of a SIM text.
        QTest::newRow("cut cell") << QString(32, '1') << QString(31, '1') << keyfield::Cell
                                  << false;
    }

    void notKept_comparesAsTheKeyStores()
    {
        QFETCH(QString, written);
        QFETCH(QString, readBack);
        QFETCH(uint16_t, bit);
        QFETCH(bool, kept);
        KeyInfo sent = keyRecord();
        KeyInfo back = keyRecord();
        // Apn is marked as written but is the same on both sides, so it never appears in the
        // result. Only the row's bit can be reported.
        sent.changed = uint16_t(bit | keyfield::Apn);
        const auto set = [bit](KeyInfo &info, const QString &text) {
            if (bit == keyfield::Pin)
                info.pin = text;
            else if (bit == keyfield::Port)
                info.port = text;
            else
                info.cell = text;
        };
        set(sent, written);
        set(back, readBack);
        // Fields not written never count, however they differ.
        back.puk = QStringLiteral("other");
        // The result lists field names, so a field that was not kept is named by keyfields::name.
        QCOMPARE(keyfields::notKept(sent, back),
                 kept ? QStringList() : QStringList{keyfields::name(bit)});
    }

    void fittingParts_splitWritesThatWouldNotFit()
    {
        KeyInfo info = keyRecord();
        // No bits give no parts at all, and the ordinary record fits in a single part that carries
        // every settings bit.
        QCOMPARE(cSessWriteInfo::fittingParts(info, 0), QVector<uint16_t>());
        QCOMPARE(cSessWriteInfo::fittingParts(info, keyfields::kSettings),
                 QVector<uint16_t>{keyfields::kSettings});
        // Every text at its longest: 6 × 36 + 2 × 68 bytes of texts alone.
        for (QString *text :
             {&info.cell, &info.pin, &info.puk, &info.apn, &info.user, &info.password})
            *text = QString(31, 'x');
        // 6 × 36 is 216 and 2 × 68 is 136, 352 bytes in all, which is above the 256 limit on its
        // own and forces a split.
        info.server = info.assetServer = QString(63, 's');
        const QVector<uint16_t> parts = cSessWriteInfo::fittingParts(info, keyfields::kSettings);
        QVERIFY(parts.size() > 1);
        uint16_t all = 0;
        for (uint16_t part : parts) {
            // Parts must not overlap: a bit already seen in an earlier part fails the check.
            QCOMPARE(part & all, 0);
            all |= part;
            // The session really serialises each part: it would send nothing otherwise.
            size_t size = 2 + 5 + 8;
            // Walks bits upward from 1 and stops at the first bit kSettings lacks.
            for (uint16_t bit = 1; bit & keyfields::kSettings; bit = uint16_t(bit << 1))
                if (part & bit)
                    size += bit == keyfield::Port || bit == keyfield::AssetPort ? 6
                            : bit == keyfield::Options || bit == keyfield::Truly
                                ? 5
                                : size_t(4 + keyfields::value(info, bit).size() + 1);
            QVERIFY2(size <= 256, qPrintable(QString::number(size)));
        }
        // Taken together, the parts must cover every settings bit.
        QCOMPARE(all, keyfields::kSettings);
    }
};

// Runs the tests with a QCoreApplication, without a GUI. The moc include is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(KeyHistoryTest)
#include "tst_keyhistory.moc"
