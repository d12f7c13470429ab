#pragma once

#include "bitmaps.h"
#include "settingsstore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

// Writes an asset set under the settings folder: package folders with their
// manifests, and image folders with theirs. Sums are right unless a test
// spoils them.
class AssetStore
{
public:
    struct Image
    {
        QString name;
        QByteArray data;
        uint32_t version;
    };

    AssetStore() : root(SettingsStore().folder()) {}

    QString share() const { return root + QStringLiteral("/share/"); }

    static QString md5(const QByteArray &data)
    {
        return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex())
            .toUpper();
    }

    // Writes data under share/ and returns the full path.
    QString write(const QString &relative, const QByteArray &data) const
    {
        const QString path = share() + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(path));
        file.write(data);
        return path;
    }

    // A package folder with its binary and a manifest of the usual three lines.
    QString addPackage(const QString &folder, const QString &version,
                       const QByteArray &binary = QByteArray(300, 'f'),
                       const QString &fileName = QStringLiteral("binary.bin")) const
    {
        const QString path = write(folder + QLatin1Char('/') + fileName, binary);
        writeManifest(folder, {QStringLiteral("Filename: ") + fileName,
                               QStringLiteral("MD5: ") + md5(binary),
                               QStringLiteral("Version: ") + version});
        return path;
    }

    // A package whose binary is size random bytes, the same on every run; the binary.
    QByteArray addRandomPackage(const QString &folder, const QString &version, int size) const
    {
        QByteArray binary(size, '\0');
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(binary.data()), size / 4);
        addPackage(folder, version, binary);
        return binary;
    }

    void writeManifest(const QString &folder, const QStringList &lines,
                       const QString &name = QStringLiteral("MANIFEST")) const
    {
        write(folder + QLatin1Char('/') + name, lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    }

    // The images and a manifest naming them, in order.
    void addImages(const QString &folder, const QList<Image> &images,
                   const QString &manifest = QStringLiteral("MANIFEST")) const
    {
        QStringList lines;
        for (const Image &image : images) {
            write(folder + QLatin1Char('/') + image.name, image.data);
            lines << QStringLiteral("MD5.%1: %2").arg(image.name, md5(image.data))
                  << QStringLiteral("Version.%1: %2").arg(image.name).arg(image.version);
        }
        writeManifest(folder, lines, manifest);
    }

    // A small bitmap: 54-byte header with the pixel-data offset, then pixels.
    static QByteArray bitmap(int size, char fill)
    {
        return withBitmapHeader(QByteArray(size, fill));
    }

private:
    QString root;
};
