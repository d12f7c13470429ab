#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

// One file with its version: a software package, an image of the asset set,
// or a file the key reports. It travels by value to the worker, which hands it
// to the file sessions; the asset set calls it AssetFileVersion::meta.
struct FileVersionMeta
{
    QString path;
    uint32_t version = 0; // 0: no version
    QString versionText;  // a package's version as its manifest writes it
    uint32_t major = 0;   // a package's first version number

    bool operator==(const FileVersionMeta &other) const
    {
        return path == other.path && version == other.version && versionText == other.versionText &&
               major == other.major;
    }
    bool operator!=(const FileVersionMeta &other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(FileVersionMeta)
