#include "usbthread.h"

#include "commissioningrecord.h"
#include "filesessions.h"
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
constexpr int kPollMs = 1000;
} // namespace

USBthread::USBthread(QObject *parent, UsbBackend &backend, double timeScale,
                     std::unique_ptr<FileSessions> fileSessions)
    : QThread(parent), backend(backend), timeScale(timeScale > 0 ? timeScale : 1.0),
      context(std::make_unique<UsbContext>(backend)), fileSessions(std::move(fileSessions))
{
    registerKeyOpsMetaTypes();
}

USBthread::~USBthread()
{
    {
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
    std::lock_guard<std::mutex> exited(exitLock);

    currentInfo.valid = false;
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
    std::lock_guard<std::mutex> guard(requestLock);
    return running;
}

void USBthread::usbDisconnected()
{
    {
        std::lock_guard<std::mutex> guard(requestLock);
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
    post("icon sync", &Requests::icons, std::move(package));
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
        tearDownLink();
        return;
    }
    if (handle && !link)
        connectLink(handle);

    waitForWork(scaled(kPollMs));
    if (!link)
        return;
    Requests taken;
    {
        std::lock_guard<std::mutex> guard(requestLock);
        if (!running || disconnectRequested)
            return;
        std::swap(taken, pending);
    }
    if (taken.any())
        handleRequests(taken);
}

void USBthread::waitForWork(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(requestLock);
    requestWake.wait_for(guard, timeout, [this] {
        return !running || disconnectRequested || busChanged || (link && pending.any());
    });
}

void USBthread::connectLink(libusb_device_handle *handle)
{
    qCDebug(lcKeyOps).noquote() << "Device connected and start listening";
    {
        std::lock_guard<std::mutex> guard(linkLock);
        link = std::make_unique<USBinterface>(nullptr, backend, handle, timeScale);
        if (stopping)
            link->cancel();
    }
    connection = ++lastConnection;
    // Nothing known of an earlier key may be taken for this one's.
    keyProfiles.fill(std::nullopt);
    keyActive = kNoProfile;
    asRead = KeySnapshot();
    snapshotTaken = false;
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
    bool infoRead = false;
    KeyInfo info;
    {
        cSessReadInfo session(link.get());
        infoRead = session.execute();
        info = session.info();
    }
    if (purpose == Read::Connect) {
        if (infoRead) {
            currentInfo = info;
            showConnection(connection);
            emit updateKeyInfo(currentInfo);
            emit usbConnectionChanged(true);
        } else {
            qCDebug(lcKeyOps).noquote() << "usbThread: Read Info timed out";
        }
    } else {
        // The key shown, read again: a record of another or of none is no answer.
        if (!infoRead || !info.valid || info.serial != currentInfo.serial) {
            qCDebug(lcKeyOps).noquote() << "Worker: the key did not answer the read of its info";
            return false;
        }
        currentInfo = info;
        if (purpose == Read::Refresh)
            emit updateKeyInfo(currentInfo);
    }

    KeySnapshot read;
    read.taken = QDateTime::currentDateTimeUtc();
    read.info = currentInfo;
    const bool supported = currentInfo.supportsProfiles();
    bool profilesRead = true;
    bool profileReceived = false;
    int count = 0;
    keyProfiles.fill(std::nullopt);
    keyActive = kNoProfile;
    if (supported) {
        // Every read starts from blank records: nothing of an earlier key, or an
        // earlier read, may be listed as this key's.
        profiles.fill(NetProfile());
        cSessReadProfiles session(link.get(), profiles.data(), &profileReceived);
        profilesRead = session.execute();
        if (profilesRead) {
            count = session.profileCount();
            for (int i = 0; i < count; ++i) {
                const NetProfile &profile = profiles[size_t(i)];
                if (profile.index < kMaxProfiles && !keyProfiles[profile.index])
                    keyProfiles[profile.index] = profile;
            }
            keyActive = session.activeProfile();
            for (const auto &profile : keyProfiles)
                if (profile)
                    read.profiles << *profile;
            read.active = keyActive;
            read.profilesRead = true;
        }
    }

    // Recorded before the window hears the last of the read.
    if (purpose == Read::Connect && infoRead) {
        QJsonObject entry = CommissioningRecord::entry(QStringLiteral("read"), currentInfo);
        if (read.profilesRead) {
            entry.insert(QStringLiteral("profiles"), read.profiles.size());
            entry.insert(QStringLiteral("active"), int(read.active));
        }
        record(entry);
        // Only a key not yet written to is as it was when it came.
        if (!snapshotTaken)
            asRead = read;
    }

    if (!supported) {
        if (purpose != Read::Quiet)
            emit enableProfiles(false);
    } else if (profilesRead) {
        if (purpose != Read::Quiet) {
            if (purpose == Read::Refresh)
                emit deleteProfilesBox();
            for (int i = 0; i < count; ++i)
                emit addProfile(profiles[size_t(i)]);
            emit setActiveProfile(keyActive);
            emit enableProfiles(true);
        }
    } else {
        qCDebug(lcKeyOps).noquote() << "usbThread: Read Profiles error";
        if (!profileReceived && purpose == Read::Connect) {
            qCDebug(lcKeyOps).noquote() << "usbThread: emit profileError\n";
            emit profileError();
        }
    }
    if (state)
        *state = read;
    return infoRead && profilesRead;
}

void USBthread::handleRequests(Requests requests)
{
    if (forThisKey(requests.connect, "connect"))
        readOnConnect();

    if (stillRunning() && forThisKey(requests.info, "key info")) {
        takeSnapshotOnce();
        reportWrite(writeInfoChecked(requests.info.value), kNoProfile);
    }

    // The icon, logo and language-pack requests run here, in that order.
    if (stillRunning() && forThisKey(requests.icons, "icon sync")) {
        const FileVersionMeta &package = requests.icons.value;
        qCDebug(lcKeyOps).noquote()
            << "USBthread: Key version" << currentInfo.keyType() << "update to" << package.path;
        runFileSession(fileSessions ? fileSessions->writeIcons(link.get(), currentInfo, package)
                                    : nullptr,
                       QStringLiteral("sync icons"), "usbThread: Write done",
                       "usbThread: Write Icons timed out");
    }
    if (stillRunning() && forThisKey(requests.logo, "logo")) {
        runFileSession(fileSessions
                           ? fileSessions->changeLogo(link.get(), uint32_t(currentInfo.keyType()),
                                                      requests.logo.value, currentInfo.truly)
                           : nullptr,
                       QStringLiteral("change logo"), "usbThread: logo chane done",
                       "usbThread: Change Logo timed out");
    }
    if (stillRunning() && forThisKey(requests.vocabulary, "vocabulary")) {
        runFileSession(fileSessions ? fileSessions->setVocabulary(link.get(),
                                                                  uint32_t(currentInfo.keyType()),
                                                                  requests.vocabulary.value)
                                    : nullptr,
                       QStringLiteral("change vocabulary"), "usbThread: Vocabulary chane done",
                       "usbThread: Change Vocabulary timed out");
    }

    if (stillRunning() && forThisKey(requests.profile, "profile")) {
        qCDebug(lcKeyOps).noquote() << "Worker: syncProfile";
        takeSnapshotOnce();
        reportWrite(writeProfileChecked(requests.profile.value), requests.profile.value.index);
    }
    if (stillRunning() && forThisKey(requests.active, "active profile")) {
        qCDebug(lcKeyOps).noquote() << "Worker: syncActiveProfile";
        takeSnapshotOnce();
        emit writeInfoResult(writeActiveRecorded(requests.active.value));
    }
    if (stillRunning() && forThisKey(requests.remove, "delete profile")) {
        qCDebug(lcKeyOps).noquote() << "Worker: syncDeleteProfile";
        takeSnapshotOnce();
        emit writeInfoResult(deleteProfileRecorded(requests.remove.value));
    }
    if (stillRunning() && forThisKey(requests.snapshot, "snapshot"))
        saveSnapshotNow();
    if (stillRunning() && forThisKey(requests.restore, "restore"))
        restore(requests.restore.value);
}

USBthread::Written USBthread::writeInfoChecked(const KeyInfo &info)
{
    Written written;
    const KeyInfo before = currentInfo;
    {
        cSessWriteInfo session(link.get(), info);
        written.acknowledged = session.execute();
    }
    QString reason;
    if (!written.acknowledged) {
        reason = QStringLiteral("no answer");
    } else {
        cSessReadInfo readBack(link.get());
        if (readBack.execute() && readBack.info().valid &&
            readBack.info().serial == currentInfo.serial) {
            written.verified = true;
            written.notKept = keyfields::notKept(info, readBack.info());
            currentInfo = readBack.info();
        } else {
            qCDebug(lcKeyOps).noquote() << "Worker: the key info written could not be read back";
            reason = QStringLiteral("not read back");
        }
    }
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("write key info"), before);
    entry.insert(QStringLiteral("changes"),
                 CommissioningRecord::changes(before, info, info.changed));
    CommissioningRecord::setOutcome(entry, written.ok(), written.notKept, reason);
    record(entry);
    return written;
}

uint8_t USBthread::expectedPosition(uint8_t slot) const
{
    const auto below =
        std::count_if(keyProfiles.begin(), keyProfiles.begin() + std::min<int>(slot, kMaxProfiles),
                      [](const std::optional<NetProfile> &p) { return p.has_value(); });
    return uint8_t(below);
}

USBthread::Written USBthread::writeProfileChecked(const NetProfile &profile)
{
    Written written;
    const uint8_t slot = profile.index;
    const std::optional<NetProfile> before =
        slot < kMaxProfiles ? keyProfiles[slot] : std::optional<NetProfile>();
    {
        cSessWriteProfile session(link.get(), profile, currentInfo.serial);
        written.acknowledged = session.execute();
    }
    QString reason;
    if (!written.acknowledged) {
        reason = QStringLiteral("no answer");
    } else if (slot >= kMaxProfiles) {
        reason = QStringLiteral("not read back");
    } else {
        cSessReadProfile readBack(link.get(), slot, expectedPosition(slot));
        if (readBack.execute()) {
            written.verified = true;
            if (readBack.found()) {
                written.notKept = keyfields::notKept(profile, readBack.profile());
                keyProfiles[slot] = readBack.profile();
            } else {
                written.notKept = keyfields::profileNames();
                keyProfiles[slot].reset();
            }
        } else {
            qCDebug(lcKeyOps).noquote() << "Worker: the profile written could not be read back";
            reason = QStringLiteral("not read back");
        }
    }
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("write profile"), currentInfo);
    entry.insert(QStringLiteral("slot"), int(slot));
    entry.insert(QStringLiteral("name"), profile.name);
    entry.insert(QStringLiteral("changes"),
                 CommissioningRecord::changes(before ? &*before : nullptr, profile));
    CommissioningRecord::setOutcome(entry, written.ok(), written.notKept, reason);
    record(entry);
    return written;
}

bool USBthread::writeActiveRecorded(uint8_t index)
{
    bool ok = false;
    {
        cSessSetActive session(link.get(), index, currentInfo.serial);
        ok = session.execute();
    }
    if (ok)
        keyActive = index;
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("activate profile"), currentInfo);
    entry.insert(QStringLiteral("slot"), int(index));
    if (index < kMaxProfiles && keyProfiles[index])
        entry.insert(QStringLiteral("name"), keyProfiles[index]->name);
    CommissioningRecord::setOutcome(entry, ok, {}, ok ? QString() : QStringLiteral("no answer"));
    record(entry);
    return ok;
}

bool USBthread::deleteProfileRecorded(uint8_t index)
{
    const QString name =
        index < kMaxProfiles && keyProfiles[index] ? keyProfiles[index]->name : QString();
    bool ok = false;
    {
        cSessDeleteProfile session(link.get(), index, currentInfo.serial);
        ok = session.execute();
    }
    if (ok && index == kNoProfile) {
        keyProfiles.fill(std::nullopt);
        keyActive = kNoProfile;
    } else if (ok && index < kMaxProfiles) {
        keyProfiles[index].reset();
        if (keyActive == index)
            keyActive = kNoProfile;
    }
    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("delete profile"), currentInfo);
    entry.insert(QStringLiteral("slot"), int(index));
    if (!name.isEmpty())
        entry.insert(QStringLiteral("name"), name);
    CommissioningRecord::setOutcome(entry, ok, {}, ok ? QString() : QStringLiteral("no answer"));
    record(entry);
    return ok;
}

void USBthread::reportWrite(const Written &written, uint8_t slot)
{
    if (written.notKept.isEmpty()) {
        emit writeInfoResult(written.ok());
        return;
    }
    qCDebug(lcKeyOps).noquote() << "Worker: the key did not keep"
                                << written.notKept.join(QLatin1Char(' '));
    emit writeNotKept(keyfields::mask(written.notKept), slot);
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
    if (!readKey(Read::Quiet, &state))
        qCDebug(lcKeyOps).noquote() << "Worker: the key could not be read for a snapshot";
    else if (!dataFolder.isEmpty())
        path = state.save(dataFolder);
    emit snapshotSaved(!path.isEmpty());
}

void USBthread::restore(const KeySnapshot &snapshot)
{
    takeSnapshotOnce();
    const bool sameKey = snapshot.info.serial == currentInfo.serial;
    qCDebug(lcKeyOps).noquote() << "Worker: restoring the settings of" << snapshot.info.serial
                                << "taken" << snapshot.taken.toString(Qt::ISODate) << "to"
                                << currentInfo.serial;
    QStringList notKept;
    QString reason;

    // What the key holds now decides what has to be written.
    KeySnapshot now;
    bool ok = readKey(Read::Quiet, &now);
    if (!ok)
        reason = QStringLiteral("the key was not read");

    if (ok) {
        KeyInfo target = snapshot.info;
        target.valid = true;
        target.serial = currentInfo.serial;
        target.box = currentInfo.box;
        target.softwareVersion = currentInfo.softwareVersion;
        target.hardwareVersion = currentInfo.hardwareVersion;
        // The TRULY flag tells which display the key has: it stays with the key.
        if (!sameKey)
            target.truly = currentInfo.truly;
        target.changed = keyfields::kSettings;
        uint16_t differing = 0;
        for (const QString &field : keyfields::notKept(target, currentInfo))
            differing |= keyfields::bit(field);
        for (uint16_t part : cSessWriteInfo::fittingParts(target, differing)) {
            target.changed = part;
            const Written written = writeInfoChecked(target);
            notKept << written.notKept;
            if (!written.acknowledged || !written.verified) {
                ok = false;
                reason = QStringLiteral("key info not written");
                break;
            }
        }
    }

    // Profiles a key cannot keep are not restored, and the restore says so.
    if (ok && !snapshot.profiles.isEmpty() && !currentInfo.supportsProfiles()) {
        ok = false;
        reason = QStringLiteral("the key keeps no profiles");
    }
    const bool withProfiles = ok && snapshot.profilesRead && now.profilesRead;
    if (withProfiles) {
        std::array<bool, kMaxProfiles> wanted{};
        for (const NetProfile &profile : snapshot.profiles)
            wanted[profile.index] = true;
        // Slots the snapshot does not hold go, so the key ends with its profiles only.
        for (uint8_t slot = 0; ok && slot < kMaxProfiles; ++slot) {
            if (keyProfiles[slot] && !wanted[slot] && !deleteProfileRecorded(slot)) {
                ok = false;
                reason = QStringLiteral("profile %1 not deleted").arg(slot);
            }
        }
        for (const NetProfile &profile : snapshot.profiles) {
            if (!ok || !stillRunning())
                break;
            const std::optional<NetProfile> &held = keyProfiles[profile.index];
            if (held && keyfields::notKept(profile, *held).isEmpty())
                continue;
            const Written written = writeProfileChecked(profile);
            notKept << written.notKept;
            if (!written.acknowledged || !written.verified) {
                ok = false;
                reason = QStringLiteral("profile %1 not written").arg(profile.index);
            }
        }
        if (ok && keyActive != snapshot.active && !writeActiveRecorded(snapshot.active)) {
            ok = false;
            reason = QStringLiteral("active profile not set");
        }
    }

    // The window shows what the key holds now, whatever came of it.
    KeySnapshot after;
    if (stillRunning() && readKey(Read::Refresh, &after)) {
        if (withProfiles && after.active != snapshot.active)
            notKept << QStringLiteral("active");
    } else if (ok) {
        ok = false;
        reason = QStringLiteral("the key was not read afterwards");
    }
    notKept.removeDuplicates();
    ok = ok && notKept.isEmpty();

    QJsonObject entry = CommissioningRecord::entry(QStringLiteral("restore"), currentInfo);
    entry.insert(QStringLiteral("snapshot"), snapshot.fileName());
    CommissioningRecord::setOutcome(entry, ok, notKept, reason);
    record(entry);
    emit restoreResult(ok, keyfields::mask(notKept));
}

void USBthread::runFileSession(std::unique_ptr<cFileSession> session, const QString &event,
                               const char *doneLog, const char *failLog)
{
    if (!session) {
        qCDebug(lcKeyOps).noquote() << "Worker: no session for this file request, dropped";
        emit syncIconsResult(false);
        return;
    }
    // Relayed as they are emitted, so they reach the forms in order with the
    // result below.
    connect(session.get(), &cFileSession::progress, this, &USBthread::progress,
            Qt::DirectConnection);
    connect(session.get(), &cFileSession::currentFile, this, &USBthread::currentFile,
            Qt::DirectConnection);
    const bool done = session->execute();
    const bool firmware = done && session->binarySent();
    disconnect(session.get(), nullptr, this, nullptr);

    // Recorded before the window hears the outcome, so what it shows next
    // already holds this entry.
    QJsonObject entry = CommissioningRecord::entry(event, currentInfo);
    QJsonArray files;
    for (const cFileSession::SentFile &file : session->filesSent())
        files.append(QJsonObject{{QStringLiteral("name"), file.name},
                                 {QStringLiteral("version"), qint64(file.version)}});
    entry.insert(QStringLiteral("files"), files);
    if (!session->filesRemoved().isEmpty())
        entry.insert(QStringLiteral("removed"),
                     QJsonArray::fromStringList(session->filesRemoved()));
    QString reason;
    if (!done)
        reason = session->failure().isEmpty() ? QStringLiteral("a file did not arrive")
                                              : session->failure();
    CommissioningRecord::setOutcome(entry, done, {}, reason);
    record(entry);
    session.reset();
    emit syncIconsResult(done);
    qCDebug(lcKeyOps).noquote() << (done ? doneLog : failLog);

    if (firmware)
        sendFirmwareNotice();
}

void USBthread::sendFirmwareNotice()
{
    // Tells the key a new firmware image is there; no reply is awaited.
    KMessage notice(keycode::Request);
    notice.append(std::make_unique<KTagString>(keytag::SoftwareVersion, QByteArray()));
    uint8_t buffer[1024];
    const size_t length = notice.serialise(buffer, sizeof buffer);
    link->send(buffer, uint32_t(length));
}

void USBthread::tearDownLink()
{
    qCDebug(lcKeyOps).noquote() << "USB disconnected";
    currentInfo.valid = false;
    connection = 0;
    // The link stops its listener before the handle it reads from is closed.
    disconnect(link.get(), nullptr, this, nullptr);
    {
        std::lock_guard<std::mutex> guard(linkLock);
        link.reset();
    }
    context->release();
    {
        // Requests meant for the key that went must not reach the next one.
        std::lock_guard<std::mutex> guard(requestLock);
        if (pending.any())
            qCDebug(lcKeyOps).noquote() << "Worker: requests meant for the key that went, dropped";
        pending = Requests();
        disconnectRequested = false;
    }
    showConnection(0);
    emit usbConnectionChanged(false);
    emit deleteProfilesBox();
}
