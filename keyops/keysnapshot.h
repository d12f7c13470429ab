#pragma once

#include "keyinfo.h"
#include "netprofile.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <cstdint>

// A key's settings and profiles as read from it, kept as a JSON file in the
// data folder's "snapshots" folder so they can be written back to that key or
// copied to another. The file holds the secrets too (it is what a restore
// writes), so it is readable by its owner only.
struct KeySnapshot
{
    QDateTime taken; // UTC
    KeyInfo info;    // as read; changed is 0
    // False when the profiles could not be read (or the key keeps none):
    // a restore then leaves the key's profiles alone.
    bool profilesRead = false;
    QVector<NetProfile> profiles; // in slot order, each slot once, slots 0 to 15
    uint8_t active = 255;

    // "0A0B0C0D_2024-05-01_10-15-30-250Z.json": serial and time taken (UTC).
    QString fileName() const;
    QByteArray toJson() const;
    // Takes only what a key could hold: valid JSON, a serial of 8 hex digits,
    // texts the key can store within its lengths, ports 0 to 65535, slots 0
    // to 15 each once, an active slot that is held. Otherwise false, with
    // why in *problem.
    static bool fromJson(const QByteArray &bytes, KeySnapshot *snapshot, QString *problem);

    // The folder snapshots live in, under the data folder.
    static QString folder(const QString &dataFolder);
    // Writes the file, readable by its owner alone from its first byte, in a
    // folder that is the owner's alone; its path, or empty (logged) when it
    // could not be written so.
    QString save(const QString &dataFolder) const;
    // Reads a regular file of snapshot size lying in its own folder, and
    // nothing else: a FIFO or a device there is refused, never waited on.
    static bool load(const QString &path, KeySnapshot *snapshot, QString *problem);

    struct Listed
    {
        QString path;
        QString serial;  // from the file, or from its name when it does not read
        QString box;     // empty when the file does not read
        QDateTime taken; // from the file, or the file's time
        bool readable = false;
        QString problem; // why it does not read
    };
    // Every snapshot file in the folder, readable or not, in no set order.
    static QList<Listed> list(const QString &dataFolder);
};

Q_DECLARE_METATYPE(KeySnapshot)
