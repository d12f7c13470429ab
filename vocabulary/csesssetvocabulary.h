#pragma once

#include "cfilesession.h"

#include <QString>

#include <cstdint>

// Replaces the key's language pack "lang.klp" with a pack built by the
// vocabulary dialog, or removes it when the path is "delete".
class cSessSetVocabulary : public cFileSession
{
    Q_OBJECT

public:
    // The path that asks for the key's pack to be removed and none sent.
    static QString deletePack() { return QStringLiteral("delete"); }
    // Whether a pack of this many bytes can go to the key: the key stores a
    // file in the logo's size range as its logo, whatever it is called.
    static bool fitsTheKey(qint64 packSize);

    // The version the window's vocabulary change sends a pack with.
    static constexpr uint32_t kChosenPackVersion = 1;

    // keyType is kept for the record of what was asked; the exchange is the
    // same for every type. version: what the pack is sent with (a plan's own
    // tells its pack in the key's file list).
    cSessSetVocabulary(duplexInterface *link, uint32_t keyType, const QString &path,
                       uint32_t version = kChosenPackVersion);

    // True only when the old pack was removed and, unless removal alone was
    // asked for, the new one arrived.
    bool execute() override;

private:
    uint32_t keyType;
    QString path;
    uint32_t version;
};
