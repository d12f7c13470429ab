/*
 * Turns key and job events into the one line shown at the window's foot, and keeps a state beside
 * it. The static helpers only build strings, while set stores the state and puts the text both in
 * the label and in its tooltip, so a line the painting cuts short can still be read in full. Job
 * outcomes take their phrasing from wordsFor, which picks a pair of phrases from the job's name or
 * its single step kind. stateOf sorts the same report into Pulled, Done or Failed. The size hints
 * report no width, so a long line never widens the window.
 */
#include "statusline.h"

#include <QPainter>
#include <QStyle>

namespace {

// The job's subject as the line names it: "the sync" when it failed or was
// cut short, "sync finished" when it went well.
struct Words
{
    QString during;
    QString done;
};

Words wordsFor(const JobReport &report)
{
    // A job named restore gets its own words whatever its steps are. Any other job with more or
    // fewer than one step kind is named by its name: a job "commission" reads "the job commission"
    // or "commission done".
    if (report.name == QLatin1String("restore"))
        return {StatusLine::tr("the restore"), StatusLine::tr("settings restored")};
    if (report.kinds.size() != 1)
        return {StatusLine::tr("the job %1").arg(report.name),
                StatusLine::tr("%1 done").arg(report.name)};
    switch (report.kinds.first()) {
    case JobStep::Kind::ReadKey:
        return {StatusLine::tr("the read"), StatusLine::tr("read again")};
    case JobStep::Kind::WriteInfo:
        return {StatusLine::tr("the key info write"), StatusLine::tr("key info written")};
    case JobStep::Kind::WriteProfile:
        return {StatusLine::tr("the profile save"), StatusLine::tr("profile saved")};
    case JobStep::Kind::DeleteProfile:
        // The kind alone cannot tell a removal of all profiles from a single delete, so the first
        // step's title is compared with the title a delete of profile 255 would have.
        if (report.titles.value(0) == JobStep::deleteProfile(255).title())
            return {StatusLine::tr("the removal of every profile"),
                    StatusLine::tr("every profile deleted")};
        return {StatusLine::tr("the profile delete"), StatusLine::tr("profile deleted")};
    case JobStep::Kind::SetActive:
        return {StatusLine::tr("setting the active profile"), StatusLine::tr("active profile set")};
    case JobStep::Kind::SyncFiles:
        return {StatusLine::tr("the sync"), StatusLine::tr("sync finished")};
    case JobStep::Kind::ChangeLogo:
        return {StatusLine::tr("the logo write"), StatusLine::tr("logo written")};
    case JobStep::Kind::SetLanguage:
        // The same is done for a language step: a title matching setLanguage("delete") marks a
        // removal, not a write.
        if (report.titles.value(0) == JobStep::setLanguage(QStringLiteral("delete")).title())
            return {StatusLine::tr("the language pack removal"),
                    StatusLine::tr("language pack removed")};
        return {StatusLine::tr("the language pack write"), StatusLine::tr("language pack written")};
    case JobStep::Kind::Register:
        return {StatusLine::tr("the registration"),
                StatusLine::tr("added to the key-management server")};
    case JobStep::Kind::ReadFiles:
        return {StatusLine::tr("the read of its files"), StatusLine::tr("its files read")};
    case JobStep::Kind::Verify:
        return {StatusLine::tr("the check"), StatusLine::tr("checked")};
    }
    // Reached only for a kind value that no case names; the job's name then serves for both
    // phrases.
    return {report.name, report.name};
}

QString keyName(const QString &serial)
{
    // With no serial known, the line says "The key"; with one, "Key" and the serial.
    return serial.isEmpty() ? StatusLine::tr("The key") : StatusLine::tr("Key %1").arg(serial);
}

} // namespace

StatusLine::StatusLine(QWidget *parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("keyStatusLine"));
    set(State::NoKey, noKey());
}

QSize StatusLine::sizeHint() const
{
    // The height comes from QLabel, while a width of 0 lets the layout shrink the line.
    return {0, QLabel::sizeHint().height()};
}

QSize StatusLine::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

void StatusLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The margin is taken off every side, and the text is cut to the remaining width with an
    // ellipsis at the right.
    const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
    style()->drawItemText(&painter, room, int(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
}

void StatusLine::set(State state, const QString &text)
{
    current = state;
    setText(text);
    setToolTip(text);
}

QString StatusLine::noKey()
{
    return tr("Plug in a key");
}

QString StatusLine::reading()
{
    return tr("Reading the key\u2026");
}

QString StatusLine::notAnswering()
{
    return tr("The key does not answer: pull it out and plug it in again (another USB port if "
              "that does not help).");
}

QString StatusLine::ready(const KeyInfo &key)
{
    // A type of 0 is shown as "unknown" rather than as the number.
    const int type = key.keyType();
    return tr("Key %1, type %2, software %3")
        .arg(key.serial, type ? QString::number(type) : tr("unknown"), key.softwareVersion);
}

QString StatusLine::working(const QString &serial, const QString &stepTitle)
{
    return tr("%1: %2\u2026").arg(keyName(serial), stepTitle);
}

StatusLine::State StatusLine::stateOf(const JobReport &report)
{
    // A pulled key wins over success or failure, since the job ended before it could finish either
    // way.
    if (report.endedBy() == StepOutcome::Status::KeyPulled)
        return State::Pulled;
    return report.ok() ? State::Done : State::Failed;
}

QString StatusLine::outcome(const JobReport &report, const QString &serial,
                            const QString &softwareBefore)
{
    const Words words = wordsFor(report);
    const int failed = report.failedStep();
    // failedStep gives -1 when no step failed, so the first outcome is used; value() returns a
    // default outcome when the list is empty.
    const StepOutcome last = report.outcomes.value(failed >= 0 ? failed : 0);

    if (report.endedBy() == StepOutcome::Status::KeyPulled) {
        // How far the file step got, where it counts files.
        for (const StepOutcome &step : report.outcomes)
            if (step.status == StepOutcome::Status::KeyPulled && step.filesTotal > 0)
                return tr("%1 was pulled during %2: %3 of %4 files sent; plug it in again to "
                          "finish")
                    .arg(keyName(serial), words.during)
                    .arg(step.filesDone)
                    .arg(step.filesTotal);
        return tr("%1 was pulled during %2; plug it in again to finish")
            .arg(keyName(serial), words.during);
    }
    if (!report.ok())
        return tr("%1: %2 failed: %3").arg(keyName(serial), words.during, last.reason());

    QString text = tr("%1: %2").arg(keyName(serial), words.done);
    // Files are counted only for a job whose one step kind is a sync; for example, 3 files done
    // reads ", 3 files sent".
    if (report.kinds.size() == 1 && report.kinds.first() == JobStep::Kind::SyncFiles) {
        const StepOutcome &sync = report.outcomes.first();
        // No translation is loaded, so the plural is spelled out here.
        if (sync.filesDone == 1)
            text += tr(", 1 file sent");
        else if (sync.filesDone > 1)
            text += tr(", %1 files sent").arg(sync.filesDone);
        else
            text += tr(", nothing to send");
        // The new software is named only when the version before and the version after are both
        // known and they differ.
        if (!softwareBefore.isEmpty() && report.key.softwareVersion != softwareBefore &&
            !report.key.softwareVersion.isEmpty())
            text += tr("; it now runs software %1").arg(report.key.softwareVersion);
    }
    return text;
}

QString StatusLine::registration(const QString &serial, bool added, bool ok, const QString &reason)
{
    if (ok)
        return added ? tr("%1 added to the key-management server").arg(keyName(serial))
                     : tr("%1 updated on the key-management server").arg(keyName(serial));
    // An empty reason is shown as "no reason given" rather than left blank after the colon.
    return tr("%1 was not added to the key-management server: %2")
        .arg(keyName(serial), reason.isEmpty() ? tr("no reason given") : reason);
}
