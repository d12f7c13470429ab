#pragma once

#include "csession.h"
#include "fileversionmeta.h"

#include <QList>
#include <QString>

#include <cstdint>

// Names under which the key reports files of its own kinds in its file list.
namespace keyfiles {
// The logo it shows, whatever the bitmap was called when sent.
inline QString logo()
{
    return QStringLiteral("logo.bmp");
}
// A logo the technician chose: "Change Logo" sends version 1, a plan's logo
// carries the top bit. The image set's logos are neither.
inline bool isOwnLogoVersion(uint32_t version)
{
    return version == 1 || (version & 0x80000000u) != 0;
}
// The language pack.
inline QString languagePack()
{
    return QStringLiteral("lang.klp");
}
// The software it runs.
inline QString software()
{
    return QStringLiteral("binary.bin");
}
} // namespace keyfiles

// Asks the key which files it holds and in which versions. A reply lists a
// name (tag 38) followed by its version (tag 42) per file.
class cSessReadFiles : public cSession
{
    Q_OBJECT

public:
    static constexpr uint32_t kTimeoutMs = 10000;

    explicit cSessReadFiles(duplexInterface *link);

    // True when the key answered with a list (an empty one too).
    bool execute() override;
    // The files in the key's order: path is the name on the key, version as
    // it reports it.
    const QList<FileVersionMeta> &files() const { return list; }

    // The version the key lists for name; false when it lists none.
    static bool listed(const QList<FileVersionMeta> &files, const QString &name,
                       uint32_t *version = nullptr);

private:
    QList<FileVersionMeta> list;
};
