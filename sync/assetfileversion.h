#pragma once

#include "fileversionmeta.h"
#include "keyinfo.h"

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

// The local asset set under the settings folder: software packages, one per
// folder of share/, and the image set in share/images/ (share/images/truly/
// for keys with a TRULY display). Every file it offers is checked against the
// MD5 sum its manifest gives; nothing is cached between calls. Anyone may have
// put anything there: only regular files that lie inside share/ once their
// links are resolved, and are no larger than a file the key could be sent,
// are read; anything else is skipped with a log line saying why.
class AssetFileVersion : public QObject
{
    Q_OBJECT

public:
    using meta = FileVersionMeta;

    explicit AssetFileVersion(const KeyInfo &info, QObject *parent = nullptr);

    // Registers meta under the name "AssetFileVersion::meta"; harmless twice.
    static void registerMetaType();

    // The packages whose manifest reads and verifies, in folder-name order.
    // keepGoing, when given, is asked before each package; once it says no,
    // the list ends there.
    static QList<meta> versionList(const std::function<bool()> &keepGoing = {});
    // The package manifest in folder (a path ending in "/"); version 0 when it
    // does not verify.
    static meta readManifest(const QString &folder);
    // The verified entries of an image manifest: bare file name and version.
    static QList<meta> readFileList(const QString &folder, const QString &manifestName);
    // True when the file is a regular one of sendable size and its MD5, in
    // upper-case hex, is expected.
    static bool checkMd5(const QString &expected, const QString &path);
    // "a.b.c" packed as (a << 16) | (b << 8) | c, each cut to 8 bits; missing
    // or non-numeric parts count as 0. *major gets a.
    static uint32_t versionNumber(const QString &text, uint32_t *major = nullptr);

    // The image files the key lacks or holds in an older version, as full
    // local paths in manifest order.
    QList<meta> imageUpdates(const QList<meta> &keyFiles) const;
    // imageUpdates for keys whose software takes images, else nothing.
    QList<meta> filesToUpdate(const QList<meta> &keyFiles) const;

    // The newest verified package of the key's type newer than the software
    // it runs (on a tie the later folder), as the sync panel offers it; false
    // when there is none. Hashes the store: not for the GUI thread.
    static bool packageFor(const KeyInfo &key, meta *package);
    // The logo of a key type's image set: "tamsel.bmp" for types 8, 24 and
    // 25, "varn.bmp" for the others. The key lists its logo as "logo.bmp".
    static QString logoName(int keyType);

private:
    KeyInfo keyInfo;
};
