#pragma once

#include "cfilesession.h"
#include "fileversionmeta.h"
#include "keyinfo.h"

#include <QString>

#include <cstdint>
#include <memory>

class duplexInterface;

// Makes the sessions of the worker's file requests. The sessions themselves
// live above the worker (they read the asset set, the logo, the language
// pack), so the application hands the worker a maker; the worker runs
// whatever it is given the same way.
class FileSessions
{
public:
    virtual ~FileSessions() = default;

    // Brings the key's images and software up to date. binary is the package
    // the sync panel offered; an empty path sends no software. keepOwnLogo: a
    // logo the technician wrote to the key stays (see ownLogoAtStake).
    virtual std::unique_ptr<cFileSession> writeIcons(duplexInterface *link, const KeyInfo &info,
                                                     const FileVersionMeta &binary,
                                                     bool keepOwnLogo) = 0;
    // Whether bringing the key up to date would replace or wipe a logo the
    // technician wrote to it ("Change Logo", a plan's logo), with the version
    // the key lists it under in *version. Reads the key's file list and sends
    // nothing. A maker whose syncs never touch a logo finds none.
    virtual bool ownLogoAtStake(duplexInterface *, const KeyInfo &, const FileVersionMeta &,
                                uint32_t *)
    {
        return false;
    }
    // Replaces the key's logo with the bitmap at path; truly: the key's display
    // takes the colours unreduced.
    virtual std::unique_ptr<cFileSession> changeLogo(duplexInterface *link, uint32_t keyType,
                                                     const QString &path, bool truly) = 0;
    // Replaces the key's language pack with the one at path, or removes it
    // when path is "delete".
    virtual std::unique_ptr<cFileSession> setVocabulary(duplexInterface *link, uint32_t keyType,
                                                        const QString &path) = 0;

    // As changeLogo and setVocabulary, the file sent with the given version
    // rather than the window's 1, so the key's file list tells later whether
    // it holds this very file. None unless the maker offers them.
    virtual std::unique_ptr<cFileSession> changeLogoAs(duplexInterface *, uint32_t, const QString &,
                                                       bool, uint32_t)
    {
        return nullptr;
    }
    virtual std::unique_ptr<cFileSession> setVocabularyAs(duplexInterface *, uint32_t,
                                                          const QString &, uint32_t)
    {
        return nullptr;
    }
};
