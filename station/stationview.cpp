/*
 * Runs a commissioning plan on every key plugged in while station mode is open, and shows it: a
 * large state line, the plan's checklist, counters, and the run's keys newest first. Once start
 * connects the worker's signals, a key read goes through keyRead, keyArrived and beginKey, which
 * asks the PlanJobMaker for a job under a ticket. jobMade matches the result to the key still in
 * hand, and postJob hands it to the worker, whose step and job signals mark the checklist and
 * settle the key in StationRun. connection, inHand, ticket, jobRunning and phase carry the state
 * between these handlers, and finish stops it all.
 */
#include "stationview.h"

#include "commissioningrecord.h"
#include "planjobmaker.h"
#include "stationlog.h"
#include "stationlogin.h"
#include "usbthread.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The state's colours: plain while waiting or working, green for a key to
// pull, red for a failed one.
const QColor kDoneColor(0x2e, 0x7d, 0x32);
const QColor kFailedColor(0xc6, 0x28, 0x28);
const QColor kWorkingColor(0x15, 0x65, 0xc0);

} // namespace

// Nothing is connected to the worker here; keys are only handled after start.
StationView::StationView(USBthread *worker, const CommissioningPlan &plan, const QString &planFile,
                         const QString &dataFolder, double timeScale, QWidget *parent)
    : QWidget(parent), worker(worker), plan(plan), planFile(planFile), dataFolder(dataFolder),
      timeScale(timeScale), stationRun(plan.name, plan.digest())
{
    setObjectName(QStringLiteral("stationView"));

    planLabel = new QLabel(this);
    planLabel->setObjectName(QStringLiteral("planLabel"));
    planLabel->setText(tr("Plan: %1").arg(plan.name));
    planLabel->setToolTip(QFileInfo(planFile).fileName());
    QFont planFont = planLabel->font();
    planFont.setBold(true);
    planLabel->setFont(planFont);

    checklist = new QListWidget(this);
    checklist->setObjectName(QStringLiteral("stepList"));
    checklist->setSelectionMode(QAbstractItemView::NoSelection);
    checklist->setFocusPolicy(Qt::NoFocus);
    checklist->setTextElideMode(Qt::ElideMiddle);

    stateLabel = new QLabel(this);
    stateLabel->setObjectName(QStringLiteral("stateLabel"));
    stateLabel->setWordWrap(true);
    stateLabel->setAlignment(Qt::AlignCenter);
    stateLabel->setMinimumHeight(90);
    QFont stateFont = stateLabel->font();
    stateFont.setPointSizeF(stateFont.pointSizeF() * 1.8);
    stateFont.setBold(true);
    stateLabel->setFont(stateFont);
    stateLabel->setFrameShape(QFrame::StyledPanel);

    countersLabel = new QLabel(this);
    countersLabel->setObjectName(QStringLiteral("countersLabel"));

    keyList = new QTreeWidget(this);
    keyList->setObjectName(QStringLiteral("keyList"));
    keyList->setRootIsDecorated(false);
    keyList->setHeaderLabels(
        {tr("Serial"), tr("Box"), tr("Outcome"), tr("Steps"), tr("Time"), tr("Reason")});

    runAgainButton = new QPushButton(tr("&Run Again"), this);
    runAgainButton->setObjectName(QStringLiteral("runAgainButton"));
    runAgainButton->setEnabled(false);
    exportButton = new QPushButton(tr("&Export Report…"), this);
    exportButton->setObjectName(QStringLiteral("exportButton"));
    leaveButton = new QPushButton(tr("&Leave Station Mode"), this);
    leaveButton->setObjectName(QStringLiteral("leaveButton"));

    // The state first and across the page: it is read from a step away.
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(runAgainButton);
    buttons->addStretch(1);
    buttons->addWidget(exportButton);
    buttons->addWidget(leaveButton);
    auto *page = new QVBoxLayout(this);
    page->addWidget(planLabel);
    page->addWidget(stateLabel, 2);
    page->addWidget(countersLabel);
    page->addWidget(new QLabel(tr("Steps of the plan:"), this));
    page->addWidget(checklist, 3);
    page->addWidget(new QLabel(tr("Keys of this run:"), this));
    page->addWidget(keyList, 2);
    page->addLayout(buttons);

    connect(runAgainButton, &QPushButton::clicked, this, &StationView::runAgain);
    connect(exportButton, &QPushButton::clicked, this, &StationView::exportReport);
    connect(leaveButton, &QPushButton::clicked, this, &StationView::leaveRequested);

    // The maker calls jobMade by this name through a queued call, so the string has to follow the
    // method's name.
    maker = std::make_unique<PlanJobMaker>(this, "jobMade", plan, dataFolder);
    // The checklist before the first key: the plan's steps for a blank key.
    previewTicket = maker->make(KeyInfo());
    showState();
    showKeys();
}

StationView::~StationView()
{
    finish();
}

// True at once for a plan without a Register step; otherwise the login is made on first need and
// kept for the whole run.
bool StationView::logIn(QWidget *dialogParent)
{
    if (!plan.registerKey)
        return true;
    if (!login)
        login = std::make_unique<StationLogin>(timeScale);
    return login->logIn(dialogParent);
}

void StationView::start(const KeyInfo &keyInHand)
{
    // Runs once: a second call would connect every worker signal twice.
    if (started)
        return;
    started = true;
    qCDebug(lcStation).noquote() << "Station: run of plan" << plan.name << "started, digest"
                                 << stationRun.planDigest();
    connect(worker, &USBthread::updateKeyInfo, this, &StationView::keyRead);
    connect(worker, &USBthread::usbConnectionChanged, this, &StationView::connectionChanged);
    connect(worker, &USBthread::jobStepStarted, this, &StationView::stepStarted);
    connect(worker, &USBthread::jobStepFinished, this, &StationView::stepFinished);
    connect(worker, &USBthread::jobFinished, this, &StationView::jobFinished);
    // A key already shown when station mode opens is handled at once, as if it had just been read.
    if (keyInHand.valid && worker->shownConnection() != 0) {
        connection = worker->shownConnection();
        inHand = keyInHand;
        keyArrived();
    }
}

void StationView::finish()
{
    // Also run by the destructor; only the first call does anything.
    if (finished)
        return;
    finished = true;
    // Disconnected first, so the report of the job stopped next never reaches jobFinished.
    disconnect(worker, nullptr, this, nullptr);
    if (jobRunning) {
        // Its report will not come back here: the key is marked now.
        worker->stopWork();
        jobRunning = false;
        // With step index 2 under way, the key is settled with 2 steps done and a reason naming
        // step 3.
        settle(jobSerial, StationKey::Outcome::Incomplete, KeyInfo(), qMax(0, stepIndex),
               posted.steps.size(), tr("station mode left at step %1").arg(stepIndex + 1));
    }
    // Destroying the maker waits for any job being made; a jobMade call already queued finds maker
    // null and does nothing.
    maker.reset();
    if (started)
        qCDebug(lcStation).noquote()
            << "Station: run of plan" << plan.name << "ended, done"
            << stationRun.count(StationKey::Outcome::Done) << "failed"
            << stationRun.count(StationKey::Outcome::Failed) << "incomplete"
            << stationRun.count(StationKey::Outcome::Incomplete);
}

void StationView::keyRead(KeyInfo info)
{
    if (!info.valid)
        return;
    const quint64 now = worker->shownConnection();
    // Reads made by the station's own jobs, or a key shown again, start nothing.
    if (now == 0 || (now == connection && inHand.valid))
        return;
    connection = now;
    inHand = info;
    keyArrived();
}

void StationView::connectionChanged(bool state)
{
    if (state)
        return; // the read that follows tells which key it is
    connection = 0;
    inHand = KeyInfo();
    ticket = 0; // a job still being made is for a key that went
    runAgainButton->setEnabled(false);
    // A running job is settled by its own report, and a login dialog owns the state line, so only
    // an idle view falls back to Waiting.
    if (!jobRunning && phase != Phase::LoggingIn) {
        phase = Phase::Waiting;
        showState();
    }
}

void StationView::keyArrived()
{
    const StationKey *known = stationRun.find(inHand.serial);
    // A key done in this run is not worked again unless Run Again is pressed; failed or incomplete
    // keys start over.
    if (known && known->outcome == StationKey::Outcome::Done) {
        qCDebug(lcStation).noquote()
            << "Station: key" << inHand.serial << "already done in this run, left alone";
        phase = Phase::AlreadyDone;
        runAgainButton->setEnabled(true);
        showState();
        return;
    }
    beginKey();
}

void StationView::beginKey()
{
    runAgainButton->setEnabled(false);
    // The entry is made or reopened as Working, with its old reason dropped, before the job
    // exists.
    StationKey &key = stationRun.key(inHand.serial);
    key.box = inHand.box;
    key.software = inHand.softwareVersion;
    key.outcome = StationKey::Outcome::Working;
    key.reason.clear();
    phase = Phase::Preparing;
    stepIndex = -1;
    detail.clear();
    ticket = maker->make(inHand);
    // Pairs the ticket with this plug-in, so a result for an earlier plug-in of the same key is
    // discarded.
    ticketConnection = connection;
    qCDebug(lcStation).noquote() << "Station: key" << inHand.serial << "box" << inHand.box
                                 << "plugged in, its job is being made";
    showState();
    showKeys();
}

void StationView::jobMade()
{
    if (!maker)
        return;
    // take drains every result waiting, so one call may handle several tickets.
    for (PlanJobMaker::Result &result : maker->take()) {
        if (result.ticket == previewTicket) {
            previewTicket = 0;
            // The blank-key preview fills the checklist only while no job is shown there.
            if (result.ok && !jobRunning && phase != Phase::Working)
                setChecklist([&] {
                    QStringList titles;
                    for (const JobStep &step : result.job.steps)
                        titles << step.title();
                    return titles;
                }());
            continue;
        }
        if (result.ticket != ticket || ticketConnection != connection || connection == 0)
            continue; // for a key that went meanwhile
        ticket = 0;
        if (!result.ok) {
            qCWarning(lcStation).noquote()
                << "Station: no job for key" << inHand.serial << "-" << result.why;
            // A job that cannot be made settles the key as failed with 0 of 0 steps.
            settle(inHand.serial, StationKey::Outcome::Failed, inHand, 0, 0, result.why);
            phase = Phase::Failed;
            detail = result.why;
            showState();
            continue;
        }
        KeyJob job = std::move(result.job);
        const StationKey *known = stationRun.find(inHand.serial);
        // registered is set in jobFinished from an earlier report, so any later job for this key
        // in the run leaves Register out.
        if (known && known->registered) {
            // Registered earlier in this run: the server holds it already.
            job.steps.erase(std::remove_if(job.steps.begin(), job.steps.end(),
                                           [](const JobStep &step) {
                                               return step.kind == JobStep::Kind::Register;
                                           }),
                            job.steps.end());
        }
        postJob(std::move(job));
    }
}

void StationView::postJob(KeyJob job)
{
    // Every job goes through here; a Register step without a live login sends the key to
    // loginLapsed, which logs in and begins the key again.
    const bool registers = std::any_of(job.steps.begin(), job.steps.end(), [](const JobStep &step) {
        return step.kind == JobStep::Kind::Register;
    });
    if (registers) {
        if (!login || !login->loggedIn()) {
            loginLapsed(inHand.serial, tr("not logged in to the server"));
            return;
        }
        job.registrar = login->registrar();
    }
    if (job.name.isEmpty())
        job.name = plan.name;
    // posted is kept for the step titles stepFinished shows and for the step count finish settles
    // with.
    posted = job;
    jobSerial = inHand.serial;
    jobRunning = true;
    phase = Phase::Working;
    stepIndex = -1;
    // Taken from the job until stepStarted reports the worker's own count.
    stepCount = job.steps.size();
    QStringList titles;
    for (const JobStep &step : job.steps)
        titles << step.title();
    setChecklist(titles);
    qCDebug(lcStation).noquote() << "Station: key" << jobSerial << "given" << stepCount
                                 << "steps of plan" << plan.name;
    showState();
    worker->runJob(job);
}

void StationView::stepStarted(int index, int count, QString title)
{
    // Step signals of jobs the station did not post are ignored.
    if (!jobRunning)
        return;
    stepIndex = index;
    stepCount = count;
    stepTitle = title;
    markStep(index, QStringLiteral("▶ "), title, kWorkingColor, false);
    showState();
}

void StationView::stepFinished(int index, StepOutcome outcome)
{
    // Indices outside the checklist are dropped, so a late signal cannot mark a row the list no
    // longer has.
    if (!jobRunning || index < 0 || index >= checklist->count())
        return;
    const QString title = index < posted.steps.size() ? posted.steps.at(index).title() : QString();
    // An Unchanged step counts as checked and is shown with "already so" after its title; a step
    // that did not pass shows its reason in red and stays unchecked.
    if (outcome.status == StepOutcome::Status::Unchanged)
        markStep(index, QStringLiteral("✔ "), tr("%1 (already so)").arg(title), kDoneColor, true);
    else if (outcome.ok())
        markStep(index, QStringLiteral("✔ "), title, kDoneColor, true);
    else
        markStep(index, QStringLiteral("✘ "), title + QStringLiteral(" — ") + outcome.reason(),
                 kFailedColor, false);
}

void StationView::jobFinished(JobReport report)
{
    if (!jobRunning)
        return; // a job of the window's own, not the station's
    jobRunning = false;
    const QString serial = jobSerial;
    const int steps = report.outcomes.size();
    const int failed = report.failedStep();
    const int done = report.stepsDone();

    StationKey &key = stationRun.key(serial);
    // Scans both lists up to the shorter one, marking the key registered if any Register step
    // passed, even in a job that failed later.
    for (int i = 0; i < report.kinds.size() && i < steps; ++i)
        if (report.kinds.at(i) == JobStep::Kind::Register && report.outcomes.at(i).ok())
            key.registered = true;

    // With failed index 2 in a 5-step job this reads "step 3 of 5" followed by that step's title
    // in brackets.
    const auto stepText = [&](int index) {
        return tr("step %1 of %2 (%3)")
            .arg(index + 1)
            .arg(steps)
            .arg(index < report.titles.size() ? report.titles.at(index) : QString());
    };

    if (report.ok()) {
        settle(serial, StationKey::Outcome::Done, report.key, done, steps, QString());
        // Done is shown only while this key is still in hand; a key already pulled leaves the view
        // Waiting.
        phase = keyInHandIs(serial) ? Phase::Done : Phase::Waiting;
        detail.clear();
    } else if (report.endedBy() != StepOutcome::Status::NotRun) {
        const QString why = tr("pulled at %1").arg(stepText(failed));
        settle(serial, StationKey::Outcome::Incomplete, report.key, done, steps, why);
        phase = keyInHandIs(serial) ? Phase::Failed : Phase::Waiting;
        detail = tr("Key %1 incomplete: %2. Plug it in again to finish it.").arg(serial, why);
    } else {
        const StepOutcome &outcome = report.outcomes.at(failed);
        // A refused Register step while a login is held means the server dropped the login. The
        // key is marked incomplete and the login forgotten, and loginLapsed shows the state
        // itself, hence the early return.
        if (report.kinds.value(failed) == JobStep::Kind::Register &&
            outcome.status == StepOutcome::Status::Refused && login) {
            // The server no longer takes the login: asked for again, and the
            // key given what it still lacks.
            settle(serial, StationKey::Outcome::Incomplete, report.key, done, steps,
                   tr("login lapsed at %1").arg(stepText(failed)));
            login->lapsed();
            loginLapsed(serial, outcome.reason());
            return;
        }
        const QString why = tr("%1: %2").arg(stepText(failed), outcome.reason());
        settle(serial, StationKey::Outcome::Failed, report.key, done, steps, why);
        phase = keyInHandIs(serial) ? Phase::Failed : Phase::Waiting;
        detail = why;
    }
    showState();
}

void StationView::loginLapsed(const QString &serial, const QString &reason)
{
    // Runs the login dialogs modally; loggingIn keeps a second lapse reported meanwhile from
    // opening them again, and the phase is shown before they open.
    qCWarning(lcStation).noquote() << "Station: login to the server needed again -" << reason;
    phase = Phase::LoggingIn;
    showState();
    if (loggingIn)
        return;
    loggingIn = true;
    if (!login)
        login = std::make_unique<StationLogin>(timeScale);
    const bool ok = login->logIn(window());
    loggingIn = false;
    // Station mode may have been left while the dialog was open.
    if (finished)
        return;
    if (!ok) {
        const QString why = tr("not logged in to the server");
        StationKey &key = stationRun.key(serial);
        // Only a Working entry is turned into a failure; one already settled incomplete keeps its
        // outcome.
        if (key.outcome == StationKey::Outcome::Working)
            settle(serial, StationKey::Outcome::Failed, KeyInfo(), 0, 0, why);
        phase = keyInHandIs(serial) ? Phase::Failed : Phase::Waiting;
        detail = why;
        showState();
        return;
    }
    // A key still in hand is begun afresh with its job remade; Register is left out if a passed
    // Register step already set registered.
    if (keyInHandIs(serial)) {
        beginKey();
    } else {
        phase = Phase::Waiting;
        showState();
    }
}

void StationView::runAgain()
{
    // Only acts on a done key that is still plugged in.
    if (phase != Phase::AlreadyDone || !inHand.valid || connection == 0)
        return;
    qCDebug(lcStation).noquote() << "Station: key" << inHand.serial << "run again on request";
    beginKey();
}

void StationView::exportReport()
{
    QFileDialog chooser(this, tr("Export Report"),
                        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
                        tr("CSV Files (*.csv)"));
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setDefaultSuffix(QStringLiteral("csv"));
    // The suggested name carries the local date and minute, in the user's documents folder.
    chooser.selectFile(
        QStringLiteral("station-%1.csv")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmm"))));
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    const QString path = chooser.selectedFiles().first();
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and only replaces the chosen one on commit, so a failed
    // write leaves any old report as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(stationRun.toCsv()) < 0 || !file.commit()) {
        qCWarning(lcStation).noquote()
            << "Station: report not written to" << path << "-" << file.errorString();
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("The report cannot be written to %1: %2.")
                            .arg(QFileInfo(path).fileName(), file.errorString()),
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    qCDebug(lcStation).noquote() << "Station: report of" << stationRun.keys().size()
                                 << "keys written to" << path;
}

void StationView::settle(const QString &serial, StationKey::Outcome outcome, const KeyInfo &info,
                         int stepsDone, int steps, const QString &reason)
{
    // Every call appends one record entry when a data folder is set, so a key settled twice in a
    // run has two entries.
    StationKey &key = stationRun.key(serial);
    stationRun.settle(key, outcome, info, stepsDone, steps, reason);
    const QString why = reason.isEmpty() ? QString() : QStringLiteral(" - ") + reason;
    qCDebug(lcStation).noquote().nospace()
        << "Station: key " << serial << ' ' << StationRun::outcomeName(outcome) << ' ' << stepsDone
        << " of " << steps << " steps" << why;
    if (!dataFolder.isEmpty())
        CommissioningRecord(dataFolder).append(stationRun.recordEntry(key, info));
    showKeys();
}

bool StationView::keyInHandIs(const QString &serial) const
{
    // True only while a key is connected and it is the one with this serial.
    return connection != 0 && inHand.valid && inHand.serial == serial;
}

void StationView::setChecklist(const QStringList &titles)
{
    checklist->clear();
    for (const QString &title : titles) {
        auto *item = new QListWidgetItem(QStringLiteral("○ ") + title, checklist);
        // UserRole holds whether the row is checked; every row starts unchecked with an open
        // circle.
        item->setData(Qt::UserRole, false);
    }
}

void StationView::markStep(int index, const QString &prefix, const QString &text,
                           const QColor &color, bool checked)
{
    QListWidgetItem *item = checklist->item(index);
    // An index past the checklist is ignored.
    if (!item)
        return;
    item->setText(prefix + text);
    item->setForeground(color);
    item->setData(Qt::UserRole, checked);
}

void StationView::showState()
{
    QString text;
    // Waiting and LoggingIn keep the palette's text colour.
    QColor color = palette().color(QPalette::WindowText);
    switch (phase) {
    case Phase::Waiting:
        text = tr("Waiting for a key");
        if (!detail.isEmpty())
            text += QStringLiteral("\n") + detail;
        break;
    case Phase::Preparing:
        text = tr("Key %1: working").arg(inHand.serial);
        color = kWorkingColor;
        break;
    case Phase::Working:
        // Before the first step starts, stepIndex is -1 and only the serial is shown.
        text = stepIndex < 0 ? tr("Key %1: working").arg(jobSerial)
                             : tr("Key %1: working: step %2 of %3\n%4")
                                   .arg(jobSerial)
                                   .arg(stepIndex + 1)
                                   .arg(stepCount)
                                   .arg(stepTitle);
        color = kWorkingColor;
        break;
    case Phase::Done:
        text = tr("Key %1: done — pull the key").arg(inHand.serial);
        color = kDoneColor;
        break;
    case Phase::Failed:
        // detail holds the reason: the make failure, the step text or the login message.
        text = tr("Key %1: failed at %2").arg(inHand.serial, detail);
        color = kFailedColor;
        break;
    case Phase::AlreadyDone:
        text = tr("Key %1 is already done in this run — pull the key, or run it again")
                   .arg(inHand.serial);
        color = kDoneColor;
        break;
    case Phase::LoggingIn:
        text = tr("Log in to the server again to go on");
        break;
    }
    stateLabel->setText(text);
    QPalette colours = stateLabel->palette();
    colours.setColor(QPalette::WindowText, color);
    stateLabel->setPalette(colours);
    countersLabel->setText(tr("Done: %1    Failed: %2    Incomplete: %3")
                               .arg(stationRun.count(StationKey::Outcome::Done))
                               .arg(stationRun.count(StationKey::Outcome::Failed))
                               .arg(stationRun.count(StationKey::Outcome::Incomplete)));
}

void StationView::showKeys()
{
    keyList->clear();
    // Latest first: the key just handled is the one the technician looks for.
    const QVector<StationKey> &keys = stationRun.keys();
    for (int i = keys.size() - 1; i >= 0; --i) {
        const StationKey &key = keys.at(i);
        auto *item = new QTreeWidgetItem(keyList);
        item->setText(0, key.serial);
        item->setText(1, key.box);
        item->setText(2, StationRun::outcomeText(key.outcome));
        // Blank while steps is 0, as for a key seen for the first time and still being prepared,
        // or one whose job could not be made.
        item->setText(3, key.steps ? tr("%1 of %2").arg(key.stepsDone).arg(key.steps) : QString());
        item->setText(4, key.time.toLocalTime().toString(QStringLiteral("HH:mm:ss")));
        item->setText(5, key.reason);
        if (key.outcome == StationKey::Outcome::Done)
            item->setForeground(2, kDoneColor);
        else if (key.outcome == StationKey::Outcome::Failed)
            item->setForeground(2, kFailedColor);
    }
    // Columns 0 to 4 fit their contents; the last one, the reason, keeps its width.
    for (int column = 0; column < 5; ++column)
        keyList->resizeColumnToContents(column);
    // Also refreshes the counters, which count outcomes over the whole run.
    showState();
}
