#pragma once

#include "filesessions.h"

// The file sessions the tool runs: icons and software from the asset set.
class KeyFileSessions : public FileSessions
{
public:
    std::unique_ptr<cFileSession> writeIcons(duplexInterface *link, const KeyInfo &info,
                                             const FileVersionMeta &binary) override;
};
