/*
 * Reads, checks, writes and builds commissioning plans: JSON documents that set key-info texts and
 * ports, two option flags, whole network profiles by slot, the active profile, a logo, a language
 * and two flags. fromJson walks the members through a Checker that stops at the first problem and
 * names it by file and dotted member path, such as keyInfo.pin or profiles[2].set.port. toJson
 * writes the same members back, and digest hashes a slot-ordered copy together with the logo and
 * language bytes. fromKey, fed also by fromSnapshot and fromSnapshotFile, builds a plan from a
 * read key state, keeps only values that pass the same rules as a read plan, and lists the others
 * as left. setLogo and setLanguage load the bytes a plan carries, and contentVersion turns them
 * into version numbers.
 */
#include "commissioningplan.h"

#include "csesschangelogo.h"
#include "csesssetvocabulary.h"
#include "keyfields.h"
#include "keysessions.h"
#include "localfile.h"
#include "planlog.h"
#include "settingsstore.h"
#include "vocabulary.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Slots run from 0 to kMaxSlots - 1; the per-slot arrays in fromJson and fromKey are sized by
// this.
constexpr int kMaxSlots = KeyState::kMaxProfiles;
// A name to tell plans apart in a list and in the record, not an essay.
constexpr int kMaxNameLength = 200;
// The largest snapshot file read to make a plan.
constexpr qint64 kMaxSnapshotSize = 1024 * 1024;

// Member names of a plan's JSON; the manual and flip keys are members of keyInfo, not of the root.
const QString kFormatKey = QStringLiteral("format");
const QString kNameKey = QStringLiteral("name");
const QString kInfoKey = QStringLiteral("keyInfo");
const QString kProfilesKey = QStringLiteral("profiles");
const QString kActiveKey = QStringLiteral("activeProfile");
const QString kLogoKey = QStringLiteral("logo");
const QString kLanguageKey = QStringLiteral("language");
const QString kSyncKey = QStringLiteral("syncImagesAndSoftware");
const QString kRegisterKey = QStringLiteral("register");
const QString kManualKey = QStringLiteral("manualTransactionDownload");
const QString kFlipKey = QStringLiteral("flipScreen");

// Key-info texts and ports a plan may set, by the names keyfields gives them.
struct InfoField
{
    // The keyfield bit naming the field; it is also the bit set in fields when a plan sets the
    // field.
    uint16_t bit;
    // A port is a JSON number from 1 to 65535 in the file and decimal text in KeyInfo.
    bool port;
};
// fromJson checks and toJson writes the fields in this order; infoText maps each of these bits to
// a member.
const InfoField kInfoFields[] = {
    {keyfield::Cell, false},     {keyfield::Pin, false},  {keyfield::Puk, false},
    {keyfield::Apn, false},      {keyfield::User, false}, {keyfield::Password, false},
    {keyfield::Server, false},   {keyfield::Port, true},  {keyfield::AssetServer, false},
    {keyfield::AssetPort, true},
};

// A boolean member of keyInfo, tied to one bit of KeyInfo::options.
struct OptionFlag
{
    const QString *key;
    uint8_t bit;
};
// A plan records in optionBits which of these flags it sets, and in info.options whether each one
// is on.
const OptionFlag kOptionFlags[] = {
    {&kManualKey, keyoption::ManualTransactionDownload},
    {&kFlipKey, keyoption::FlipScreen},
};

// Reading, writing and building all reach KeyInfo through this one mapping; any bit not listed,
// such as keyfield::Options, gives null.
QString *infoText(KeyInfo &info, uint16_t bit)
{
    switch (bit) {
    case keyfield::Cell:
        return &info.cell;
    case keyfield::Pin:
        return &info.pin;
    case keyfield::Puk:
        return &info.puk;
    case keyfield::Apn:
        return &info.apn;
    case keyfield::User:
        return &info.user;
    case keyfield::Password:
        return &info.password;
    case keyfield::Server:
        return &info.server;
    case keyfield::Port:
        return &info.port;
    case keyfield::AssetServer:
        return &info.assetServer;
    case keyfield::AssetPort:
        return &info.assetPort;
    default:
        return nullptr;
    }
}

// The NetProfile member for a profile field's JSON name; any other name gives null.
QString *profileText(NetProfile &profile, const QString &name)
{
    if (name == QLatin1String("name"))
        return &profile.name;
    if (name == QLatin1String("apn"))
        return &profile.apn;
    if (name == QLatin1String("user"))
        return &profile.user;
    if (name == QLatin1String("password"))
        return &profile.password;
    if (name == QLatin1String("server"))
        return &profile.server;
    if (name == QLatin1String("port"))
        return &profile.port;
    if (name == QLatin1String("assetServer"))
        return &profile.assetServer;
    if (name == QLatin1String("assetPort"))
        return &profile.assetPort;
    return nullptr;
}

// Port fields are numbers in the JSON and are checked by keyPort, not by textRule.
bool isPortName(const QString &name)
{
    return name == QLatin1String("port") || name == QLatin1String("assetPort");
}

// --- the rules a value must meet ----------------------------------------------------
// The key's own: what it can store. The profile editor's: what its "Save"
// lets through. A plan holds nothing either would refuse.

// Why the key cannot store text in a field of limit characters; empty when it can.
QString textRule(const QString &text, int limit)
{
    // The key ends a text at a NUL, so anything after it would be lost.
    if (text.contains(QChar(0)))
        return QStringLiteral("holds a NUL character, where the key ends a text");
    // As the snapshot reader and the key sessions take it: 8-bit texts only.
    if (!isKeyText(text)) {
        // Finds the first character the key cannot hold so the message can name it; for example Ω
        // gives 3a9, made upper case and padded to U+03A9.
        const auto c = std::find_if(text.begin(), text.end(),
                                    [](QChar ch) { return !isKeyText(QString(ch)); });
        return QStringLiteral("holds U+%1, which the key cannot store: its texts are 8-bit "
                              "(Latin-1)")
            .arg(QString::number(c->unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0')));
    }
    // Length is checked last, in QChar units, so a NUL or a wide character is reported before the
    // length.
    if (text.size() > limit)
        return QStringLiteral("holds %1 characters; the key stores at most %2 here")
            .arg(text.size())
            .arg(limit);
    return QString();
}

QString portRule()
{
    return QStringLiteral("is not a port; the key takes 1 to 65535, as the profile editor does");
}

// Why the profile editor would not save this field of a profile; empty when it would.
QString profileRule(const QString &field, const QString &value)
{
    // keyPort gives 0 for no port, and the trimmed text must equal the decimal form of the port
    // read from it; if keyPort reads 80 from "080", "80" differs from "080" and the rule fails.
    if (isPortName(field)) {
        const uint16_t port = keyPort(value);
        return port == 0 || QString::number(port) != value.trimmed() ? portRule() : QString();
    }
    // Only a name, a server and an asset server must be non-empty; other empty texts go on to
    // textRule.
    if (value.isEmpty()) {
        if (field == QLatin1String("name"))
            return QStringLiteral("is empty; a profile needs a name, as the profile editor asks");
        if (field == QLatin1String("server"))
            return QStringLiteral("is empty; a profile needs a VARN server, as the profile "
                                  "editor asks");
        if (field == QLatin1String("assetServer"))
            return QStringLiteral("is empty; a profile needs an asset tracking server, as the "
                                  "profile editor asks");
    }
    return textRule(value, keyfields::textLimit(field, true));
}

// A dotted member path, e.g. join("keyInfo", "pin") gives "keyInfo.pin"; an empty at gives the
// bare key for root members.
QString join(const QString &at, const QString &key)
{
    return at.isEmpty() ? key : at + QLatin1Char('.') + key;
}

// Reads the members of a plan's JSON, stopping at the first problem.
class Checker
{
public:
    // The file goes into every problem; fail fills in field and why.
    explicit Checker(const QString &file) { problem.file = file; }

    PlanProblem problem;

    // Always returns false so a check can end with return fail(...); a non-empty problem.why is
    // how fromJson tells a check failed.
    bool fail(const QString &field, const QString &why)
    {
        problem.field = field;
        problem.why = why;
        return false;
    }

    // Refuses a member that is none of known; refused names a member known
    // as one a plan never holds, with why.
    bool onlyKnown(const QJsonObject &object, const QString &at, const QStringList &known,
                   const QList<QPair<QString, QString>> &refused = {})
    {
        // The first member known does not list fails; the refused list only swaps the general
        // reason for a specific one.
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (known.contains(it.key()))
                continue;
            for (const auto &entry : refused)
                if (entry.first == it.key())
                    return fail(join(at, it.key()), entry.second);
            return fail(join(at, it.key()), QStringLiteral("is no field of a plan here"));
        }
        return true;
    }

    // out is written only on success, so the target keeps its old value when the check fails.
    bool text(const QJsonValue &value, const QString &at, int limit, QString *out)
    {
        if (!value.isString())
            return fail(at, QStringLiteral("is not a text"));
        const QString why = textRule(value.toString(), limit);
        if (!why.isEmpty())
            return fail(at, why);
        *out = value.toString();
        return true;
    }

    bool integer(const QJsonValue &value, const QString &at, int low, int high, const QString &why,
                 int *out)
    {
        const double number = value.toDouble();
        // In range before it is made an int: a number beyond int has none.
        if (!value.isDouble() || !std::isfinite(number) || number < low || number > high ||
            number != std::trunc(number))
            return fail(at, why);
        *out = int(number);
        return true;
    }

    // Stored as decimal text, e.g. 8080 becomes "8080", the form the text port members hold.
    bool port(const QJsonValue &value, const QString &at, QString *out)
    {
        int number = 0;
        if (!integer(value, at, 1, 65535, portRule(), &number))
            return false;
        *out = QString::number(number);
        return true;
    }

    bool boolean(const QJsonValue &value, const QString &at, bool *out)
    {
        if (!value.isBool())
            return fail(at, QStringLiteral("is not true or false"));
        *out = value.toBool();
        return true;
    }
};

// Lower-case hex SHA-256, used by digest for the logo, the language pack and the whole plan.
QString hexDigest(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

// --- problems and differences ---------------------------------------------------------

QString PlanProblem::text() const
{
    // Empty parts are skipped, giving e.g. "plan.json: keyInfo.pin: is not a text", or just why
    // alone.
    QStringList parts;
    if (!file.isEmpty())
        parts << QDir::toNativeSeparators(file);
    if (!field.isEmpty())
        parts << field;
    parts << why;
    return parts.join(QStringLiteral(": "));
}

QString PlanDifference::text() const
{
    // Shown as "field: value on the key -> planned value".
    return field + QStringLiteral(": ") + onKey + QStringLiteral(" -> ") + planned;
}

// --- reading ----------------------------------------------------------------------------

bool CommissioningPlan::read(const QString &path, CommissioningPlan *plan, PlanProblem *problem)
{
    // The file must open as a regular file of at most kMaxFileSize bytes; if not, the problem
    // carries no field, only the file and why.
    QByteArray bytes;
    QString why;
    if (localfile::readRegular(path, kMaxFileSize, &bytes, &why) != localfile::Opened::Yes) {
        qCWarning(lcPlan).noquote() << "Plan:" << path << "refused:" << why;
        if (problem)
            *problem = PlanProblem{path, QString(), why};
        return false;
    }
    return fromJson(bytes, path, plan, problem);
}

bool CommissioningPlan::fromJson(const QByteArray &json, const QString &file,
                                 CommissioningPlan *plan, PlanProblem *problem)
{
    // The plan is built in out and copied to *plan only at the end, so a refused read leaves *plan
    // as it was.
    Checker check(file);
    CommissioningPlan out;
    // Every failure path returns through this: it logs the problem and copies it to the caller
    // when one is given.
    const auto refuse = [&] {
        qCWarning(lcPlan).noquote() << "Plan refused:" << check.problem.text();
        if (problem)
            *problem = check.problem;
        return false;
    };

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        // error.offset is the byte position where parsing stopped.
        check.fail(QString(), QStringLiteral("is not valid JSON (%1 at byte %2)")
                                  .arg(error.errorString())
                                  .arg(error.offset));
        return refuse();
    }
    if (!document.isObject()) {
        check.fail(QString(), QStringLiteral("is not a plan: it holds no JSON object"));
        return refuse();
    }
    const QJsonObject root = document.object();

    // The version first: a later format may hold fields this one does not know.
    const QJsonValue format = root.value(kFormatKey);
    // The format is checked before onlyKnown so that a file from a later format, with members this
    // one lacks, is reported as a version mismatch rather than as an unknown member.
    if (format.isUndefined()) {
        check.fail(kFormatKey, QStringLiteral("is missing; a plan names its format version"));
        return refuse();
    }
    // Compared as a double, so 1 and 1.0 count as the same version.
    if (!format.isDouble() || format.toDouble() != kFormat) {
        check.fail(kFormatKey,
                   format.isDouble()
                       ? QStringLiteral("version %1 is not one this tool reads (it reads %2)")
                             .arg(format.toDouble())
                             .arg(kFormat)
                       : QStringLiteral("is not a version number"));
        return refuse();
    }
    if (!check.onlyKnown(root, QString(),
                         {kFormatKey, kNameKey, kInfoKey, kProfilesKey, kActiveKey, kLogoKey,
                          kLanguageKey, kSyncKey, kRegisterKey}))
        return refuse();

    // The name must be a text with something besides spaces; its length counts the untrimmed text,
    // and it is stored as written.
    const QJsonValue name = root.value(kNameKey);
    if (!name.isString() || name.toString().trimmed().isEmpty())
        check.fail(kNameKey, name.isUndefined() ? QStringLiteral("is missing")
                                                : QStringLiteral("is not a name"));
    else if (name.toString().size() > kMaxNameLength)
        check.fail(kNameKey, QStringLiteral("is longer than %1 characters").arg(kMaxNameLength));
    // Both failing branches above set problem.why, so one test covers them.
    if (!check.problem.why.isEmpty())
        return refuse();
    out.name = name.toString();

    // Key info: only what is there is set.
    const QJsonValue infoValue = root.value(kInfoKey);
    // Without keyInfo, fields and optionBits stay as out starts them.
    if (!infoValue.isUndefined()) {
        if (!infoValue.isObject()) {
            check.fail(kInfoKey, QStringLiteral("is not an object"));
            return refuse();
        }
        const QJsonObject info = infoValue.toObject();
        // keyInfo may hold the two flags and the names of the fields in kInfoFields.
        QStringList known{kManualKey, kFlipKey};
        for (const InfoField &field : kInfoFields)
            known << keyfields::name(field.bit);
        const QString own = QStringLiteral("is the key's own; a plan never sets it");
        // Members that describe the key itself get their own reason, telling the writer why they
        // cannot be set.
        if (!check.onlyKnown(
                info, kInfoKey, known,
                {{QStringLiteral("serial"), own},
                 {QStringLiteral("box"), own},
                 {QStringLiteral("software"), own},
                 {QStringLiteral("softwareVersion"), own},
                 {QStringLiteral("hardware"), own},
                 {QStringLiteral("hardwareVersion"), own},
                 {QStringLiteral("truly"),
                  QStringLiteral("tells which display the key has; a plan never sets it")},
                 {QStringLiteral("options"),
                  QStringLiteral("is set flag by flag: manualTransactionDownload, flipScreen")}}))
            return refuse();
        // Each field present is checked into out.info, and its bit goes into fields so toJson
        // writes back only what the plan sets.
        for (const InfoField &field : kInfoFields) {
            const QString key = keyfields::name(field.bit);
            const QJsonValue value = info.value(key);
            if (value.isUndefined())
                continue;
            const QString at = join(kInfoKey, key);
            QString *target = infoText(out.info, field.bit);
            // Key-info texts take their limits with false, profile texts below with true.
            if (field.port ? !check.port(value, at, target)
                           : !check.text(value, at, keyfields::textLimit(key, false), target))
                return refuse();
            out.fields |= field.bit;
        }
        // A flag present sets its optionBits bit and keyfield::Options, and its options bit only
        // when true; e.g. "manualTransactionDownload": false gives that bit in optionBits but not
        // in options.
        for (const OptionFlag &flag : kOptionFlags) {
            const QJsonValue value = info.value(*flag.key);
            if (value.isUndefined())
                continue;
            bool on = false;
            if (!check.boolean(value, join(kInfoKey, *flag.key), &on))
                return refuse();
            out.optionBits |= flag.bit;
            if (on)
                out.info.options |= flag.bit;
            out.fields |= keyfield::Options;
        }
    }

    // Profiles: each slot once, set whole or deleted.
    const QJsonValue profilesValue = root.value(kProfilesKey);
    // The profiles index that lists each slot, -1 when none; each accepted entry appends exactly
    // one profile, so this index is also its place in out.profiles, as the activeProfile check
    // relies on.
    std::array<int, kMaxSlots> listedAt;
    listedAt.fill(-1);
    if (!profilesValue.isUndefined()) {
        if (!profilesValue.isArray()) {
            check.fail(kProfilesKey, QStringLiteral("is not a list"));
            return refuse();
        }
        const QJsonArray list = profilesValue.toArray();
        for (int i = 0; i < list.size(); ++i) {
            const QString at = QStringLiteral("profiles[%1]").arg(i);
            if (!list.at(i).isObject()) {
                check.fail(at, QStringLiteral("is not an object"));
                return refuse();
            }
            const QJsonObject entry = list.at(i).toObject();
            if (!check.onlyKnown(
                    entry, at,
                    {QStringLiteral("slot"), QStringLiteral("set"), QStringLiteral("delete")}))
                return refuse();
            const QJsonValue slotValue = entry.value(QStringLiteral("slot"));
            int slot = 0;
            if (slotValue.isUndefined()) {
                check.fail(join(at, QStringLiteral("slot")), QStringLiteral("is missing"));
                return refuse();
            }
            if (!check.integer(
                    slotValue, join(at, QStringLiteral("slot")), 0, kMaxSlots - 1,
                    QStringLiteral("is not a slot; a key has slots 0 to %1").arg(kMaxSlots - 1),
                    &slot))
                return refuse();
            // A slot may be listed once; the message points at the earlier entry.
            if (listedAt[size_t(slot)] >= 0) {
                check.fail(join(at, QStringLiteral("slot")),
                           QStringLiteral("slot %1 is listed already, at profiles[%2]")
                               .arg(slot)
                               .arg(listedAt[size_t(slot)]));
                return refuse();
            }
            listedAt[size_t(slot)] = i;

            // Presence alone counts here: an entry must hold exactly one of set or delete.
            const bool sets = entry.contains(QStringLiteral("set"));
            const bool deletes = entry.contains(QStringLiteral("delete"));
            if (sets && deletes) {
                check.fail(at, QStringLiteral("both sets and deletes slot %1").arg(slot));
                return refuse();
            }
            if (!sets && !deletes) {
                check.fail(at, QStringLiteral("neither sets nor deletes slot %1; a slot the plan "
                                              "leaves is not listed")
                                   .arg(slot));
                return refuse();
            }
            Profile profile;
            profile.values.index = uint8_t(slot);
            // delete must be literally true; false is refused, since a slot the plan leaves is
            // simply not listed.
            if (deletes) {
                const QString where = join(at, QStringLiteral("delete"));
                bool remove = false;
                if (!check.boolean(entry.value(QStringLiteral("delete")), where, &remove))
                    return refuse();
                if (!remove) {
                    check.fail(where, QStringLiteral("is false; a slot the plan leaves is not "
                                                     "listed"));
                    return refuse();
                }
                profile.remove = true;
                out.profiles << profile;
                continue;
            }
            const QString setAt = join(at, QStringLiteral("set"));
            const QJsonValue setValue = entry.value(QStringLiteral("set"));
            if (!setValue.isObject()) {
                check.fail(setAt, QStringLiteral("is not an object"));
                return refuse();
            }
            const QJsonObject set = setValue.toObject();
            // A set must hold every profile field and no other member.
            if (!check.onlyKnown(set, setAt, keyfields::profileNames()))
                return refuse();
            // Fields are checked in profileNames order, and the first failure ends the read.
            for (const QString &field : keyfields::profileNames()) {
                const QString where = join(setAt, field);
                const QJsonValue value = set.value(field);
                if (value.isUndefined()) {
                    check.fail(where, QStringLiteral("is missing; a profile is written whole"));
                    return refuse();
                }
                QString *target = profileText(profile.values, field);
                // Ports are checked only as numbers in range; other texts go through textRule and
                // then profileRule, which adds the editor's non-empty rules.
                if (isPortName(field)) {
                    if (!check.port(value, where, target))
                        return refuse();
                    continue;
                }
                if (!check.text(value, where, keyfields::textLimit(field, true), target))
                    return refuse();
                const QString why = profileRule(field, *target);
                if (!why.isEmpty()) {
                    check.fail(where, why);
                    return refuse();
                }
            }
            out.profiles << profile;
        }
    }

    // Absent leaves the key's active profile alone; null sets none (kNoProfile), and setsActive
    // tells these cases apart.
    const QJsonValue activeValue = root.value(kActiveKey);
    if (!activeValue.isUndefined()) {
        int active = KeyState::kNoProfile;
        if (!activeValue.isNull() &&
            !check.integer(activeValue, kActiveKey, 0, kMaxSlots - 1,
                           QStringLiteral("is not a slot; a key has slots 0 to %1, and null "
                                          "stands for none")
                               .arg(kMaxSlots - 1),
                           &active))
            return refuse();
        // An active slot is refused only when this plan deletes it; a slot the plan does not list
        // is accepted.
        if (active != KeyState::kNoProfile && listedAt[size_t(active)] >= 0 &&
            out.profiles.at(listedAt[size_t(active)]).remove) {
            check.fail(kActiveKey, QStringLiteral("slot %1 is deleted by the plan itself, at "
                                                  "profiles[%2]")
                                       .arg(active)
                                       .arg(listedAt[size_t(active)]));
            return refuse();
        }
        out.setsActive = true;
        out.active = uint8_t(active);
    }

    // A relative logo path is taken from the plan file's folder; setLogo reads and checks the
    // bitmap now, so a missing or unfit logo refuses the whole plan.
    const QJsonValue logo = root.value(kLogoKey);
    if (!logo.isUndefined()) {
        QString why;
        if (!logo.isString() || logo.toString().isEmpty())
            check.fail(kLogoKey, QStringLiteral("is not a file name"));
        else if (!out.setLogo(QFileInfo(file).absoluteDir().absoluteFilePath(logo.toString()),
                              &why))
            check.fail(kLogoKey, why);
        if (!check.problem.why.isEmpty())
            return refuse();
    }

    // setLanguage looks up and builds the language pack now, so an unknown or unreadable
    // vocabulary refuses the plan.
    const QJsonValue language = root.value(kLanguageKey);
    if (!language.isUndefined()) {
        QString why;
        if (!language.isString() || language.toString().isEmpty())
            check.fail(kLanguageKey, QStringLiteral("is not a vocabulary name"));
        else if (!out.setLanguage(language.toString(), &why))
            check.fail(kLanguageKey, why);
        if (!check.problem.why.isEmpty())
            return refuse();
    }

    // Two root booleans; when absent they keep out's own values.
    for (const auto &flag : {std::make_pair(kSyncKey, &out.syncImagesAndSoftware),
                             std::make_pair(kRegisterKey, &out.registerKey)}) {
        const QJsonValue value = root.value(flag.first);
        if (!value.isUndefined() && !check.boolean(value, flag.first, flag.second))
            return refuse();
    }

    qCDebug(lcPlan).noquote() << "Plan:" << file << "read:" << out.name;
    *plan = out;
    return true;
}

// --- writing ------------------------------------------------------------------------------

namespace {

// Writes a whole profile: ports as numbers through keyPort, other fields as text.
QJsonObject profileObject(const NetProfile &profile)
{
    QJsonObject set;
    // A copy, since profileText takes a non-const profile.
    NetProfile values = profile;
    for (const QString &field : keyfields::profileNames()) {
        const QString *text = profileText(values, field);
        if (isPortName(field))
            set.insert(field, int(keyPort(*text)));
        else
            set.insert(field, *text);
    }
    return set;
}

} // namespace

// planFile is used only to write the logo relative to the folder the plan goes to.
QByteArray CommissioningPlan::toJson(const QString &planFile) const
{
    QJsonObject root;
    root.insert(kFormatKey, kFormat);
    root.insert(kNameKey, name);
    QJsonObject keyInfo;
    // A copy, since infoText takes a non-const KeyInfo.
    KeyInfo values = info;
    for (const InfoField &field : kInfoFields) {
        // Only fields whose bit is in fields are written, just as fromJson set them.
        if (!(fields & field.bit))
            continue;
        const QString *text = infoText(values, field.bit);
        if (field.port)
            keyInfo.insert(keyfields::name(field.bit), int(keyPort(*text)));
        else
            keyInfo.insert(keyfields::name(field.bit), *text);
    }
    // Only the flags in optionBits are written, each with its on or off state from info.options.
    if (fields & keyfield::Options)
        for (const OptionFlag &flag : kOptionFlags)
            if (optionBits & flag.bit)
                keyInfo.insert(*flag.key, bool(info.options & flag.bit));
    // keyInfo is left out when the plan sets none of it.
    if (!keyInfo.isEmpty())
        root.insert(kInfoKey, keyInfo);
    if (!profiles.isEmpty()) {
        QJsonArray list;
        for (const Profile &profile : profiles) {
            QJsonObject entry;
            entry.insert(QStringLiteral("slot"), int(profile.slot()));
            if (profile.remove)
                entry.insert(QStringLiteral("delete"), true);
            else
                entry.insert(QStringLiteral("set"), profileObject(profile.values));
            list.append(entry);
        }
        root.insert(kProfilesKey, list);
    }
    // null stands for no active profile, matching what fromJson reads.
    if (setsActive)
        root.insert(kActiveKey, active == KeyState::kNoProfile ? QJsonValue(QJsonValue::Null)
                                                               : QJsonValue(int(active)));
    if (!logoPath.isEmpty()) {
        // With no plan file the absolute path is written as it stands.
        const QString relative = planFile.isEmpty()
                                     ? logoPath
                                     : QFileInfo(planFile).absoluteDir().relativeFilePath(logoPath);
        root.insert(kLogoKey, relative);
    }
    if (!languageName.isEmpty())
        root.insert(kLanguageKey, languageName);
    // The two flags are always written, even when false.
    root.insert(kSyncKey, syncImagesAndSoftware);
    root.insert(kRegisterKey, registerKey);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Makes the folder first; the logo is written relative to this path, so the file reads back from
// where it lies.
bool CommissioningPlan::save(const QString &path, QString *why) const
{
    QString failure;
    const QString folder = QFileInfo(path).absolutePath();
    bool written = false;
    if (!QDir().mkpath(folder))
        failure = QStringLiteral("the folder %1 cannot be made").arg(folder);
    else
        written = localfile::writePrivate(path, toJson(path), &failure);
    if (!written) {
        qCWarning(lcPlan).noquote() << "Plan: cannot write" << path << failure;
        if (why)
            *why = failure;
        return false;
    }
    qCDebug(lcPlan).noquote() << "Plan: saved" << path;
    return true;
}

QString CommissioningPlan::digest() const
{
    // The content as the file holds it, the profiles in slot order, the logo
    // and the language pack by their bytes rather than where they lie.
    CommissioningPlan canonical = *this;
    // Sorting by slot makes the order of profiles in the file irrelevant to the digest; slots of a
    // read plan are unique, so the sort is not ambiguous.
    std::stable_sort(canonical.profiles.begin(), canonical.profiles.end(),
                     [](const Profile &a, const Profile &b) { return a.slot() < b.slot(); });
    // Paths are cleared so toJson leaves them out; they are replaced below by hashes of their
    // contents.
    canonical.logoPath.clear();
    canonical.languageName.clear();
    // Goes through JSON to get an object to add the logo and language members to.
    QJsonObject root = QJsonDocument::fromJson(canonical.toJson(QString())).object();
    if (!logoBytes.isEmpty())
        root.insert(kLogoKey, QJsonObject{{QStringLiteral("sha256"), hexDigest(logoBytes)}});
    // A default language has a name but no pack, so it is hashed by name alone.
    if (!languageName.isEmpty()) {
        QJsonObject language{{kNameKey, languageName}};
        if (!languagePack.isEmpty())
            language.insert(QStringLiteral("sha256"), hexDigest(languagePack));
        root.insert(kLanguageKey, language);
    }
    // QJsonObject keeps its keys in sorted order, so the compact text, and with it the digest,
    // depends on content only.
    return hexDigest(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

// --- the logo and the language ---------------------------------------------------------

bool CommissioningPlan::setLogo(const QString &path, QString *why)
{
    // An empty path removes the logo from the plan.
    if (path.isEmpty()) {
        logoPath.clear();
        logoBytes.clear();
        return true;
    }
    const QString shown = QDir::toNativeSeparators(path);
    QByteArray bytes;
    QString problem;
    // The read is capped at the key's logo size; a file too large gets its own message naming the
    // limit.
    switch (localfile::readRegular(path, cSessChangeLogo::kMaxLogoSize, &bytes, &problem)) {
    case localfile::Opened::Yes:
        break;
    case localfile::Opened::TooLarge:
        *why = QStringLiteral("%1 is larger than %2 bytes, the most a key takes as its logo")
                   .arg(shown)
                   .arg(cSessChangeLogo::kMaxLogoSize);
        return false;
    default:
        *why = shown + QStringLiteral(": ") + problem;
        return false;
    }
    // checkLogo decides whether the bytes fit the key; a file that is not a bitmap gets a hint on
    // what is wanted.
    const cSessChangeLogo::Check check = cSessChangeLogo::checkLogo(bytes, path);
    if (check != cSessChangeLogo::Check::Fits) {
        *why = shown + QLatin1Char(' ') + QLatin1String(cSessChangeLogo::checkText(check));
        if (check == cSessChangeLogo::Check::NotBitmap)
            *why += QStringLiteral(" (a .bmp file starting \"BM\", its pixels inside it)");
        return false;
    }
    // Kept absolute so toJson can make it relative to wherever the plan is saved.
    logoPath = QFileInfo(path).absoluteFilePath();
    logoBytes = bytes;
    return true;
}

// baseName ends at the first dot, so en.xml and en.old.xml both match "en"; the match is
// case-sensitive although the list is sorted ignoring case, and the last match wins.
QString CommissioningPlan::vocabularyFile(const QString &name)
{
    // As the vocabulary dialog lists them: plain *.xml files, hidden ones
    // too, links left out, by name ignoring case; when several share a base
    // name, the dialog keeps the last one chosen.
    const QFileInfoList listed =
        QDir(SettingsStore().folder() + QStringLiteral("/vocabulary"))
            .entryInfoList({QStringLiteral("*.xml")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                           QDir::Name | QDir::IgnoreCase);
    // Empty when no file matches.
    QString found;
    for (const QFileInfo &file : listed)
        if (file.baseName() == name)
            found = file.absoluteFilePath();
    return found;
}

bool CommissioningPlan::setLanguage(const QString &language, QString *why)
{
    // An empty name or the default language needs no pack; the name is still kept, so a plan can
    // set the default.
    if (language.isEmpty() || language == defaultLanguage()) {
        languageName = language;
        languagePack.clear();
        return true;
    }
    const QString path = vocabularyFile(language);
    if (path.isEmpty()) {
        *why = QStringLiteral("no vocabulary is named %1 in %2")
                   .arg(language, QDir::toNativeSeparators(SettingsStore().folder() +
                                                           QStringLiteral("/vocabulary")));
        return false;
    }
    // Listed as a plain file; it is read only if it still is one.
    if (!localfile::isPlainFile(path)) {
        *why = QStringLiteral("the vocabulary file %1 is not a regular file")
                   .arg(QDir::toNativeSeparators(path));
        return false;
    }
    // The vocabulary must be read whole; its problem text explains any other outcome.
    const Vocabulary vocabulary(path);
    if (vocabulary.reading() != Vocabulary::Reading::Whole) {
        *why = QStringLiteral("the vocabulary file %1 cannot be read: %2")
                   .arg(QDir::toNativeSeparators(path), vocabulary.problem());
        return false;
    }
    const QByteArray pack = vocabulary.pack();
    // The pack built from the vocabulary must fit what the key accepts.
    if (!cSessSetVocabulary::fitsTheKey(pack.size())) {
        *why = QStringLiteral("the vocabulary file %1 makes a language pack of %2 bytes, which "
                              "the key cannot take")
                   .arg(QDir::toNativeSeparators(path))
                   .arg(pack.size());
        return false;
    }
    languageName = language;
    languagePack = pack;
    return true;
}

// The first four SHA-256 bytes read big-endian, with the top bit forced on; e.g. a hash starting
// 12 34 56 78 gives 0x92345678. The result is never 0, which the two methods below use for none.
uint32_t CommissioningPlan::contentVersion(const QByteArray &bytes)
{
    const QByteArray hash = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    uint32_t low = 0;
    for (int i = 0; i < 4; ++i)
        low = (low << 8) | uint8_t(hash.at(i));
    return 0x80000000u | (low & 0x7FFFFFFFu);
}

// 0 when the plan carries no logo.
uint32_t CommissioningPlan::logoVersion() const
{
    return logoBytes.isEmpty() ? 0 : contentVersion(logoBytes);
}

uint32_t CommissioningPlan::languageVersion() const
{
    return languagePack.isEmpty() ? 0 : contentVersion(languagePack);
}

// --- making a plan --------------------------------------------------------------------

bool CommissioningPlan::fromKey(const KeyState &key, const PlanChoices &choices,
                                CommissioningPlan *plan, QString *why, QStringList *left)
{
    CommissioningPlan out;
    QStringList leftOut;
    // A blank name becomes "Settings of key" with the key's serial.
    out.name = choices.name.trimmed().isEmpty()
                   ? QStringLiteral("Settings of key %1").arg(key.info.serial)
                   : choices.name;

    // A copy, since infoText takes a non-const KeyInfo.
    KeyInfo values = key.info;
    for (const InfoField &field : kInfoFields) {
        const QString name = keyfields::name(field.bit);
        const QString at = join(kInfoKey, name);
        // Ports must give a non-zero keyPort and are stored as plain decimal text; texts must pass
        // textRule. A field that fails goes to leftOut, and its bit stays out of fields.
        const QString text = *infoText(values, field.bit);
        QString problem;
        if (field.port) {
            const uint16_t port = keyPort(text);
            if (port == 0)
                problem = QStringLiteral("the key holds no port");
            else
                *infoText(out.info, field.bit) = QString::number(port);
        } else {
            problem = textRule(text, keyfields::textLimit(name, false));
            if (problem.isEmpty())
                *infoText(out.info, field.bit) = text;
        }
        if (!problem.isEmpty()) {
            leftOut << at + QStringLiteral(": ") + problem +
                           QStringLiteral("; left as each key has it");
            continue;
        }
        out.fields |= field.bit;
    }
    // The plan always sets both flags, copying their state from the key; other option bits of the
    // key are masked off.
    out.fields |= keyfield::Options;
    out.optionBits = keyoption::ManualTransactionDownload | keyoption::FlipScreen;
    out.info.options = uint8_t(key.info.options & out.optionBits);

    // Without read profiles the plan sets neither profiles nor the active profile.
    if (key.profilesRead) {
        std::array<bool, kMaxSlots> deleted{};
        for (uint8_t slot = 0; slot < kMaxSlots; ++slot) {
            Profile profile;
            profile.values.index = slot;
            // An empty slot becomes a delete, so keys commissioned later lose whatever that slot
            // holds.
            if (!key.profiles[slot]) {
                profile.remove = true;
                deleted[slot] = true;
                out.profiles << profile;
                continue;
            }
            profile.values = *key.profiles[slot];
            profile.values.index = slot;
            // Ports are rewritten as the decimal text of keyPort; one keyPort cannot read becomes
            // "0", which profileRule then refuses.
            profile.values.port = QString::number(keyPort(profile.values.port));
            profile.values.assetPort = QString::number(keyPort(profile.values.assetPort));
            QString problem;
            // The first field that fails the rules stops the check; the profile is then not
            // listed, so each key keeps its own.
            for (const QString &field : keyfields::profileNames()) {
                problem = profileRule(field, *profileText(profile.values, field));
                if (!problem.isEmpty()) {
                    leftOut << QStringLiteral("profile %1 (%2) %3: %4; left as each key has it")
                                   .arg(slot)
                                   .arg(profile.values.name, field, problem);
                    break;
                }
            }
            if (problem.isEmpty())
                out.profiles << profile;
        }
        // The active profile is left when it is out of range or points at a slot the plan deletes.
        if (key.active != KeyState::kNoProfile &&
            (key.active >= kMaxSlots || deleted[key.active])) {
            leftOut << QStringLiteral("activeProfile: slot %1 holds no profile; left as each key "
                                      "has it")
                           .arg(key.active);
        } else {
            out.setsActive = true;
            out.active = key.active;
        }
    }

    // The logo is set before the language; why comes from whichever fails, and *plan is left as it
    // was.
    if (!out.setLogo(choices.logo, why) || !out.setLanguage(choices.language, why))
        return false;
    out.syncImagesAndSoftware = choices.syncImagesAndSoftware;
    out.registerKey = choices.registerKey;
    for (const QString &line : leftOut)
        qCDebug(lcPlan).noquote() << "Plan from key" << key.info.serial << "leaves" << line;
    if (left)
        *left = leftOut;
    *plan = out;
    return true;
}

bool CommissioningPlan::fromSnapshot(const KeySnapshot &snapshot, const PlanChoices &choices,
                                     CommissioningPlan *plan, QString *why, QStringList *left)
{
    // A snapshot's profiles go into a key state by their index; an index out of range is dropped,
    // and a later profile with the same index replaces an earlier one.
    KeyState key;
    key.info = snapshot.info;
    key.profilesRead = snapshot.profilesRead;
    if (snapshot.profilesRead) {
        for (const NetProfile &profile : snapshot.profiles)
            if (profile.index < kMaxSlots)
                key.profiles[profile.index] = profile;
        key.active = snapshot.active;
    }
    return fromKey(key, choices, plan, why, left);
}

// The snapshot is read up to kMaxSnapshotSize; a read or parse failure gives one message naming
// the file.
bool CommissioningPlan::fromSnapshotFile(const QString &path, const PlanChoices &choices,
                                         CommissioningPlan *plan, QString *why, QStringList *left)
{
    QByteArray bytes;
    QString problem;
    KeySnapshot snapshot;
    if (localfile::readRegular(path, kMaxSnapshotSize, &bytes, &problem) != localfile::Opened::Yes ||
        !KeySnapshot::fromJson(bytes, &snapshot, &problem)) {
        *why = QStringLiteral("the snapshot %1 cannot be used: %2")
                   .arg(QDir::toNativeSeparators(path), problem);
        return false;
    }
    return fromSnapshot(snapshot, choices, plan, why, left);
}
