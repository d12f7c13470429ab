#include "csesswriteicons.h"

#include "filewire.h"
#include "keyfilelist.h"
#include "keytags.h"
#include "synclog.h"
#include "usbfiletransfer.h"

#include <QFileInfo>
#include <algorithm>

namespace {
constexpr size_t kFormatBuffer = 64;
constexpr char kFormatCommand[] = "EBYXZV RMAK";
// A key that reports no version for its software takes any package.
constexpr uint32_t kNoVersion = 0xFFFFFFFF;

// The logo the key lists, when the technician wrote it: "Change Logo" sends
// its bitmap as version 1 and a commissioning plan with the top bit set,
// while the image set's logo carries the version its manifest gives.
bool ownLogoIn(const QList<AssetFileVersion::meta> &keyFiles, uint32_t *version)
{
    for (const AssetFileVersion::meta &file : keyFiles) {
        if (file.path != keyfiles::logo())
            continue;
        if (keyfiles::isOwnLogoVersion(file.version)) {
            if (version)
                *version = file.version;
            return true;
        }
    }
    return false;
}
} // namespace

cSessWriteIcons::cSessWriteIcons(duplexInterface *link, const KeyInfo &info,
                                 const AssetFileVersion::meta &binary, bool keepOwnLogo)
    : cFileSession(link), keyInfo(info), binary(binary), keepOwnLogo(keepOwnLogo)
{
}

QList<AssetFileVersion::meta> cSessWriteIcons::logoImages(const QList<AssetFileVersion::meta> &list)
{
    // Whatever its name, a bitmap of a logo's size is stored as the key's logo.
    QList<AssetFileVersion::meta> logos;
    for (const AssetFileVersion::meta &file : list) {
        if (filewire::kindOf(file.path) != filewire::FileKind::Bitmap)
            continue;
        const QFileInfo local(file.path);
        if (local.isFile() && local.size() < filewire::kLogoEnd &&
            QString::fromUtf8(filewire::nameOnKey(file.path, uint32_t(local.size()))) ==
                keyfiles::logo())
            logos << file;
    }
    return logos;
}

bool cSessWriteIcons::ownLogoAtStake(uint32_t *version)
{
    const QList<AssetFileVersion::meta> keyFiles = readKeyFiles();
    if (!ownLogoIn(keyFiles, version))
        return false;
    // A store of one file is formatted, which would take the logo with it.
    if (keyFiles.size() == 1)
        return true;
    return !logoImages(AssetFileVersion(keyInfo).filesToUpdate(keyFiles)).isEmpty();
}

bool cSessWriteIcons::execute()
{
    const QList<AssetFileVersion::meta> keyFiles = readKeyFiles();
    const bool keepLogo = keepOwnLogo && ownLogoIn(keyFiles, nullptr);
    if (keyFiles.size() == 1 && !keepLogo)
        formatKeyStore();

    QList<AssetFileVersion::meta> sendList = AssetFileVersion(keyInfo).filesToUpdate(keyFiles);
    if (keepLogo) {
        for (const AssetFileVersion::meta &logo : logoImages(sendList)) {
            qCDebug(lcSync).noquote()
                << "cSessWriteIcons: the key keeps its own logo," << logo.path << "not sent";
            sendList.removeAll(logo);
        }
    }
    qCDebug(lcSync).noquote() << "cSessWriteIcons: binary" << binary.path << binary.version;

    // The binary goes last, at most once: unless the key's own is at least as
    // new. A key reporting no version for it takes it in any case.
    bool keyListsBinary = false;
    bool binaryAdded = false;
    for (const AssetFileVersion::meta &file : keyFiles) {
        if (file.path != keyfiles::software())
            continue;
        keyListsBinary = true;
        qCDebug(lcSync).noquote() << "AssetFileVersionList: Got" << binary.path << binary.version
                                  << ":" << file.path << file.version;
        if (file.version != kNoVersion && file.version >= binary.version)
            continue;
        qCDebug(lcSync).noquote() << "AssetFileVersionList: Binary added";
        sendList.append(binary);
        binaryAdded = true;
        break;
    }
    if (!keyListsBinary && !binaryAdded)
        sendList.append(binary);

    bool scale = true;
    if (keyInfo.truly) {
        qCDebug(lcSync).noquote() << "Key with TRULY diplay, not scaling bitmaps";
        scale = false;
    }
    return sendFiles(sendList, scale);
}

void cSessWriteIcons::formatKeyStore()
{
    // The key's answer, or its silence, changes nothing here.
    KMessage request(keycode::Request);
    request.append(std::make_unique<KTagString>(keytag::FileName, QByteArray(kFormatCommand)));
    exchange(request, kFormatBuffer, kFormatTimeoutMs);
}

QList<AssetFileVersion::meta> cSessWriteIcons::readKeyFiles()
{
    cSessReadFiles list(link);
    list.execute();
    return list.files();
}

bool cSessWriteIcons::sendFiles(const QList<AssetFileVersion::meta> &list, bool scale)
{
    const int n = list.size();
    if (n == 0)
        return true;
    const int step = 90 / n;
    // An entry without a path (no software offered) is no file to send.
    const int files = int(std::count_if(list.begin(), list.end(),
                                        [](const auto &file) { return !file.path.isEmpty(); }));
    notePlanned(files);
    emit progress(10);

    USBfileTransfer transfer(link);
    connect(&transfer, &USBfileTransfer::progress, this, &cSessWriteIcons::fileProgress);
    int position = 10;
    int number = 0;
    for (const AssetFileVersion::meta &file : list) {
        if (file.path.isEmpty())
            continue;
        ++number;
        position += step;
        emit progress(position);
        const QString fileName = file.path.section(QLatin1Char('/'), -1);
        const QString baseName = fileName.section(QLatin1Char('.'), 0, 0);
        emit fileProgress(0);
        emit currentFile(baseName);
        relayProgress(transfer, number, files, fileName);
        qCDebug(lcSync).noquote() << "send" << file.path;
        if (!transfer.sendFile(file.path, file.version, QString(), scale)) {
            noteTransferFailure(transfer);
            noteFailure(QStringLiteral("file %1 of %2 (%3) did not arrive")
                            .arg(number)
                            .arg(files)
                            .arg(fileName));
            return false;
        }
        noteSent(fileName, file.version);
        if (file.path.endsWith(QLatin1String("bin")))
            firmwareSent = true;
    }
    return true;
}
