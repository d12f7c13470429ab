/*
 * Builds, compares and describes the scope of a write to one key: the key-info bits, the profile
 * slots and whether the active slot is touched. everything and writtenBy produce a scope, between
 * narrows one to what really differs between two snapshots, describe turns the result into lines
 * for the technician, and job turns it into a KeyJob. Comparisons go through keyfields, so values
 * are judged in the form the key holds them. Secret fields appear in the lines by title only,
 * never by value.
 */
#include "keychanges.h"

#include "keyfields.h"
#include "keyinfo.h"
#include "keystate.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("KeyChanges", text);
}

// Searches by each profile's own index, not its position in the vector; the pointer points into
// picture and is valid only while picture is unchanged.
const NetProfile *profileIn(const KeySnapshot &picture, uint8_t slot)
{
    for (const NetProfile &profile : picture.profiles)
        if (profile.index == slot)
            return &profile;
    return nullptr;
}

QString shown(const QString &text)
{
    return text.isEmpty() ? tr("(empty)") : text;
}

// Only these two option bits are named and any other set bit is left out, so a value with neither
// of them reads "none".
QString optionsText(uint8_t options)
{
    QStringList set;
    if (options & keyoption::ManualTransactionDownload)
        set << tr("Manual Transaction Download");
    if (options & keyoption::FlipScreen)
        set << tr("Flip Screen");
    return set.isEmpty() ? tr("none") : set.join(QStringLiteral(", "));
}

// Options and Truly get readable text; every other bit goes through keyfields::value, and an empty
// result shows as "(empty)".
QString fieldValue(const KeyInfo &info, uint16_t bit)
{
    if (bit == keyfield::Options)
        return optionsText(info.options);
    if (bit == keyfield::Truly)
        return info.truly ? tr("on") : tr("off");
    return shown(keyfields::value(info, bit));
}

// A slot at or past kMaxProfiles reads "none"; a held slot reads like "3 (extra)", and one the
// picture does not hold reads as its number alone.
QString slotText(const KeySnapshot &picture, uint8_t slot)
{
    if (slot >= KeyState::kMaxProfiles)
        return tr("none");
    const NetProfile *profile = profileIn(picture, slot);
    return profile ? QStringLiteral("%1 (%2)").arg(slot).arg(profile->name) : QString::number(slot);
}

} // namespace

// Lists every slot from 0 to kMaxProfiles − 1 in ascending order, so between will compare them
// all.
KeyChanges KeyChanges::everything(uint16_t fields)
{
    KeyChanges scope;
    scope.fields = fields;
    for (uint8_t slot = 0; slot < KeyState::kMaxProfiles; ++slot)
        scope.profileSlots << slot;
    scope.active = true;
    return scope;
}

KeyChanges KeyChanges::writtenBy(const KeyJob &job)
{
    KeyChanges scope;
    // Marks are gathered across all steps, so a slot written by several steps is listed once, and
    // the list comes out in ascending slot order.
    bool written[KeyState::kMaxProfiles] = {};
    for (const JobStep &step : job.steps) {
        switch (step.kind) {
        case JobStep::Kind::WriteInfo:
            scope.fields |= step.info.changed;
            break;
        case JobStep::Kind::WriteProfile:
            // A profile index at or past kMaxProfiles marks nothing.
            if (step.profile.index < KeyState::kMaxProfiles)
                written[step.profile.index] = true;
            break;
        case JobStep::Kind::DeleteProfile:
            // A slot at or past kMaxProfiles is taken to touch every slot.
            if (step.slot < KeyState::kMaxProfiles)
                written[step.slot] = true;
            else
                std::fill(std::begin(written), std::end(written), true);
            // Deleting the active profile leaves the key without one.
            scope.active = true;
            break;
        case JobStep::Kind::SetActive:
            scope.active = true;
            break;
        default:
            break;
        }
    }
    for (uint8_t slot = 0; slot < KeyState::kMaxProfiles; ++slot)
        if (written[slot])
            scope.profileSlots << slot;
    return scope;
}

KeyChanges KeyChanges::between(const KeySnapshot &now, const KeySnapshot &wanted,
                               const KeyChanges &scope)
{
    KeyChanges changes;
    // The copy carries wanted's values with only scope's bits as changed, so notKept tests just
    // the fields in scope; for example, with only the Apn bit in scope and the apns differing,
    // fields becomes the Apn bit.
    KeyInfo written = wanted.info;
    written.changed = scope.fields;
    changes.fields = keyfields::mask(keyfields::notKept(written, now.info));
    // Unless both pictures hold the profile list, only fields are compared, and profileSlots and
    // active stay empty and false.
    if (!now.profilesRead || !wanted.profilesRead)
        return changes;
    for (uint8_t slot : scope.profileSlots) {
        const NetProfile *is = profileIn(now, slot);
        const NetProfile *want = profileIn(wanted, slot);
        // A slot differs when only one picture holds it, or when any of its profile fields
        // compares unequal in the key's stored form.
        if (bool(is) != bool(want) || (is && !keyfields::notKept(*want, *is).isEmpty()))
            changes.profileSlots << slot;
    }
    // A difference in the active slot counts only when scope covers the active slot.
    changes.active = scope.active && now.active != wanted.active;
    return changes;
}

QStringList KeyChanges::describe(const KeySnapshot &now, const KeySnapshot &wanted) const
{
    QStringList lines;
    // Names come in keyfields' table order; for PIN, PUK and password only the title is printed,
    // so their values never reach the lines.
    for (const QString &name : keyfields::names(fields)) {
        const uint16_t bit = keyfields::bit(name);
        if (keyfields::isSecret(name))
            lines << keyfields::title(name);
        else
            lines << QStringLiteral("%1: %2 → %3")
                         .arg(keyfields::title(name), fieldValue(now.info, bit),
                              fieldValue(wanted.info, bit));
    }
    for (uint8_t slot : profileSlots) {
        const NetProfile *is = profileIn(now, slot);
        const NetProfile *want = profileIn(wanted, slot);
        // A listed slot that neither picture holds prints no line.
        if (!is && want)
            lines << tr("Profile %1 (%2): added").arg(slot).arg(want->name);
        else if (is && !want)
            lines << tr("Profile %1 (%2): removed").arg(slot).arg(is->name);
        else if (is && want)
            lines << tr("Profile %1 (%2): %3")
                         .arg(slot)
                         .arg(is->name, keyfields::titles(keyfields::notKept(*want, *is)));
    }
    // Each side takes its slot name from its own picture, so a renamed or removed profile shows as
    // that picture has it.
    if (active)
        lines << tr("Active profile: %1 → %2")
                     .arg(slotText(now, now.active), slotText(wanted, wanted.active));
    return lines;
}

KeyJob KeyChanges::job(const QString &name, const KeySnapshot &wanted) const
{
    KeyJob job;
    job.name = name;
    job.continueWhenNotKept = true;
    // What the key holds now decides what is sent.
    job.steps << JobStep::readKey();
    if (fields)
        job.steps << JobStep::writeInfo(wanted.info, fields, true);
    // Slots that wanted lacks are deleted first; the slots it holds are written after all the
    // deletions, each group in profileSlots order.
    for (uint8_t slot : profileSlots)
        if (!profileIn(wanted, slot))
            job.steps << JobStep::deleteProfile(slot, true);
    for (uint8_t slot : profileSlots)
        if (const NetProfile *profile = profileIn(wanted, slot))
            job.steps << JobStep::writeProfile(*profile, true);
    // After the profiles: the slot to make active must be held.
    if (active)
        job.steps << JobStep::setActive(wanted.active, true);
    JobStep last = JobStep::readKey(true);
    last.always = true;
    job.steps << last;
    return job;
}
