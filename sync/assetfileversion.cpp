#include "assetfileversion.h"

#include "localfile.h"
#include "settingsstore.h"
#include "synclog.h"
#include "usbfiletransfer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace {
// Manifests list a few hundred files at most; anything larger is not one.
constexpr qint64 kMaxManifestBytes = 1024 * 1024;
// Hashing reads the file in blocks of this size, never the whole file at once.
constexpr qint64 kHashBlock = 256 * 1024;
// A file the transfer would refuse to send is not worth hashing.
constexpr qint64 kMaxAssetFile = USBfileTransfer::kMaxLocalFile;

const QString kManifest = QStringLiteral("MANIFEST");
const QString kManifestBfg = QStringLiteral("MANIFEST_BFG");

QString shareFolder()
{
    return SettingsStore().folder() + QStringLiteral("/share/");
}

bool usesBfgImages(int keyType)
{
    return keyType == 8 || keyType == 24 || keyType == 25;
}

void logMissingManifest(const QString &folder)
{
    qCDebug(lcSync).noquote() << "Open Manifest file in [" + folder + "] error!";
}

void logRefusedFile(const QString &path, const QString &problem)
{
    qCWarning(lcSync).noquote() << path << "refused:" << problem;
}

// Every file the store offers lies inside it once its links are resolved:
// a link out of it could offer and send any file of the machine.
bool insideStore(const QString &path)
{
    if (!localfile::resolveInside(path, shareFolder()).isEmpty())
        return true;
    logRefusedFile(path, QStringLiteral("it leads out of the asset store"));
    return false;
}

// The manifest's lines, or false when it is missing (logged), cannot be
// opened, is no regular file inside the store (logged) or is too large to be
// one (logged).
bool readManifestLines(const QString &folder, const QString &name, QStringList *lines)
{
    const QString path = folder + name;
    QFile file;
    if (!QFileInfo::exists(path)) {
        logMissingManifest(folder);
        return false;
    }
    if (!insideStore(path))
        return false;
    const auto logTooLarge = [&path] {
        qCCritical(lcSync).noquote()
            << "Manifest" << path << "is larger than" << kMaxManifestBytes << "bytes, not read";
    };
    QString problem;
    switch (localfile::openRegular(file, path, kMaxManifestBytes, &problem, QIODevice::Text)) {
    case localfile::Opened::Yes:
        break;
    case localfile::Opened::TooLarge:
        logTooLarge();
        return false;
    case localfile::Opened::Unreadable:
        return false;
    case localfile::Opened::NotRegular:
        logRefusedFile(path, problem);
        return false;
    }
    const QByteArray content = file.read(kMaxManifestBytes + 1);
    if (content.size() > kMaxManifestBytes) {
        logTooLarge();
        return false;
    }
    *lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
    // A last line break ends the last line rather than starting an empty one.
    if (!lines->isEmpty() && lines->last().isEmpty())
        lines->removeLast();
    return true;
}

// A name from a manifest may only name a file inside the manifest's folder.
// Names never hold ':' (the lines are split there), so a drive letter cannot
// make one absolute.
bool isConfinedName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

void logRefusedName(const QString &name, const QString &manifest)
{
    qCWarning(lcSync).noquote() << "Refused file name" << name << "in" << manifest
                                << ": only files in the manifest's own folder are used";
}

// Key and value of "key:value", the value trimmed and cut at a further ':'.
// False for a line without ':'.
bool splitLine(const QString &line, QString *key, QString *value)
{
    const QStringList fields = line.split(QLatin1Char(':'));
    if (fields.size() < 2)
        return false;
    *key = fields.at(0);
    *value = fields.at(1).trimmed();
    return true;
}

// The file name of an image-manifest key "Word.base.ext" when its first piece
// is word; empty otherwise, also for keys of fewer than three pieces.
QString imageName(const QString &key, const QString &word)
{
    const QStringList pieces = key.split(QLatin1Char('.'));
    if (pieces.size() < 3 || pieces.at(0) != word)
        return QString();
    return pieces.at(1) + QLatin1Char('.') + pieces.at(2);
}

// A file a manifest names: inside the store, regular, not too large, and of
// the MD5 sum given.
bool verifiedInStore(const QString &expected, const QString &path)
{
    if (QFileInfo::exists(path) && !insideStore(path))
        return false;
    return AssetFileVersion::checkMd5(expected, path);
}
} // namespace

AssetFileVersion::AssetFileVersion(const KeyInfo &info, QObject *parent)
    : QObject(parent), keyInfo(info)
{
    registerMetaType();
}

void AssetFileVersion::registerMetaType()
{
    qRegisterMetaType<meta>("AssetFileVersion::meta");
}

QList<AssetFileVersion::meta> AssetFileVersion::versionList(const std::function<bool()> &keepGoing)
{
    QList<meta> packages;
    const QDir base(shareFolder());
    if (!base.exists())
        return packages;
    // "." and ".." are skipped by name: a folder whose name sorts before them
    // (such as "-beta") is still a package folder.
    const QFileInfoList entries =
        base.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                           QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &entry : entries) {
        if (keepGoing && !keepGoing())
            break;
        qCDebug(lcSync).noquote() << entry.absoluteFilePath();
        const meta package = readManifest(entry.absoluteFilePath() + QLatin1Char('/'));
        if (package.version != 0)
            packages.append(package);
    }
    return packages;
}

AssetFileVersion::meta AssetFileVersion::readManifest(const QString &folder)
{
    QStringList lines;
    if (!readManifestLines(folder, kManifest, &lines))
        return meta();

    QString fileName;
    QString versionText;
    // The verdict belongs to the name it was computed for: a later "Filename"
    // line must not borrow an earlier file's verification.
    QString verifiedName;
    bool verified = false;
    for (const QString &line : lines) {
        QString key, value;
        if (!splitLine(line, &key, &value))
            continue;
        if (key == QLatin1String("Filename")) {
            if (!isConfinedName(value)) {
                logRefusedName(value, folder + kManifest);
                return meta();
            }
            fileName = value;
        } else if (key == QLatin1String("MD5")) {
            if (!fileName.isEmpty()) {
                verified = verifiedInStore(value, folder + fileName);
                verifiedName = fileName;
            }
        } else if (key == QLatin1String("Version")) {
            versionText = value;
        }
    }
    if (!verified || verifiedName != fileName)
        return meta();

    meta package;
    package.path = folder + fileName;
    package.versionText = versionText;
    package.version = versionNumber(versionText, &package.major);
    qCDebug(lcSync).noquote() << "Package version" << package.version;
    return package;
}

QList<AssetFileVersion::meta> AssetFileVersion::readFileList(const QString &folder,
                                                             const QString &manifestName)
{
    QList<meta> list;
    QStringList lines;
    if (!readManifestLines(folder, manifestName, &lines))
        return list;

    // Entries are two lines each; one stray line shifts every later pair.
    for (int i = 0; i < lines.size(); i += 2) {
        const QString second = i + 1 < lines.size() ? lines.at(i + 1) : QString();
        QString key, value;
        if (!splitLine(lines.at(i), &key, &value))
            continue;
        QString name = imageName(key, QStringLiteral("MD5"));
        if (name.isEmpty())
            continue;
        if (!isConfinedName(name)) {
            logRefusedName(name, folder + manifestName);
            continue;
        }
        if (!verifiedInStore(value, folder + name))
            continue;

        uint32_t version = 0;
        if (splitLine(second, &key, &value) && imageName(key, QStringLiteral("Version")) == name)
            version = value.toUInt();
        if (version != 0)
            list.append(meta{name, version, QString(), 0});
    }
    return list;
}

bool AssetFileVersion::checkMd5(const QString &expected, const QString &path)
{
    if (!QFileInfo::exists(path)) {
        qCDebug(lcSync).noquote() << path << "does not exist";
        return false;
    }
    // Only what a regular file holds, within what could ever be sent: a FIFO
    // or a device would be read for ever, a huge file for minutes.
    QFile file;
    QString problem;
    switch (localfile::openRegular(file, path, kMaxAssetFile, &problem, QIODevice::Unbuffered)) {
    case localfile::Opened::Yes:
        break;
    case localfile::Opened::Unreadable:
        qCCritical(lcSync).noquote() << path << "could not be opened";
        return false;
    case localfile::Opened::NotRegular:
    case localfile::Opened::TooLarge:
        logRefusedFile(path, problem);
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    const auto block = std::make_unique<char[]>(size_t(kHashBlock));
    qint64 total = 0;
    for (;;) {
        const qint64 n = file.read(block.get(), kHashBlock);
        if (n < 0) {
            qCCritical(lcSync).noquote() << path << "could not be read";
            return false;
        }
        if (n == 0)
            break;
        total += n;
        if (total > kMaxAssetFile) {
            logRefusedFile(path, QStringLiteral("it grew past %1 bytes").arg(kMaxAssetFile));
            return false;
        }
        // A QByteArray over the block serves both Qt 5's and Qt 6's addData.
        hash.addData(QByteArray::fromRawData(block.get(), int(n)));
    }
    file.close();
    const QString sum = QString::fromLatin1(hash.result().toHex()).toUpper();
    if (sum == expected)
        return true;
    qCCritical(lcSync).noquote() << "MD5 of" << path << "does not match";
    return false;
}

uint32_t AssetFileVersion::versionNumber(const QString &text, uint32_t *major)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    uint32_t numbers[3] = {0, 0, 0};
    for (int i = 0; i < 3 && i < parts.size(); ++i)
        numbers[i] = parts.at(i).toUInt() & 0xFF;
    if (major)
        *major = numbers[0];
    return (numbers[0] << 16) | (numbers[1] << 8) | numbers[2];
}

QList<AssetFileVersion::meta> AssetFileVersion::imageUpdates(const QList<meta> &keyFiles) const
{
    const QString settings = SettingsStore().folder();
    QString folder = settings + QStringLiteral("/share/images/");
    if (keyInfo.truly) {
        qCDebug(lcSync).noquote() << "Key with truly display, loading MINIFEST in truly folder";
        folder = settings + QStringLiteral("/share/images/truly/");
    }

    const int type = keyInfo.keyType();
    const QList<meta> manifest =
        readFileList(folder, usesBfgImages(type) ? kManifestBfg : kManifest);
    const QString logoName = AssetFileVersion::logoName(type);

    QList<meta> updates;
    for (const meta &m : manifest) {
        qCDebug(lcSync).noquote() << "Looking" << m.path << m.version;
        meta update = m;
        update.path = folder + m.path;
        bool found = false;
        for (const meta &k : keyFiles) {
            const QString name = k.path == QLatin1String("logo.bmp") ? logoName : k.path;
            if (name != m.path)
                continue;
            found = true;
            if (k.version < m.version)
                updates.append(update);
        }
        if (!found)
            updates.append(update);
    }
    return updates;
}

QList<AssetFileVersion::meta> AssetFileVersion::filesToUpdate(const QList<meta> &keyFiles) const
{
    int minor = 0;
    int patch = 0;
    const int type = keyInfo.keyType(&minor, &patch);
    if (type == 7 || type == 10)
        return {};
    if (minor < 8 || (minor == 8 && patch < 7))
        return {};
    return imageUpdates(keyFiles);
}

bool AssetFileVersion::packageFor(const KeyInfo &key, meta *package)
{
    const uint32_t type = uint32_t(key.keyType());
    const uint32_t keyVersion = versionNumber(key.softwareVersion);
    bool found = false;
    for (const meta &candidate : versionList()) {
        if (candidate.major != type || candidate.version <= keyVersion)
            continue;
        if (!found || candidate.version >= package->version) {
            *package = candidate;
            found = true;
        }
    }
    return found;
}

QString AssetFileVersion::logoName(int keyType)
{
    return usesBfgImages(keyType) ? QStringLiteral("tamsel.bmp") : QStringLiteral("varn.bmp");
}
