#pragma once

#include "keyinfo.h"
#include "netprofile.h"

#include <QByteArray>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// What the tool read from which key and wrote to it: "commissioning-record.jsonl"
// in the data folder, one JSON object per line. Lines are only ever appended,
// each in one write and flushed, so a crash can leave at most a torn last
// line, which reading skips. Secrets (SIM PIN, PUK, passwords) appear only as
// "changed". Appending and reading are safe from any thread.
class CommissioningRecord
{
public:
    explicit CommissioningRecord(const QString &dataFolder);

    static QString fileName();
    QString path() const { return file; }

    // False (logged) when the line could not be written.
    bool append(const QJsonObject &entry) const;
    // The entries in the order they were written; lines that do not read as
    // one JSON object (a torn last line) are skipped. Nothing (logged) when
    // the record is no regular file in its folder.
    QList<QJsonObject> read() const;
    // What read() makes of the record's bytes: one entry per line that reads
    // as a JSON object.
    static QList<QJsonObject> readLines(QIODevice &device);

    // --- entries ---------------------------------------------------------------
    // An entry of the event about the key: time and the key's identity.
    static QJsonObject entry(const QString &event, const KeyInfo &key);
    // The written fields of key info (bits of mask) that differ from before.
    static QJsonArray changes(const KeyInfo &before, const KeyInfo &after, uint16_t mask);
    // The fields of a profile that differ from before; all of them for a new one.
    static QJsonArray changes(const NetProfile *before, const NetProfile &after);
    // Outcome of a write: "ok" or "failed", with the fields the key did not
    // keep or why it failed.
    static void setOutcome(QJsonObject &entry, bool ok, const QStringList &notKept = {},
                           const QString &reason = QString());

    // --- the record as a table ---------------------------------------------------
    static QStringList columns();
    // One entry as the texts of the columns; time as written (UTC, ISO 8601).
    static QStringList row(const QJsonObject &entry);
    // A one-line account of what the entry says beyond the key and the outcome.
    static QString describe(const QJsonObject &entry);
    // Header row and one row per entry; fields holding a comma, a quote or a
    // line break are quoted, quotes doubled; a field a spreadsheet would take
    // for a formula (=, +, -, @, tab or CR first) starts with an apostrophe;
    // lines end in CRLF; UTF-8 with a byte order mark, so spreadsheet
    // programs take the texts as they are.
    static QByteArray toCsv(const QList<QJsonObject> &entries);
    // Any table written by the same rules: the header row, then the rows.
    static QByteArray csvTable(const QStringList &header, const QList<QStringList> &rows);

private:
    QString file;
};
