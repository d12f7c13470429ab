// Feeds arbitrary bytes to the asset store's manifest readers: as the package
// manifest of a package folder and as the image manifests of the image
// folder. The store beside them holds files the manifests may name, a FIFO,
// and links leading out of the store to a file of the right sum, so names of
// those are tried too. Whatever the store offers must be a regular file
// inside it, whose sum the manifest gave.

#include "assetfileversion.h"
#include "settingsstore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

namespace {

std::unique_ptr<QTemporaryDir> scratch;
QString share;
QString package;       // share/pkg/
QString images;        // share/images/
QStringList offerable; // the store's regular files, as paths

void discard(QtMsgType, const QMessageLogContext &, const QString &) {}

[[noreturn]] void fail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "fuzz_manifest: %s %s\n", what, qPrintable(detail));
    std::abort();
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != qint64(bytes.size()))
        fail("cannot write", path);
}

QString md5(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(
        QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex().toUpper());
}

// A path the store offered: one of its regular files.
void checkOffered(const QString &path, const char *by)
{
    if (!offerable.contains(path))
        fail(by, path);
}

AssetFileVersion::meta keyFile(const char *name, uint32_t version)
{
    return {QString::fromLatin1(name), version, QString(), 0};
}

KeyInfo keyWith(const char *software)
{
    KeyInfo info;
    info.valid = true;
    info.softwareVersion = QString::fromLatin1(software);
    return info;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discard);
    scratch = std::make_unique<QTemporaryDir>();
    if (!scratch->isValid())
        fail("no temporary folder", QString());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, scratch->filePath("config"));
    share = SettingsStore().folder() + "/share/";
    package = share + "pkg/";
    images = share + "images/";
    const QString outside = scratch->filePath("outside");
    for (const QString &folder : {package, images, outside})
        QDir().mkpath(folder);

    // Sums of these are in the dictionary: "PKG-BINARY", "OTHER", "IMAGE-A",
    // "IMAGE-B", "SECRET".
    write(outside + "/secret", "SECRET");
    write(package + "binary.bin", "PKG-BINARY");
    write(package + "other.bin", "OTHER");
    write(images + "a.bmp", "IMAGE-A");
    write(images + "b.bmp", "IMAGE-B");
    offerable = QStringList{package + "binary.bin", package + "other.bin", images + "a.bmp",
                            images + "b.bmp"};
    for (const QString &folder : {package, images}) {
        if (!QFile::link(outside + "/secret", folder + "out.bin") ||
            !QFile::link(outside + "/secret", folder + "out.bmp") ||
            ::mkfifo(QFile::encodeName(folder + "fifo.bin").constData(), 0600) != 0 ||
            ::mkfifo(QFile::encodeName(folder + "fifo.bmp").constData(), 0600) != 0)
            fail("cannot plant", folder);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    write(package + "MANIFEST", bytes);
    write(images + "MANIFEST", bytes);
    write(images + "MANIFEST_BFG", bytes);

    // A package that verifies names a file of the store; its version is its
    // text packed (0 for a text that is no version, which no list offers).
    const AssetFileVersion::meta found = AssetFileVersion::readManifest(package);
    if (!found.path.isEmpty()) {
        checkOffered(found.path, "package offers");
        if (AssetFileVersion::versionNumber(found.versionText) != found.version ||
            found.major != found.version >> 16)
            fail("version does not match its text", found.versionText);
    } else if (found != AssetFileVersion::meta()) {
        fail("refused package is not empty", found.versionText);
    }

    // Manifests are read as text: carriage returns do not count.
    QByteArray text = bytes;
    text.replace('\r', QByteArray());
    for (const QString &name : {QStringLiteral("MANIFEST"), QStringLiteral("MANIFEST_BFG")}) {
        for (const AssetFileVersion::meta &entry : AssetFileVersion::readFileList(images, name)) {
            checkOffered(images + entry.path, "image manifest offers");
            if (entry.version == 0)
                fail("image entry of version 0", entry.path);
            // Offered only when the manifest holds the sum of what is there.
            if (!text.contains(md5(images + entry.path).toLatin1()))
                fail("image offered without its sum", entry.path);
        }
    }

    // The sync's file list, for a key holding a few files, of both manifests.
    const QList<AssetFileVersion::meta> onKey{keyFile("logo.bmp", 1), keyFile("a.bmp", 2),
                                              keyFile("b.bmp", 0xFFFFFFFF)};
    for (const char *software : {"9.9.0", "8.9.0"})
        for (const AssetFileVersion::meta &update :
             AssetFileVersion(keyWith(software)).filesToUpdate(onKey))
            checkOffered(update.path, "sync sends");

    const QList<AssetFileVersion::meta> packages = AssetFileVersion::versionList();
    const bool listed = found.version != 0;
    if (packages.size() != (listed ? 1 : 0) || (listed && packages.first() != found))
        fail("package list differs from its manifest", QString::number(packages.size()));
    return 0;
}
