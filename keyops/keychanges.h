#pragma once

#include "keyjob.h"
#include "keysnapshot.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

// What separates two pictures of one key's settings: the key-info fields,
// the profile slots and the active profile that differ. The window lists
// them before a restore or an undo writes anything; the worker builds the
// undo of a write from them.
struct KeyChanges
{
    uint16_t fields = 0;           // key-info bits, as keyfields has them
    QVector<uint8_t> profileSlots; // profile slots that differ: added, changed or gone
    bool active = false;           // the active slot differs

    // The job an undo runs under; the window knows its report by it.
    static QString undoJobName() { return QStringLiteral("undo last write"); }

    bool isEmpty() const { return fields == 0 && profileSlots.isEmpty() && !active; }

    // Everything a write can touch: these key-info fields, every slot and the
    // active one.
    static KeyChanges everything(uint16_t fields);
    // What the steps of job write: the fields of its key-info steps, the
    // slots of its profile steps, the active slot when a step sets it or
    // deletes a profile.
    static KeyChanges writtenBy(const KeyJob &job);

    // What differs between the key as it is (now) and as it is wanted, within
    // scope. Profiles and the active slot count only when both pictures hold
    // the key's profiles.
    static KeyChanges between(const KeySnapshot &now, const KeySnapshot &wanted,
                              const KeyChanges &scope);

    // One line per change, in the technician's words: "APN: a.apn → b.apn",
    // "SIM PIN" (secrets without their values), "Profile 1 (site): APN, VARN
    // port", "Profile 3 (extra): removed", "Active profile: 3 (extra) → 1 (site)".
    QStringList describe(const KeySnapshot &now, const KeySnapshot &wanted) const;

    // The steps that give these fields and slots wanted's values again: the
    // key is read first, only what still differs is sent, every write is read
    // back, and the key is read and shown at the end.
    KeyJob job(const QString &name, const KeySnapshot &wanted) const;
};
