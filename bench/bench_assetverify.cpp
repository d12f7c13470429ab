// Verifies an asset store of 200 MiB (the image set and a package) the way the
// sync panel and the icon session do, beside `md5sum -c` over the same files.
#include "assetfileversion.h"
#include "benchmark.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // The store lives under a settings folder of the benchmark's own.
    const QString config = dir.path() + QStringLiteral("/config");
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    const QString share = config + QStringLiteral("/PLXT/share/");
    const QString images = share + QStringLiteral("images/");
    const QString package = share + QStringLiteral("pkg-9.9.1/");
    QDir().mkpath(images);
    QDir().mkpath(package);

    // 99 images of 2 MiB and a 2 MiB package binary: 200 MiB in all.
    const int files = 100;
    const int fileSize = bench::shortMode() ? 100 * 1024 : 2 * 1024 * 1024;
    QByteArray manifest;
    QByteArray sums;
    QRandomGenerator random(42);
    for (int i = 0; i < files; ++i) {
        QByteArray data(fileSize, '\0');
        random.fillRange(reinterpret_cast<quint32 *>(data.data()), fileSize / 4);
        const QString sum = md5(data);
        if (i + 1 == files) {
            if (!writeFile(package + "binary.bin", data))
                return 1;
            writeFile(package + "MANIFEST", "Filename: binary.bin\nMD5: " +
                                                sum.toUpper().toLatin1() + "\nVersion: 9.9.1\n");
            sums += sum.toLatin1() + "  pkg-9.9.1/binary.bin\n";
            break;
        }
        const QString name = QStringLiteral("icon%1.bmp").arg(i);
        if (!writeFile(images + name, data))
            return 1;
        manifest += QStringLiteral("MD5.%1: %2\nVersion.%1: %3\n")
                        .arg(name, sum.toUpper())
                        .arg(i + 1)
                        .toLatin1();
        sums += sum.toLatin1() + "  images/" + name.toLatin1() + '\n';
    }
    writeFile(images + "MANIFEST", manifest);
    const QString sumsFile = dir.path() + QStringLiteral("/md5sums");
    writeFile(sumsFile, sums);
    const double megabytes = double(files) * fileSize / (1024 * 1024);

    // Ours: every image of the manifest and every package, each hashed in full.
    auto ours = [&] {
        QElapsedTimer timer;
        timer.start();
        const auto list = AssetFileVersion::readFileList(images, QStringLiteral("MANIFEST"));
        const auto packages = AssetFileVersion::versionList();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (list.size() != files - 1 || packages.size() != 1) {
            std::fprintf(stderr, "store did not verify: %d images, %d packages\n", int(list.size()),
                         int(packages.size()));
            std::exit(1);
        }
        return ms;
    };
    auto reference = [&] {
        QProcess md5sum;
        md5sum.setWorkingDirectory(share);
        QElapsedTimer timer;
        timer.start();
        md5sum.start(QStringLiteral("md5sum"),
                     {QStringLiteral("-c"), QStringLiteral("--quiet"), sumsFile});
        md5sum.waitForFinished(-1);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (md5sum.exitStatus() != QProcess::NormalExit || md5sum.exitCode() != 0) {
            std::fprintf(stderr, "md5sum -c failed\n");
            std::exit(1);
        }
        return ms;
    };

    // One untimed round of each, so both read from the page cache.
    ours();
    reference();
    // Taken in turns, so a machine busy with other work weighs on both alike.
    std::vector<double> oursRuns, referenceRuns;
    for (int i = 0; i < bench::repetitions(7); ++i) {
        oursRuns.push_back(ours());
        referenceRuns.push_back(reference());
    }
    const double oursMs = bench::median(oursRuns);
    const double referenceMs = bench::median(referenceRuns);
    bench::report(QStringLiteral("verify a %1 MiB asset store vs md5sum -c").arg(megabytes), oursMs,
                  referenceMs, QStringLiteral("ms"));
    return 0;
}
