#pragma once

// Header only: its users link the worker, the simulator and the settings
// store themselves; the support library does not.

#include "commissioningrecord.h"
#include "filesessions.h"
#include "keytags.h"
#include "settingsstore.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "usbthread.h"
#include "workerevents.h"

#include <QJsonObject>
#include <QStringList>
#include <QtTest>

#include <memory>
#include <utility>

// Makes no session for any file request; a test overrides the one it runs.
class NoFileSessions : public FileSessions
{
public:
    std::unique_ptr<cFileSession> writeIcons(duplexInterface *, const KeyInfo &,
                                             const FileVersionMeta &, bool) override
    {
        return nullptr;
    }
    std::unique_ptr<cFileSession> changeLogo(duplexInterface *, uint32_t, const QString &,
                                             bool) override
    {
        return nullptr;
    }
    std::unique_ptr<cFileSession> setVocabulary(duplexInterface *, uint32_t,
                                                const QString &) override
    {
        return nullptr;
    }
};

// The file requests a key received from message `from` on: "remove name",
// "start name"; chunks and transfer ends left out.
inline QStringList fileRequests(const SimulatedKey &key, int from = 0)
{
    QStringList out;
    const auto received = key.received();
    for (int i = from; i < received.size(); ++i) {
        const auto &m = received.at(i);
        const auto *name = m.find(keytag::FileName);
        const QString text = name ? QString::fromUtf8(name->value).remove(QChar(0)) : QString();
        if (m.find(keytag::FileSize))
            out << "start " + text;
        else if (m.code == keycode::Request && m.tags() == QVector<uint8_t>{keytag::FileName})
            out << "remove " + text;
    }
    return out;
}

// The worker over a simulated bus with the file sessions a test gives it, its
// waits scaled by timeScale; a key 0A0B0C0D and another, 00C0FFEE, to swap in.
struct FileSessionRig : WorkerEvents
{
    SimulatedBus bus;
    SimulatedKey key;
    SimulatedKey other{0x1F00, 0x2012};
    std::unique_ptr<USBthread> worker;

    FileSessionRig(double timeScale, std::unique_ptr<FileSessions> sessions,
                   const QByteArray &software = "9.9.0", bool truly = false)
        : timeScale(timeScale), sessions(std::move(sessions))
    {
        SimulatedKey::Info info = key.info();
        info.serial = 0x0A0B0C0D;
        info.softwareVersion = software;
        info.truly = truly;
        key.setInfo(info);
        info = other.info();
        info.serial = 0x00C0FFEE;
        info.softwareVersion = "9.9.0";
        other.setInfo(info);
    }

    ~FileSessionRig()
    {
        worker.reset();
        bus.unplug();
    }

    // Plugs the key in and starts the worker; true once the key was read.
    bool start()
    {
        bus.plug(&key);
        worker = std::make_unique<USBthread>(nullptr, bus, timeScale, std::move(sessions));
        record(worker.get());
        worker->setDataFolder(SettingsStore().folder());
        worker->start();
        return waitFor(QStringLiteral("enableProfiles(false)"));
    }

    // Runs one file request, which ask hands to the worker; its outcome, or
    // nothing when none came within timeoutMs.
    template <typename Ask> QString outcomeOf(Ask ask, int timeoutMs)
    {
        const int results = fileResults();
        ask();
        if (!QTest::qWaitFor([&] { return fileResults() > results; }, timeoutMs))
            return QString();
        return only({"syncIconsResult"}).last();
    }

    // The commissioning record's entries of one event ("change logo", …).
    static QList<QJsonObject> recordOf(const QString &event)
    {
        QList<QJsonObject> entries;
        for (const QJsonObject &entry : CommissioningRecord(SettingsStore().folder()).read())
            if (entry.value("event").toString() == event)
                entries << entry;
        return entries;
    }

    // Those entries as "outcome: details".
    static QStringList recorded(const QString &event)
    {
        QStringList out;
        for (const QJsonObject &entry : recordOf(event))
            out << entry.value("outcome").toString() + QStringLiteral(": ") +
                       CommissioningRecord::describe(entry);
        return out;
    }

private:
    const double timeScale;
    std::unique_ptr<FileSessions> sessions;
};
