/*
 * Builds what the commands print, each piece in two forms: a JSON object for --json and text for
 * people, made from KeyInfo, KeyState, StepOutcome and JobReport. Secrets (pin, puk, passwords)
 * are hidden unless showSecrets is set. JSON gives null for a hidden secret that is set and "" for
 * one that is empty, so a reader can tell set from unset; text shows eight stars for a hidden
 * secret. Every object carries a "type" naming it: key, step, report or result.
 */
#include "output.h"

#include "keyfields.h"

#include <QJsonArray>

#include <csignal>

namespace output {

namespace {

// A hidden "1234" becomes null and a hidden "" stays ""; shown, the text goes out as it is.
QJsonValue secret(const QString &value, bool show)
{
    if (show)
        return value;
    return value.isEmpty() ? QJsonValue(QString()) : QJsonValue(QJsonValue::Null);
}

QString secretText(const QString &value, bool show)
{
    if (show || value.isEmpty())
        return value;
    return QStringLiteral("********");
}

// "9000" becomes the number 9000; "" or "abc" fail toInt and stay strings.
QJsonValue portValue(const QString &port)
{
    bool ok = false;
    const int number = port.toInt(&ok);
    return ok ? QJsonValue(number) : QJsonValue(port);
}

QJsonObject profileJson(const NetProfile &profile, bool showSecrets)
{
    return {{"slot", int(profile.index)},
            {"name", profile.name},
            {"apn", profile.apn},
            {"user", profile.user},
            {"password", secret(profile.password, showSecrets)},
            {"server", profile.server},
            {"port", portValue(profile.port)},
            {"assetServer", profile.assetServer},
            {"assetPort", portValue(profile.assetPort)}};
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

} // namespace

QJsonObject keyBrief(const KeyInfo &info)
{
    return {{"type", "key"},
            {"serial", info.serial},
            {"box", info.box},
            {"keyType", info.keyType()},
            {"software", info.softwareVersion},
            {"hardware", info.hardwareVersion},
            {"truly", info.truly}};
}

QString keyBriefText(const KeyInfo &info)
{
    return QStringLiteral("%1  box %2  type %3  software %4")
        .arg(info.serial, info.box.isEmpty() ? QStringLiteral("-") : info.box)
        .arg(info.keyType())
        .arg(info.softwareVersion);
}

QJsonObject keyWhole(const KeyState &key, bool showSecrets)
{
    const KeyInfo &info = key.info;
    // Starts from keyBrief, so the brief fields are the same in both objects.
    QJsonObject out = keyBrief(info);
    out.insert(QStringLiteral("cell"), info.cell);
    out.insert(QStringLiteral("pin"), secret(info.pin, showSecrets));
    out.insert(QStringLiteral("puk"), secret(info.puk, showSecrets));
    out.insert(QStringLiteral("apn"), info.apn);
    out.insert(QStringLiteral("user"), info.user);
    out.insert(QStringLiteral("password"), secret(info.password, showSecrets));
    out.insert(QStringLiteral("server"), info.server);
    out.insert(QStringLiteral("port"), portValue(info.port));
    out.insert(QStringLiteral("assetServer"), info.assetServer);
    out.insert(QStringLiteral("assetPort"), portValue(info.assetPort));
    out.insert(QStringLiteral("manualTransactionDownload"),
               bool(info.options & keyoption::ManualTransactionDownload));
    out.insert(QStringLiteral("flipScreen"), bool(info.options & keyoption::FlipScreen));
    out.insert(QStringLiteral("profilesRead"), key.profilesRead);
    QJsonArray profiles;
    // Empty slots are skipped; each entry keeps its own slot number, so gaps can still be seen.
    for (const auto &profile : key.profiles)
        if (profile)
            profiles.append(profileJson(*profile, showSecrets));
    out.insert(QStringLiteral("profiles"), profiles);
    // null when no profile is active, otherwise the slot number.
    out.insert(QStringLiteral("activeProfile"), key.active == KeyState::kNoProfile
                                                    ? QJsonValue(QJsonValue::Null)
                                                    : QJsonValue(int(key.active)));
    return out;
}

QString profileWords(const NetProfile &profile, bool showSecrets)
{
    QStringList words;
    // Fields come in keyfields' order, and keyfields decides which of them are secret.
    for (const QString &name : keyfields::profileNames()) {
        QString value = keyfields::value(profile, name);
        if (keyfields::isSecret(name))
            value = secretText(value, showSecrets);
        words << name + QLatin1Char('=') + value;
    }
    return words.join(QLatin1Char(' '));
}

QStringList keyWholeText(const KeyState &key, bool showSecrets)
{
    const KeyInfo &info = key.info;
    QStringList lines;
    const auto line = [&lines](const char *name, const QString &value) {
        // The name is left-aligned in 22 characters; longer names such as
        // manualTransactionDownload just push the value right.
        lines << QStringLiteral("%1 %2").arg(QLatin1String(name), -22).arg(value);
    };
    line("serial", info.serial);
    line("box", info.box);
    line("type", QString::number(info.keyType()));
    line("software", info.softwareVersion);
    line("hardware", info.hardwareVersion);
    line("truly", yesNo(info.truly));
    line("cell", info.cell);
    line("pin", secretText(info.pin, showSecrets));
    line("puk", secretText(info.puk, showSecrets));
    line("apn", info.apn);
    line("user", info.user);
    line("password", secretText(info.password, showSecrets));
    line("server", info.server);
    line("port", info.port);
    line("assetServer", info.assetServer);
    line("assetPort", info.assetPort);
    line("manualTransactionDownload", yesNo(info.options & keyoption::ManualTransactionDownload));
    line("flipScreen", yesNo(info.options & keyoption::FlipScreen));
    // The text form stops here without an active-profile line, while the JSON form always carries
    // profilesRead and activeProfile.
    if (!key.profilesRead) {
        lines << QStringLiteral("profiles: none read (the key keeps none, or did not give them)");
        return lines;
    }
    line("activeProfile",
         key.active == KeyState::kNoProfile ? QStringLiteral("none") : QString::number(key.active));
    for (const auto &profile : key.profiles)
        if (profile)
            lines << QStringLiteral("profile %1: %2")
                         .arg(profile->index)
                         .arg(profileWords(*profile, showSecrets));
    return lines;
}

QJsonObject stepStarted(int index, int count, const QString &title)
{
    return {{"type", "step"},
            {"index", index},
            {"count", count},
            {"title", title},
            {"status", "started"}};
}

QJsonObject stepFinished(int index, int count, const QString &title, const StepOutcome &outcome)
{
    QJsonObject out{{"type", "step"},
                    {"index", index},
                    {"count", count},
                    {"title", title},
                    {"status", StepOutcome::statusName(outcome.status)}};
    // A reason for every step that did not succeed, except one never run.
    if (!outcome.ok() && outcome.status != StepOutcome::Status::NotRun)
        out.insert(QStringLiteral("reason"), outcome.reason());
    // A code is included only for a refusal that carried one (code >= 0).
    if (outcome.status == StepOutcome::Status::Refused && outcome.code >= 0)
        out.insert(QStringLiteral("code"), outcome.code);
    if (!outcome.notKept.isEmpty())
        out.insert(QStringLiteral("notKept"), QJsonArray::fromStringList(outcome.notKept));
    if (!outcome.detail.isEmpty())
        out.insert(QStringLiteral("detail"), outcome.detail);
    // File counts appear only for steps that had files to move.
    if (outcome.filesTotal > 0) {
        out.insert(QStringLiteral("filesDone"), outcome.filesDone);
        out.insert(QStringLiteral("filesTotal"), outcome.filesTotal);
    }
    return out;
}

QString stepFinishedText(int index, int count, const QString &title, const StepOutcome &outcome)
{
    // The index is shown from 1: step 0 of 5 prints as "[1/5]".
    QString text = QStringLiteral("[%1/%2] %3: %4")
                       .arg(index + 1)
                       .arg(count)
                       .arg(title, StepOutcome::statusName(outcome.status));
    const QString reason = outcome.reason();
    // The reason is left out when it only repeats the status word.
    if (!outcome.ok() && !reason.isEmpty() && reason != StepOutcome::statusName(outcome.status))
        text += QStringLiteral(" (%1)").arg(reason);
    return text;
}

QJsonObject reportJson(const JobReport &report)
{
    QJsonArray steps;
    // A step with no title gets an empty one from titles.value.
    for (int i = 0; i < report.outcomes.size(); ++i)
        steps.append(
            stepFinished(i, report.outcomes.size(), report.titles.value(i), report.outcomes.at(i)));
    return {{"type", "report"},
            {"name", report.name},
            {"ok", report.ok()},
            {"serial", report.key.serial},
            {"stepsDone", report.stepsDone()},
            {"steps", steps}};
}

QString summary(const JobReport &report, int stoppedBy)
{
    const int count = report.outcomes.size();
    const int failed = report.failedStep();
    if (failed < 0)
        return QStringLiteral("done: %1 of %1 steps").arg(count);
    QStringList done;
    // Steps marked Unchanged are left out along with the rest that are not Done.
    for (int i = 0; i < count; ++i)
        // Steps the key already held changed nothing and are not named.
        if (report.outcomes.at(i).status == StepOutcome::Status::Done)
            done << report.titles.value(i);
    const QString doneText =
        done.isEmpty() ? QStringLiteral("no step was done")
                       : QStringLiteral("done before: %1").arg(done.join(QStringLiteral(", ")));
    const StepOutcome &outcome = report.outcomes.at(failed);
    // For example "stopped by SIGINT at step 3 of 5 (title); done before: a, b".
    if (report.endedBy() == StepOutcome::Status::Stopped)
        return QStringLiteral("stopped%1 at step %2 of %3 (%4); %5")
            .arg(stoppedBy ? QStringLiteral(" by ") + signalName(stoppedBy) : QString())
            .arg(failed + 1)
            .arg(count)
            .arg(report.titles.value(failed), doneText);
    return QStringLiteral("failed at step %1 of %2 (%3): %4; %5")
        .arg(failed + 1)
        .arg(count)
        .arg(report.titles.value(failed), outcome.reason(), doneText);
}

// The last object of a JSON run; "error" appears only when there is a reason.
QJsonObject result(const QString &command, int exitCode, const QString &error)
{
    QJsonObject out{{"type", "result"}, {"command", command}, {"exit", exitCode}};
    if (!error.isEmpty())
        out.insert(QStringLiteral("error"), error);
    return out;
}

QString signalName(int signalNumber)
{
    // Only SIGINT and SIGTERM get names; any other signal is shown by number.
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

} // namespace output
