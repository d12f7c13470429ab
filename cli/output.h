#pragma once

#include "keyjob.h"
#include "keystate.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The shapes of what the tool prints: every JSON object carries "type", and
// texts say the same in words.
namespace output {

// {"type":"key", serial, box, keyType, software, hardware, truly}
QJsonObject keyBrief(const KeyInfo &info);
// "1234ABCD  box BOX-0001  type 35  software 35.9.0"
QString keyBriefText(const KeyInfo &info);

// Everything a key holds, secrets as null unless shown.
QJsonObject keyWhole(const KeyState &key, bool showSecrets);
QStringList keyWholeText(const KeyState &key, bool showSecrets);
// A profile as the FIELD=VALUE words "profile set" takes.
QString profileWords(const NetProfile &profile, bool showSecrets);

// One step as it starts and as it ends.
QJsonObject stepStarted(int index, int count, const QString &title);
QJsonObject stepFinished(int index, int count, const QString &title, const StepOutcome &outcome);
QString stepFinishedText(int index, int count, const QString &title, const StepOutcome &outcome);

// The steps of a report, each with how it went.
QJsonObject reportJson(const JobReport &report);
// One sentence on how the job went: done, where it failed and why, or what
// was done before it was stopped.
QString summary(const JobReport &report, int stoppedBy);

// The last object of a run in JSON mode.
QJsonObject result(const QString &command, int exitCode, const QString &error = QString());

QString signalName(int signalNumber);

} // namespace output
