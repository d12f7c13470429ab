/*
 * Keeps the run's per-key entries in a vector, in first-seen order, and turns them into a CSV
 * report and commissioning-record entries. key() creates entries and settle() closes them with an
 * outcome. The outcome words come from outcomeName for files and from outcomeText for the screen.
 */
#include "stationrun.h"

#include "commissioningrecord.h"

StationRun::StationRun(const QString &planName, const QString &planDigest)
    : name(planName), digest(planDigest)
{
}

// Linear search by serial, appending a new Working entry stamped with the current UTC time when
// none matches; the reference stays valid only until the next key is appended.
StationKey &StationRun::key(const QString &serial)
{
    for (StationKey &known : list)
        if (known.serial == serial)
            return known;
    StationKey added;
    added.serial = serial;
    added.time = QDateTime::currentDateTimeUtc();
    list.append(added);
    return list.last();
}

// Unlike key(), adds nothing: null for a serial not seen in this run.
const StationKey *StationRun::find(const QString &serial) const
{
    for (const StationKey &known : list)
        if (known.serial == serial)
            return &known;
    return nullptr;
}

int StationRun::count(StationKey::Outcome outcome) const
{
    int n = 0;
    // The comparison counts as 0 or 1.
    for (const StationKey &known : list)
        n += known.outcome == outcome;
    return n;
}

void StationRun::settle(StationKey &key, StationKey::Outcome outcome, const KeyInfo &info,
                        int stepsDone, int steps, const QString &reason)
{
    key.outcome = outcome;
    // Box and software are only taken from a valid record of this same key; a blank KeyInfo keeps
    // what the entry already holds.
    if (info.valid && info.serial == key.serial) {
        key.box = info.box;
        key.software = info.softwareVersion;
    }
    key.stepsDone = stepsDone;
    key.steps = steps;
    // A Done entry never keeps a reason, even one passed in.
    key.reason = outcome == StationKey::Outcome::Done ? QString() : reason;
    key.time = QDateTime::currentDateTimeUtc();
}

QString StationRun::outcomeName(StationKey::Outcome outcome)
{
    switch (outcome) {
    case StationKey::Outcome::Working:
        return QStringLiteral("working");
    case StationKey::Outcome::Done:
        return QStringLiteral("done");
    case StationKey::Outcome::Failed:
        return QStringLiteral("failed");
    case StationKey::Outcome::Incomplete:
        return QStringLiteral("incomplete");
    }
    return QString();
}

QString StationRun::outcomeText(StationKey::Outcome outcome)
{
    switch (outcome) {
    case StationKey::Outcome::Working:
        return tr("working");
    case StationKey::Outcome::Done:
        return tr("done");
    case StationKey::Outcome::Failed:
        return tr("failed");
    case StationKey::Outcome::Incomplete:
        return tr("incomplete");
    }
    return QString();
}

QStringList StationRun::csvColumns()
{
    return {QStringLiteral("serial"),
            QStringLiteral("box"),
            QStringLiteral("outcome"),
            QStringLiteral("steps done"),
            QStringLiteral("software version"),
            QStringLiteral("time"),
            QStringLiteral("reason")};
}

QByteArray StationRun::toCsv() const
{
    QList<QStringList> rows;
    // Each row reads like "3 of 5" in the steps column and gives the UTC time in ISO form.
    for (const StationKey &key : list)
        rows << QStringList{key.serial,
                            key.box,
                            outcomeName(key.outcome),
                            QStringLiteral("%1 of %2").arg(key.stepsDone).arg(key.steps),
                            key.software,
                            key.time.toString(Qt::ISODate),
                            key.reason};
    return CommissioningRecord::csvTable(csvColumns(), rows);
}

QJsonObject StationRun::recordEntry(const StationKey &key, const KeyInfo &info) const
{
    KeyInfo identity = info;
    // A record from another key, or none, is replaced by the entry's own serial, box and software,
    // so the record names the key the entry is for.
    if (!identity.valid || identity.serial != key.serial) {
        identity = KeyInfo();
        identity.serial = key.serial;
        identity.box = key.box;
        identity.softwareVersion = key.software;
    }
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("station"), identity);
    entry.insert(QStringLiteral("plan"), name);
    entry.insert(QStringLiteral("planDigest"), digest);
    entry.insert(QStringLiteral("stepsDone"), key.stepsDone);
    entry.insert(QStringLiteral("steps"), key.steps);
    // The record's two outcomes, and a third for a key that went part-way.
    if (key.outcome == StationKey::Outcome::Incomplete) {
        entry.insert(QStringLiteral("outcome"), outcomeName(key.outcome));
        if (!key.reason.isEmpty())
            entry.insert(QStringLiteral("reason"), key.reason);
    } else {
        // Any outcome but Incomplete goes in as passed only when Done; Working would be written as
        // not passed.
        CommissioningRecord::setOutcome(entry, key.outcome == StationKey::Outcome::Done, {},
                                        key.reason);
    }
    return entry;
}
