// Commissioning plans: read and checked whole from real files in a temporary
// settings folder, written owner-only, made from a key and applied to another
// through the worker over the simulated bus, checked in the simulated keys'
// own stores and on the wire.
#include "assetfileversion.h"
#include "commissioningplan.h"
#include "csesschangelogo.h"
#include "demodata.h"
#include "keyfilelist.h"
#include "keyfilesessions.h"
#include "keysettings.h"
#include "keytags.h"
#include "settingsstore.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "tempsettings.h"
#include "usbthread.h"
#include "workerevents.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <mutex>

#include <sys/stat.h>
#include <sys/types.h>

using Status = StepOutcome::Status;

namespace {

// A 10 s wait lasts 1 s and a file's 500 ms pause 50 ms: quick, and still
// far above a reply's time on a busy machine.
constexpr double kTimeScale = 0.1;

// Builds a new SettingsStore on each call and asks its folder, so every helper resolves paths
// against whatever settings are in force when it runs; within a test, that is the TempSettings
// made in init().
QString settingsFolder()
{
    return SettingsStore().folder();
}

// Parent folders are made first, so callers can write into plans/, share/images/ or snapshots/
// without setting them up. The result is true only when the file opened and every byte went out; a
// short write counts as failure. A failed mkpath shows up as a failed open.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// A bitmap of size bytes: "BM", pixel data from byte 54, pixels that differ
// from byte to byte.
QByteArray bitmap(int size, char seed = 3)
{
    // Byte i is i * 7 + seed, cut to a char: with seed 3, byte 2 is 17. So seed 4 gives other
    // bytes of the same size, and seed 3 twice gives equal files. The size must be at least 14,
    // since bytes 10 to 13 are written whatever it is.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + seed);
    // The first two bytes are what a reader takes as the bitmap mark; text.bmp in read() lacks
    // them and is refused.
    bytes[0] = 'B';
    bytes[1] = 'M';
    // Writes 54 little-endian into bytes 10 to 13: 54, 0, 0, 0.
    for (int i = 0; i < 4; ++i)
        bytes[10 + i] = char(54 >> (8 * i));
    return bytes;
}

// The messages and the name go into the XML as they are, with no escaping, so they must hold no
// markup characters. The name written here is the vocabulary's title, which is not the file name.
QByteArray vocabularyXml(const QString &name, const QStringList &lock)
{
    QString xml = QStringLiteral("<?xml version=\"1.0\"?>\n<vocabulary>\n  <name>%1</name>\n"
                                 "  <lockMessages>\n")
                      .arg(name);
    // One msg element per lock message, in the given order.
    for (const QString &message : lock)
        xml += QStringLiteral("    <msg>%1</msg>\n").arg(message);
    // The transfer and mode sections are fixed; only the name and the lock messages vary.
    xml += QStringLiteral("  </lockMessages>\n  <tranferMessages><msg>Sending</msg>"
                          "</tranferMessages>\n  <modeMessages><msg>Normal</msg></modeMessages>\n"
                          "</vocabulary>\n");
    return xml.toUtf8();
}

// Vocabulary files, the plan's logo and a small asset store in the settings
// folder: the world a plan is read in.
void writeWorld()
{
    // Written again by init() before every test, and before every data row, into a fresh folder.
    const QString folder = settingsFolder();
    writeFile(folder + "/vocabulary/English.xml",
              vocabularyXml("English", {"Door open", "Door locked"}));
    // The file is German.xml but its title is Deutsch; the "vocabulary named by its title" row
    // shows that a plan names a vocabulary by its file, not by its title.
    writeFile(folder + "/vocabulary/German.xml", vocabularyXml("Deutsch", {"Tuer offen"}));
    // Cut off inside lockMessages, so reading it fails; the "vocabulary cut off" row relies on
    // that.
    writeFile(folder + "/vocabulary/Broken.xml", "<vocabulary><name>Broken</name><lockMessages>");
    // 2000 bytes with seed 3: under the logo limit, and the same content as copy-of-logo.bmp in
    // the digest test.
    writeFile(folder + "/plans/logo.bmp", bitmap(2000));
}

// Images of type 35 keys and a package newer than the keys' software: what a
// plan that synchronises brings a key to.
void writeAssetStore()
{
    // Only madeFromKey_appliedToBlankKey_givesTheSameKey writes this store. It must be in place
    // before the plan's job is made and run, since the sync step takes its files from it.
    const QString share = settingsFolder() + "/share/";
    QStringList lines;
    // Two images of different sizes and seeds, so their bytes and their MD5 sums differ.
    for (const auto &image : {std::make_pair(QStringLiteral("varn.bmp"), bitmap(1500, 9)),
                              std::make_pair(QStringLiteral("lock.bmp"), bitmap(600, 5))}) {
        writeFile(share + "images/" + image.first, image.second);
        // Upper-case hex MD5 of the exact bytes written, so the manifest matches the file.
        const QString md5 = QString::fromLatin1(
            QCryptographicHash::hash(image.second, QCryptographicHash::Md5).toHex().toUpper());
        // Each image gets an MD5 line and a Version line, keyed by its file name.
        lines << QStringLiteral("MD5.%1: %2").arg(image.first, md5)
              << QStringLiteral("Version.%1: 2").arg(image.first);
    }
    // Joined with newlines and closed by one, so the last entry is a whole line as well.
    writeFile(share + "images/MANIFEST", lines.join('\n').toUtf8() + '\n');
    // The package's only file; its MD5 and its version 35.9.4 go into the package MANIFEST below.
    const QByteArray binary(700, 'b');
    writeFile(share + "keysoft-35.9.4/binary.bin", binary);
    // Version 35.9.4 is newer than the 35.9.0 both simulated keys run, so a plan that synchronises
    // sends binary.bin; the blank key's stored version of it is checked against
    // AssetFileVersion::versionNumber("35.9.4").
    writeFile(share + "keysoft-35.9.4/MANIFEST",
              QStringLiteral("Filename: binary.bin\nMD5: %1\nVersion: 35.9.4\n")
                  .arg(QString::fromLatin1(
                      QCryptographicHash::hash(binary, QCryptographicHash::Md5).toHex().toUpper()))
                  .toUtf8());
}

// Holds all eight fields of a profile set. The "profile written in part" row removes one of them
// to show that a set must be whole.
QJsonObject profileJson(const QString &name, int port)
{
    return QJsonObject{{"name", name},
                       {"apn", "harbour.apn"},
                       {"user", "fleet"},
                       {"password", "secret"},
                       {"server", "locks.example.com"},
                       {"port", port},
                       {"assetServer", "assets.example.com"},
                       {"assetPort", 8088}};
}

// A plan every check lets through; rows spoil one thing of it.
QJsonObject validPlan()
{
    // Profiles are listed in the order 0, 3, 1 rather than by slot, and the digest test reorders
    // them again. The active profile is 1, not the deleted 3, which the "active profile the plan
    // deletes" row would refuse. The logo is a name relative to the plans folder. keyInfo names
    // only manualTransactionDownload among the option flags.
    return QJsonObject{
        {"format", 1},
        {"name", "Harbour district 2026"},
        {"keyInfo", QJsonObject{{"cell", "+4915100000000"},
                                {"pin", "1234"},
                                {"puk", "12345678"},
                                {"server", "locks.example.com"},
                                {"port", 9000},
                                {"assetServer", "assets.example.com"},
                                {"assetPort", 8088},
                                {"manualTransactionDownload", true}}},
        {"profiles", QJsonArray{QJsonObject{{"slot", 0}, {"set", profileJson("Harbour", 9000)}},
                                QJsonObject{{"slot", 3}, {"delete", true}},
                                QJsonObject{{"slot", 1}, {"set", profileJson("Depot", 9001)}}}},
        {"activeProfile", 1},
        {"logo", "logo.bmp"},
        {"language", "English"},
        {"syncImagesAndSoftware", true},
        {"register", false}};
}

// value put at path ("keyInfo.pin", "profiles[1].slot") of object; an
// undefined value removes the member.
QJsonValue withAt(QJsonValue object, QStringList path, const QJsonValue &value)
{
    // An empty path means the value itself replaces whatever stood here; this ends the recursion.
    if (path.isEmpty())
        return value;
    // Steps are taken one at a time: "profiles[1].slot" gives "profiles[1]" here, and then "slot"
    // one level down.
    const QString step = path.takeFirst();
    // A step of the form name[index]: word characters, then a decimal index in brackets.
    static const QRegularExpression indexed(QStringLiteral("^(\\w+)\\[(\\d+)\\]$"));
    const QRegularExpressionMatch match = indexed.match(step);
    // A value that is not an object becomes an empty object, so a path into a missing member such
    // as keyInfo.apnName creates the member rather than failing.
    QJsonObject o = object.toObject();
    if (!match.hasMatch()) {
        // Removal happens only when the last step is a plain name and the value is undefined.
        // Inside a path, an undefined value is passed down until that last step.
        if (path.isEmpty() && value.isUndefined())
            o.remove(step);
        else
            o.insert(step, withAt(o.value(step), path, value));
        return o;
    }
    // A missing member gives an empty array here, which the padding below then fills.
    QJsonArray list = o.value(match.captured(1)).toArray();
    const int i = match.captured(2).toInt();
    // Pads with empty objects up to index i. With the three profiles of validPlan, "profiles[3]"
    // appends one, which is then replaced by the value: a fourth entry.
    while (list.size() <= i)
        list.append(QJsonObject());
    // Recurses into element i; the array and then the object are written back, since QJsonObject
    // and QJsonArray are handled by value here.
    list[i] = withAt(list.at(i), path, value);
    o.insert(match.captured(1), list);
    return o;
}

// The path is split on '.', so no field name can hold a dot. The result is indented JSON.
QByteArray planWith(const QString &path, const QJsonValue &value)
{
    const QJsonObject plan = withAt(validPlan(), path.split('.'), value).toObject();
    return QJsonDocument(plan).toJson();
}

QString planPath()
{
    return settingsFolder() + "/plans/harbour.json";
}

// Keeps the permission bits together with the setuid, setgid and sticky bits, so a file that
// carried any of them would not compare equal to 0600. A failed stat gives 0, which also fails
// such a comparison.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Records each serial it is asked to register and always reports Done; the cancel callback is not
// consulted.
class Registrar : public KeyRegistrar
{
public:
    StepOutcome registerKey(const KeyInfo &key, const std::function<bool()> &) override
    {
        // The mutex lets registerKey and registered() be called from different threads without
        // racing on serials.
        std::lock_guard<std::mutex> guard(lock);
        serials << key.serial;
        StepOutcome outcome;
        outcome.status = Status::Done;
        return outcome;
    }
    QStringList registered() const
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy made under the lock, so the caller never sees the list while registerKey
        // appends to it.
        return serials;
    }

private:
    // Mutable, so that the const registered() can lock it.
    mutable std::mutex lock;
    QStringList serials;
};

// The worker with the tool's file sessions over a simulated bus, and two
// keys of software 35.9.0: one prepared by hand, one blank.
struct Station : WorkerEvents
{
    // Each station owns its bus and its keys; a test plugs one key at a time through start() or
    // swapTo().
    SimulatedBus bus;
    SimulatedKey prepared;
    SimulatedKey blank;
    // Made in start(), not in the constructor, so a test can change a key's info before the worker
    // first reads it.
    std::unique_ptr<USBthread> worker;
    // Every jobFinished report in order of arrival; run() looks only at what arrives after its own
    // call.
    QList<JobReport> reports;

    Station()
    {
        // The prepared key gets every key-info field a plan can carry, two option flags, profiles
        // in slots 0 and 2, and slot 2 active. A plan made from it therefore sets two slots and
        // deletes fourteen.
        SimulatedKey::Info info = prepared.info();
        info.serial = 0x0A0B0C0D;
        info.softwareVersion = "35.9.0";
        info.cell = "+4917612345";
        info.pin = "4711";
        info.puk = "87654321";
        info.apn = "fleet.apn";
        info.user = "fleet";
        info.password = "pw";
        info.server = "locks.harbour.example.com";
        info.port = 9100;
        info.assetServer = "assets.harbour.example.com";
        info.assetPort = 8099;
        info.options = keyoption::ManualTransactionDownload | keyoption::FlipScreen;
        prepared.setInfo(info);
        prepared.setProfile(
            0, {"Harbour", "harbour.apn", "u", "p", "locks.a", 9000, "assets.a", 8088});
        prepared.setProfile(2, {"Depot", "depot.apn", "", "", "locks.b", 9002, "assets.b", 8089});
        prepared.setActiveProfile(2);

        // Apart from serial and software version, the blank key keeps its simulated defaults;
        // keyInfo.pin, keyInfo.port and flipScreen differ from the prepared key because of that.
        info = blank.info();
        info.serial = 0x00C0FFEE;
        info.softwareVersion = "35.9.0";
        blank.setInfo(info);
        // Held by the blank key, in none of the prepared key's slots: it goes.
        blank.setProfile(7, SimulatedKey::Profile::example(7));
        // With slot 7 active, activeProfile also differs from the prepared key's 2.
        blank.setActiveProfile(7);
    }

    // The worker is destroyed while the key is still plugged in, and the bus is emptied after it.
    ~Station()
    {
        worker.reset();
        bus.unplug();
    }

    bool start(SimulatedKey *key)
    {
        // The key goes on the bus before the worker starts, so the worker finds it at once.
        bus.plug(key);
        // kTimeScale shortens the worker's waits and pauses; the KeyFileSessions object passed in
        // is owned by the worker.
        worker = std::make_unique<USBthread>(nullptr, bus, kTimeScale,
                                             std::make_unique<KeyFileSessions>());
        record(worker.get());
        // With the worker as context object, the connection is dropped when the worker is
        // destroyed, so no report can arrive for a station that has gone.
        QObject::connect(worker.get(), &USBthread::jobFinished, worker.get(),
                         [this](const JobReport &report) { reports << report; });
        // Points the worker at the temporary settings folder, where the vocabulary, logo and asset
        // files written above are kept.
        worker->setDataFolder(settingsFolder());
        worker->start();
        // True once "enableProfiles(true)" is seen; the tests take it to mean a key is connected
        // and ready for jobs.
        return waitFor(QStringLiteral("enableProfiles(true)"));
    }

    bool swapTo(SimulatedKey *key)
    {
        // Counts the events seen so far, so the wait below looks for a new one and not for the one
        // start() already saw. After start() the count is 1, so this waits for the second.
        const int connected = count(QStringLiteral("enableProfiles(true)"));
        bus.unplug();
        bus.plug(key);
        return waitFor(QStringLiteral("enableProfiles(true)"), connected + 1);
    }

    // Runs job on the key plugged in; its report.
    JobReport run(const KeyJob &job)
    {
        // Remembers how many reports are in, since older reports stay in the list.
        const int before = reports.size();
        worker->runJob(job);
        // Waits up to 60 seconds, running the event loop so that reports can arrive. On timeout, a
        // default-made JobReport comes back instead of the job's, and the caller's checks run
        // against that.
        if (!QTest::qWaitFor([&] { return reports.size() > before; }, 60000))
            return JobReport();
        return reports.last();
    }
};

// Gives one line per outcome: title, status name, reason. QList::value gives an empty title where
// titles is shorter than outcomes.
QString describe(const JobReport &report)
{
    QStringList lines;
    for (int i = 0; i < report.outcomes.size(); ++i)
        lines << report.titles.value(i) + ": " +
                     StepOutcome::statusName(report.outcomes[i].status) + " " +
                     report.outcomes[i].reason();
    return lines.join('\n');
}

// The messages of a key from `from` on that would change it: commands
// (code 0), file starts, removals and format requests.
QStringList writesOf(const SimulatedKey &key, int from)
{
    QStringList out;
    // Takes one copy of everything the key has received, so the loop indexes a stable list.
    const auto received = key.received();
    // Starting at from leaves out the reads and writes of earlier jobs; callers pass the key's
    // receivedCount() from before the job.
    for (int i = from; i < received.size(); ++i) {
        const auto &m = received.at(i);
        const auto *name = m.find(keytag::FileName);
        // The order of checks matters. Command and chunk codes come first, then any message
        // carrying a file size as a file start, then a message whose only tag is a file name as a
        // removal or a format. Every other message is taken as a read and left out.
        if (m.code == keycode::Command)
            out << QStringLiteral("command");
        else if (m.code == keycode::Chunk)
            out << QStringLiteral("chunk");
        else if (m.find(keytag::FileSize))
            out << QStringLiteral("start");
        else if (name && m.tags() == QVector<uint8_t>{keytag::FileName})
            out << QStringLiteral("remove or format");
    }
    return out;
}

// Keeps only the field names, in the order of the differences.
QStringList fields(const QVector<PlanDifference> &differences)
{
    QStringList out;
    for (const PlanDifference &difference : differences)
        out << difference.field;
    return out;
}

} // namespace

class PlanTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and before each data row: a new TempSettings, then the
    // vocabularies and the logo.
    void init()
    {
        settings = std::make_unique<TempSettings>();
        writeWorld();
    }
    // Dropping TempSettings ends the temporary settings made in init().
    void cleanup() { settings.reset(); }

    void read_data()
    {
        // field is the plan field the problem must name, and why a piece of text its reason must
        // contain. When both are empty, the plan has to read.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("field"); // empty: the plan reads
        QTest::addColumn<QString>("why");

        // 32 characters, one more than the 31 the expected reason allows for a PIN.
        const QString longText(32, 'x');
        // Setting name to the value it already holds gives validPlan unchanged, as planWith text.
        QTest::newRow("valid") << planWith("name", "Harbour district 2026") << ""
                               << "";
        // Cut off after the first member, so the JSON parse itself fails.
        QTest::newRow("not JSON") << QByteArray("{\"format\": 1,") << ""
                                  << "is not valid JSON";
        // Valid JSON, but an array at the top.
        QTest::newRow("no object") << QByteArray("[1, 2]") << ""
                                   << "holds no JSON object";
        QTest::newRow("format missing") << planWith("format", QJsonValue::Undefined) << "format"
                                        << "is missing";
        QTest::newRow("format from the future") << planWith("format", 2) << "format"
                                                << "version 2 is not one this tool reads";
        QTest::newRow("unknown field") << planWith("colour", "blue") << "colour"
                                       << "is no field of a plan here";
        QTest::newRow("name missing") << planWith("name", QJsonValue::Undefined) << "name"
                                      << "is missing";
        QTest::newRow("unknown key-info field")
            << planWith("keyInfo.apnName", "x") << "keyInfo.apnName"
            << "is no field of a plan here";
        QTest::newRow("serial") << planWith("keyInfo.serial", "0A0B0C0D") << "keyInfo.serial"
                                << "is the key's own; a plan never sets it";
        QTest::newRow("box") << planWith("keyInfo.box", "B1") << "keyInfo.box"
                             << "is the key's own";
        QTest::newRow("software version")
            << planWith("keyInfo.softwareVersion", "35.9.0") << "keyInfo.softwareVersion"
            << "is the key's own";
        // A field the key has but a plan may not set; the reason only tells what the field
        // describes.
        QTest::newRow("TRULY") << planWith("keyInfo.truly", true) << "keyInfo.truly"
                               << "tells which display the key has";
        // The raw options byte is refused; a plan names single flags, as optionFlags_setOneByOne
        // shows.
        QTest::newRow("options byte") << planWith("keyInfo.options", 3) << "keyInfo.options"
                                      << "is set flag by flag";
        QTest::newRow("PIN too long") << planWith("keyInfo.pin", longText) << "keyInfo.pin"
                                      << "holds 32 characters; the key stores at most 31 here";
        QTest::newRow("server too long")
            << planWith("keyInfo.server", QString(64, 's')) << "keyInfo.server"
            << "holds 64 characters; the key stores at most 63 here";
        // The euro sign has no 8-bit form the key could store; the reason names its code point.
        QTest::newRow("no 8-bit form") << planWith("keyInfo.apn", QString::fromUtf8("\xe2\x82\xac"
                                                                                    "uro"))
                                       << "keyInfo.apn"
                                       << "holds U+20AC, which the key cannot store";
        // The NUL sits inside the text and does not end it, so the check has to scan every
        // character.
        QTest::newRow("NUL") << planWith("keyInfo.cell", QString("12") + QChar(0) + "3")
                             << "keyInfo.cell"
                             << "holds a NUL character";
        // The right value as a JSON number: text fields take JSON strings only.
        QTest::newRow("text as a number") << planWith("keyInfo.pin", 1234) << "keyInfo.pin"
                                          << "is not a text";
        QTest::newRow("port 0") << planWith("keyInfo.port", 0) << "keyInfo.port"
                                << "is not a port; the key takes 1 to 65535";
        QTest::newRow("port as text")
            << planWith("keyInfo.assetPort", "8088") << "keyInfo.assetPort"
            << "is not a port";
        QTest::newRow("flag as text")
            << planWith("keyInfo.flipScreen", "yes") << "keyInfo.flipScreen"
            << "is not true or false";
        QTest::newRow("profiles not a list") << planWith("profiles", QJsonObject()) << "profiles"
                                             << "is not a list";
        QTest::newRow("unknown profile field")
            << planWith("profiles[1].colour", "red") << "profiles[1].colour"
            << "is no field of a plan here";
        QTest::newRow("unknown field of a set")
            << planWith("profiles[0].set.colour", "red") << "profiles[0].set.colour"
            << "is no field of a plan here";
        QTest::newRow("slot 16") << planWith("profiles[1].slot", 16) << "profiles[1].slot"
                                 << "is not a slot; a key has slots 0 to 15";
        QTest::newRow("slot -1") << planWith("profiles[1].slot", -1) << "profiles[1].slot"
                                 << "is not a slot";
        // A JSON number that is not whole cannot name a slot, even though it lies between 0 and
        // 15.
        QTest::newRow("slot 2.5") << planWith("profiles[1].slot", 2.5) << "profiles[1].slot"
                                  << "is not a slot";
        // profiles[2] is slot 1 in validPlan; setting it to 0 repeats profiles[0], and the reason
        // points back to that first entry.
        QTest::newRow("slot twice") << planWith("profiles[2].slot", 0) << "profiles[2].slot"
                                    << "slot 0 is listed already, at profiles[0]";
        QTest::newRow("slot missing")
            << planWith("profiles[1].slot", QJsonValue::Undefined) << "profiles[1].slot"
            << "is missing";
        // profiles[1] deletes slot 3; adding a set makes the entry both set and delete it.
        QTest::newRow("set and delete")
            << planWith("profiles[1].set", profileJson("X", 9000)) << "profiles[1]"
            << "both sets and deletes slot 3";
        QTest::newRow("neither set nor delete")
            << planWith("profiles[1].delete", QJsonValue::Undefined) << "profiles[1]"
            << "neither sets nor deletes slot 3";
        // Only true is taken; a delete set to false is refused rather than read as "keep".
        QTest::newRow("delete false")
            << planWith("profiles[1].delete", false) << "profiles[1].delete"
            << "is false";
        QTest::newRow("profile written in part")
            << planWith("profiles[2].set.assetPort", QJsonValue::Undefined)
            << "profiles[2].set.assetPort"
            << "is missing; a profile is written whole";
        QTest::newRow("profile port 65536")
            << planWith("profiles[2].set.port", 65536) << "profiles[2].set.port"
            << "is not a port; the key takes 1 to 65535, as the profile editor does";
        QTest::newRow("profile without a server")
            << planWith("profiles[0].set.server", "") << "profiles[0].set.server"
            << "is empty; a profile needs a VARN server, as the profile editor asks";
        QTest::newRow("profile without an asset server")
            << planWith("profiles[0].set.assetServer", "") << "profiles[0].set.assetServer"
            << "needs an asset tracking server";
        QTest::newRow("profile without a name")
            << planWith("profiles[0].set.name", "") << "profiles[0].set.name"
            << "a profile needs a name";
        QTest::newRow("profile name too long")
            << planWith("profiles[0].set.name", QString(64, 'n')) << "profiles[0].set.name"
            << "holds 64 characters; the key stores at most 63 here";
        // Slot 3 is the one profiles[1] deletes, so the plan would activate a slot it empties.
        QTest::newRow("active profile the plan deletes")
            << planWith("activeProfile", 3) << "activeProfile"
            << "slot 3 is deleted by the plan itself, at profiles[1]";
        QTest::newRow("active slot 16") << planWith("activeProfile", 16) << "activeProfile"
                                        << "is not a slot";
        // The files the logo rows name, apart from this one, are made by read() before the plan is
        // read.
        QTest::newRow("no logo there") << planWith("logo", "missing.bmp") << "logo"
                                       << "there is no such file";
        QTest::newRow("logo too big") << planWith("logo", "big.bmp") << "logo"
                                      << "is larger than 61500 bytes";
        QTest::newRow("logo no bitmap") << planWith("logo", "text.bmp") << "logo"
                                        << "is not a bitmap";
        QTest::newRow("logo a folder") << planWith("logo", "folder.bmp") << "logo"
                                       << "is a folder, not a regular file";
        QTest::newRow("logo a FIFO") << planWith("logo", "fifo.bmp") << "logo"
                                     << "is a FIFO, not a regular file";
        QTest::newRow("unknown vocabulary") << planWith("language", "Klingon") << "language"
                                            << "no vocabulary is named Klingon";
        QTest::newRow("vocabulary named by its title")
            << planWith("language", "Deutsch") << "language"
            << "no vocabulary is named Deutsch";
        QTest::newRow("vocabulary cut off") << planWith("language", "Broken") << "language"
                                            << "cannot be read";
        QTest::newRow("sync flag as text")
            << planWith("syncImagesAndSoftware", "yes") << "syncImagesAndSoftware"
            << "is not true or false";
    }

    // The same plan file is read for every row; only its content differs.
    void read()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, field);
        QFETCH(QString, why);
        const QString folder = settingsFolder() + "/plans/";
        // One byte over cSessChangeLogo::kMaxLogoSize, with the bitmap mark in place, so only the
        // size can be the reason.
        QVERIFY(writeFile(folder + "big.bmp", bitmap(int(cSessChangeLogo::kMaxLogoSize) + 1)));
        // 300 bytes without the bitmap mark.
        QVERIFY(writeFile(folder + "text.bmp", QByteArray(300, 't')));
        QVERIFY(QDir().mkpath(folder + "folder.bmp"));
        // mkfifo has to return 0, so fifo.bmp must not exist yet; the fresh folder from init()
        // ensures that.
        QCOMPARE(::mkfifo(QFile::encodeName(folder + "fifo.bmp").constData(), 0600), 0);
        QVERIFY(writeFile(planPath(), json));

        CommissioningPlan plan;
        // A marker: a failed read has to leave the plan as it found it, not half filled.
        plan.name = QStringLiteral("untouched");
        PlanProblem problem;
        const bool ok = CommissioningPlan::read(planPath(), &plan, &problem);
        if (field.isEmpty() && why.isEmpty()) {
            QVERIFY2(ok, qPrintable(problem.text()));
            return;
        }
        QVERIFY(!ok);
        // The problem names the file it came from, the field and the reason; text() puts the path
        // first.
        QCOMPARE(problem.file, planPath());
        QCOMPARE(problem.field, field);
        // Matched with contains, so the rows give only the part of the reason that matters.
        QVERIFY2(problem.why.contains(why), qPrintable(problem.why));
        QVERIFY(problem.text().startsWith(planPath() + ": "));
        // Never a part of a plan.
        QCOMPARE(plan.name, QStringLiteral("untouched"));
        QCOMPARE(plan.profiles.size(), 0);
    }

    // What the valid plan says, as the job and the station use it.
    void read_validPlan_holdsWhatItSays()
    {
        // validPlan unchanged, written as indented JSON.
        QVERIFY(writeFile(planPath(), QJsonDocument(validPlan()).toJson()));
        CommissioningPlan plan;
        PlanProblem problem;
        QVERIFY2(CommissioningPlan::read(planPath(), &plan, &problem), qPrintable(problem.text()));
        QCOMPARE(plan.name, QStringLiteral("Harbour district 2026"));
        // Options is in the field mask because one option flag is named, while optionBits marks
        // which flags the plan sets.
        QCOMPARE(plan.fields, uint16_t(keyfield::Cell | keyfield::Pin | keyfield::Puk |
                                       keyfield::Server | keyfield::Port | keyfield::AssetServer |
                                       keyfield::AssetPort | keyfield::Options));
        // Only the flag named: flip screen stays as each key has it.
        QCOMPARE(plan.optionBits, uint8_t(keyoption::ManualTransactionDownload));
        QCOMPARE(plan.info.options, uint8_t(keyoption::ManualTransactionDownload));
        // Ports are held as text once read: 9000 in the JSON becomes "9000".
        QCOMPARE(plan.info.port, QStringLiteral("9000"));
        QCOMPARE(plan.profiles.size(), 3);
        // Entries keep the order they are listed in, so profiles[1] is the deletion of slot 3 and
        // not slot 1.
        QCOMPARE(int(plan.profiles[1].slot()), 3);
        QVERIFY(plan.profiles[1].remove);
        QCOMPARE(plan.profiles[2].values.name, QStringLiteral("Depot"));
        QCOMPARE(plan.profiles[2].values.port, QStringLiteral("9001"));
        QVERIFY(plan.setsActive);
        QCOMPARE(int(plan.active), 1);
        // The relative "logo.bmp" is resolved against the plan file's folder into an absolute
        // path.
        QCOMPARE(plan.logo(), QFileInfo(settingsFolder() + "/plans/logo.bmp").absoluteFilePath());
        // The logo's version is derived from the file's bytes; the check below also wants its top
        // bit set.
        QCOMPARE(plan.logoVersion(), CommissioningPlan::contentVersion(bitmap(2000)));
        QVERIFY(plan.logoVersion() & 0x80000000u);
        QCOMPARE(plan.language(), QStringLiteral("English"));
        QVERIFY(plan.languageVersion() & 0x80000000u);
        QVERIFY(plan.syncImagesAndSoftware);
        QVERIFY(!plan.registerKey);

        // "null" names no active profile; "Default" removes the pack; an
        // absent logo leaves the key's.
        QJsonObject other = validPlan();
        // An explicit null is not the same as leaving activeProfile out: setsActive stays true,
        // and the slot read is 255.
        other.insert("activeProfile", QJsonValue::Null);
        other.insert("language", "Default");
        other.remove("logo");
        QVERIFY(writeFile(planPath(), QJsonDocument(other).toJson()));
        QVERIFY(CommissioningPlan::read(planPath(), &plan, &problem));
        QVERIFY(plan.setsActive);
        // 255 is what a read null gives here.
        QCOMPARE(int(plan.active), 255);
        QCOMPARE(plan.language(), QStringLiteral("Default"));
        // The Default language has version 0, without the top bit the file-based versions carry.
        QCOMPARE(plan.languageVersion(), 0u);
        QVERIFY(plan.logo().isEmpty());
    }

    // A plan file is untrusted like any other: nothing but a regular file of
    // plan size is read, and a FIFO is refused rather than waited on.
    void read_refusesWhatIsNoPlanFile_data()
    {
        // kind chooses what stands at the plan's path; why is a piece of the refusal's reason.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("why");
        QTest::newRow("missing") << "missing"
                                 << "there is no such file";
        QTest::newRow("folder") << "folder"
                                << "is a folder";
        QTest::newRow("FIFO") << "fifo"
                              << "is a FIFO, not a regular file";
        // The limit is CommissioningPlan::kMaxFileSize; the big file is built from that constant,
        // while the reason shows it as a number.
        QTest::newRow("too big") << "big"
                                 << "is larger than 262144 bytes";
    }

    void read_refusesWhatIsNoPlanFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, why);
        // A separate name, odd.json, so the plan file written by other tests plays no part.
        const QString path = settingsFolder() + "/plans/odd.json";
        // The folder is made in every case, so "missing" fails on the file alone.
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "big")
            QVERIFY(writeFile(path, QJsonDocument(validPlan()).toJson() +
                                        QByteArray(int(CommissioningPlan::kMaxFileSize), ' ')));
        CommissioningPlan plan;
        PlanProblem problem;
        QVERIFY(!CommissioningPlan::read(path, &plan, &problem));
        QCOMPARE(problem.file, path);
        // A problem with the file as a whole names no field.
        QVERIFY(problem.field.isEmpty());
        QVERIFY2(problem.why.contains(why), qPrintable(problem.why));
    }

    // It holds the SIM PIN: owner-only from its first byte, whatever the
    // umask, and over a file that was readable by others.
    void save_isOwnerOnly()
    {
        // The same valid plan; save() is tried on what it read.
        QVERIFY(writeFile(planPath(), QJsonDocument(validPlan()).toJson()));
        CommissioningPlan plan;
        PlanProblem problem;
        QVERIFY(CommissioningPlan::read(planPath(), &plan, &problem));

        const QString copy = settingsFolder() + "/elsewhere/copy.json";
        // An existing file of another content, made readable by others through the chmod below, so
        // save() must tighten a file that is already there.
        QVERIFY(writeFile(copy, "old"));
        QVERIFY(::chmod(QFile::encodeName(copy).constData(), 0644) == 0);
        // With umask 0, nothing masks the mode a file is created with, so 0600 has to come from
        // save() itself.
        const mode_t mask = ::umask(0);
        QString why;
        // A second save into the plans folder, next to the plan that was read.
        const bool saved = plan.save(copy, &why) && plan.save(planPath() + ".new", &why);
        ::umask(mask);
        QVERIFY2(saved, qPrintable(why));
        QCOMPARE(modeOf(copy), mode_t(0600));
        QCOMPARE(modeOf(planPath() + ".new"), mode_t(0600));
        // No part file left behind.
        QCOMPARE(QDir(settingsFolder() + "/elsewhere").entryList(QDir::Files | QDir::Hidden),
                 QStringList{"copy.json"});

        // Written elsewhere, the logo still names the same file.
        CommissioningPlan again;
        QVERIFY2(CommissioningPlan::read(copy, &again, &problem), qPrintable(problem.text()));
        QCOMPARE(again.logo(), plan.logo());
        QCOMPARE(again.digest(), plan.digest());
    }

    void digest_isStableAndFollowsContent_data()
    {
        // path and value are handed to planWith; changes tells whether the digest must differ from
        // that of validPlan.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("changes");
        QTest::newRow("the same plan") << "name" << QJsonValue("Harbour district 2026") << false;
        // The same three entries in the order 1, 0, 3 by slot: the digest does not follow listing
        // order.
        QTest::newRow("profiles listed in another order")
            << "profiles"
            << QJsonValue(QJsonArray{validPlan()["profiles"].toArray()[2],
                                     validPlan()["profiles"].toArray()[0],
                                     validPlan()["profiles"].toArray()[1]})
            << false;
        QTest::newRow("the SIM PIN") << "keyInfo.pin" << QJsonValue("1235") << true;
        QTest::newRow("a profile's port") << "profiles[0].set.port" << QJsonValue(9009) << true;
        // Appends a fourth entry, which deletes slot 9.
        QTest::newRow("a slot deleted")
            << "profiles[3]" << QJsonValue(QJsonObject{{"slot", 9}, {"delete", true}}) << true;
        QTest::newRow("the language") << "language" << QJsonValue("German") << true;
        QTest::newRow("another logo file") << "logo" << QJsonValue("other.bmp") << true;
        // Read from the plans folder, this names copy-of-logo.bmp in the settings folder, which
        // has the same bytes as logo.bmp: the digest follows the logo's content, not its path.
        QTest::newRow("the same logo elsewhere")
            << "logo" << QJsonValue("../copy-of-logo.bmp") << false;
        QTest::newRow("registration") << "register" << QJsonValue(true) << true;
    }

    void digest_isStableAndFollowsContent()
    {
        QFETCH(QString, path);
        QFETCH(QJsonValue, value);
        QFETCH(bool, changes);
        // Seed 4 gives other.bmp the size of logo.bmp but other bytes.
        QVERIFY(writeFile(settingsFolder() + "/plans/other.bmp", bitmap(2000, 4)));
        // Seed 3 and 2000 bytes, exactly as logo.bmp.
        QVERIFY(writeFile(settingsFolder() + "/copy-of-logo.bmp", bitmap(2000)));
        CommissioningPlan base;
        CommissioningPlan changed;
        PlanProblem problem;
        QVERIFY(writeFile(planPath(), QJsonDocument(validPlan()).toJson()));
        QVERIFY(CommissioningPlan::read(planPath(), &base, &problem));
        // The same path is rewritten, so base is read before it changes.
        QVERIFY(writeFile(planPath(), planWith(path, value)));
        QVERIFY2(CommissioningPlan::read(planPath(), &changed, &problem),
                 qPrintable(problem.text()));

        // Always 64 characters, and the same on every call for one plan.
        QCOMPARE(base.digest().size(), 64);
        QCOMPARE(base.digest(), base.digest());
        QCOMPARE(changed.digest() != base.digest(), changes);
        // What is written reads back to the same digest.
        QString why;
        // Written over the changed plan's own file and read back; the digest must survive a save.
        QVERIFY(changed.save(planPath(), &why));
        CommissioningPlan reread;
        QVERIFY(CommissioningPlan::read(planPath(), &reread, &problem));
        QCOMPARE(reread.digest(), changed.digest());
    }

    // The demo's data folder holds a plan the station can be tried with.
    void demoSamplePlan_reads()
    {
        const QString folder = settingsFolder();
        // Removes the vocabularies of writeWorld, so the demo's own files are the ones the sample
        // is checked against.
        QDir(folder + "/vocabulary").removeRecursively();
        QVERIFY(demodata::ensureVocabularies(folder));
        QVERIFY(demodata::ensureSamplePlan(folder));
        // A second call on the same folder must return false, and the file from the first call is
        // the one read below.
        QVERIFY(!demodata::ensureSamplePlan(folder));
        const QString path = folder + "/sample-plan.json";
        // The sample holds a PIN like any plan and is written owner-only.
        QCOMPARE(modeOf(path), mode_t(0600));
        CommissioningPlan plan;
        PlanProblem problem;
        QVERIFY2(CommissioningPlan::read(path, &plan, &problem), qPrintable(problem.text()));
        QCOMPARE(plan.logo(), QFileInfo(folder + "/sample-logo.bmp").absoluteFilePath());
        QCOMPARE(plan.language(), QStringLiteral("English"));
        QVERIFY(plan.syncImagesAndSoftware);
        QVERIFY(plan.registerKey);
        // All sixteen slots are named: each one is set or deleted.
        QCOMPARE(plan.profiles.size(), 16);
        QVERIFY(plan.setsActive);
    }

    // Made from a key in hand, written, read back and applied as a job
    // through the worker to a blank key: the blank key ends equal to the
    // first in every planned field, in its own store. Applied again, the
    // key only gets read.
    void madeFromKey_appliedToBlankKey_givesTheSameKey()
    {
        // The asset store is needed before the plan's job is made, since the sync step takes
        // images and software from it.
        writeAssetStore();
        Station s;
        QVERIFY(s.start(&s.prepared));
        // checkJob only reads; its state is what the plan is made from and compared with.
        const JobReport read = s.run(CommissioningPlan::checkJob());
        QVERIFY2(read.ok(), qPrintable(describe(read)));
        QCOMPARE(read.state.info.serial, QStringLiteral("0A0B0C0D"));

        // What a key cannot tell about itself: the plan's name, logo, language, sync and
        // registration.
        PlanChoices choices;
        choices.name = QStringLiteral("Harbour");
        choices.logo = settingsFolder() + "/plans/logo.bmp";
        choices.language = QStringLiteral("English");
        choices.syncImagesAndSoftware = true;
        choices.registerKey = true;
        CommissioningPlan made;
        QString why;
        QStringList left;
        // left collects fields the key holds but the plan cannot carry; here it has to stay empty.
        QVERIFY2(CommissioningPlan::fromKey(read.state, choices, &made, &why, &left),
                 qPrintable(why));
        QVERIFY2(left.isEmpty(), qPrintable(left.join('\n')));
        QVERIFY2(made.save(planPath(), &why), qPrintable(why));
        QCOMPARE(modeOf(planPath()), mode_t(0600));
        CommissioningPlan plan;
        PlanProblem problem;
        QVERIFY2(CommissioningPlan::read(planPath(), &plan, &problem), qPrintable(problem.text()));
        // Save and read lose nothing: the digest of what was read equals that of what was made.
        QCOMPARE(plan.digest(), made.digest());
        // Both profiles set, the other fourteen slots deleted.
        QCOMPARE(plan.profiles.size(), 16);
        // The plan activates slot 2, as the prepared key has it.
        QCOMPARE(int(plan.active), 2);

        QVERIFY(s.swapTo(&s.blank));
        // The blank key's own info; makeJob builds the job for this key.
        const KeyInfo blankInfo = s.connectedInfo();
        QCOMPARE(blankInfo.serial, QStringLiteral("00C0FFEE"));
        const JobReport before = s.run(CommissioningPlan::checkJob());
        // Each named field has to differ before the job runs; fields that happen to match may be
        // left out of the list.
        const QStringList differ = fields(plan.differences(before));
        for (const char *field :
             {"keyInfo.pin", "keyInfo.port", "keyInfo.flipScreen", "profiles[0].set",
              "profiles[7].delete", "activeProfile", "logo", "language", "syncImagesAndSoftware"})
            QVERIFY2(differ.contains(field), qPrintable(differ.join(", ")));
        // Secrets never show.
        for (const PlanDifference &d : plan.differences(before))
            if (d.field == "keyInfo.pin")
                QCOMPARE(d.planned, QStringLiteral("(hidden)"));

        // The settings folder is passed so the job finds the logo, the vocabulary and the asset
        // store.
        KeyJob job;
        QVERIFY2(plan.makeJob(blankInfo, settingsFolder(), &job, &why), qPrintable(why));
        // Shared so the job keeps it alive while the test reads registered() afterwards.
        auto registrar = std::make_shared<Registrar>();
        job.registrar = registrar;
        const JobReport applied = s.run(job);
        QVERIFY2(applied.ok(), qPrintable(describe(applied)));
        // The last step checks the key against the plan and has to be Done.
        QCOMPARE(applied.kinds.last(), JobStep::Kind::Verify);
        QCOMPARE(applied.outcomes.last().status, Status::Done);

        // In the blank key's own store: every planned field as on the first.
        QCOMPARE(keySettings(s.blank), keySettings(s.prepared));
        QCOMPARE(s.blank.info().truly, s.prepared.info().truly);
        const auto files = s.blank.files();
        // The versions stored on the key are the ones the plan gives its logo and language.
        QCOMPARE(files.value("logo.bmp").version, plan.logoVersion());
        QCOMPARE(files.value("lang.klp").version, plan.languageVersion());
        QVERIFY(files.contains("lock.bmp"));
        QVERIFY(files.contains("varn.bmp"));
        QCOMPARE(files.value("binary.bin").version, AssetFileVersion::versionNumber("35.9.4"));
        // Registered exactly once, by the serial the blank key reports.
        QCOMPARE(registrar->registered(), QStringList{"00C0FFEE"});
        // A new read finds nothing left to change.
        QVERIFY(plan.differences(s.run(CommissioningPlan::checkJob())).isEmpty());

        // Already so: only read. No command, no file sent or removed.
        const int from = s.blank.receivedCount();
        // Built again from the key's current info, which now matches the plan.
        QVERIFY2(plan.makeJob(s.connectedInfo(), settingsFolder(), &job, &why), qPrintable(why));
        job.registrar = registrar;
        const JobReport again = s.run(job);
        QVERIFY2(again.ok(), qPrintable(describe(again)));
        // Reading, verifying, registering and syncing may run each time; every other step has to
        // find the key already so.
        for (int i = 0; i < again.kinds.size(); ++i)
            if (again.kinds[i] != JobStep::Kind::ReadKey &&
                again.kinds[i] != JobStep::Kind::Verify &&
                again.kinds[i] != JobStep::Kind::Register &&
                again.kinds[i] != JobStep::Kind::SyncFiles)
                QCOMPARE(again.outcomes[i].status, Status::Unchanged);
        // No command, chunk, file start or removal reached the key in the second run.
        QCOMPARE(writesOf(s.blank, from), QStringList());
    }

    // A plan naming one option flag leaves the key's other option bits.
    void optionFlags_setOneByOne()
    {
        // A plan that names flipScreen and nothing else, not even another option flag.
        QJsonObject json{
            {"format", 1}, {"name", "flip only"}, {"keyInfo", QJsonObject{{"flipScreen", true}}}};
        QVERIFY(writeFile(planPath(), QJsonDocument(json).toJson()));
        CommissioningPlan plan;
        PlanProblem problem;
        QVERIFY2(CommissioningPlan::read(planPath(), &plan, &problem), qPrintable(problem.text()));

        Station s;
        SimulatedKey::Info info = s.blank.info();
        // 0x80 is a bit the plan does not name; it has to survive the job, together with
        // ManualTransactionDownload.
        info.options = keyoption::ManualTransactionDownload | 0x80;
        s.blank.setInfo(info);
        // Set before start(), so the worker reads these options when the key connects.
        QVERIFY(s.start(&s.blank));
        KeyJob job;
        QString why;
        QVERIFY(plan.makeJob(s.connectedInfo(), settingsFolder(), &job, &why));
        const JobReport report = s.run(job);
        QVERIFY2(report.ok(), qPrintable(describe(report)));
        // The key's bits become its old ones with FlipScreen added, nothing removed.
        QCOMPARE(int(s.blank.info().options),
                 int(keyoption::ManualTransactionDownload | keyoption::FlipScreen | 0x80));
    }

    // A snapshot makes a plan as the key it was taken from does.
    void madeFromSnapshotFile()
    {
        // A key state built by hand, written as the snapshot JSON, so the file and the state give
        // the same input.
        KeyState key;
        key.info.valid = true;
        key.info.serial = QStringLiteral("0A0B0C0D");
        key.info.softwareVersion = QStringLiteral("35.9.0");
        key.info.pin = QStringLiteral("4711");
        key.info.port = QStringLiteral("9100");
        // A port of 0 cannot go into a plan: the field is left out and reported in left.
        key.info.assetPort = QStringLiteral("0"); // none: left out
        key.profilesRead = true;
        NetProfile depot;
        depot.index = 4;
        depot.name = QStringLiteral("Depot");
        depot.server = QStringLiteral("locks.example.com");
        depot.port = QStringLiteral("9004");
        // Only slot 4 is set and active, so the plan sets one slot and deletes fifteen.
        key.profiles[4] = depot;
        key.active = 4;
        const QString path = settingsFolder() + "/snapshots/0A0B0C0D.json";
        QVERIFY(writeFile(path, key.snapshot().toJson()));

        PlanChoices choices;
        choices.name = QStringLiteral("from a snapshot");
        CommissioningPlan fromFile;
        CommissioningPlan fromKey;
        QString why;
        QStringList left;
        QVERIFY2(CommissioningPlan::fromSnapshotFile(path, choices, &fromFile, &why, &left),
                 qPrintable(why));
        // Made straight from the state without a left list, so the two plans must agree in digest.
        QVERIFY(CommissioningPlan::fromKey(key, choices, &fromKey, &why));
        QCOMPARE(fromFile.digest(), fromKey.digest());
        QCOMPARE(left.size(), 1);
        QVERIFY2(left.first().startsWith("keyInfo.assetPort: the key holds no port"),
                 qPrintable(left.first()));
        // The left-out asset port is also absent from the field mask, so applying the plan leaves
        // that field as each key has it.
        QVERIFY(!(fromFile.fields & keyfield::AssetPort));
        QCOMPARE(fromFile.profiles.size(), 16);
        QCOMPARE(int(fromFile.active), 4);

        // A snapshot that is not a regular file is refused, not waited on.
        const QString fifo = settingsFolder() + "/snapshots/fifo.json";
        // mkfifo has to return 0; the snapshot read below must refuse the FIFO without blocking.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(!CommissioningPlan::fromSnapshotFile(fifo, choices, &fromFile, &why));
        QVERIFY2(why.contains("is a FIFO, not a regular file"), qPrintable(why));
    }

private:
    // Owns the temporary settings for the current test or data row; set in init() and dropped in
    // cleanup().
    std::unique_ptr<TempSettings> settings;
};

// Runs the tests with a QCoreApplication, no GUI.
QTEST_GUILESS_MAIN(PlanTest)
#include "tst_plan.moc"
