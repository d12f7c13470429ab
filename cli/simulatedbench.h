#pragma once

#include "simulatedbus.h"
#include "simulatedkey.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class SimulatedServer;

// What --simulated puts in place of the USB bus and the key-management
// server: simulated keys on a simulated bus, and the demo's simulated server
// on loopback, all inside the tool. Its data folder is the demo's, filled as
// the demo fills it; the keys are kept there between runs
// ("commission-cli-keys.json"), so a key written by one run is read so by
// the next.
//
// For tests and demos the environment chooses what is simulated:
//   COMMISSION_SIM_KEYS        the keys plugged in, one after another:
//                              SERIAL[:software=X.Y.Z][:profiles=N][:box=TEXT][:truly],…
//                              or "none"; unset: the demo's key (1234ABCD)
//   COMMISSION_SIM_FAULTS      faults of every key: REQUEST:FAULT[:PARAM],… as the
//                              simulated key names them (command:refuse:3, any:silent,
//                              filechunk:late:200, command:keepsold:5)
//   COMMISSION_SIM_SERVER      "off": no simulated server
//   COMMISSION_SIM_PLUG_AFTER  the first key is plugged in this many seconds
//                              after the start, not at once
//   COMMISSION_SIM_TIME_SCALE  shortens every wait of the link, the worker and the
//                              server client (0.05: a 10 s wait lasts 0.5 s)
class SimulatedBench
{
public:
    // settingsFolder: the folder of the settings file (the demo's).
    explicit SimulatedBench(const QString &settingsFolder);
    // Pulls the key in hand and keeps every key for the next run; puts the
    // server settings back as they were.
    ~SimulatedBench();
    SimulatedBench(const SimulatedBench &) = delete;
    SimulatedBench &operator=(const SimulatedBench &) = delete;

    // Reads the environment, fills the data folder as the demo does, starts
    // the server (pointing the settings at it) and plugs the first key.
    // False with why when the environment asks for something that cannot be.
    bool setUp(QString *why);

    UsbBackend &backend() { return bus; }
    double timeScale() const { return scale; }

    // The key in hand is done with: pulled out, as the technician does.
    void pull();
    // Plugs the next key of the list; false when none is left.
    bool plugNext();

    static constexpr const char *kUser = "demo";
    static constexpr const char *kPassword = "demo";

private:
    struct KeyWanted
    {
        uint32_t serial = 0;
        QByteArray software;
        int profiles = -1; // -1: as kept, or the demo's two for a new key
        QByteArray box;
        bool truly = false;
    };

    bool readKeys(QList<KeyWanted> *wanted, QString *why) const;
    bool readFaults(QString *why);
    bool readTimeScale(QString *why);
    void loadKept();
    void keep() const;
    std::unique_ptr<SimulatedKey> makeKey(const KeyWanted &want);
    QString keptFile() const;

    const QString folder;
    SimulatedBus bus;
    std::vector<std::unique_ptr<SimulatedKey>> keys;
    int next = 0;
    bool plugged = false;
    double scale = 1.0;

    struct Fault
    {
        SimulatedKey::Request request;
        SimulatedKey::Fault fault;
        int param;
    };
    QList<Fault> faults;

    std::unique_ptr<SimulatedServer> server;
    // The server settings as they were before this run pointed them here.
    bool settingsChanged = false;
    QString previousServer;
    int previousPort = 0;

    // Owns the timer of a late plug, which dies with the bench.
    QObject timers;
    // Keys of earlier runs, by serial, as their JSON objects.
    QMap<uint32_t, QJsonObject> kept;
};
