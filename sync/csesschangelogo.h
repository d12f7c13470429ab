#pragma once

#include "cfilesession.h"

#include <QString>

#include <cstdint>

// Replaces the key's logo with a bitmap the technician chose: the old
// "logo.bmp" goes, the new one is sent under that name with version 1 (or the
// version a plan gives it), its colours reduced unless the key has a TRULY
// display.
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
    // The version the window's "Change Logo" sends a logo with.
    static constexpr uint32_t kChosenLogoVersion = 1;

    // Whether the file at path can go to a key as its logo.
    static Check checkLogo(const QString &path);
    // The same for the bytes of a file named name, read by the caller (at
    // most kMaxLogoSize + 1 of them tell a file too big).
    static Check checkLogo(const QByteArray &data, const QString &name);
    // "fits", "is too big for a logo", …: the check's outcome in words.
    static const char *checkText(Check check);

    // keyType is kept for the record of what was asked; the exchange is the
    // same for every type.
    cSessChangeLogo(duplexInterface *link, uint32_t keyType, const QString &path, bool truly,
                    uint32_t version = kChosenLogoVersion);

    // True only when the old logo was removed and the new one arrived.
    bool execute() override;

private:
    uint32_t keyType;
    QString path;
    bool scale;
    uint32_t version;
};
