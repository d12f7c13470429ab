#pragma once

#include "assetfileversion.h"
#include "cfilesession.h"
#include "keyfilelist.h"
#include "keyinfo.h"

#include <QList>

// Brings a connected key up to date: reads which files it holds, formats its
// store when it holds exactly one, and sends the images it lacks or holds in
// an older version, then the software package when the key's is older.
class cSessWriteIcons : public cFileSession
{
    Q_OBJECT

public:
    static constexpr uint32_t kListTimeoutMs = cSessReadFiles::kTimeoutMs;
    static constexpr uint32_t kFormatTimeoutMs = 20000;

    // binary: the package the sync panel offered; an empty path sends none.
    // keepOwnLogo: a logo the technician wrote to the key stays: no image
    // that the key would store as its logo is sent, and a store holding only
    // that logo is not formatted.
    cSessWriteIcons(duplexInterface *link, const KeyInfo &info,
                    const AssetFileVersion::meta &binary, bool keepOwnLogo = false);

    bool execute() override;
    // Whether execute() without keepOwnLogo would replace or wipe a logo the
    // technician wrote to the key; *version gets the version the key lists
    // it under. Reads the key's file list and sends nothing else.
    bool ownLogoAtStake(uint32_t *version);
    // Whether a file ending in "bin" was sent; the key must then be told.
    bool binarySent() const override { return firmwareSent; }

    // The key's files and versions; empty when it does not answer.
    QList<AssetFileVersion::meta> readKeyFiles();
    // Sends the files in order; false at the first that fails.
    bool sendFiles(const QList<AssetFileVersion::meta> &list, bool scale);

signals:
    void fileProgress(int value);

private:
    void formatKeyStore();
    // The images of list that the key would store as its logo.
    static QList<AssetFileVersion::meta> logoImages(const QList<AssetFileVersion::meta> &list);

    bool firmwareSent = false;
    KeyInfo keyInfo;
    AssetFileVersion::meta binary;
    bool keepOwnLogo = false;
};
