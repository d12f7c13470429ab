#include "keyfilelist.h"

#include "keyopslog.h"
#include "keytags.h"

namespace {
constexpr size_t kListBuffer = 1024;
// The key keeps a file name in 32 bytes with its NUL.
constexpr int kMaxKeyName = 31;
} // namespace

cSessReadFiles::cSessReadFiles(duplexInterface *link) : cSession(link) {}

bool cSessReadFiles::execute()
{
    list.clear();
    KMessage request(keycode::Request);
    request.append(std::make_unique<KTagUInt32>(keytag::ChunkSize, 1));
    std::unique_ptr<KMessage> reply = exchange(request, kListBuffer, kTimeoutMs);
    if (!reply)
        return false;

    // Pairs of name and version; anything else between pairs is skipped, and
    // a name without its version ends the list.
    KTag *item = reply->rewind();
    while (item) {
        if (item->tag() != keytag::FileName) {
            item = reply->next();
            continue;
        }
        const KTag *version = reply->next();
        if (!version || version->tag() != keytag::FileVersion)
            break;
        if (item->length() > kMaxKeyName + 1)
            qCDebug(lcKeyOps).noquote()
                << "Key file name longer than" << kMaxKeyName << "characters skipped";
        else
            list.append({QString::fromUtf8(item->text()), version->uint32Value(), QString(), 0});
        item = reply->next();
    }
    return true;
}

bool cSessReadFiles::listed(const QList<FileVersionMeta> &files, const QString &name,
                            uint32_t *version)
{
    for (const FileVersionMeta &file : files)
        if (file.path == name) {
            if (version)
                *version = file.version;
            return true;
        }
    return false;
}
