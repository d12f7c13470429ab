#pragma once

#include "keyjob.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdio>

// Everything the tool says goes through here. Plain text for people, or one
// JSON object per line for machines (--json); on a terminal, plain text also
// gets one progress line, redrawn in place, which a pipe never sees. Reasons
// for failing go to standard error in either mode. Every line is flushed as
// it is written, so whoever reads the pipe sees each step as it ends.
class Console
{
public:
    Console(bool json, FILE *out = stdout, FILE *err = stderr);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    bool json() const { return jsonMode; }
    // Whether standard output is a terminal.
    bool terminal() const { return onTerminal; }

    // One piece of output: the text for people, or the object for machines.
    void print(const QString &text, const QJsonObject &object);
    // Text for people only (JSON mode says it in the objects it prints).
    void text(const QString &text);
    // An object for machines only.
    void object(const QJsonObject &object);
    // Bytes as they are (CSV).
    void raw(const QByteArray &bytes);
    // The progress line: drawn over the last one on a terminal in text mode,
    // nothing otherwise.
    void progress(const QString &text);
    void clearProgress();
    // "commission-cli: why" on standard error.
    void error(const QString &why);

    // One word for how a step went: "done", "unchanged", "refused", …
    static QString word(StepOutcome::Status status);

private:
    void write(FILE *stream, const QByteArray &bytes);
    int columns() const;

    const bool jsonMode;
    FILE *const out;
    FILE *const err;
    const bool onTerminal;
    bool progressShown = false;
};
