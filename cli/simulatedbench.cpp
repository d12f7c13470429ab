/*
 * Builds the simulated bench that stands in for the USB bus and the key-management server. setUp
 * reads the time scale, the faults and the wanted keys from the environment before it touches
 * anything, loads the keys kept by earlier runs, and then builds each wanted key from its kept
 * state or from the demo's defaults. The keys go into the simulated bus one at a time through
 * plugNext and pull. Each pull and the destructor write every key back to the kept JSON file. When
 * the server runs, the settings point at its loopback address until the destructor puts the
 * previous server and port back.
 */
#include "simulatedbench.h"

#include "clilog.h"
#include "demodata.h"
#include "localfile.h"
#include "settingsstore.h"
#include "simulatedserver.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>

#include <cmath>

namespace {

// loadKept drops the whole file when its "format" differs from this number, and keep writes this
// number.
constexpr int kKeptFormat = 1;
// The keys file is the simulator's own, but read like any local file: a few
// keys with a logo, a language pack and a software image each.
constexpr qint64 kMaxKeptFile = 32 * 1024 * 1024;
// Cap on one stored file's decoded size; restoreKey checks the base64 length against it: 4194304 /
// 3 * 4 + 4 = 5592408 characters.
constexpr int kMaxKeptFileData = 4 * 1024 * 1024;
// Caps both the keys named in the environment (readKeys refuses the 65th) and the entries loadKept
// takes from the file (the rest are dropped).
constexpr int kMaxKeys = 64;

// Each of these is read once, during setUp.
const QString kKeysVariable = QStringLiteral("COMMISSION_SIM_KEYS");
const QString kFaultsVariable = QStringLiteral("COMMISSION_SIM_FAULTS");
const QString kServerVariable = QStringLiteral("COMMISSION_SIM_SERVER");
const QString kScaleVariable = QStringLiteral("COMMISSION_SIM_TIME_SCALE");
const QString kPlugAfterVariable = QStringLiteral("COMMISSION_SIM_PLUG_AFTER");

// The key the demo plugs in at start.
constexpr uint32_t kDemoSerial = 0x1234ABCD;
// Every new key starts at this version; a software= attribute then replaces it.
constexpr const char *kDemoSoftware = "35.9.0";
// Profiles preset on a new key when the environment gives no profiles= value.
constexpr int kDemoProfiles = 2;

// Maps the first part of a fault entry to a request; readFaults compares the names without regard
// to case.
const struct
{
    const char *name;
    SimulatedKey::Request request;
} kRequests[] = {
    {"any", SimulatedKey::Request::Any},
    {"keyinfo", SimulatedKey::Request::KeyInfo},
    {"command", SimulatedKey::Request::Command},
    {"profilecount", SimulatedKey::Request::ProfileCount},
    {"activeprofile", SimulatedKey::Request::ActiveProfile},
    {"profile", SimulatedKey::Request::Profile},
    {"filelist", SimulatedKey::Request::FileList},
    {"filestart", SimulatedKey::Request::FileStart},
    {"filechunk", SimulatedKey::Request::FileChunk},
    {"fileremove", SimulatedKey::Request::FileRemove},
    {"format", SimulatedKey::Request::Format},
};

// Maps the second part of a fault entry to a fault kind; readFaults compares the names without
// regard to case.
const struct
{
    const char *name;
    SimulatedKey::Fault fault;
} kFaults[] = {
    {"silent", SimulatedKey::Fault::Silent},
    {"late", SimulatedKey::Fault::Late},
    {"corruptfcs", SimulatedKey::Fault::CorruptFcs},
    {"wrongecho", SimulatedKey::Fault::WrongEcho},
    {"malformed", SimulatedKey::Fault::Malformed},
    {"oversized", SimulatedKey::Fault::Oversized},
    {"brokenprofile", SimulatedKey::Fault::BrokenProfile},
    {"hold", SimulatedKey::Fault::Hold},
    {"keepsold", SimulatedKey::Fault::KeepsOld},
    {"refuse", SimulatedKey::Fault::Refuse},
    {"wrongcode", SimulatedKey::Fault::WrongCode},
};

// True when every character fits in one byte, so toLatin1 in readKeys loses nothing; an empty
// string gives true.
bool isLatin1(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

// A key reports its software as "binary.bin" at the version it runs.
uint32_t packedVersion(const QByteArray &software)
{
    // Takes the first three dot-separated parts, masks each to 8 bits and shifts it in: "35.9.0"
    // gives 0x230900. A missing or non-numeric part counts as 0, and 300 wraps to 44.
    const QList<QByteArray> parts = software.split('.');
    uint32_t packed = 0;
    for (int i = 0; i < 3; ++i)
        packed = (packed << 8) | (parts.value(i).toUInt() & 0xFF);
    return packed;
}

// Keeps the reported version and the version of binary.bin in step. The existing image is
// re-stored under the new packed version, or a 32 KiB filler is stored when the key has none.
void setSoftware(SimulatedKey &key, const QByteArray &software)
{
    SimulatedKey::Info info = key.info();
    info.softwareVersion = software;
    key.setInfo(info);
    QByteArray image = key.files().value("binary.bin").data;
    if (image.isEmpty())
        image = QByteArray(32 * 1024, '\xA5'); // what the factory put there
    key.setFile("binary.bin", image, packedVersion(software));
}

// All slots are cleared first so no earlier profile survives. Slots 0 to count-1 then get example
// profiles. The active slot is 0, or 255 when count is 0.
void presetProfiles(SimulatedKey &key, int count)
{
    for (int slot = 0; slot < SimulatedKey::kMaxProfiles; ++slot)
        key.clearProfile(slot);
    for (int slot = 0; slot < count; ++slot)
        key.setProfile(slot, SimulatedKey::Profile::example(slot));
    key.setActiveProfile(count > 0 ? 0 : 255);
}

// A missing or non-string field gives an empty array. The text is cut to limit characters before
// the Latin-1 conversion.
QByteArray text(const QJsonObject &object, const char *name, int limit = 63)
{
    return object.value(QLatin1String(name)).toString().left(limit).toLatin1();
}

// A missing field, a non-number, NaN or a value outside 0..65535 gives 0. A fraction is truncated,
// so 8088.7 becomes 8088.
uint16_t port(const QJsonObject &object, const char *name)
{
    const double value = object.value(QLatin1String(name)).toDouble();
    return value >= 0 && value <= 65535 ? uint16_t(value) : 0;
}

// Writes the same field names restoreKey reads back, plus the slot that places the profile.
QJsonObject profileJson(int slot, const SimulatedKey::Profile &profile)
{
    return {{"slot", slot},
            {"name", QString::fromLatin1(profile.name)},
            {"apn", QString::fromLatin1(profile.apn)},
            {"user", QString::fromLatin1(profile.user)},
            {"password", QString::fromLatin1(profile.password)},
            {"server", QString::fromLatin1(profile.server)},
            {"port", profile.port},
            {"assetServer", QString::fromLatin1(profile.assetServer)},
            {"assetPort", profile.assetPort}};
}

// Writes the whole key as the kept file stores it. The serial is 8 upper-case hex digits (0xAB
// gives "000000AB"), which loadKept parses back with base 16. Only occupied profile slots are
// listed, and file data is base64.
QJsonObject keyJson(const SimulatedKey &key)
{
    const SimulatedKey::Info info = key.info();
    QJsonArray profiles;
    for (int slot = 0; slot < SimulatedKey::kMaxProfiles; ++slot)
        if (const auto profile = key.profile(slot))
            profiles.append(profileJson(slot, *profile));
    QJsonArray files;
    const auto stored = key.files();
    for (auto it = stored.begin(); it != stored.end(); ++it)
        files.append(QJsonObject{{"name", QString::fromLatin1(it.key())},
                                 {"version", double(it.value().version)},
                                 {"data", QString::fromLatin1(it.value().data.toBase64())}});
    return {{"serial", QString::number(info.serial, 16).toUpper().rightJustified(8, '0')},
            {"box", QString::fromLatin1(info.box)},
            {"software", QString::fromLatin1(info.softwareVersion)},
            {"hardware", QString::fromLatin1(info.hardwareVersion)},
            {"cell", QString::fromLatin1(info.cell)},
            {"pin", QString::fromLatin1(info.pin)},
            {"puk", QString::fromLatin1(info.puk)},
            {"apn", QString::fromLatin1(info.apn)},
            {"user", QString::fromLatin1(info.user)},
            {"password", QString::fromLatin1(info.password)},
            {"server", QString::fromLatin1(info.server)},
            {"port", info.port},
            {"assetServer", QString::fromLatin1(info.assetServer)},
            {"assetPort", info.assetPort},
            {"options", info.options},
            {"truly", info.truly},
            {"active", key.activeProfile()},
            {"profiles", profiles},
            {"files", files}};
}

// A key as an earlier run left it; whatever does not read is left at the
// key's defaults.
void restoreKey(SimulatedKey &key, const QJsonObject &kept)
{
    // Starts from the key's current info, so the serial that makeKey set survives. Most text
    // fields are capped at 31 characters; server and assetServer are capped at 63.
    SimulatedKey::Info info = key.info();
    info.box = text(kept, "box", 31);
    info.softwareVersion = text(kept, "software", 31);
    info.hardwareVersion = text(kept, "hardware", 31);
    info.cell = text(kept, "cell", 31);
    info.pin = text(kept, "pin", 31);
    info.puk = text(kept, "puk", 31);
    info.apn = text(kept, "apn", 31);
    info.user = text(kept, "user", 31);
    info.password = text(kept, "password", 31);
    info.server = text(kept, "server");
    info.port = port(kept, "port");
    info.assetServer = text(kept, "assetServer");
    info.assetPort = port(kept, "assetPort");
    // Only the low 8 bits are kept: 300 becomes 44.
    info.options = uint8_t(kept.value(QStringLiteral("options")).toInt() & 0xFF);
    info.truly = kept.value(QStringLiteral("truly")).toBool();
    key.setInfo(info);
    // Clears every slot, so a slot absent from the file ends up empty rather than holding an
    // example profile.
    presetProfiles(key, 0);
    for (const QJsonValue &value : kept.value(QStringLiteral("profiles")).toArray()) {
        const QJsonObject p = value.toObject();
        // A missing slot reads as -1 and is skipped, like any slot out of range.
        const int slot = p.value(QStringLiteral("slot")).toInt(-1);
        if (slot < 0 || slot >= SimulatedKey::kMaxProfiles)
            continue;
        key.setProfile(slot, {text(p, "name"), text(p, "apn"), text(p, "user"), text(p, "password"),
                              text(p, "server"), port(p, "port"), text(p, "assetServer"),
                              port(p, "assetPort")});
    }
    // A missing or out-of-range active slot becomes 255, the same value presetProfiles uses for
    // "no profile".
    const int active = kept.value(QStringLiteral("active")).toInt(255);
    key.setActiveProfile(active >= 0 && active < SimulatedKey::kMaxProfiles ? uint8_t(active)
                                                                            : 255);
    for (const QJsonValue &value : kept.value(QStringLiteral("files")).toArray()) {
        const QJsonObject f = value.toObject();
        const QByteArray name = text(f, "name", 31);
        const QByteArray encoded = f.value(QStringLiteral("data")).toString().toLatin1();
        const double version = f.value(QStringLiteral("version")).toDouble();
        // Skips a file with an empty name, base64 text longer than 5592408 characters, or a
        // version outside the uint32 range. A missing version reads as 0.
        if (name.isEmpty() || encoded.size() > kMaxKeptFileData / 3 * 4 + 4 || version < 0 ||
            version > 0xFFFFFFFFu)
            continue;
        key.setFile(name, QByteArray::fromBase64(encoded), uint32_t(version));
    }
}

} // namespace

// Stores only the folder; nothing is read or started until setUp.
SimulatedBench::SimulatedBench(const QString &settingsFolder) : folder(settingsFolder) {}

// The key is unplugged first so its state is final, then keep writes every key. The server
// settings are restored only when setUp changed them.
SimulatedBench::~SimulatedBench()
{
    bus.unplug();
    keep();
    if (server)
        server->stop();
    if (settingsChanged) {
        SettingsStore store;
        store.writeText(QStringLiteral("jsonserver"), previousServer);
        store.writeInteger(QStringLiteral("jsonport"), previousPort);
    }
}

QString SimulatedBench::keptFile() const
{
    return folder + QStringLiteral("/commission-cli-keys.json");
}

// Unset leaves the scale at 1.0. Accepted values lie above 0 and up to 1000, so "0.05" is
// accepted, while "0", "inf", "abc" and "2000" are refused.
bool SimulatedBench::readTimeScale(QString *why)
{
    const QString value = qEnvironmentVariable(qPrintable(kScaleVariable));
    if (value.isEmpty())
        return true;
    bool ok = false;
    scale = value.toDouble(&ok);
    if (!ok || !std::isfinite(scale) || scale <= 0 || scale > 1000) {
        *why = QStringLiteral("%1=%2: not a time scale (a number above 0, 1 for real time)")
                   .arg(kScaleVariable, value);
        return false;
    }
    return true;
}

// Reads comma-separated entries, skipping empty ones and trimming each. "filechunk:late:200" gives
// FileChunk, Late and 200; a two-part entry keeps param 0. Entries read before a bad one stay in
// faults, but setUp then fails.
bool SimulatedBench::readFaults(QString *why)
{
    const QString value = qEnvironmentVariable(qPrintable(kFaultsVariable));
    if (value.isEmpty())
        return true;
    for (const QString &entry : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = entry.trimmed().split(QLatin1Char(':'));
        Fault fault{SimulatedKey::Request::Any, SimulatedKey::Fault::None, 0};
        bool requestKnown = false;
        bool faultKnown = false;
        // The table names are distinct, so at most one entry matches even though the loop does not
        // stop early.
        for (const auto &request : kRequests)
            if (parts.value(0).compare(QLatin1String(request.name), Qt::CaseInsensitive) == 0) {
                fault.request = request.request;
                requestKnown = true;
            }
        for (const auto &kind : kFaults)
            if (parts.value(1).compare(QLatin1String(kind.name), Qt::CaseInsensitive) == 0) {
                fault.fault = kind.fault;
                faultKnown = true;
            }
        // With fewer than three parts the param stays 0 and is valid. A one-part entry still
        // fails, because its empty second part matches no fault name.
        bool paramOk = parts.size() < 3;
        if (parts.size() == 3)
            fault.param = parts.at(2).toInt(&paramOk);
        if (!requestKnown || !faultKnown || !paramOk || parts.size() > 3) {
            *why = QStringLiteral("%1: %2 is not REQUEST:FAULT[:PARAM] as the simulated key "
                                  "names them (command:refuse:3, any:silent)")
                       .arg(kFaultsVariable, entry);
            return false;
        }
        faults << fault;
    }
    return true;
}

// An unset or blank variable gives one demo key with defaults, and "none" gives no key. Otherwise
// each comma-separated entry is SERIAL followed by colon-separated attributes.
bool SimulatedBench::readKeys(QList<KeyWanted> *wanted, QString *why) const
{
    const QString value = qEnvironmentVariable(qPrintable(kKeysVariable)).trimmed();
    if (value.isEmpty()) {
        KeyWanted demo;
        demo.serial = kDemoSerial;
        wanted->append(demo);
        return true;
    }
    if (value == QLatin1String("none"))
        return true;
    const QRegularExpression serialForm(QStringLiteral("^[0-9A-Fa-f]{1,8}$"));
    const QRegularExpression versionForm(QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
    const auto refuse = [&](const QString &entry, const QString &problem) {
        *why = QStringLiteral("%1: %2: %3").arg(kKeysVariable, entry, problem);
        return false;
    };
    for (const QString &entry : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = entry.trimmed().split(QLatin1Char(':'));
        // Accepts 1 to 8 hex digits: "abc" becomes serial 0xABC.
        if (!serialForm.match(parts.first()).hasMatch())
            return refuse(entry, QStringLiteral("a key starts with its serial, 1 to 8 hex digits"));
        KeyWanted want;
        want.serial = parts.first().toUInt(nullptr, 16);
        // name is the text before the first '=' and given is everything after it, so "box=A=B"
        // gives "A=B". A repeated attribute overrides the earlier one. A software value that does
        // not match X.Y.Z falls through to the refusal.
        for (const QString &attribute : parts.mid(1)) {
            const QString name = attribute.section(QLatin1Char('='), 0, 0);
            const QString given = attribute.section(QLatin1Char('='), 1);
            if (name == QLatin1String("software") && versionForm.match(given).hasMatch()) {
                want.software = given.toLatin1();
            } else if (name == QLatin1String("profiles")) {
                bool ok = false;
                want.profiles = given.toInt(&ok);
                if (!ok || want.profiles < 0 || want.profiles > SimulatedKey::kMaxProfiles)
                    return refuse(entry, QStringLiteral("profiles= takes 0 to 16"));
            } else if (name == QLatin1String("box") && !given.isEmpty() && given.size() <= 31 &&
                       isLatin1(given)) {
                want.box = given.toLatin1();
            } else if (attribute == QLatin1String("truly")) {
                want.truly = true;
            } else {
                return refuse(entry, QStringLiteral("%1 is none of software=X.Y.Z, profiles=N, "
                                                    "box=TEXT, truly")
                                         .arg(attribute));
            }
        }
        wanted->append(want);
        // The check comes after the append, so the 65th key is refused.
        if (wanted->size() > kMaxKeys)
            return refuse(entry, QStringLiteral("more than %1 keys").arg(kMaxKeys));
    }
    return true;
}

// The order matters. The environment is fully read before the folder or the settings change.
// Faults are read before the keys are made, because makeKey applies them. loadKept runs before
// makeKey, because makeKey looks keys up in kept.
bool SimulatedBench::setUp(QString *why)
{
    QList<KeyWanted> wanted;
    if (!readTimeScale(why) || !readFaults(why) || !readKeys(&wanted, why))
        return false;

    // As the demo fills its folder at every start.
    demodata::ensureAssetStore(folder);
    demodata::ensureVocabularies(folder);
    demodata::ensureSamplePlan(folder);

    loadKept();
    for (const KeyWanted &want : wanted)
        keys.push_back(makeKey(want));

    // Any value but exactly "off" starts the server.
    if (qEnvironmentVariable(qPrintable(kServerVariable)) != QLatin1String("off")) {
        server = std::make_unique<SimulatedServer>(scale);
        server->addUser(QString::fromLatin1(kUser), QString::fromLatin1(kPassword));
        server->setSystem(QStringLiteral("locks.example.com"), 9000);
        // On failure the settings are still untouched, so settingsChanged stays false and the
        // destructor writes nothing back.
        if (!server->start("127.0.0.1")) {
            *why = QStringLiteral("the simulated key-management server cannot listen on "
                                  "127.0.0.1");
            server.reset();
            return false;
        }
        // As the demo does: its server's address, which changes with every
        // start, is what the settings name for this run.
        server->setStoreFile(folder + QStringLiteral("/demo-server-keys.json"));
        SettingsStore store;
        // The previous values are saved, and the flag is set, before anything is overwritten, so
        // the destructor can write them back.
        previousServer = store.readText(QStringLiteral("jsonserver"));
        previousPort = store.readInteger(QStringLiteral("jsonport"));
        settingsChanged = true;
        store.writeText(QStringLiteral("jsonserver"), server->serverText());
        store.writeInteger(QStringLiteral("jsonport"), server->port());
        store.writeText(QStringLiteral("jsonuser"), QString::fromLatin1(kUser));
    }
    const QString plugAfter = qEnvironmentVariable(qPrintable(kPlugAfterVariable));
    // Without a delay the first key goes in at once.
    if (plugAfter.isEmpty()) {
        plugNext();
        return true;
    }
    bool ok = false;
    const double seconds = plugAfter.toDouble(&ok);
    // Accepts 0 to 3600 seconds: "2.5" becomes a 2500 ms timer.
    if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 3600) {
        *why = QStringLiteral("%1=%2: not a number of seconds").arg(kPlugAfterVariable, plugAfter);
        return false;
    }
    // As a technician plugs the key in a little after the tool started.
    QTimer::singleShot(int(seconds * 1000), &timers, [this] { plugNext(); });
    return true;
}

// A kept key is restored from the file, and any other key gets the demo's defaults. Then
// software=, box= and truly apply to either kind, but profiles= applies only to a new key, so a
// kept key keeps its profiles.
std::unique_ptr<SimulatedKey> SimulatedBench::makeKey(const KeyWanted &want)
{
    auto key = std::make_unique<SimulatedKey>();
    SimulatedKey::Info info = key->info();
    info.serial = want.serial;
    const auto earlier = kept.constFind(want.serial);
    if (earlier != kept.constEnd()) {
        // Sets the serial before restoreKey, which starts from key->info().
        key->setInfo(info);
        restoreKey(*key, *earlier);
    } else {
        // A new key is the demo's key under its own serial.
        info.cell = "+49 170 1234567";
        info.pin = "1234";
        info.puk = "12345678";
        info.apn = "internet";
        info.server = "locks.example.com";
        info.port = 9000;
        info.assetServer = "assets.example.com";
        info.assetPort = 8088;
        key->setInfo(info);
        // A 61494-byte file: "BM" followed by 61492 zero bytes.
        key->setFile("logo.bmp", QByteArray("BM") + QByteArray(61492, '\0'), 1);
        setSoftware(*key, kDemoSoftware);
        presetProfiles(*key, want.profiles < 0 ? kDemoProfiles : want.profiles);
    }
    if (!want.software.isEmpty())
        setSoftware(*key, want.software);
    // Re-reads the info because setSoftware changed it; writing the earlier copy back would undo
    // the new version.
    info = key->info();
    if (!want.box.isEmpty())
        info.box = want.box;
    if (want.truly)
        info.truly = true;
    key->setInfo(info);
    // Every fault from the environment goes on every key.
    for (const Fault &fault : faults)
        key->setFault(fault.request, fault.fault, -1, fault.param);
    return key;
}

// Does nothing when no key is in. Each pull writes all keys, so a key's changes are on disk before
// the next key goes in.
void SimulatedBench::pull()
{
    if (!plugged)
        return;
    bus.unplug();
    plugged = false;
    keep();
}

// Returns false while a key is in or once the list is used up. next only grows, so each key is
// plugged at most once.
bool SimulatedBench::plugNext()
{
    if (plugged || next >= int(keys.size()))
        return false;
    bus.plug(keys[size_t(next++)].get());
    plugged = true;
    return true;
}

// A missing file is silent, and an existing file that cannot be read gives a warning. Entries
// whose serial does not parse as hex are skipped, and a repeated serial replaces the earlier
// entry.
void SimulatedBench::loadKept()
{
    QByteArray bytes;
    QString problem;
    const localfile::Opened opened =
        localfile::readRegular(keptFile(), kMaxKeptFile, &bytes, &problem);
    if (opened != localfile::Opened::Yes) {
        if (QFileInfo::exists(keptFile()))
            qCWarning(lcCli).noquote() << "Simulated keys:" << keptFile() << "not read:" << problem;
        return;
    }
    // Invalid JSON gives an empty object, whose format reads as 0 and is refused.
    const QJsonObject root = QJsonDocument::fromJson(bytes).object();
    if (root.value(QStringLiteral("format")).toInt() != kKeptFormat) {
        qCWarning(lcCli).noquote() << "Simulated keys:" << keptFile()
                                   << "is no keys file of this tool; the keys start afresh";
        return;
    }
    for (const QJsonValue &value : root.value(QStringLiteral("keys")).toArray()) {
        const QJsonObject key = value.toObject();
        bool ok = false;
        const uint32_t serial = key.value(QStringLiteral("serial")).toString().toUInt(&ok, 16);
        if (ok && kept.size() < kMaxKeys)
            kept.insert(serial, key);
    }
}

// Starts from the kept keys and puts each of this run's keys over the entry with the same serial,
// so keys of earlier runs that were not used now stay in the file. Keys never plugged are written
// too. QMap iteration writes the keys in serial order.
void SimulatedBench::keep() const
{
    QMap<uint32_t, QJsonObject> all = kept;
    for (const auto &key : keys)
        all.insert(key->info().serial, keyJson(*key));
    QJsonArray list;
    for (const QJsonObject &key : all)
        list.append(key);
    QString problem;
    // It holds the keys' SIM PINs, as a real key does.
    if (!localfile::writePrivate(
            keptFile(),
            QJsonDocument(QJsonObject{{"format", kKeptFormat}, {"keys", list}}).toJson(), &problem))
        qCWarning(lcCli).noquote()
            << "Simulated keys: cannot keep them in" << keptFile() << problem;
}
