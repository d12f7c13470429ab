#pragma once

#include "cfilesession.h"

#include <QString>

#include <cstdint>

// Replaces the key's logo with a bitmap the technician chose: the old
// "logo.bmp" goes, the new one is sent under that name with version 1, its
// colours reduced unless the key has a TRULY display.
class cSessChangeLogo : public cFileSession
{
    Q_OBJECT

public:
    // The largest bitmap a key takes as its logo.
    static constexpr qint64 kMaxLogoSize = 61500;

    enum class Check
    {
        Fits,
        TooBig,     // more than kMaxLogoSize bytes
        NotBitmap,  // no "BM", pixel data outside the file, or not named .bmp (any case)
        Unreadable, // the file cannot be opened
    };
    // Whether the file at path can go to a key as its logo.
    static Check checkLogo(const QString &path);

    // keyType is kept for the record of what was asked; the exchange is the
    // same for every type.
    cSessChangeLogo(duplexInterface *link, uint32_t keyType, const QString &path, bool truly);

    // True only when the old logo was removed and the new one arrived.
    bool execute() override;

private:
    uint32_t keyType;
    QString path;
    bool scale;
};
