/*
 * Sends a built language pack to the key as lang.klp, or only removes the key's pack when the path
 * is the delete marker. execute first checks the local pack, then removes the key's file, then
 * sends the new one through a USBfileTransfer on the session's link. It relays the transfer's
 * progress and records each outcome.
 */
#include "csesssetvocabulary.h"

#include "filewire.h"
#include "usbfiletransfer.h"
#include "vocabulary.h"
#include "vocabularylog.h"

#include <QFile>

namespace {
const QString kPackName = QStringLiteral("lang.klp");
} // namespace

bool cSessSetVocabulary::fitsTheKey(qint64 packSize)
{
    // The size must be positive, within what the transfer can send, and must not make the key
    // store the file under any name other than lang.klp.
    return packSize > 0 && packSize <= USBfileTransfer::kMaxLocalFile &&
           filewire::nameOnKey(kPackName, uint32_t(packSize)) == kPackName.toUtf8();
}

cSessSetVocabulary::cSessSetVocabulary(duplexInterface *link, uint32_t keyType, const QString &path,
                                       uint32_t version)
    : cFileSession(link), keyType(keyType), path(path), version(version)
{
}

bool cSessSetVocabulary::execute()
{
    USBfileTransfer transfer(link);
    connect(&transfer, &USBfileTransfer::progress, this, &cFileSession::progress);
    emit progress(0);
    emit currentFile(QStringLiteral("Vocabulary"));

    const bool removeOnly = path == deletePack();
    if (!removeOnly) {
        // The key's pack is removed only for one that can take its place.
        QFile pack(path);
        const qint64 size = pack.open(QIODevice::ReadOnly) ? pack.size() : -1;
        // An unopenable file gives -1, whose remainder by 23 is -1, and an empty file fails
        // fitsTheKey; either way the session stops before the key's pack is touched.
        if (size % Vocabulary::recordSize != 0 || !fitsTheKey(size)) {
            qCWarning(lcVocabulary).noquote()
                << "cSessSetVocabulary: no language pack to send in" << path << "(" << size
                << "bytes ), the key keeps its own";
            noteFailure(QStringLiteral("no language pack to send"));
            return false;
        }
    }
    qCDebug(lcVocabulary).noquote() << "cSessSetVocabulary: key type" << keyType << "pack" << path;
    notePlanned(removeOnly ? 0 : 1);
    if (!transfer.removeFile(kPackName)) {
        noteTransferFailure(transfer);
        noteFailure(QStringLiteral("the old language pack was not removed"));
        return false;
    }
    noteRemoved(kPackName);
    if (removeOnly)
        return true;
    relayProgress(transfer, 1, 1, kPackName);
    if (!transfer.sendFile(path, version, kPackName, true)) {
        // The key has no language pack now; the result says so.
        noteTransferFailure(transfer);
        noteFailure(QStringLiteral("the new language pack did not arrive"));
        return false;
    }
    noteSent(kPackName, version);
    return true;
}
