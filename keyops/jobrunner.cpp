/*
 * Runs a key job's steps in order against the one key on env.link, keeping env.key in step with
 * what the key reports back and appending an entry to the commissioning record for each write and
 * verify. run() walks the steps and hands each to runStep, which dispatches by kind; after a
 * failed step only steps marked always run, and a pulled key or a stop ends the job. Writes call
 * env.beforeWrite first, then read the key back and compare, so NotKept names the fields the key
 * did not take. keyFiles caches the key's file list between steps for fileStep, verify and the
 * report, and ownLogoReplaced carries a sync's logo choice over to verify. Observer callbacks are
 * optional and each is checked before it is called.
 */
#include "jobrunner.h"

#include "cfilesession.h"
#include "commissioningrecord.h"
#include "duplexinterface.h"
#include "filesessions.h"
#include "keyfields.h"
#include "keyfilelist.h"
#include "keyopslog.h"
#include "keysessions.h"
#include "keytags.h"

#include <QJsonArray>
#include <QJsonObject>

#include <array>

using Status = StepOutcome::Status;

namespace {
// Builds a StepOutcome with only status and detail set; every other field keeps its default, so
// callers add code, notKept or file counts themselves.
StepOutcome outcome(Status status, const QString &detail = QString())
{
    StepOutcome result;
    result.status = status;
    result.detail = detail;
    return result;
}
} // namespace

JobRunner::JobRunner(const Environment &environment, const Observer &observer)
    : env(environment), observer(observer)
{
}

KeyRead JobRunner::readKey(duplexInterface *link, KeyState *state, bool sameKey)
{
    // The info session sits in its own block, so it is gone before the profile session opens on
    // the same link.
    KeyRead read;
    KeyInfo info;
    {
        cSessReadInfo session(link);
        read.infoRead = session.execute();
        info = session.info();
    }
    if (sameKey) {
        // The key shown, read again: a record of another or of none is no answer.
        if (!read.infoRead || !info.valid || info.serial != state->info.serial) {
            qCDebug(lcKeyOps).noquote() << "Worker: the key did not answer the read of its info";
            read.infoRead = false;
            return read;
        }
        // Only a read that names the shown serial replaces the state's info; on a mismatch the
        // state is left as it was, profiles included, because the return comes before
        // forgetProfiles.
        state->info = info;
    } else if (read.infoRead) {
        // On a failed read of a new key the state keeps its earlier info, but supported below is
        // still false because it also needs infoRead.
        state->info = info;
    }

    // Every read starts from blank records: nothing of an earlier key, or an
    // earlier read, may be listed as this key's.
    state->forgetProfiles();
    read.supported = read.infoRead && state->info.supportsProfiles();
    // Set before the support check, so a key that keeps no profiles counts as fully read and
    // readStep or verify does not treat it as a failure.
    read.profilesRead = true;
    if (!read.supported)
        return read;

    // The session fills this local array and reports how many entries it wrote; the state is
    // touched only after the whole read succeeded, so a failed read leaves the profile slots
    // blank.
    std::array<NetProfile, KeyState::kMaxProfiles> profiles;
    cSessReadProfiles session(link, profiles.data(), &read.profileReceived);
    read.profilesRead = session.execute();
    if (!read.profilesRead) {
        read.profileFailure = session.exchangeFailure();
        return read;
    }
    for (int i = 0; i < session.profileCount(); ++i) {
        const NetProfile &profile = profiles[size_t(i)];
        // listed keeps every profile as the key sent it, out-of-range or repeated indices
        // included, while the state keeps only the first profile seen for each index below
        // kMaxProfiles.
        read.listed << profile;
        if (profile.index < KeyState::kMaxProfiles && !state->profiles[profile.index])
            state->profiles[profile.index] = profile;
    }
    state->active = session.activeProfile();
    // profilesRead is set only here, after a complete read; the write and delete steps use it to
    // decide whether the cached slots can be compared with.
    state->profilesRead = true;
    return read;
}

JobReport JobRunner::run(const KeyJob &job)
{
    JobReport report;
    // Titles and kinds are filled for every step up front and outcomes sized to match, so a step
    // skipped or never reached keeps a default outcome at its own index.
    report.name = job.name;
    for (const JobStep &step : job.steps) {
        report.titles << step.title();
        report.kinds << step.kind;
    }
    report.outcomes.resize(job.steps.size());

    const int count = int(job.steps.size());
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const JobStep &step = job.steps[i];
        // A job belongs to one key: once it went, or the job was stopped,
        // nothing more is tried.
        if (env.link->keyGone() || stopping()) {
            // The reason is recorded at the step that was about to run; KeyPulled wins over
            // Stopped when both hold.
            report.outcomes[i] = outcome(env.link->keyGone() ? Status::KeyPulled : Status::Stopped);
            break;
        }
        // Example: steps A, B and C with C marked always; A fails, so B is skipped with its
        // default outcome and C still runs.
        if (failed && !step.always)
            continue;
        if (observer.stepStarted)
            observer.stepStarted(i, count, step);
        StepOutcome result = runStep(job, step);
        report.outcomes[i] = result;
        if (observer.stepFinished)
            observer.stepFinished(i, result);
        // A key pulled or a stop seen inside the step ends the job at once, with no later
        // always-steps.
        if (result.status == Status::KeyPulled || result.status == Status::Stopped)
            break;
        // NotKept marks the job failed unless the job asks to go on, so a key that dropped one
        // field can still receive the remaining steps.
        if (!result.ok() && !(result.status == Status::NotKept && job.continueWhenNotKept))
            failed = true;
    }
    report.key = env.key->info;
    // The report takes a copy of the whole key state and, only when some step read it, the last
    // file list.
    report.state = *env.key;
    report.filesRead = keyFiles.has_value();
    if (keyFiles)
        report.files = *keyFiles;
    return report;
}

StepOutcome JobRunner::runStep(const KeyJob &job, const JobStep &step)
{
    switch (step.kind) {
    case JobStep::Kind::ReadKey:
        // The three file kinds share fileStep, which tells them apart by step.kind; a kind this
        // switch does not name falls out as a failure.
        return readStep(step);
    case JobStep::Kind::WriteInfo:
        return writeInfo(step);
    case JobStep::Kind::WriteProfile:
        return writeProfile(step);
    case JobStep::Kind::DeleteProfile:
        return deleteProfile(step);
    case JobStep::Kind::SetActive:
        return setActive(step);
    case JobStep::Kind::SyncFiles:
    case JobStep::Kind::ChangeLogo:
    case JobStep::Kind::SetLanguage:
        return fileStep(step);
    case JobStep::Kind::Register:
        return registerKey(job);
    case JobStep::Kind::ReadFiles:
        return readFilesStep();
    case JobStep::Kind::Verify:
        return verify(step);
    }
    return outcome(Status::Failed, QStringLiteral("unknown step"));
}

bool JobRunner::stopping() const
{
    // True when the link was cancelled or the optional stop callback asks for a stop; the step
    // methods and the registrar poll this.
    return env.link->isCancelled() || (env.stopRequested && env.stopRequested());
}

StepOutcome JobRunner::failureOf(const cSession &session) const
{
    // Order matters: a pulled key or a stop explains a failed exchange better than the session's
    // own reason, so both are checked before it.
    if (env.link->keyGone())
        return outcome(Status::KeyPulled);
    if (stopping())
        return outcome(Status::Stopped);
    switch (session.exchangeFailure()) {
    case ExchangeFailure::Refused: {
        StepOutcome refused = outcome(Status::Refused);
        // A refusal carries the key's refusal code for the caller to show.
        refused.code = session.refusalCode();
        return refused;
    }
    case ExchangeFailure::BadReply:
        return outcome(Status::Failed, QStringLiteral("the key's reply was not understood"));
    // No failure recorded, or no answer, both come out as NoAnswer, so a session that failed
    // without saying why still gives a status.
    case ExchangeFailure::None:
    case ExchangeFailure::NoAnswer:
        break;
    }
    return outcome(Status::NoAnswer);
}

StepOutcome JobRunner::readFailure(const KeyRead &read) const
{
    if (env.link->keyGone())
        return outcome(Status::KeyPulled);
    if (stopping())
        return outcome(Status::Stopped);
    // The detail says which half of the read failed: info first, then profiles.
    return outcome(Status::NoAnswer, read.infoRead ? QStringLiteral("the profiles were not read")
                                                   : QStringLiteral("the key was not read"));
}

StepOutcome JobRunner::readStep(const JobStep &step)
{
    // Reads as the same key, so a reply from another key counts as no answer and the shown key's
    // state stays unchanged.
    const KeyRead read = readKey(env.link, env.key, true);
    if (!read.infoRead || !read.profilesRead)
        return readFailure(read);
    if (step.show && observer.keyShown)
        observer.keyShown(read);
    return outcome(Status::Done);
}

StepOutcome JobRunner::writeInfo(const JobStep &step)
{
    // The target starts as the step's settings; its identity and version fields are overwritten
    // below with the key's own.
    KeyInfo target = step.info;
    const KeyInfo &key = env.key->info;
    // Identity and versions are the key's own; only settings are written.
    target.valid = true;
    target.serial = key.serial;
    target.box = key.box;
    target.softwareVersion = key.softwareVersion;
    target.hardwareVersion = key.hardwareVersion;
    // Only the bits in step.optionBits come from the step; the key's other option bits are kept,
    // see optionsAfter.
    if (step.info.changed & keyfield::Options)
        target.options = optionsAfter(step);
    uint16_t fields = step.info.changed;
    // With onlyDifferences the step's own mask is replaced by the bits of the fields the key does
    // not already hold, so an up-to-date key writes nothing and the step ends Unchanged.
    if (step.onlyDifferences) {
        fields = 0;
        for (const QString &field : keyfields::notKept(target, key))
            fields |= keyfields::bit(field);
    }
    // The fields are split into parts, each written in a session of its own; the part masks come
    // from cSessWriteInfo.
    QVector<uint16_t> parts = cSessWriteInfo::fittingParts(target, fields);
    // A write asked for as it is goes out even with nothing in it, as the key
    // expects of an "Update".
    if (parts.isEmpty() && !step.onlyDifferences && fields == 0)
        parts << 0;
    // Reached with onlyDifferences and nothing differing, or with a mask whose fields fit no part.
    if (parts.isEmpty())
        return outcome(Status::Unchanged);

    StepOutcome result = outcome(Status::Done);
    for (uint16_t part : parts) {
        // Each part is written with only its own bits in changed, which is also the mask its
        // record entry lists.
        target.changed = part;
        const StepOutcome written = writeInfoPart(target);
        result.notKept << written.notKept;
        // A part that failed outright stops the rest; NotKept parts go on and their fields add up
        // in the result.
        if (written.status != Status::Done && written.status != Status::NotKept)
            return written;
    }
    if (!result.notKept.isEmpty())
        result.status = Status::NotKept;
    return result;
}

StepOutcome JobRunner::writeInfoPart(const KeyInfo &target)
{
    // Called before each part, so a multi-part write calls it once per part.
    if (env.beforeWrite)
        env.beforeWrite();
    // Captured before the write so the record lists the change from what the key held.
    const KeyInfo before = env.key->info;
    StepOutcome result;
    QString reason;
    cSessWriteInfo session(env.link, target);
    if (!session.execute()) {
        result = failureOf(session);
        reason = QStringLiteral("no answer");
    } else {
        cSessReadInfo readBack(env.link);
        // The read-back only counts when it names the same serial; only then does the state take
        // the key's new info.
        if (readBack.execute() && readBack.info().valid &&
            readBack.info().serial == env.key->info.serial) {
            // The names of target fields the read-back does not match; any left over turn the part
            // into NotKept.
            result.notKept = keyfields::notKept(target, readBack.info());
            result.status = result.notKept.isEmpty() ? Status::Done : Status::NotKept;
            env.key->info = readBack.info();
        } else {
            qCDebug(lcKeyOps).noquote() << "Worker: the key info written could not be read back";
            // The status comes from the read-back session, while the detail says the write itself
            // may have arrived.
            result = failureOf(readBack);
            result.detail = QStringLiteral("the write was not read back");
            reason = QStringLiteral("not read back");
        }
    }
    // Every attempt is recorded, failed ones included, with reason "no answer" or "not read back";
    // the changes list is taken from before and target under the part's mask.
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("write key info"), before);
    entry.insert(QStringLiteral("changes"),
                 CommissioningRecord::changes(before, target, target.changed));
    CommissioningRecord::setOutcome(entry, result.ok(), result.notKept, reason);
    record(entry);
    return result;
}

bool JobRunner::profilesUsable(StepOutcome *result) const
{
    if (env.key->profilesRead)
        return true;
    *result = outcome(Status::Failed, env.key->info.supportsProfiles()
                                          ? QStringLiteral("the profiles were not read")
                                          : QStringLiteral("the key keeps no profiles"));
    return false;
}

StepOutcome JobRunner::writeProfile(const JobStep &step)
{
    const NetProfile &profile = step.profile;
    const uint8_t slot = profile.index;
    const bool inRange = slot < KeyState::kMaxProfiles;
    StepOutcome result;
    // Comparing needs the read profile list; without it the step fails here rather than writing
    // blind.
    if (step.onlyDifferences) {
        if (!profilesUsable(&result))
            return result;
        const std::optional<NetProfile> &held =
            inRange ? env.key->profiles[slot] : std::optional<NetProfile>();
        // Unchanged only when the slot is held and no field of the step's profile differs from it.
        if (held && keyfields::notKept(profile, *held).isEmpty())
            return outcome(Status::Unchanged);
    }
    if (env.beforeWrite)
        env.beforeWrite();
    // Copied before the write so the record can tell a new profile from a changed one.
    const std::optional<NetProfile> before =
        inRange ? env.key->profiles[slot] : std::optional<NetProfile>();
    QString reason;
    cSessWriteProfile session(env.link, profile, env.key->info.serial);
    if (!session.execute()) {
        result = failureOf(session);
        reason = QStringLiteral("no answer");
    } else if (!inRange) {
        result = outcome(Status::Failed, QStringLiteral("the slot cannot be read back"));
        reason = QStringLiteral("not read back");
    } else {
        // The read-back asks for the slot at the position the state expects it, and its result
        // replaces the cached slot.
        cSessReadProfile readBack(env.link, slot, env.key->expectedPosition(slot));
        if (readBack.execute()) {
            if (readBack.found()) {
                result.notKept = keyfields::notKept(profile, readBack.profile());
                env.key->profiles[slot] = readBack.profile();
            } else {
                // A slot the key no longer lists after the write counts as keeping none of the
                // profile's fields, and the cache is cleared.
                result.notKept = keyfields::profileNames();
                env.key->profiles[slot].reset();
            }
            result.status = result.notKept.isEmpty() ? Status::Done : Status::NotKept;
        } else {
            qCDebug(lcKeyOps).noquote() << "Worker: the profile written could not be read back";
            result = failureOf(readBack);
            result.detail = QStringLiteral("the write was not read back");
            reason = QStringLiteral("not read back");
        }
    }
    // The entry takes env.key->info after the write; changes against a null before list all fields
    // of the profile.
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("write profile"), env.key->info);
    entry.insert(QStringLiteral("slot"), int(slot));
    entry.insert(QStringLiteral("name"), profile.name);
    entry.insert(QStringLiteral("changes"),
                 CommissioningRecord::changes(before ? &*before : nullptr, profile));
    CommissioningRecord::setOutcome(entry, result.ok(), result.notKept, reason);
    record(entry);
    return result;
}

StepOutcome JobRunner::deleteProfile(const JobStep &step)
{
    const uint8_t index = step.slot;
    const bool inRange = index < KeyState::kMaxProfiles;
    KeyState &key = *env.key;
    // With onlyDifferences an out-of-range index counts as held when any slot is held, which
    // matches the delete-all case below.
    if (step.onlyDifferences) {
        // A key that keeps no profiles holds none to delete.
        if (!key.profilesRead)
            return outcome(Status::Unchanged);
        const bool held = inRange ? bool(key.profiles[index])
                                  : std::any_of(key.profiles.begin(), key.profiles.end(),
                                                [](const auto &p) { return p.has_value(); });
        if (!held)
            return outcome(Status::Unchanged);
    }
    if (env.beforeWrite)
        env.beforeWrite();
    // The name is taken before the delete, while the cache still holds the slot, so the record can
    // name it.
    const QString name = inRange && key.profiles[index] ? key.profiles[index]->name : QString();
    cSessDeleteProfile session(env.link, index, key.info.serial);
    const bool ok = session.execute();
    // A delete of kNoProfile that succeeded clears every cached slot and the active profile; a
    // delete of one slot clears the active profile only when it was that slot.
    if (ok && index == KeyState::kNoProfile) {
        key.profiles.fill(std::nullopt);
        key.active = KeyState::kNoProfile;
    } else if (ok && inRange) {
        key.profiles[index].reset();
        if (key.active == index)
            key.active = KeyState::kNoProfile;
    }
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("delete profile"), key.info);
    entry.insert(QStringLiteral("slot"), int(index));
    if (!name.isEmpty())
        entry.insert(QStringLiteral("name"), name);
    // Any failed delete is recorded with reason "no answer", while the returned outcome comes from
    // failureOf and may say refused, pulled or stopped.
    CommissioningRecord::setOutcome(entry, ok, {}, ok ? QString() : QStringLiteral("no answer"));
    record(entry);
    return ok ? outcome(Status::Done) : failureOf(session);
}

StepOutcome JobRunner::setActive(const JobStep &step)
{
    const uint8_t index = step.slot;
    KeyState &key = *env.key;
    if (step.onlyDifferences) {
        // With no profiles read, clearing the active profile needs nothing, while activating a
        // slot fails with the detail from profilesUsable.
        if (!key.profilesRead) {
            if (index == KeyState::kNoProfile)
                return outcome(Status::Unchanged);
            StepOutcome result;
            profilesUsable(&result);
            return result;
        }
        if (key.active == index)
            return outcome(Status::Unchanged);
    }
    if (env.beforeWrite)
        env.beforeWrite();
    cSessSetActive session(env.link, index, key.info.serial);
    const bool ok = session.execute();
    // The state's active profile changes only when the key answered.
    if (ok)
        key.active = index;
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("activate profile"), key.info);
    entry.insert(QStringLiteral("slot"), int(index));
    // The name comes from the cached slot, so an unread or empty slot is recorded by number only.
    if (index < KeyState::kMaxProfiles && key.profiles[index])
        entry.insert(QStringLiteral("name"), key.profiles[index]->name);
    CommissioningRecord::setOutcome(entry, ok, {}, ok ? QString() : QStringLiteral("no answer"));
    record(entry);
    return ok ? outcome(Status::Done) : failureOf(session);
}

uint8_t JobRunner::optionsAfter(const JobStep &step) const
{
    // Example: key options 0b1010, optionBits 0b0011, step options 0b0001 give (0b1010 & ~0b0011)
    // | (0b0001 & 0b0011) = 0b1000 | 0b0001 = 0b1001.
    return uint8_t((env.key->info.options & ~step.optionBits) |
                   (step.info.options & step.optionBits));
}

bool JobRunner::fileInPlace(const JobStep &step) const
{
    // Without a file list read in this job nothing counts as in place, so callers read the list
    // first.
    if (!keyFiles)
        return false;
    // A removal is in place when the key lists no language pack.
    if (step.kind == JobStep::Kind::SetLanguage && step.file == QLatin1String("delete"))
        return !cSessReadFiles::listed(*keyFiles, keyfiles::languagePack());
    const QString name =
        step.kind == JobStep::Kind::ChangeLogo ? keyfiles::logo() : keyfiles::languagePack();
    uint32_t version = 0;
    // Otherwise the logo or pack must be listed under exactly the step's version; a higher one
    // does not count.
    return cSessReadFiles::listed(*keyFiles, name, &version) && version == step.fileVersion;
}

bool JobRunner::readFileList(StepOutcome *failed)
{
    cSessReadFiles session(env.link);
    if (!session.execute()) {
        *failed = failureOf(session);
        // Only a plain no-answer or failure gets the file-list detail; pulled, stopped and refused
        // keep what failureOf gave them.
        if (failed->status == Status::NoAnswer || failed->status == Status::Failed)
            failed->detail = QStringLiteral("the key's file list was not read");
        return false;
    }
    // The list stays cached for later steps and for the report.
    keyFiles = session.files();
    return true;
}

StepOutcome JobRunner::readFilesStep()
{
    StepOutcome failed;
    return readFileList(&failed) ? outcome(Status::Done) : failed;
}

StepOutcome JobRunner::fileStep(const JobStep &step)
{
    const KeyInfo &key = env.key->info;
    // A logo or pack sent under a version of its own is known again in the
    // key's file list; so is the absence of a pack.
    const bool removal =
        step.kind == JobStep::Kind::SetLanguage && step.file == QLatin1String("delete");
    // A sync is never checked this way; a logo or pack is checked only when sent under a version
    // of its own, and a removal only when onlyDifferences asks for it.
    const bool checkable = step.kind != JobStep::Kind::SyncFiles &&
                           (step.fileVersion != 0 || (removal && step.onlyDifferences));
    if (checkable && step.onlyDifferences) {
        StepOutcome failed;
        if (!readFileList(&failed))
            return failed;
        if (fileInPlace(step))
            return outcome(Status::Unchanged);
    }
    std::unique_ptr<cFileSession> session;
    QString event;
    // Without a maker, or when the maker does not offer the versioned call and returns null,
    // session stays empty and the step fails below.
    if (env.files) {
        switch (step.kind) {
        case JobStep::Kind::SyncFiles:
            qCDebug(lcKeyOps).noquote()
                << "USBthread: Key version" << key.keyType() << "update to" << step.package.path;
            // Once set, nothing in this runner clears it, so a later verify takes the logo as
            // meant to be replaced.
            if (step.ownLogo == JobStep::OwnLogo::Replaced)
                ownLogoReplaced = true;
            // The last argument keeps the technician's own logo unless the step says to replace
            // it.
            session = env.files->writeIcons(env.link, key, step.package,
                                            step.ownLogo != JobStep::OwnLogo::Replaced);
            event = QStringLiteral("sync icons");
            break;
        case JobStep::Kind::ChangeLogo:
            session = step.fileVersion != 0
                          ? env.files->changeLogoAs(env.link, uint32_t(key.keyType()), step.file,
                                                    key.truly, step.fileVersion)
                          : env.files->changeLogo(env.link, uint32_t(key.keyType()), step.file,
                                                  key.truly);
            event = QStringLiteral("change logo");
            break;
        default:
            // A removal always goes through setVocabulary, which takes the path "delete" as the
            // removal, even when a version is given.
            session = step.fileVersion != 0 && !removal
                          ? env.files->setVocabularyAs(env.link, uint32_t(key.keyType()), step.file,
                                                       step.fileVersion)
                          : env.files->setVocabulary(env.link, uint32_t(key.keyType()), step.file);
            event = QStringLiteral("change vocabulary");
            break;
        }
    }
    if (!session) {
        qCDebug(lcKeyOps).noquote() << "Worker: no session for this file request, dropped";
        return outcome(Status::Failed, QStringLiteral("no session for this file request"));
    }
    // Called only after a session exists, so a dropped request writes nothing.
    if (env.beforeWrite)
        env.beforeWrite();
    // Relayed as they are emitted, so they reach the forms in order with the
    // outcome.
    if (observer.progress)
        QObject::connect(session.get(), &cFileSession::progress,
                         [this](int value) { observer.progress(value); });
    if (observer.currentFile)
        QObject::connect(session.get(), &cFileSession::currentFile,
                         [this](const QString &file) { observer.currentFile(file); });
    if (observer.fileProgress)
        QObject::connect(session.get(), &cFileSession::transferProgress,
                         [this](int file, int files, const QString &name, int percent) {
                             observer.fileProgress(file, files, name, percent);
                         });
    // After execute every connection from the session is dropped, so no progress relays reach the
    // observer once the step's outcome is known.
    const bool done = session->execute();
    // Taken now, before the session is released below; it decides whether the key gets the
    // firmware notice.
    const bool firmware = done && session->binarySent();
    QObject::disconnect(session.get(), nullptr, nullptr, nullptr);

    StepOutcome result = done ? outcome(Status::Done) : failureOf(*session);
    // The counts are filled whether or not the run succeeded, so a partial transfer shows how far
    // it got.
    result.filesDone = int(session->filesSent().size());
    result.filesTotal = session->filesPlanned();
    if (!done && result.status != Status::KeyPulled && result.status != Status::Stopped) {
        // A file the key did not answer for or turned down says so; anything
        // else (a file that cannot be read, a refused removal) is a failure
        // in its own words.
        if (session->exchangeFailure() != ExchangeFailure::NoAnswer &&
            session->exchangeFailure() != ExchangeFailure::Refused)
            result.status = Status::Failed;
        result.detail = session->failure().isEmpty() ? QStringLiteral("a file did not arrive")
                                                     : session->failure();
    }

    // Recorded before the window hears the outcome, so what it shows next
    // already holds this entry.
    QJsonObject entry = CommissioningRecord::entry(event, key);
    QJsonArray files;
    // Every file the session reports as sent is listed with its version, also after a failure.
    for (const cFileSession::SentFile &file : session->filesSent())
        files.append(QJsonObject{{QStringLiteral("name"), file.name},
                                 {QStringLiteral("version"), qint64(file.version)}});
    entry.insert(QStringLiteral("files"), files);
    if (!session->filesRemoved().isEmpty())
        entry.insert(QStringLiteral("removed"),
                     QJsonArray::fromStringList(session->filesRemoved()));
    // The own-logo choice is recorded only for syncs where it was asked.
    if (step.kind == JobStep::Kind::SyncFiles && step.ownLogo != JobStep::OwnLogo::NotAsked)
        entry.insert(QStringLiteral("ownLogo"), step.ownLogo == JobStep::OwnLogo::Kept
                                                    ? QStringLiteral("kept")
                                                    : QStringLiteral("replaced"));
    QString reason;
    if (!done)
        reason = session->failure().isEmpty() ? QStringLiteral("a file did not arrive")
                                              : session->failure();
    CommissioningRecord::setOutcome(entry, done, {}, reason);
    record(entry);
    // The session is released before the firmware notice and the re-read, which use the same link.
    session.reset();

    if (firmware) {
        // The notice and the re-read do not change the step's outcome.
        sendFirmwareNotice();
        if (step.show)
            showNewSoftware();
    }

    // Checked as far as the key can tell: its file list names the file at
    // the version sent, or no pack after a removal.
    if (checkable && result.status == Status::Done) {
        StepOutcome failed;
        if (!readFileList(&failed))
            return failed;
        if (!fileInPlace(step)) {
            qCDebug(lcKeyOps).noquote() << "Worker: the key does not list the file sent as sent";
            result.status = Status::NotKept;
            result.notKept << (step.kind == JobStep::Kind::ChangeLogo ? keyfiles::logo()
                                                                      : keyfiles::languagePack());
        }
    }
    return result;
}

StepOutcome JobRunner::verify(const JobStep &step)
{
    const KeyExpectation &expect = step.expect;
    // Verify always reads the key afresh as the same key, so it compares against what the key
    // holds now, not the cache.
    const KeyRead read = readKey(env.link, env.key, true);
    if (!read.infoRead || !read.profilesRead)
        return readFailure(read);
    const KeyState &key = *env.key;
    QStringList differ;

    if (expect.fields) {
        // A throwaway step lets optionsAfter merge the expected option bits into the options the
        // key just reported.
        JobStep values;
        values.info = expect.info;
        values.optionBits = expect.optionBits;
        KeyInfo target = expect.info;
        target.changed = expect.fields;
        target.options = optionsAfter(values);
        differ << keyfields::notKept(target, key.info);
    }
    for (const NetProfile &profile : expect.profiles) {
        // A slot outside the state's range can never be held, so an expected profile there is
        // always reported as missing.
        const std::optional<NetProfile> held = profile.index < KeyState::kMaxProfiles
                                                   ? key.profiles[profile.index]
                                                   : std::optional<NetProfile>();
        if (!held) {
            differ << QStringLiteral("profile %1").arg(profile.index);
            continue;
        }
        for (const QString &field : keyfields::notKept(profile, *held))
            differ
                << QStringLiteral("profile %1 %2").arg(profile.index).arg(keyfields::title(field));
    }
    // Slots out of range are skipped, so they never count as still held.
    for (uint8_t slot : expect.absent)
        if (slot < KeyState::kMaxProfiles && key.profiles[slot])
            differ << QStringLiteral("profile %1 (to be deleted)").arg(slot);
    if (expect.checkActive && key.active != expect.active)
        differ << QStringLiteral("active");

    // The file list is read only when files are expected; failing to read it fails the whole
    // verify before any record is written.
    if (!expect.files.isEmpty()) {
        StepOutcome failed;
        if (!readFileList(&failed))
            return failed;
        for (const FileExpectation &file : expect.files) {
            uint32_t version = 0;
            const bool listed = cSessReadFiles::listed(*keyFiles, file.name, &version);
            bool right = false;
            switch (file.rule) {
            case FileExpectation::Rule::Exactly:
                right = listed && version == file.version;
                break;
            case FileExpectation::Rule::AtLeast:
                // AtLeast accepts a newer version than expected.
                right = listed && version >= file.version;
                // A sync keeps the technician's own logo unless told to
                // replace it: the image set's logo is not missing then.
                if (!right && listed && file.name == keyfiles::logo() && !ownLogoReplaced &&
                    keyfiles::isOwnLogoVersion(version))
                    right = true;
                break;
            case FileExpectation::Rule::Absent:
                // Absent holds only when the key does not list the file at all, whatever version.
                right = !listed;
                break;
            }
            if (!right)
                differ << file.name;
        }
    }

    StepOutcome result = outcome(differ.isEmpty() ? Status::Done : Status::NotKept);
    result.notKept = differ;
    if (!differ.isEmpty())
        qCDebug(lcKeyOps).noquote()
            << "Worker: the key does not hold" << differ.join(QStringLiteral(", "));
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("verify"), key.info);
    // Recorded with no reason; the fields that differ go in as not kept.
    CommissioningRecord::setOutcome(entry, result.ok(), result.notKept);
    record(entry);
    return result;
}

void JobRunner::showNewSoftware()
{
    // The files are on the key whatever this read finds: a key that restarts
    // on its new software and does not answer (or goes and comes back, read
    // then on connect) leaves the sync done.
    const QString before = env.key->info.softwareVersion;
    // Read as the same key, so an answer from another key counts as not read and the state is left
    // unchanged.
    const KeyRead read = readKey(env.link, env.key, true);
    if (!read.infoRead) {
        qCDebug(lcKeyOps).noquote() << "Worker: the key was not read again after its new software";
        return;
    }
    qCDebug(lcKeyOps).noquote() << "Worker: the key ran software" << before << "and now runs"
                                << env.key->info.softwareVersion;
    if (observer.keyShown)
        observer.keyShown(read);
}

StepOutcome JobRunner::registerKey(const KeyJob &job)
{
    // Without a registrar the step fails; otherwise the registrar's outcome is the step's, and it
    // is handed a callback that polls stopping().
    if (!job.registrar)
        return outcome(Status::Failed, QStringLiteral("no login to the key-management server"));
    return job.registrar->registerKey(env.key->info, [this] { return stopping(); });
}

void JobRunner::sendFirmwareNotice()
{
    // Tells the key a new firmware image is there; no reply is awaited.
    KMessage notice(keycode::Request);
    // The message carries only the SoftwareVersion tag with an empty value.
    notice.append(std::make_unique<KTagString>(keytag::SoftwareVersion, QByteArray()));
    uint8_t buffer[1024];
    // Only the length serialise returns is sent.
    const size_t length = notice.serialise(buffer, sizeof buffer);
    env.link->send(buffer, uint32_t(length));
}

void JobRunner::record(const QJsonObject &entry) const
{
    // No data folder means nothing is recorded; a failed append is logged by append and does not
    // change the step's outcome.
    if (!env.dataFolder.isEmpty())
        CommissioningRecord(env.dataFolder).append(entry);
}
