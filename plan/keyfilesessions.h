#pragma once

#include "filesessions.h"

// The file sessions the tool runs: icons and software from the asset set, the
// logo the technician chose, the language pack built from a vocabulary.
class KeyFileSessions : public FileSessions
{
public:
    std::unique_ptr<cFileSession> writeIcons(duplexInterface *link, const KeyInfo &info,
                                             const FileVersionMeta &binary,
                                             bool keepOwnLogo) override;
    bool ownLogoAtStake(duplexInterface *link, const KeyInfo &info, const FileVersionMeta &binary,
                        uint32_t *version) override;
    std::unique_ptr<cFileSession> changeLogo(duplexInterface *link, uint32_t keyType,
                                             const QString &path, bool truly) override;
    std::unique_ptr<cFileSession> setVocabulary(duplexInterface *link, uint32_t keyType,
                                                const QString &path) override;
    std::unique_ptr<cFileSession> changeLogoAs(duplexInterface *link, uint32_t keyType,
                                               const QString &path, bool truly,
                                               uint32_t version) override;
    std::unique_ptr<cFileSession> setVocabularyAs(duplexInterface *link, uint32_t keyType,
                                                  const QString &path, uint32_t version) override;
};
