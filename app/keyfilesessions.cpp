/*
 * Supplies the icon-writing session: each writeIcons call builds a new cSessWriteIcons for the
 * link, key record and binary, handed to the caller.
 */
#include "keyfilesessions.h"

#include "csesswriteicons.h"

std::unique_ptr<cFileSession> KeyFileSessions::writeIcons(duplexInterface *link,
                                                          const KeyInfo &info,
                                                          const FileVersionMeta &binary)
{
    return std::make_unique<cSessWriteIcons>(link, info, binary);
}
