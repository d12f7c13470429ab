/*
 * Builds the step lists a worker runs on one key, and reads back what came of them. JobStep's
 * factories fill only the fields their kind uses. KeyJob::restore chains them into a first read,
 * the writes that differ and a closing read. StepOutcome and JobReport turn per-step statuses into
 * the technician's words and into a verdict for the whole job. KeyState holds the key's profiles
 * by slot and can freeze them, with its info, into a KeySnapshot that restore takes back.
 */
#include "keyjob.h"

#include "keyfields.h"
#include "keysnapshot.h"
#include "keystate.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>

namespace {
// Looks texts up in the "KeyJob" translation context, so every title and reason here shares one
// set of translations.
QString tr(const char *text)
{
    return QCoreApplication::translate("KeyJob", text);
}
} // namespace

// --- KeyState ------------------------------------------------------------------

uint8_t KeyState::expectedPosition(uint8_t slot) const
{
    // Counts the held slots below slot, with the range capped at kMaxProfiles. Example: with slots
    // 0 and 3 held, slot 4 gives 2, the place slot 4 would take in a list of held profiles in slot
    // order.
    const auto below =
        std::count_if(profiles.begin(), profiles.begin() + std::min<int>(slot, kMaxProfiles),
                      [](const std::optional<NetProfile> &p) { return p.has_value(); });
    return uint8_t(below);
}

void KeyState::forgetProfiles()
{
    // Clearing profilesRead as well means a later snapshot() carries no profiles and no active
    // slot until the profiles are read again.
    profiles.fill(std::nullopt);
    active = kNoProfile;
    profilesRead = false;
}

KeySnapshot KeyState::snapshot() const
{
    KeySnapshot snapshot;
    snapshot.taken = QDateTime::currentDateTimeUtc();
    snapshot.info = info;
    // changed is cleared so the snapshot holds values only; restore chooses the fields to write
    // itself.
    snapshot.info.changed = 0;
    snapshot.profilesRead = profilesRead;
    // Without a profile read, the snapshot's profile list stays empty and active is not copied, so
    // restore writes no profiles from it.
    if (profilesRead) {
        // Only held slots go in, in slot order; each profile keeps its own index, which restore
        // uses to put it back in the same slot.
        for (const auto &profile : profiles)
            if (profile)
                snapshot.profiles << *profile;
        snapshot.active = active;
    }
    return snapshot;
}

// --- JobStep -------------------------------------------------------------------

JobStep JobStep::readKey(bool show)
{
    JobStep step;
    step.kind = Kind::ReadKey;
    step.show = show;
    return step;
}

JobStep JobStep::writeInfo(const KeyInfo &values, uint16_t fields, bool onlyDifferences,
                           uint8_t optionBits)
{
    JobStep step;
    step.kind = Kind::WriteInfo;
    step.info = values;
    // valid is forced true because cSessWriteInfo::execute sends nothing for an invalid record;
    // fields replaces whatever changed the given values carried.
    step.info.valid = true;
    step.info.changed = fields;
    step.onlyDifferences = onlyDifferences;
    step.optionBits = optionBits;
    return step;
}

JobStep JobStep::writeProfile(const NetProfile &profile, bool onlyDifferences)
{
    JobStep step;
    step.kind = Kind::WriteProfile;
    step.profile = profile;
    step.slot = profile.index;
    step.onlyDifferences = onlyDifferences;
    return step;
}

JobStep JobStep::deleteProfile(uint8_t slot, bool onlyIfHeld)
{
    JobStep step;
    step.kind = Kind::DeleteProfile;
    step.slot = slot;
    // onlyIfHeld is stored in onlyDifferences: a delete with it sends nothing when the slot
    // already holds no profile.
    step.onlyDifferences = onlyIfHeld;
    return step;
}

JobStep JobStep::setActive(uint8_t slot, bool onlyDifferences)
{
    JobStep step;
    step.kind = Kind::SetActive;
    step.slot = slot;
    step.onlyDifferences = onlyDifferences;
    return step;
}

JobStep JobStep::syncFiles(const FileVersionMeta &package, OwnLogo ownLogo)
{
    JobStep step;
    step.kind = Kind::SyncFiles;
    step.package = package;
    step.ownLogo = ownLogo;
    return step;
}

JobStep JobStep::changeLogo(const QString &bitmap, uint32_t version, bool onlyDifferences)
{
    JobStep step;
    step.kind = Kind::ChangeLogo;
    step.file = bitmap;
    step.fileVersion = version;
    step.onlyDifferences = onlyDifferences;
    return step;
}

JobStep JobStep::setLanguage(const QString &pack, uint32_t version, bool onlyDifferences)
{
    JobStep step;
    step.kind = Kind::SetLanguage;
    step.file = pack;
    step.fileVersion = version;
    step.onlyDifferences = onlyDifferences;
    return step;
}

JobStep JobStep::registerKey()
{
    JobStep step;
    step.kind = Kind::Register;
    return step;
}

JobStep JobStep::readFiles()
{
    JobStep step;
    step.kind = Kind::ReadFiles;
    return step;
}

JobStep JobStep::verify(const KeyExpectation &expect)
{
    JobStep step;
    step.kind = Kind::Verify;
    step.expect = expect;
    return step;
}

bool JobStep::writesKey() const
{
    // ReadKey, Register, ReadFiles and Verify do not write to the key; every other kind, SyncFiles
    // included, counts as writing it.
    return kind != Kind::ReadKey && kind != Kind::Register && kind != Kind::ReadFiles &&
           kind != Kind::Verify;
}

QString JobStep::title() const
{
    switch (kind) {
    case Kind::ReadKey:
        return tr("Read the key");
    case Kind::WriteInfo:
        return tr("Write key info");
    case Kind::WriteProfile:
        return tr("Save profile %1 (%2)").arg(profile.index).arg(profile.name);
    case Kind::DeleteProfile:
        return slot == KeyState::kNoProfile ? tr("Delete every profile")
                                            : tr("Delete profile %1").arg(slot);
    case Kind::SetActive:
        return slot == KeyState::kNoProfile ? tr("No active profile")
                                            : tr("Make profile %1 active").arg(slot);
    case Kind::SyncFiles:
        return tr("Bring images and software up to date");
    case Kind::ChangeLogo:
        return tr("Write the logo");
    case Kind::SetLanguage:
        // The file name "delete" is the removal request, not a path.
        return file == QLatin1String("delete") ? tr("Remove the language pack")
                                               : tr("Write the language pack");
    case Kind::Register:
        return tr("Add the key to the key-management server");
    case Kind::ReadFiles:
        return tr("Read the key's file list");
    case Kind::Verify:
        return tr("Check the key");
    }
    return QString();
}

// --- StepOutcome -----------------------------------------------------------------

QString StepOutcome::reason() const
{
    QString text;
    // Done and Unchanged give an empty reason and Failed gives detail alone; every other status
    // gets ": detail" appended when detail is set. Example: Refused with code 1 and detail "busy"
    // reads "the key refused the command (code 1): busy".
    switch (status) {
    case Status::NotRun:
        text = tr("not run");
        break;
    case Status::Done:
    case Status::Unchanged:
        return QString();
    case Status::NoAnswer:
        text = tr("the key did not answer in time");
        break;
    case Status::Refused:
        // A code of -1 means the key sent none, so the number is left out.
        text = code >= 0 ? tr("the key refused the command (code %1)").arg(code)
                         : tr("the key refused the command");
        break;
    case Status::NotKept:
        text = tr("the key acknowledged but did not keep: %1").arg(keyfields::titles(notKept));
        break;
    case Status::KeyPulled:
        text = tr("the key was pulled");
        break;
    case Status::Stopped:
        text = tr("stopped");
        break;
    case Status::Failed:
        return detail.isEmpty() ? tr("failed") : detail;
    }
    if (!detail.isEmpty())
        text += QStringLiteral(": ") + detail;
    return text;
}

QString StepOutcome::statusName(Status status)
{
    // Fixed English names, not run through tr(), unlike reason().
    switch (status) {
    case Status::NotRun:
        return QStringLiteral("not run");
    case Status::Done:
        return QStringLiteral("done");
    case Status::Unchanged:
        return QStringLiteral("unchanged");
    case Status::NoAnswer:
        return QStringLiteral("no answer");
    case Status::Refused:
        return QStringLiteral("refused");
    case Status::NotKept:
        return QStringLiteral("not kept");
    case Status::KeyPulled:
        return QStringLiteral("key pulled");
    case Status::Stopped:
        return QStringLiteral("stopped");
    case Status::Failed:
        return QStringLiteral("failed");
    }
    return QString();
}

// --- KeyJob ----------------------------------------------------------------------

KeyJob KeyJob::restore(const KeySnapshot &snapshot, const QString &keySerial)
{
    KeyJob job;
    job.name = QStringLiteral("restore");
    // Set so that a field the key does not keep is only reported, and the remaining writes still
    // run.
    job.continueWhenNotKept = true;
    // What the key holds now decides what has to be written.
    job.steps << JobStep::readKey();
    // The TRULY flag tells which display the key has: it stays with the key.
    const uint16_t fields = snapshot.info.serial == keySerial
                                ? keyfields::kSettings
                                : uint16_t(keyfields::kSettings & ~keyfield::Truly);
    // With onlyDifferences, fields the key already holds, as the first step read them, count as
    // Unchanged and are not sent.
    job.steps << JobStep::writeInfo(snapshot.info, fields, true);
    if (snapshot.profilesRead) {
        // Indexes at or past kMaxProfiles mark nothing here, yet their profiles still get a write
        // step below.
        std::array<bool, KeyState::kMaxProfiles> wanted{};
        for (const NetProfile &profile : snapshot.profiles)
            if (profile.index < KeyState::kMaxProfiles)
                wanted[profile.index] = true;
        // Slots the snapshot does not hold go, so the key ends with its profiles only.
        for (uint8_t slot = 0; slot < KeyState::kMaxProfiles; ++slot)
            if (!wanted[slot])
                job.steps << JobStep::deleteProfile(slot, true);
        for (const NetProfile &profile : snapshot.profiles)
            job.steps << JobStep::writeProfile(profile, true);
        // Comes after the deletes and writes, so the slot it names has been written by the time it
        // runs.
        job.steps << JobStep::setActive(snapshot.active, true);
    }
    // The window shows what the key holds now, whatever came of it.
    JobStep last = JobStep::readKey(true);
    last.always = true;
    job.steps << last;
    return job;
}

// --- JobReport -------------------------------------------------------------------

bool JobReport::ok() const
{
    // A job is ok when every outcome is Done or Unchanged; a report with no outcomes is ok.
    return failedStep() < 0;
}

int JobReport::failedStep() const
{
    // Outcomes are scanned in step order, so the step that ended the job is found before the
    // NotRun outcomes that follow it.
    for (int i = 0; i < outcomes.size(); ++i)
        if (!outcomes[i].ok())
            return i;
    return -1;
}

int JobReport::stepsDone() const
{
    return int(std::count_if(outcomes.begin(), outcomes.end(),
                             [](const StepOutcome &outcome) { return outcome.ok(); }));
}

QStringList JobReport::notKept() const
{
    QStringList fields;
    for (const StepOutcome &outcome : outcomes)
        fields << outcome.notKept;
    // removeDuplicates keeps each first occurrence, so fields stay in the order the steps first
    // reported them.
    fields.removeDuplicates();
    return fields;
}

StepOutcome::Status JobReport::endedBy() const
{
    // The first pull or stop is returned; a failure of any other status does not count as ending
    // the job early.
    for (const StepOutcome &outcome : outcomes)
        if (outcome.status == StepOutcome::Status::KeyPulled ||
            outcome.status == StepOutcome::Status::Stopped)
            return outcome.status;
    return StepOutcome::Status::NotRun;
}

void registerJobMetaTypes()
{
    // Queued signals across threads can carry these types only once they are registered under
    // these names, so this must run before such connections deliver them.
    qRegisterMetaType<StepOutcome>("StepOutcome");
    qRegisterMetaType<JobReport>("JobReport");
    qRegisterMetaType<KeyJob>("KeyJob");
}
