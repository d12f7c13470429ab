/*
 * Maps each FileSessions hook onto a session object: icons and software go to cSessWriteIcons, the
 * logo to cSessChangeLogo, the language pack to cSessSetVocabulary. The "As" variants pass a
 * caller's version through to the same session classes, where the plain ones leave the version to
 * the session's constructor. The caller owns every returned session through its unique_ptr.
 */
#include "keyfilesessions.h"

#include "csesschangelogo.h"
#include "csesssetvocabulary.h"
#include "csesswriteicons.h"

std::unique_ptr<cFileSession> KeyFileSessions::writeIcons(duplexInterface *link,
                                                          const KeyInfo &info,
                                                          const FileVersionMeta &binary,
                                                          bool keepOwnLogo)
{
    // keepOwnLogo reaches the session unchanged; what it spares is the session's own decision.
    return std::make_unique<cSessWriteIcons>(link, info, binary, keepOwnLogo);
}

bool KeyFileSessions::ownLogoAtStake(duplexInterface *link, const KeyInfo &info,
                                     const FileVersionMeta &binary, uint32_t *version)
{
    // A throwaway session is built on the stack only to answer this question, with keepOwnLogo
    // left to the constructor's default; it is destroyed when the statement ends.
    return cSessWriteIcons(link, info, binary).ownLogoAtStake(version);
}

std::unique_ptr<cFileSession> KeyFileSessions::changeLogo(duplexInterface *link, uint32_t keyType,
                                                          const QString &path, bool truly)
{
    return std::make_unique<cSessChangeLogo>(link, keyType, path, truly);
}

std::unique_ptr<cFileSession> KeyFileSessions::setVocabulary(duplexInterface *link,
                                                             uint32_t keyType, const QString &path)
{
    return std::make_unique<cSessSetVocabulary>(link, keyType, path);
}

std::unique_ptr<cFileSession> KeyFileSessions::changeLogoAs(duplexInterface *link, uint32_t keyType,
                                                            const QString &path, bool truly,
                                                            uint32_t version)
{
    // The version given here is the one the logo is sent under, so a later file list can show it.
    return std::make_unique<cSessChangeLogo>(link, keyType, path, truly, version);
}

std::unique_ptr<cFileSession> KeyFileSessions::setVocabularyAs(duplexInterface *link,
                                                               uint32_t keyType,
                                                               const QString &path,
                                                               uint32_t version)
{
    return std::make_unique<cSessSetVocabulary>(link, keyType, path, version);
}
