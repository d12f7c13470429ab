#include "csesschangelogo.h"

#include "byteorder.h"
#include "filewire.h"
#include "synclog.h"
#include "usbfiletransfer.h"

#include <QFile>

namespace {
const QString kLogoName = QStringLiteral("logo.bmp");
// "BM", the file size, two reserved words, the pixel-data offset.
constexpr int kFileHeaderSize = 14;
} // namespace

const char *cSessChangeLogo::checkText(Check check)
{
    switch (check) {
    case cSessChangeLogo::Check::Fits:
        return "fits";
    case cSessChangeLogo::Check::TooBig:
        return "is too big for a logo";
    case cSessChangeLogo::Check::NotBitmap:
        return "is not a bitmap";
    case cSessChangeLogo::Check::Unreadable:
        return "cannot be read";
    }
    return "";
}

cSessChangeLogo::Check cSessChangeLogo::checkLogo(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(lcSync).noquote() << "Logo" << path << "cannot be opened:" << file.errorString();
        return Check::Unreadable;
    }
    // One byte past the limit tells a file too big without trusting its size.
    return checkLogo(file.read(kMaxLogoSize + 1), path);
}

cSessChangeLogo::Check cSessChangeLogo::checkLogo(const QByteArray &data, const QString &path)
{
    if (data.size() > kMaxLogoSize)
        return Check::TooBig;
    if (data.size() < kFileHeaderSize || !data.startsWith("BM")) {
        qCDebug(lcSync).noquote() << "Logo" << path << "does not start as a bitmap";
        return Check::NotBitmap;
    }
    // The colour reduction runs from this offset to the end: pixel data
    // inside the file header, or past the end, is no bitmap the key can show.
    const uint32_t pixels = byteorder::loadLE32(
        reinterpret_cast<const uint8_t *>(data.constData()) + filewire::kBitmapPixelOffsetAt);
    if (pixels < uint32_t(kFileHeaderSize) || pixels >= uint32_t(data.size())) {
        qCDebug(lcSync).noquote() << "Logo" << path << "has its pixel data at" << pixels
                                  << "outside its" << data.size() << "bytes";
        return Check::NotBitmap;
    }
    // Named as the chooser offers it, in any case: the content above decided
    // the rest, and the key gets it as "logo.bmp" whatever its name.
    if (!path.endsWith(QLatin1String(".bmp"), Qt::CaseInsensitive)) {
        qCDebug(lcSync).noquote() << "Logo" << path << "is not named as a bitmap (.bmp)";
        return Check::NotBitmap;
    }
    return Check::Fits;
}

cSessChangeLogo::cSessChangeLogo(duplexInterface *link, uint32_t keyType, const QString &path,
                                 bool truly, uint32_t version)
    : cFileSession(link), keyType(keyType), path(path), scale(!truly), version(version)
{
}

bool cSessChangeLogo::execute()
{
    USBfileTransfer transfer(link);
    connect(&transfer, &USBfileTransfer::progress, this, &cFileSession::progress);
    emit progress(0);
    emit currentFile(QStringLiteral("Logo"));

    // Checked again here, as the file may have changed since it was chosen:
    // the key's logo is removed only for one that can take its place.
    const Check check = checkLogo(path);
    if (check != Check::Fits) {
        qCDebug(lcSync).noquote() << "cSessChangeLogo:" << path << checkText(check)
                                  << ", the key keeps its logo";
        noteFailure(QStringLiteral("the chosen logo ") + QLatin1String(checkText(check)));
        return false;
    }
    qCDebug(lcSync).noquote() << "cSessChangeLogo: key type" << keyType << "logo" << path
                              << (scale ? "reduced" : "unreduced");
    notePlanned(1);
    if (!transfer.removeFile(kLogoName)) {
        noteTransferFailure(transfer);
        noteFailure(QStringLiteral("the old logo was not removed"));
        return false;
    }
    noteRemoved(kLogoName);
    relayProgress(transfer, 1, 1, kLogoName);
    if (!transfer.sendFile(path, version, kLogoName, scale)) {
        // The key has no logo now; the result says so.
        noteTransferFailure(transfer);
        noteFailure(QStringLiteral("the new logo did not arrive"));
        return false;
    }
    noteSent(kLogoName, version);
    return true;
}
