/*
 * A worker thread owns all traffic with the key. The slots run on the GUI thread and only store a
 * request in pending under requestLock, bound to the connection the window shows, then wake the
 * loop. run() calls pollOnce until running is cleared. Each pass looks for the key, builds or
 * tears down the link, waits up to a scaled second, then takes every pending request at once and
 * runs it through handleRequests in a fixed order. Each piece of work is a job run by JobRunner
 * through runOnKey, which also saves the key as first read before the connection's first write and
 * keeps the last changing write for undo.
 */
#include "usbthread.h"

#include "commissioningrecord.h"
#include "filesessions.h"
#include "jobrunner.h"
#include "keyfields.h"
#include "keyopslog.h"
#include "keysessions.h"
#include "keytags.h"
#include "usbcontext.h"
#include "usbinterface.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace {
// Longest wait between looks at the bus before scaling: at timeScale 0.01 a pass waits 10 ms.
constexpr int kPollMs = 1000;
} // namespace

// A timeScale of zero or below falls back to 1.0, so scaled waits never shrink to nothing; the
// types are registered so queued signals can carry them to the GUI thread.
USBthread::USBthread(QObject *parent, UsbBackend &backend, double timeScale,
                     std::unique_ptr<FileSessions> fileSessions)
    : QThread(parent), backend(backend), timeScale(timeScale > 0 ? timeScale : 1.0),
      context(std::make_unique<UsbContext>(backend)), fileSessions(std::move(fileSessions))
{
    registerKeyOpsMetaTypes();
    registerJobMetaTypes();
    qRegisterMetaType<FileVersionMeta>("FileVersionMeta");
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<KeySnapshot>("KeySnapshot");
}

USBthread::~USBthread()
{
    {
        // Cleared under the lock that the loop and waitForWork read, then the waiter is woken, so
        // the loop leaves after its current pass instead of after a full poll.
        std::lock_guard<std::mutex> guard(requestLock);
        running = false;
    }
    requestWake.notify_all();
    {
        // A silent key would otherwise hold the window for three full waits.
        std::lock_guard<std::mutex> guard(linkLock);
        stopping = true;
        if (link)
            link->cancel();
    }
    // The run loop ends before the link and the context it uses go.
    wait();
    // run() locks exitLock as it returns; locking it here after wait() orders the rest of this
    // destructor after the worker's last step for the thread sanitizer.
    std::lock_guard<std::mutex> exited(exitLock);

    key.info.valid = false;
    // The run loop has ended, so the link is used here without linkLock; its signals are cut
    // before it is freed, and it goes before the context.
    if (link) {
        KMessage closing(keycode::Request);
        closing.append(std::make_unique<KTagUInt8>(keytag::Closing, 0));
        uint8_t buffer[64];
        const size_t length = closing.serialise(buffer, sizeof buffer);
        link->send(buffer, uint32_t(length));
        disconnect(link.get(), nullptr, this, nullptr);
        link.reset();
    }
    context.reset();
}

void USBthread::setDataFolder(const QString &folder)
{
    dataFolder = folder;
}

std::chrono::milliseconds USBthread::scaled(int ms) const
{
    // Rounded and never below 1 ms: 1000 ms at timeScale 0.0004 is 0.4, which rounds to 0 and
    // becomes 1.
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(ms * timeScale)));
}

template <typename T> void USBthread::post(const char *what, Request<T> Requests::*kind, T value)
{
    // Nothing the window shows belongs to a key: a click that lands before
    // the window has caught up with a pulled key must not reach the next one.
    if (!shown) {
        qCDebug(lcKeyOps).noquote() << "Worker:" << what << "request without a key, dropped";
        return;
    }
    {
        // A newer request of the same kind overwrites one not yet taken; the connection tag lets
        // forThisKey drop it if the key changed before the worker took it.
        std::lock_guard<std::mutex> guard(requestLock);
        Request<T> &request = pending.*kind;
        request.set = true;
        request.value = std::move(value);
        request.connection = shown;
    }
    requestWake.notify_all();
}

template <typename T> bool USBthread::forThisKey(const Request<T> &request, const char *what) const
{
    if (!request.set)
        return false;
    // connection is 0 between keys and takes a new number on each link, so a request tagged for an
    // earlier key never matches.
    if (request.connection != connection) {
        qCDebug(lcKeyOps).noquote()
            << "Worker:" << what << "request was meant for another key, dropped";
        return false;
    }
    return true;
}

void USBthread::showConnection(uint64_t id)
{
    // By name, so the queued call carries its own copy of the id: a functor
    // would be shared with the GUI thread and freed by whichever lets go
    // last, a hand-over inside Qt that the thread sanitizer cannot see.
    QMetaObject::invokeMethod(this, "setShownConnection", Qt::QueuedConnection,
                              Q_ARG(quint64, quint64(id)));
}

void USBthread::setShownConnection(quint64 id)
{
    shown = id;
}

bool USBthread::stillRunning()
{
    // Checked between requests, so the destructor's stop ends a batch without running the rest.
    std::lock_guard<std::mutex> guard(requestLock);
    return running;
}

void USBthread::usbDisconnected()
{
    {
        std::lock_guard<std::mutex> guard(requestLock);
        // Called straight from the link's thread; it only flags the loss, and pollOnce tears the
        // link down on the worker thread.
        disconnectRequested = true;
    }
    requestWake.notify_all();
}

void USBthread::connectUnit()
{
    post("connect", &Requests::connect, true);
}

void USBthread::writeInfo(KeyInfo info)
{
    // An invalid record asks for nothing; the session would refuse it anyway.
    if (!info.valid) {
        qCDebug(lcKeyOps).noquote() << "Worker: key info request with an invalid record, dropped";
        return;
    }
    post("key info", &Requests::info, std::move(info));
}

void USBthread::writeProfile(NetProfile profile)
{
    qCDebug(lcKeyOps).noquote() << "USB_thread: writeProfile";
    post("profile", &Requests::profile, std::move(profile));
}

void USBthread::writeActive(uint8_t activeProfile)
{
    qCDebug(lcKeyOps).noquote() << "USB_thread: syncActive";
    post("active profile", &Requests::active, activeProfile);
}

void USBthread::writeDeleteProfile(uint8_t index)
{
    qCDebug(lcKeyOps).noquote() << "USB_thread: syncDelete";
    post("delete profile", &Requests::remove, index);
}

void USBthread::restoreSnapshot(KeySnapshot snapshot)
{
    post("restore", &Requests::restore, std::move(snapshot));
}

void USBthread::saveSnapshot()
{
    post("snapshot", &Requests::snapshot, true);
}

void USBthread::syncIcons(FileVersionMeta package)
{
    IconSync sync;
    sync.package = std::move(package);
    // ask makes the worker check first for a logo of the technician's own; syncIconsOwnLogo leaves
    // ask false and passes the answer, so that sync is sent without a second question.
    sync.ask = true;
    post("icon sync", &Requests::icons, std::move(sync));
}

void USBthread::syncIconsOwnLogo(FileVersionMeta package, bool replaceOwnLogo)
{
    IconSync sync;
    sync.package = std::move(package);
    sync.ownLogo = replaceOwnLogo ? JobStep::OwnLogo::Replaced : JobStep::OwnLogo::Kept;
    post("icon sync", &Requests::icons, std::move(sync));
}

void USBthread::changeKeyLogo(QString logo)
{
    if (logo.isEmpty()) {
        qCDebug(lcKeyOps).noquote() << "Worker: logo request without a file, ignored";
        return;
    }
    post("logo", &Requests::logo, std::move(logo));
}

void USBthread::changeKeyVocabulary(QString vocab)
{
    if (vocab.isEmpty()) {
        qCDebug(lcKeyOps).noquote() << "Worker: vocabulary request without a pack, ignored";
        return;
    }
    post("vocabulary", &Requests::vocabulary, std::move(vocab));
}

void USBthread::runJob(KeyJob job)
{
    // Every job is answered, even one that never reaches a key.
    if (!shown) {
        qCDebug(lcKeyOps).noquote() << "Worker: job" << job.name << "without a key, dropped";
        emit jobFinished(notRun(job));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(requestLock);
        // Jobs queue up in order instead of replacing each other, so each one gets its own
        // jobFinished.
        Request<KeyJob> request;
        request.set = true;
        request.value = std::move(job);
        request.connection = shown;
        pending.jobs << request;
    }
    requestWake.notify_all();
}

void USBthread::readKeyState()
{
    post("key state", &Requests::state, true);
}

void USBthread::undoLastWrite(int generation)
{
    post("undo", &Requests::undo, generation);
}

bool USBthread::busy() const
{
    std::lock_guard<std::mutex> guard(requestLock);
    // working covers writes already taken and running; pending.writes() covers those still
    // waiting. Reads alone (connect, snapshot, key state) never make it busy.
    return working || pending.writes();
}

void USBthread::stopWork()
{
    // Seen by runOnKey's stop callback; the cancel cuts the exchange under way, and pollOnce
    // resumes the link once this pass ends.
    stopRequested = true;
    std::lock_guard<std::mutex> guard(linkLock);
    if (link)
        link->cancel();
}

void USBthread::run()
{
    struct ExitMark
    {
        std::mutex &lock;
        ~ExitMark() { std::lock_guard<std::mutex> guard(lock); }
    } exitMark{exitLock};

    // Hotplug only wakes the loop to look at once; what it finds on the bus
    // decides, so a late or lost event costs at most one poll interval.
    const bool hotplug = context->watchHotplug([this] {
        {
            std::lock_guard<std::mutex> guard(requestLock);
            // Set under the lock that the wait's predicate reads, so an event arriving between the
            // check and the wait still wakes it.
            busChanged = true;
        }
        requestWake.notify_all();
    });
    qCDebug(lcKeyOps).noquote()
        << (hotplug ? "Worker: looking for the key on hotplug events and once a second"
                    : "Worker: looking for the key once a second");

    for (;;) {
        {
            std::lock_guard<std::mutex> guard(requestLock);
            if (!running)
                break;
        }
        pollOnce();
    }
    context->stopHotplug();
}

void USBthread::pollOnce()
{
    {
        // Whatever changed on the bus until now is seen by this look.
        std::lock_guard<std::mutex> guard(requestLock);
        busChanged = false;
    }
    libusb_device_handle *handle = nullptr;
    // Of the identities that gave no handle, the one that says most.
    KeyAccess access = KeyAccess::Absent;
    // The first identity that opens wins; of those that fail, the first result other than Absent
    // is kept, and no later identity's result replaces it.
    for (const auto &id : keyusb::kKeyIds) {
        handle = context->open(id.vendor, id.product);
        if (handle) {
            access = KeyAccess::Opened;
            break;
        }
        const KeyAccess found = context->lastAccess();
        if (found != KeyAccess::Absent && access == KeyAccess::Absent)
            access = found;
    }
    // reportedAccess starts at -1, so the first pass always reports; later passes report only
    // changes.
    if (int(access) != reportedAccess) {
        reportedAccess = int(access);
        emit keyAccessChanged(reportedAccess);
    }

    bool gone = false;
    {
        std::lock_guard<std::mutex> guard(requestLock);
        gone = disconnectRequested;
        disconnectRequested = false;
    }
    // A failed re-claim, a failed transfer or a stopped listener: the key is gone.
    if (link && (gone || !handle || !link->listening())) {
        // No requests run in this pass; anything pending is dropped with the link, and the next
        // pass may find a new key.
        tearDownLink();
        return;
    }
    if (handle && !link)
        connectLink(handle);

    waitForWork(scaled(kPollMs));
    // Without a link nothing is taken: requests wait, and since a new link gets a new connection
    // number, forThisKey drops any posted for the key before.
    if (!link)
        return;
    Requests taken;
    {
        std::lock_guard<std::mutex> guard(requestLock);
        // Checked again after the wait, because the destructor or a pull may have come during it.
        if (!running || disconnectRequested)
            return;
        // Taking everything at once leaves pending empty for new posts, which can then arrive
        // while these run without the lock.
        std::swap(taken, pending);
        working = taken.writes();
    }
    if (taken.any())
        handleRequests(taken);
    {
        std::lock_guard<std::mutex> guard(requestLock);
        working = false;
    }
    // Cleared only after the pass, so every request taken with the stopped one also ends; the link
    // resumes for later requests unless the destructor is stopping.
    if (stopRequested.exchange(false)) {
        std::lock_guard<std::mutex> guard(linkLock);
        if (link && !stopping)
            link->resume();
    }
}

void USBthread::waitForWork(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(requestLock);
    requestWake.wait_for(guard, timeout, [this] {
        // Pending requests wake the wait only while there is a link: without one they cannot run,
        // and a true predicate would make every pass return at once.
        return !running || disconnectRequested || busChanged || (link && pending.any());
    });
}

void USBthread::connectLink(libusb_device_handle *handle)
{
    qCDebug(lcKeyOps).noquote() << "Device connected and start listening";
    {
        std::lock_guard<std::mutex> guard(linkLock);
        link = std::make_unique<USBinterface>(nullptr, backend, handle, timeScale);
        // If the destructor has already cancelled, this new link is cancelled too, so it cannot
        // hold the destructor through a full wait.
        if (stopping)
            link->cancel();
    }
    // Each link gets the next number: a key plugged in twice is connection 1, then 2, and requests
    // bound to 1 are dropped.
    connection = ++lastConnection;
    // Nothing known of an earlier key may be taken for this one's.
    key = KeyState();
    asRead = KeySnapshot();
    snapshotTaken = false;
    lastWrite.reset();
    // Only posts under the request lock, so it may run on the emitting thread.
    connect(link.get(), &USBinterface::usbDisconnected, this, &USBthread::usbDisconnected,
            Qt::DirectConnection);
    link->start();
    readOnConnect();
}

void USBthread::readOnConnect()
{
    readKey(Read::Connect);
}

bool USBthread::readKey(Read purpose, KeySnapshot *state)
{
    const KeyRead read = JobRunner::readKey(link.get(), &key, purpose != Read::Connect);
    if (purpose == Read::Connect) {
        // Only a read that got the key info tells the window of the connection; until then shown
        // stays 0 and the window's requests are dropped.
        if (read.infoRead) {
            showConnection(connection);
            emit updateKeyInfo(key.info);
            emit usbConnectionChanged(true);
        } else {
            qCDebug(lcKeyOps).noquote() << "usbThread: Read Info timed out";
        }
    } else if (!read.infoRead) {
        // A failed refresh or quiet read returns before anything is shown or copied into *state.
        return false;
    } else if (purpose == Read::Refresh) {
        emit updateKeyInfo(key.info);
    }

    KeySnapshot taken = key.snapshot();
    // Recorded before the window hears the last of the read.
    if (purpose == Read::Connect && read.infoRead) {
        QJsonObject entry = CommissioningRecord::entry(QStringLiteral("read"), key.info);
        if (taken.profilesRead) {
            entry.insert(QStringLiteral("profiles"), taken.profiles.size());
            entry.insert(QStringLiteral("active"), int(taken.active));
        }
        // Appended on each connect read that got the info, including ones asked for with
        // connectUnit; once the snapshot was taken, asRead keeps the earlier read.
        record(entry);
        // Only a key not yet written to is as it was when it came.
        if (!snapshotTaken)
            asRead = taken;
    }

    if (purpose != Read::Quiet)
        showRead(read, purpose == Read::Refresh);
    if (read.supported && !read.profilesRead) {
        qCDebug(lcKeyOps).noquote() << "usbThread: Read Profiles error";
        if (!read.profileReceived && purpose == Read::Connect) {
            qCDebug(lcKeyOps).noquote() << "usbThread: emit profileError\n";
            emit profileError();
        }
    }
    if (state)
        *state = taken;
    return read.infoRead && read.profilesRead;
}

void USBthread::showRead(const KeyRead &read, bool again)
{
    if (!read.supported) {
        emit enableProfiles(false);
    } else if (read.profilesRead) {
        // again clears the list first, so the re-added profiles do not appear twice.
        if (again)
            emit deleteProfilesBox();
        for (const NetProfile &profile : read.listed)
            emit addProfile(profile);
        emit setActiveProfile(key.active);
        emit enableProfiles(true);
    }
}

JobReport USBthread::runOnKey(const KeyJob &job)
{
    JobRunner::Environment environment;
    environment.link = link.get();
    environment.key = &key;
    environment.files = fileSessions.get();
    environment.dataFolder = dataFolder;
    // What the key held before this job's first write, to undo it by.
    std::optional<KeySnapshot> before;
    // Called before writes: the first call saves the connection's snapshot file, and before keeps
    // the state from just before this job's first write; a job that never writes leaves it empty.
    environment.beforeWrite = [this, &before] {
        takeSnapshotOnce();
        if (!before)
            before = key.snapshot();
    };
    environment.stopRequested = [this] { return stopRequested.load() || !stillRunning(); };

    JobRunner::Observer observer;
    observer.stepStarted = [this](int index, int count, const JobStep &step) {
        emit jobStepStarted(index, count, step.title());
    };
    observer.stepFinished = [this](int index, const StepOutcome &outcome) {
        emit jobStepFinished(index, outcome);
    };
    observer.progress = [this](int value) { emit progress(value); };
    observer.currentFile = [this](const QString &file) { emit currentFile(file); };
    observer.keyShown = [this](const KeyRead &read) {
        emit updateKeyInfo(key.info);
        showRead(read, true);
    };

    const JobReport report = JobRunner(environment, observer).run(job);
    // failedStep() counts from 0, so the log names the step from 1.
    if (!report.ok())
        qCDebug(lcKeyOps).noquote()
            << "Worker: job" << job.name << "ended at step" << report.failedStep() + 1 << "of"
            << job.steps.size() << "-"
            << report.outcomes.value(report.failedStep()).reason();
    // A job that never wrote has no before and leaves the last write as it was; while undoing,
    // nothing is noted.
    if (before && !undoing)
        noteWrite(job, *before);
    return report;
}

void USBthread::noteWrite(const KeyJob &job, const KeySnapshot &before)
{
    // Only what the job's steps wrote: a field changed behind the tool's
    // back since the last read is not this write's to give back.
    const KeySnapshot after = key.snapshot();
    const KeyChanges changes = KeyChanges::between(after, before, KeyChanges::writtenBy(job));
    // A write that changed nothing leaves the one before it to undo.
    if (changes.isEmpty())
        return;
    // Generations count up from 1 per worker, so an undo request carrying an older number finds a
    // newer write here and is refused.
    lastWrite = LastWrite{++writeGeneration, before, changes};
    emit lastWriteUndoable(lastWrite->generation, changes.describe(after, before));
}

void USBthread::undo(int generation)
{
    // A stale generation, or none after a pull or an earlier undo, sends nothing.
    if (!lastWrite || lastWrite->generation != generation) {
        qCDebug(lcKeyOps).noquote()
            << "Worker: undo asked for a write that is no longer the last, nothing sent";
        return;
    }
    const LastWrite write = *lastWrite;
    qCDebug(lcKeyOps).noquote() << "Worker: undoing the last write to" << key.info.serial;
    undoing = true;
    const JobReport report = runOnKey(write.changes.job(KeyChanges::undoJobName(), write.before));
    undoing = false;
    // One step back only: the undo itself is not undone.
    lastWrite.reset();
    // Generation 0 with no lines tells the window there is nothing left to undo, whatever the
    // undo's report.
    emit lastWriteUndoable(0, QStringList());
    emit jobFinished(report);
}

void USBthread::handleRequests(Requests requests)
{
    // Connect runs first, so a requested re-read happens before any write in the same batch;
    // stillRunning stops the rest once the destructor has begun.
    if (forThisKey(requests.connect, "connect"))
        readOnConnect();

    if (stillRunning() && forThisKey(requests.info, "key info")) {
        const KeyInfo &info = requests.info.value;
        KeyJob job;
        job.name = QStringLiteral("key info");
        job.steps << JobStep::writeInfo(info, info.changed);
        // kNoProfile as the slot marks a write that has no profile slot, for writeNotKept.
        reportWrite(runOnKey(job), kNoProfile);
    }

    // The icon, logo and language-pack requests run here, in that order.
    if (stillRunning() && forThisKey(requests.icons, "icon sync")) {
        const IconSync &sync = requests.icons.value;
        uint32_t logoVersion = 0;
        // The technician decides about a logo of their own; the worker does
        // not wait for them, it asks and sends nothing.
        if (sync.ask && fileSessions &&
            fileSessions->ownLogoAtStake(link.get(), key.info, sync.package, &logoVersion)) {
            qCDebug(lcKeyOps).noquote() << "Worker: the sync would replace the key's own logo"
                                        << logoVersion << "- asking first";
            // Nothing is sent: the window answers through syncIconsOwnLogo. Without fileSessions
            // the check is skipped and the sync runs as a job.
            emit ownLogoAtStake(sync.package, logoVersion);
        } else {
            KeyJob job;
            job.name = QStringLiteral("sync");
            job.steps << JobStep::syncFiles(sync.package, sync.ownLogo);
            reportFiles(runOnKey(job), "usbThread: Write done", "usbThread: Write Icons timed out");
        }
    }
    if (stillRunning() && forThisKey(requests.logo, "logo")) {
        KeyJob job;
        job.name = QStringLiteral("logo");
        job.steps << JobStep::changeLogo(requests.logo.value);
        reportFiles(runOnKey(job), "usbThread: logo chane done",
                    "usbThread: Change Logo timed out");
    }
    if (stillRunning() && forThisKey(requests.vocabulary, "vocabulary")) {
        KeyJob job;
        job.name = QStringLiteral("language pack");
        job.steps << JobStep::setLanguage(requests.vocabulary.value);
        reportFiles(runOnKey(job), "usbThread: Vocabulary chane done",
                    "usbThread: Change Vocabulary timed out");
    }

    if (stillRunning() && forThisKey(requests.profile, "profile")) {
        qCDebug(lcKeyOps).noquote() << "Worker: syncProfile";
        KeyJob job;
        job.name = QStringLiteral("profile");
        job.steps << JobStep::writeProfile(requests.profile.value);
        reportWrite(runOnKey(job), requests.profile.value.index);
    }
    if (stillRunning() && forThisKey(requests.active, "active profile")) {
        qCDebug(lcKeyOps).noquote() << "Worker: syncActiveProfile";
        KeyJob job;
        job.name = QStringLiteral("active profile");
        job.steps << JobStep::setActive(requests.active.value);
        reportWrite(runOnKey(job), kNoProfile);
    }
    if (stillRunning() && forThisKey(requests.remove, "delete profile")) {
        qCDebug(lcKeyOps).noquote() << "Worker: syncDeleteProfile";
        KeyJob job;
        job.name = QStringLiteral("delete profile");
        job.steps << JobStep::deleteProfile(requests.remove.value);
        reportWrite(runOnKey(job), kNoProfile);
    }
    if (stillRunning() && forThisKey(requests.snapshot, "snapshot"))
        saveSnapshotNow();
    if (stillRunning() && forThisKey(requests.state, "key state")) {
        KeySnapshot state;
        const bool ok = readKey(Read::Quiet, &state);
        // Sent even when the read failed, with a default state and ok false.
        emit keyStateRead(ok, state);
    }
    if (stillRunning() && forThisKey(requests.restore, "restore"))
        restore(requests.restore.value);
    if (stillRunning() && forThisKey(requests.undo, "undo"))
        undo(requests.undo.value);

    for (const Request<KeyJob> &job : requests.jobs) {
        if (!stillRunning())
            break;
        // A job posted for the key before this one is answered as not run, never run here.
        if (forThisKey(job, "job"))
            emit jobFinished(runOnKey(job.value));
        else
            emit jobFinished(notRun(job.value));
    }
}

JobReport USBthread::notRun(const KeyJob &job)
{
    // A job for a key that went: every step not run, the first ended by the pull.
    JobReport report;
    report.name = job.name;
    for (const JobStep &step : job.steps) {
        report.titles << step.title();
        report.kinds << step.kind;
        report.outcomes << StepOutcome();
    }
    // A job of no steps gives a report with no outcomes and no status.
    if (!report.outcomes.isEmpty())
        report.outcomes.first().status = StepOutcome::Status::KeyPulled;
    return report;
}

void USBthread::reportWrite(const JobReport &report, uint8_t slot)
{
    // jobFinished always comes first; then writeNotKept replaces writeInfoResult when the
    // read-back differed.
    emit jobFinished(report);
    const QStringList notKept = report.notKept();
    if (notKept.isEmpty()) {
        emit writeInfoResult(report.ok());
        return;
    }
    qCDebug(lcKeyOps).noquote() << "Worker: the key did not keep" << notKept.join(QLatin1Char(' '));
    emit writeNotKept(keyfields::mask(notKept), slot);
}

void USBthread::reportFiles(const JobReport &report, const char *doneLog, const char *failLog)
{
    emit jobFinished(report);
    emit syncIconsResult(report.ok());
    qCDebug(lcKeyOps).noquote() << (report.ok() ? doneLog : failLog);
}

void USBthread::record(const QJsonObject &entry) const
{
    if (!dataFolder.isEmpty())
        CommissioningRecord(dataFolder).append(entry);
}

void USBthread::takeSnapshotOnce()
{
    if (snapshotTaken || dataFolder.isEmpty() || !asRead.info.valid)
        return;
    // Set before trying, so a failed save is not retried on later writes of this connection;
    // without a valid connect read there is nothing to save.
    snapshotTaken = true;
    // The write goes ahead without one: it is what the technician asked for.
    if (asRead.save(dataFolder).isEmpty())
        qCWarning(lcKeyOps).noquote()
            << "Worker: no snapshot of key" << asRead.info.serial << "before its first write";
}

void USBthread::saveSnapshotNow()
{
    KeySnapshot state;
    QString path;
    // Reads the key afresh rather than using asRead; a failed read or no data folder leaves path
    // empty and reports false.
    if (!readKey(Read::Quiet, &state))
        qCDebug(lcKeyOps).noquote() << "Worker: the key could not be read for a snapshot";
    else if (!dataFolder.isEmpty())
        path = state.save(dataFolder);
    emit snapshotSaved(!path.isEmpty());
}

void USBthread::restore(const KeySnapshot &snapshot)
{
    takeSnapshotOnce();
    qCDebug(lcKeyOps).noquote() << "Worker: restoring the settings of" << snapshot.info.serial
                                << "taken" << snapshot.taken.toString(Qt::ISODate) << "to"
                                << key.info.serial;
    const KeyJob job = KeyJob::restore(snapshot, key.info.serial);
    const JobReport report = runOnKey(job);

    QStringList notKept = report.notKept();
    // The active profile is confirmed by the last read, when the restore got that far.
    const int last = report.outcomes.size() - 1;
    // Steps before the last only: a SetActive that succeeded is checked against the key after a
    // successful final step. Snapshot active 3 and key reads 1: active is added.
    for (int i = 0; i < last; ++i) {
        if (report.kinds[i] == JobStep::Kind::SetActive && report.outcomes[i].ok() &&
            report.outcomes[last].ok() && key.active != snapshot.active)
            notKept << QStringLiteral("active");
    }
    // report.notKept() may already name active.
    notKept.removeDuplicates();
    const bool ok = report.ok() && notKept.isEmpty();
    const int failed = report.failedStep();

    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("restore"), key.info);
    entry.insert(QStringLiteral("snapshot"), snapshot.fileName());
    // A reason is recorded only when the failing step did something other than not keep fields,
    // which notKept already lists.
    CommissioningRecord::setOutcome(
        entry, ok, notKept,
        failed >= 0 && report.outcomes[failed].status != StepOutcome::Status::NotKept
            ? report.outcomes[failed].reason()
            : QString());
    record(entry);
    emit jobFinished(report);
    emit restoreResult(ok, keyfields::mask(notKept));
}

void USBthread::tearDownLink()
{
    qCDebug(lcKeyOps).noquote() << "USB disconnected";
    key.info.valid = false;
    connection = 0;
    lastWrite.reset();
    // The link stops its listener before the handle it reads from is closed.
    disconnect(link.get(), nullptr, this, nullptr);
    {
        // Freed under linkLock, so stopWork and the destructor never cancel a link being freed;
        // its signals were cut first, so none arrives from it meanwhile.
        std::lock_guard<std::mutex> guard(linkLock);
        link.reset();
    }
    context->release();
    QVector<Request<KeyJob>> droppedJobs;
    {
        // Requests meant for the key that went must not reach the next one.
        std::lock_guard<std::mutex> guard(requestLock);
        if (pending.any())
            qCDebug(lcKeyOps).noquote() << "Worker: requests meant for the key that went, dropped";
        // Jobs are copied out and answered as not run after the lock is released; clearing the
        // flag keeps a pull already seen from tearing down the next link.
        droppedJobs = pending.jobs;
        pending = Requests();
        disconnectRequested = false;
    }
    // The window is told of no connection, so clicks landing before it catches up are dropped.
    showConnection(0);
    emit usbConnectionChanged(false);
    emit deleteProfilesBox();
    for (const Request<KeyJob> &job : droppedJobs)
        emit jobFinished(notRun(job.value));
}
