// A plan turned into a job for one key, and compared with a key as read.
#include "commissioningplan.h"

#include "assetfileversion.h"
#include "filewire.h"
#include "keyfields.h"
#include "keyfilelist.h"
#include "keysessions.h"
#include "localfile.h"
#include "planlog.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace {

// A software file listed with this all-ones version counts as having no version at all.
constexpr uint32_t kNoVersion = 0xFFFFFFFF;

// Takes a copy, so the plan's own order is kept; the stable sort leaves entries of one slot in
// file order, so slots 3, 0, 3 become 0, 3, 3 with the two 3s as listed.
QVector<CommissioningPlan::Profile> bySlot(QVector<CommissioningPlan::Profile> profiles)
{
    std::stable_sort(profiles.begin(), profiles.end(),
                     [](const CommissioningPlan::Profile &a, const CommissioningPlan::Profile &b) {
                         return a.slot() < b.slot();
                     });
    return profiles;
}

// Writes a file the worker sends unless it holds these bytes already. Named
// by its version, so jobs of different plans never share one.
bool placeFile(const QString &path, const QByteArray &bytes, QString *why)
{
    // Reading at most bytes.size() makes a larger file fail the read, so only a file with exactly
    // these bytes is kept; since the name carries a content hash, a match is the usual case.
    QByteArray there;
    QString ignored;
    if (localfile::readRegular(path, bytes.size(), &there, &ignored) == localfile::Opened::Yes &&
        there == bytes)
        return true;
    // A failure here is not checked; it shows up when the file is opened or committed.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes beside the path and commits by renaming, so the worker never finds half a
    // file.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    *why = QStringLiteral("%1 cannot be written (%2)")
               .arg(QDir::toNativeSeparators(path), file.errorString());
    // The reason is logged under the plan category as well as handed back.
    qCWarning(lcPlan).noquote() << "Plan:" << *why;
    return false;
}

QString filesFolder(const QString &dataFolder)
{
    // The trailing slash lets callers append a bare file name.
    return dataFolder + QStringLiteral("/plan-files/");
}

// The name under which the key lists an image of the set: its own, or
// "logo.bmp" for a file of a logo's size.
QString nameOnKey(const FileVersionMeta &image)
{
    const QFileInfo file(image.path);
    // The image's size on disk goes to filewire::nameOnKey, which decides whether the key would
    // list it under its own name or as the logo.
    return QString::fromUtf8(filewire::nameOnKey(file.fileName(), uint32_t(file.size())));
}

// Whether an image of the set is the key's logo: the set's logo, or a file
// the key would take for its logo. A plan's own logo stands for it.
bool isLogo(const KeyInfo &key, const FileVersionMeta &image)
{
    // Either test suffices: the set's logo by its name for this key type, or any image the key
    // would list as its logo.
    return QFileInfo(image.path).fileName() == AssetFileVersion::logoName(key.keyType()) ||
           nameOnKey(image) == keyfiles::logo();
}

// The image files a synchronisation brings the key to, as the key lists
// them, at their manifest versions or later.
void expectImages(const KeyInfo &key, bool ownLogo, QVector<FileExpectation> *files)
{
    // An empty file list is passed, so the expectation covers the images filesToUpdate yields for
    // a key that lists nothing.
    for (const FileVersionMeta &image : AssetFileVersion(key).filesToUpdate({})) {
        // A plan's own logo takes the set's logo out, so Verify does not demand the set's logo
        // version beside the plan's exact one.
        if (ownLogo && isLogo(key, image))
            continue;
        // AtLeast lets a key already holding a later version pass.
        files->append({nameOnKey(image), image.version, FileExpectation::Rule::AtLeast});
    }
}

// A value as a difference shows it.
QString shown(const QString &field, const QString &value)
{
    // A secret field shows as "(hidden)" even when it is empty; other empty values read "(empty)".
    if (keyfields::isSecret(field))
        return QStringLiteral("(hidden)");
    return value.isEmpty() ? QStringLiteral("(empty)") : value;
}

QString listedText(const QList<FileVersionMeta> &files, const QString &name)
{
    uint32_t version = 0;
    if (!cSessReadFiles::listed(files, name, &version))
        return QStringLiteral("(none)");
    // For example "name version 7"; an unlisted file reads "(none)".
    return QStringLiteral("%1 version %2").arg(name).arg(version);
}

} // namespace

// Builds the Verify check so that it mirrors the steps makeJob adds: the key-info fields and
// option bits as given, deleted slots that must be empty, set slots that must match, and the files
// the plan sends.
KeyExpectation CommissioningPlan::expectation(const KeyInfo &key) const
{
    KeyExpectation expect;
    expect.info = info;
    expect.fields = fields;
    expect.optionBits = optionBits;
    for (const Profile &profile : bySlot(profiles)) {
        if (profile.remove)
            expect.absent << profile.slot();
        else
            expect.profiles << profile.values;
    }
    // The active slot is checked only when the plan sets it.
    expect.checkActive = setsActive;
    expect.active = active;
    if (!logoBytes.isEmpty())
        expect.files.append({keyfiles::logo(), logoVersion(), FileExpectation::Rule::Exactly});
    // "Default" is tested before the pack, so it requires the key to hold no pack and never
    // expects one.
    if (languageName == defaultLanguage())
        expect.files.append({keyfiles::languagePack(), 0, FileExpectation::Rule::Absent});
    else if (!languagePack.isEmpty())
        expect.files.append(
            {keyfiles::languagePack(), languageVersion(), FileExpectation::Rule::Exactly});
    if (syncImagesAndSoftware) {
        expectImages(key, !logoBytes.isEmpty(), &expect.files);
        FileVersionMeta package;
        // When packageFor finds no package for the key, no software version is expected.
        if (AssetFileVersion::packageFor(key, &package))
            expect.files.append(
                {keyfiles::software(), package.version, FileExpectation::Rule::AtLeast});
    }
    return expect;
}

bool CommissioningPlan::makeJob(const KeyInfo &key, const QString &dataFolder, KeyJob *job,
                                QString *why) const
{
    // The job is built aside and handed over only at the end, so a failed file placement leaves
    // *job as it was.
    KeyJob out;
    out.name = name;
    out.steps << JobStep::readKey();
    // Without any keyfield bits in fields, no key-info write is added.
    if (fields)
        out.steps << JobStep::writeInfo(info, fields, true, optionBits);
    const QVector<Profile> sorted = bySlot(profiles);
    // All deletions come first, lowest slot first, then all writes; a slot listed both to delete
    // and to set therefore ends up set.
    for (const Profile &profile : sorted)
        if (profile.remove)
            out.steps << JobStep::deleteProfile(profile.slot(), true);
    for (const Profile &profile : sorted)
        if (!profile.remove)
            out.steps << JobStep::writeProfile(profile.values, true);
    // The active slot is set after every profile deletion and write.
    if (setsActive)
        out.steps << JobStep::setActive(active, true);
    if (syncImagesAndSoftware) {
        FileVersionMeta package;
        // When no package is found, the sync step still runs, with an empty FileVersionMeta.
        if (!AssetFileVersion::packageFor(key, &package))
            package = FileVersionMeta();
        out.steps << JobStep::syncFiles(package);
    }
    if (!logoBytes.isEmpty()) {
        // The name is the version in eight lowercase hex digits, so version 0x80001a2b gives
        // "logo-80001a2b.bmp".
        const QString path =
            filesFolder(dataFolder) +
            QStringLiteral("logo-%1.bmp").arg(logoVersion(), 8, 16, QLatin1Char('0'));
        // A file that cannot be written ends the whole job with false.
        if (!placeFile(path, logoBytes, why))
            return false;
        out.steps << JobStep::changeLogo(path, logoVersion(), true);
    }
    // "Default" adds a deletion step with version 0 and places no file.
    if (languageName == defaultLanguage()) {
        out.steps << JobStep::setLanguage(QStringLiteral("delete"), 0, true);
    } else if (!languagePack.isEmpty()) {
        const QString path =
            filesFolder(dataFolder) +
            QStringLiteral("lang-%1.klp").arg(languageVersion(), 8, 16, QLatin1Char('0'));
        if (!placeFile(path, languagePack, why))
            return false;
        out.steps << JobStep::setLanguage(path, languageVersion(), true);
    }
    if (registerKey)
        out.steps << JobStep::registerKey();
    // The Verify step always comes last, after registration, and checks everything above.
    out.steps << JobStep::verify(expectation(key));
    *job = out;
    return true;
}

KeyJob CommissioningPlan::checkJob()
{
    KeyJob job;
    job.name = QStringLiteral("plan check");
    // Only reads: nothing on the key is changed.
    job.steps << JobStep::readKey() << JobStep::readFiles();
    return job;
}

QVector<PlanDifference> CommissioningPlan::differences(const JobReport &checked) const
{
    // Without a file list the result is nullopt, so file differences are skipped; an empty list
    // would instead report every planned file as missing.
    return differences(checked.state, checked.filesRead
                                          ? std::optional<QList<FileVersionMeta>>(checked.files)
                                          : std::nullopt);
}

QVector<PlanDifference>
CommissioningPlan::differences(const KeyState &key,
                               const std::optional<QList<FileVersionMeta>> &files) const
{
    QVector<PlanDifference> out;
    const QString keyInfo = QStringLiteral("keyInfo.");

    // The Options bit is left out of changed, so notKept compares only the plain fields; the two
    // flags are compared bit by bit below.
    KeyInfo planned = info;
    planned.changed = uint16_t(fields & ~keyfield::Options);
    for (const QString &field : keyfields::notKept(planned, key.info)) {
        const uint16_t bit = keyfields::bit(field);
        // Each entry shows the key's value first and the plan's after it, with secrets hidden on
        // both sides.
        out.append({keyInfo + field, shown(field, keyfields::value(key.info, bit)),
                    shown(field, keyfields::value(info, bit))});
    }
    if (fields & keyfield::Options) {
        const struct
        {
            uint8_t bit;
            const char *name;
        } flags[] = {{keyoption::ManualTransactionDownload, "manualTransactionDownload"},
                     {keyoption::FlipScreen, "flipScreen"}};
        // A flag counts only when optionBits holds its bit; a flag outside optionBits is never
        // reported, whatever the key has.
        for (const auto &flag : flags) {
            const bool want = info.options & flag.bit;
            const bool has = key.info.options & flag.bit;
            if ((optionBits & flag.bit) && want != has)
                out.append({keyInfo + QLatin1String(flag.name),
                            has ? QStringLiteral("true") : QStringLiteral("false"),
                            want ? QStringLiteral("true") : QStringLiteral("false")});
        }
    }

    // Profiles are walked by their position in the file, not by slot, so each name matches the
    // plan's "profiles[i]" path.
    for (int i = 0; i < profiles.size(); ++i) {
        const Profile &profile = profiles.at(i);
        const QString at = QStringLiteral("profiles[%1]").arg(i);
        const uint8_t slot = profile.slot();
        // A slot at or beyond kMaxProfiles, or profiles that were not read, count as holding
        // nothing.
        const std::optional<NetProfile> held =
            key.profilesRead && slot < KeyState::kMaxProfiles ? key.profiles[slot] : std::nullopt;
        // A deletion is reported only when the key is known to hold the slot; with profiles unread
        // it shows nothing.
        if (profile.remove) {
            if (held)
                out.append({at + QStringLiteral(".delete"),
                            QStringLiteral("profile %1 (%2)").arg(slot).arg(held->name),
                            QStringLiteral("(none)")});
            continue;
        }
        // A set slot on a key whose profiles were not read is always reported, and the onKey side
        // says why.
        if (!key.profilesRead) {
            out.append({at + QStringLiteral(".set"),
                        key.info.supportsProfiles() ? QStringLiteral("(profiles not read)")
                                                    : QStringLiteral("(the key keeps no profiles)"),
                        QStringLiteral("profile %1 (%2)").arg(slot).arg(profile.values.name)});
            continue;
        }
        if (!held) {
            out.append({at + QStringLiteral(".set"), QStringLiteral("(none)"),
                        QStringLiteral("profile %1 (%2)").arg(slot).arg(profile.values.name)});
            continue;
        }
        // Only fields that differ are listed, for example "profiles[1].set.port: 9000 -> 9100".
        for (const QString &field : keyfields::notKept(profile.values, *held))
            out.append({at + QStringLiteral(".set.") + field,
                        shown(field, keyfields::value(*held, field)),
                        shown(field, keyfields::value(profile.values, field))});
    }

    // The lambda shows kNoProfile as "none" and any other slot as its number.
    if (setsActive && key.active != active) {
        const auto slot = [](uint8_t index) {
            return index == KeyState::kNoProfile ? QStringLiteral("none") : QString::number(index);
        };
        out.append({QStringLiteral("activeProfile"), slot(key.active), slot(active)});
    }

    // Files only by what the key's list says; without one, nothing is known.
    if (!files)
        return out;
    if (!logoBytes.isEmpty()) {
        uint32_t version = 0;
        // The logo differs when the key does not list it, or lists it at any version other than
        // the plan's.
        if (!cSessReadFiles::listed(*files, keyfiles::logo(), &version) || version != logoVersion())
            out.append({QStringLiteral("logo"), listedText(*files, keyfiles::logo()),
                        QStringLiteral("%1 version %2")
                            .arg(QFileInfo(logoPath).fileName())
                            .arg(logoVersion())});
    }
    if (languageName == defaultLanguage()) {
        // With "Default", only a pack the key still lists is a difference.
        if (cSessReadFiles::listed(*files, keyfiles::languagePack()))
            out.append({QStringLiteral("language"), listedText(*files, keyfiles::languagePack()),
                        QStringLiteral("(none)")});
    } else if (!languagePack.isEmpty()) {
        uint32_t version = 0;
        if (!cSessReadFiles::listed(*files, keyfiles::languagePack(), &version) ||
            version != languageVersion())
            out.append({QStringLiteral("language"), listedText(*files, keyfiles::languagePack()),
                        QStringLiteral("%1 version %2").arg(languageName).arg(languageVersion())});
    }
    if (syncImagesAndSoftware) {
        // filesToUpdate is given the key's own list, so only the images it still needs are
        // reported, each as its own entry.
        for (const FileVersionMeta &image : AssetFileVersion(key.info).filesToUpdate(*files)) {
            // With its own logo, the plan leaves the set's logo out here as it does in Verify.
            if (!logoBytes.isEmpty() && isLogo(key.info, image))
                continue;
            out.append({QStringLiteral("syncImagesAndSoftware"),
                        listedText(*files, nameOnKey(image)),
                        QStringLiteral("%1 version %2")
                            .arg(QFileInfo(image.path).fileName())
                            .arg(image.version)});
        }
        FileVersionMeta package;
        if (AssetFileVersion::packageFor(key.info, &package)) {
            // As the synchronisation decides: no software listed, one of no
            // version, or one older than the package.
            bool listed = false;
            bool older = false;
            // Every software entry is checked: with a package version of 5, an entry at 4 is
            // older, and so is one at 0xFFFFFFFF, which the plain comparison alone would pass.
            for (const FileVersionMeta &file : *files)
                if (file.path == keyfiles::software()) {
                    listed = true;
                    older = older || file.version == kNoVersion || file.version < package.version;
                }
            // The planned side shows the package's versionText rather than its number.
            if (!listed || older)
                out.append({QStringLiteral("syncImagesAndSoftware"),
                            listedText(*files, keyfiles::software()),
                            QStringLiteral("%1 version %2")
                                .arg(keyfiles::software(), package.versionText)});
        }
    }
    return out;
}
