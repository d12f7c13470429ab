/*
 * Turns a KeySnapshot into indented JSON and back, checking on the way in everything a key could
 * hold, and saves, loads and lists such files in a folder only the owner may enter. The tables
 * kInfoTexts and kProfileTexts tie JSON member names to struct members, so toJson and fromJson
 * walk the same fields in the same order. Reader keeps the first problem it meets. save goes
 * through makePrivateFolder and then localfile::writePrivate. load goes through
 * localfile::resolveInside and openRegular before fromJson, and list calls load on each file.
 */
#include "keysnapshot.h"

#include "keyopslog.h"
#include "keysessions.h"
#include "keytags.h"
#include "localfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// fromJson refuses any file whose "format" member is not this number; a missing member reads as 0
// and is refused too.
constexpr int kFormat = 1;
// Far above any snapshot this tool writes (a few KiB); a bigger file is none.
constexpr qint64 kMaxFileSize = 1024 * 1024;
// Character limits for texts in fromJson: info texts take the limit their kInfoTexts row names,
// and profile texts always take kLongText.
constexpr int kShortText = 31;
constexpr int kLongText = 63;
// Both the most entries a "profiles" list may hold and one past the highest slot number accepted.
constexpr int kMaxSlots = 16;

// UTC: names sort by time whatever the zone, and the worker that names a
// snapshot never touches the local time zone (glibc's tzset is not
// visibly thread-safe to the thread sanitizer).
const QString kTimeInName = QStringLiteral("yyyy-MM-dd_HH-mm-ss-zzz'Z'");

// One info text: its JSON member name, a pointer to the KeyInfo member and its length limit.
// toJson writes and fromJson reads through the same pointer, so one row here adds the field both
// ways.
struct TextField
{
    const char *key;
    QString KeyInfo::*member;
    int limit;
};

// fromJson checks in this order, so the first field here that fails is the one reported. The
// serial is not listed; it is read on its own with a limit of 8.
const TextField kInfoTexts[] = {
    {"box", &KeyInfo::box, kShortText},
    {"software", &KeyInfo::softwareVersion, kShortText},
    {"hardware", &KeyInfo::hardwareVersion, kShortText},
    {"cell", &KeyInfo::cell, kShortText},
    {"pin", &KeyInfo::pin, kShortText},
    {"puk", &KeyInfo::puk, kShortText},
    {"apn", &KeyInfo::apn, kShortText},
    {"user", &KeyInfo::user, kShortText},
    {"password", &KeyInfo::password, kShortText},
    {"server", &KeyInfo::server, kLongText},
    {"assetServer", &KeyInfo::assetServer, kLongText},
};

// Profile texts carry no limit of their own: fromJson holds each of them to kLongText.
struct ProfileText
{
    const char *key;
    QString NetProfile::*member;
};

const ProfileText kProfileTexts[] = {
    {"name", &NetProfile::name},     {"apn", &NetProfile::apn},
    {"user", &NetProfile::user},     {"password", &NetProfile::password},
    {"server", &NetProfile::server}, {"assetServer", &NetProfile::assetServer},
};

// The folder and its files hold SIM PINs and passwords: the owner's alone,
// from the first byte on, whatever the umask.
constexpr mode_t kFolderMode = 0700;

// Reads errno, so it is only meaningful before another system call can change it.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The snapshots folder, made or narrowed to the owner's alone; false (logged)
// when it is not a folder of its own or will not be so.
bool makePrivateFolder(const QString &dir)
{
    // mkpath makes the parent chain, then ::mkdir makes the folder itself with 0700, so it is
    // never wider even for an instant. An existing folder (EEXIST) is accepted here and left to
    // the checks below.
    const QByteArray name = QFile::encodeName(dir);
    if (!QDir().mkpath(QFileInfo(dir).absolutePath()) ||
        (::mkdir(name.constData(), kFolderMode) != 0 && errno != EEXIST)) {
        qCWarning(lcKeyOps).noquote()
            << "Snapshot: cannot create the folder" << dir << systemError();
        return false;
    }
    // lstat, not stat: a symlink reports as a link and fails S_ISDIR even when it points at a
    // folder.
    struct stat st;
    // A link there could lead the secrets anywhere.
    if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        qCWarning(lcKeyOps).noquote() << "Snapshot:" << dir << "is not a folder, nothing saved";
        return false;
    }
    // A folder made by an earlier version, or under a narrow umask.
    if ((st.st_mode & 07777) != kFolderMode &&
        (::chmod(name.constData(), kFolderMode) != 0 || ::lstat(name.constData(), &st) != 0 ||
         (st.st_mode & 07777) != kFolderMode)) {
        qCWarning(lcKeyOps).noquote()
            << "Snapshot: the folder" << dir << "cannot be made private, nothing saved";
        return false;
    }
    return true;
}

// Exactly eight uppercase hexadecimal digits, anchored at both ends; "0a0b0c0d" and "0A0B0C0D1"
// are both refused.
bool isSerial(const QString &text)
{
    static const QRegularExpression serial(QStringLiteral("^[0-9A-F]{8}$"));
    return serial.match(text).hasMatch();
}

// Reads the JSON members a snapshot must hold, stopping at the first problem.
class Reader
{
public:
    // Text of the last failure. Every check returns false through fail, so checks can be chained
    // with || and the caller reads this afterwards.
    QString problem;

    // A missing or non-string member fails. So does a text with a character outside Latin-1 or a
    // NUL. The limit counts QChar units: a 64-character "server" against 63 fails as longer than
    // 63 characters.
    bool text(const QJsonObject &object, const char *key, int limit, const QString &where,
              QString *out)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isString())
            return fail(QStringLiteral("%1 has no text \"%2\"").arg(where, QLatin1String(key)));
        const QString text = value.toString();
        if (!isKeyText(text) || text.contains(QChar(0)))
            return fail(QStringLiteral("%1 \"%2\" holds characters a key cannot store")
                            .arg(where, QLatin1String(key)));
        if (text.size() > limit)
            return fail(QStringLiteral("%1 \"%2\" is longer than %3 characters")
                            .arg(where, QLatin1String(key))
                            .arg(limit));
        *out = text;
        return true;
    }

    // The limit of 5 admits "65535". A non-empty text must round-trip through QString::number, so
    // "080", "+80" and " 80" are refused, and "70000" fails the range.
    bool port(const QJsonObject &object, const char *key, const QString &where, QString *out)
    {
        QString text;
        if (!this->text(object, key, 5, where, &text))
            return false;
        // A key that did not name a port reads as an empty text.
        if (text.isEmpty()) {
            *out = text;
            return true;
        }
        bool ok = false;
        const uint value = text.toUInt(&ok);
        if (!ok || value > 65535 || text != QString::number(value))
            return fail(QStringLiteral("%1 \"%2\" is not a port").arg(where, QLatin1String(key)));
        *out = text;
        return true;
    }

    // A fractional number fails the trunc test: 3.5 is refused, 3.0 is taken as 3.
    bool integer(const QJsonObject &object, const char *key, int low, int high,
                 const QString &where, int *out)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        const double number = value.toDouble(-1);
        // In range before it is made an int: a number beyond int has none.
        if (!value.isDouble() || number < low || number > high || number != std::trunc(number))
            return fail(QStringLiteral("%1 \"%2\" is not a number from %3 to %4")
                            .arg(where, QLatin1String(key))
                            .arg(low)
                            .arg(high));
        *out = int(number);
        return true;
    }

    bool fail(const QString &why)
    {
        problem = why;
        return false;
    }
};
} // namespace

// The time is turned to UTC on every call, so one instant gives one name wherever it runs. save
// adds "-2", "-3" and so on when the name is taken.
QString KeySnapshot::fileName() const
{
    return info.serial + QLatin1Char('_') + taken.toUTC().toString(kTimeInName) +
           QStringLiteral(".json");
}

// Ports are written as their texts and options as an int. taken is written in UTC with
// milliseconds, which the Qt::ISODate parse in fromJson reads back.
QByteArray KeySnapshot::toJson() const
{
    QJsonObject key;
    key.insert(QStringLiteral("serial"), info.serial);
    for (const TextField &field : kInfoTexts)
        key.insert(QLatin1String(field.key), info.*field.member);
    key.insert(QStringLiteral("port"), info.port);
    key.insert(QStringLiteral("assetPort"), info.assetPort);
    key.insert(QStringLiteral("options"), int(info.options));
    key.insert(QStringLiteral("truly"), info.truly);

    QJsonObject root;
    root.insert(QStringLiteral("format"), kFormat);
    root.insert(QStringLiteral("taken"), taken.toUTC().toString(Qt::ISODateWithMs));
    root.insert(QStringLiteral("key"), key);
    // Without profilesRead neither "profiles" nor "active" is written, so the file reads back with
    // profilesRead false.
    if (profilesRead) {
        QJsonArray list;
        for (const NetProfile &profile : profiles) {
            QJsonObject p;
            p.insert(QStringLiteral("slot"), int(profile.index));
            for (const ProfileText &field : kProfileTexts)
                p.insert(QLatin1String(field.key), profile.*field.member);
            p.insert(QStringLiteral("port"), profile.port);
            p.insert(QStringLiteral("assetPort"), profile.assetPort);
            list.append(p);
        }
        root.insert(QStringLiteral("profiles"), list);
        root.insert(QStringLiteral("active"), int(active));
    }
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Everything is built in a local out and copied to *snapshot only at the end, so any refusal
// leaves the caller's snapshot as it was. problem may be null.
bool KeySnapshot::fromJson(const QByteArray &bytes, KeySnapshot *snapshot, QString *problem)
{
    Reader read;
    const auto refuse = [&](const QString &why) {
        if (problem)
            *problem = why;
        return false;
    };

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return refuse(QStringLiteral("it is not valid JSON (%1 at byte %2)")
                          .arg(error.errorString())
                          .arg(error.offset));
    // An array document yields an empty object here; the isObject test is what refuses it.
    const QJsonObject root = document.object();
    if (!document.isObject() || root.value(QStringLiteral("format")).toInt() != kFormat ||
        !root.value(QStringLiteral("key")).isObject())
        return refuse(QStringLiteral("it is not a settings snapshot"));

    KeySnapshot out;
    out.taken = QDateTime::fromString(root.value(QStringLiteral("taken")).toString(), Qt::ISODate);
    if (!out.taken.isValid())
        return refuse(QStringLiteral("it has no time taken"));
    // Kept in UTC whatever offset the text carried.
    out.taken = out.taken.toUTC();

    const QJsonObject key = root.value(QStringLiteral("key")).toObject();
    const QString where = QStringLiteral("the key");
    // The serial is held to 8 characters first and then to the pattern, so "0A0B0C0" passes the
    // length check but fails isSerial.
    if (!read.text(key, "serial", 8, where, &out.info.serial))
        return refuse(read.problem);
    if (!isSerial(out.info.serial))
        return refuse(QStringLiteral("its serial is not 8 hexadecimal digits"));
    for (const TextField &field : kInfoTexts)
        if (!read.text(key, field.key, field.limit, where, &(out.info.*field.member)))
            return refuse(read.problem);
    // Options must lie in 0 to 255, so the uint8_t cast below loses nothing.
    int options = 0;
    if (!read.port(key, "port", where, &out.info.port) ||
        !read.port(key, "assetPort", where, &out.info.assetPort) ||
        !read.integer(key, "options", 0, 255, where, &options))
        return refuse(read.problem);
    out.info.options = uint8_t(options);
    // Only a JSON true or false is taken; 0 or 1 is refused.
    if (!key.value(QStringLiteral("truly")).isBool())
        return refuse(QStringLiteral("the key has no TRULY flag"));
    out.info.truly = key.value(QStringLiteral("truly")).toBool();
    out.info.valid = true;

    // An absent member leaves profilesRead false and active at its default. A present member that
    // is not an array, null included, is refused.
    const QJsonValue profiles = root.value(QStringLiteral("profiles"));
    if (!profiles.isUndefined()) {
        if (!profiles.isArray())
            return refuse(QStringLiteral("its profiles are not a list"));
        const QJsonArray list = profiles.toArray();
        // The count is checked before any entry is looked at.
        if (list.size() > kMaxSlots)
            return refuse(QStringLiteral("it holds %1 profiles; a key holds at most %2")
                              .arg(list.size())
                              .arg(kMaxSlots));
        std::set<int> seenSlots;
        for (const QJsonValue &entry : list) {
            if (!entry.isObject())
                return refuse(QStringLiteral("a profile is not an object"));
            const QJsonObject p = entry.toObject();
            const double slotValue = p.value(QStringLiteral("slot")).toDouble(-1);
            if (!p.value(QStringLiteral("slot")).isDouble() || slotValue != std::trunc(slotValue))
                return refuse(QStringLiteral("a profile has no slot number"));
            // Compared before it is made an int: a number beyond int has none.
            if (slotValue < 0 || slotValue >= kMaxSlots)
                return refuse(QStringLiteral("it names profile slot %1; a key has slots 0 to %2")
                                  .arg(QString::number(slotValue, 'g', 17))
                                  .arg(kMaxSlots - 1));
            const int slot = int(slotValue);
            // insert returns false in second for a slot already seen, so a second entry for slot 3
            // is refused.
            if (!seenSlots.insert(slot).second)
                return refuse(QStringLiteral("it names profile slot %1 twice").arg(slot));
            NetProfile profile;
            profile.index = uint8_t(slot);
            const QString in = QStringLiteral("profile %1").arg(slot);
            for (const ProfileText &field : kProfileTexts)
                if (!read.text(p, field.key, kLongText, in, &(profile.*field.member)))
                    return refuse(read.problem);
            if (!read.port(p, "port", in, &profile.port) ||
                !read.port(p, "assetPort", in, &profile.assetPort))
                return refuse(read.problem);
            out.profiles << profile;
        }
        // Sorting here gives slot order whatever order the file lists them in: entries for slots 3
        // then 0 come out as 0, 3.
        std::sort(out.profiles.begin(), out.profiles.end(),
                  [](const NetProfile &a, const NetProfile &b) { return a.index < b.index; });
        int active = 0;
        // "active" is required whenever "profiles" is present, and it must lie in 0 to 255.
        if (!read.integer(root, "active", 0, 255, QStringLiteral("the snapshot"), &active))
            return refuse(read.problem);
        // kNoProfile is taken with no matching slot. Any other value must be a slot seen above:
        // with slots 0 and 2, active 1 is refused.
        if (active != kNoProfile && !seenSlots.count(active))
            return refuse(
                QStringLiteral("its active profile %1 is not among its profiles").arg(active));
        out.active = uint8_t(active);
        out.profilesRead = true;
    }
    *snapshot = out;
    return true;
}

// Only builds the path; save creates the folder.
QString KeySnapshot::folder(const QString &dataFolder)
{
    return dataFolder + QStringLiteral("/snapshots");
}

QString KeySnapshot::save(const QString &dataFolder) const
{
    const QString dir = folder(dataFolder);
    if (!makePrivateFolder(dir))
        return QString();
    QString path = dir + QLatin1Char('/') + fileName();
    // If "X.json" exists, "X-2.json" is tried, then "X-3.json", until a free name is found.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = dir + QLatin1Char('/') +
               fileName().replace(QStringLiteral(".json"), QStringLiteral("-%1.json").arg(n));
    // Written whole under a name the list does not show, then renamed: a
    // snapshot is either all there or not there.
    QString problem;
    if (!localfile::writePrivate(path, toJson(), &problem)) {
        qCWarning(lcKeyOps).noquote() << "Snapshot: cannot write" << path << problem;
        return QString();
    }
    qCDebug(lcKeyOps).noquote() << "Snapshot: saved" << path;
    return path;
}

// The escape check runs only when the path exists. A missing path goes on to openRegular, whose
// reason says there is no such file. A link to a file beside it resolves inside the folder and
// passes.
bool KeySnapshot::load(const QString &path, KeySnapshot *snapshot, QString *problem)
{
    const auto refuse = [problem](const QString &why) {
        if (problem)
            *problem = why;
        return false;
    };
    // A link may lead to another snapshot beside it, nowhere else.
    const QFileInfo info(path);
    if (info.exists() && localfile::resolveInside(path, info.absolutePath()).isEmpty())
        return refuse(QStringLiteral("it leads out of its folder"));
    QFile file;
    QString why;
    // A size refusal gets the snapshot's own wording; the other refusals pass openRegular's reason
    // on as it is.
    switch (localfile::openRegular(file, path, kMaxFileSize, &why)) {
    case localfile::Opened::Yes:
        break;
    case localfile::Opened::TooLarge:
        return refuse(QStringLiteral("it is larger than any snapshot"));
    case localfile::Opened::Unreadable:
    case localfile::Opened::NotRegular:
        return refuse(why);
    }
    // Reading one byte past the cap tells a file that grew after it was measured.
    const QByteArray bytes = file.read(kMaxFileSize + 1);
    if (bytes.size() > kMaxFileSize)
        return refuse(QStringLiteral("it is larger than any snapshot"));
    return fromJson(bytes, snapshot, problem);
}

QList<KeySnapshot::Listed> KeySnapshot::list(const QString &dataFolder)
{
    QList<Listed> found;
    const QDir dir(folder(dataFolder));
    // FIFOs, devices and files it cannot read are listed too, with why they
    // are refused, rather than left out without a word.
    for (const QFileInfo &entry :
         dir.entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::System)) {
        // A file that does not read keeps box empty and readable false, with load's reason in
        // problem.
        Listed listed;
        listed.path = entry.absoluteFilePath();
        KeySnapshot snapshot;
        if (load(listed.path, &snapshot, &listed.problem)) {
            listed.serial = snapshot.info.serial;
            listed.box = snapshot.info.box;
            listed.taken = snapshot.taken;
            listed.readable = true;
        } else {
            // "0A0B0C0D_2024-05-01_10-15-30-250Z.json" yields "0A0B0C0D"; "backup.json" has no
            // underscore, yields the whole name, fails isSerial and leaves the serial empty.
            const QString prefix = entry.fileName().section(QLatin1Char('_'), 0, 0);
            listed.serial = isSerial(prefix) ? prefix : QString();
            listed.taken = entry.lastModified().toUTC();
        }
        found << listed;
    }
    return found;
}
