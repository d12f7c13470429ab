#pragma once

#include "keyinfo.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

// One key of a station run, as it last stood.
struct StationKey
{
    enum class Outcome
    {
        Working,    // plugged in, its job not yet ended
        Done,       // every step checked out
        Failed,     // a step failed; reason says which and why
        Incomplete, // pulled (or left) before every step checked out
    };

    QString serial;
    QString box;
    QString software;
    Outcome outcome = Outcome::Working;
    int stepsDone = 0; // of the last job: steps that checked out
    int steps = 0;     // of the last job
    QString reason;    // failed or incomplete: at which step, and why
    QDateTime time;    // when the outcome was reached (UTC)
    // The Register step went through in this run: a key plugged in again is
    // not registered twice.
    bool registered = false;
};

// The keys of one station run, in the order they were first plugged in, with
// what came of each; the run's report and its record entries.
class StationRun
{
    Q_DECLARE_TR_FUNCTIONS(StationRun)

public:
    StationRun(const QString &planName, const QString &planDigest);

    QString planName() const { return name; }
    QString planDigest() const { return digest; }

    // The key's entry, made when it is first seen.
    StationKey &key(const QString &serial);
    const StationKey *find(const QString &serial) const;
    const QVector<StationKey> &keys() const { return list; }
    int count(StationKey::Outcome outcome) const;

    // Ends the key's entry: its outcome, its steps, the key's record as the
    // job left it (box and software may have changed), and why.
    void settle(StationKey &key, StationKey::Outcome outcome, const KeyInfo &info, int stepsDone,
                int steps, const QString &reason);

    // "done", "failed", "incomplete", "working": the report's and the record's word.
    static QString outcomeName(StationKey::Outcome outcome);
    // The same in the technician's words, for the window.
    static QString outcomeText(StationKey::Outcome outcome);

    // The run as CSV: serial, box, outcome, steps done, software version,
    // time, reason; one row per key, by the record's rules (formula cells
    // neutralised).
    QByteArray toCsv() const;
    static QStringList csvColumns();

    // The commissioning record's entry for a key's outcome: the plan's name
    // and digest, the outcome, the steps, the reason.
    QJsonObject recordEntry(const StationKey &key, const KeyInfo &info) const;

private:
    QString name;
    QString digest;
    QVector<StationKey> list;
};
