// Archive extraction: TarArchive against bsdtar -x on the same ustar
// archives, each run as a process of its own into a fresh folder: 2000 files
// of 200 MiB in all, and one file of 200 MiB. Peak memory is compared with the
// same extraction of an archive a hundred times smaller: flat means a ratio
// near 1.
//
// Also the extracting child: bench_tarextract --extract ARCHIVE FOLDER.

#include "benchmark.h"
#include "tararchive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace {

// Reported as the reference for the two time ratios, ours divided by bsdtar's.
constexpr double kGoalRatio = 1.25;

// Runs in the child process. It extracts the entries in order and stops at the first one that
// fails. An archive with no members also returns 1, so an unreadable or empty archive counts as
// failed.
int extract(const QString &archivePath, const QString &folder)
{
    TarArchive archive;
    if (!archive.open(archivePath))
        return 1;
    int members = 0;
    for (TarEntry entry = archive.first(); !entry.isEnd(); entry = archive.next()) {
        if (!entry.extractTo(folder))
            return 1;
        ++members;
    }
    return members > 0 ? 0 : 1;
}

// Fills a file with bytes that do not repeat, so no layer can shortcut them.
bool writeFile(const QString &path, qint64 size, uint64_t seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::vector<uint64_t> block(8192);
    // The multiplier is odd, so each seed leads to a different starting state, and the files made
    // with different seeds differ.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (qint64 written = 0; written < size;) {
        for (uint64_t &word : block) {
            // A 64-bit xorshift step with shifts 13, 7 and 17 gives each word.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // A block holds 8192 words, 64 KiB, and the last write is cut to what remains: a size of
        // 100 000 bytes is written as 65 536 and then 34 464.
        const qint64 n = std::min<qint64>(size - written, qint64(block.size() * sizeof(uint64_t)));
        if (file.write(reinterpret_cast<const char *>(block.data()), n) != n)
            return false;
        written += n;
    }
    return true;
}

// A ustar archive of `files` files (in folders of 100) of `total` bytes in all.
bool makeArchive(const QString &work, const QString &name, int files, qint64 total)
{
    // The files are written under src-name, packed by bsdtar, and then removed, so only the
    // archive stays in work.
    const QString source = work + QStringLiteral("/src-") + name;
    QDir().mkpath(source);
    QStringList top;
    for (int i = 0; i < files; ++i) {
        // Four digits with leading zeros, such as image0042.bin.
        QString relative = QStringLiteral("image%1.bin").arg(i, 4, 10, QLatin1Char('0'));
        // With more than one file, file i goes into folder set with i/100 in two digits: file 250
        // goes to set02/image0250.bin, and 2000 files fill set00 to set19.
        if (files > 1) {
            const QString folder = QStringLiteral("set%1").arg(i / 100, 2, 10, QLatin1Char('0'));
            QDir(source).mkpath(folder);
            // Each folder is listed once, so bsdtar is given each top-level path once.
            if (!top.contains(folder))
                top << folder;
            relative = folder + QLatin1Char('/') + relative;
        } else {
            top << relative;
        }
        // Integer division drops the remainder: 209 715 200 / 2000 gives 104 857 bytes per file.
        // The seed i + 1 gives each file its own bytes.
        if (!writeFile(source + QLatin1Char('/') + relative, total / files, uint64_t(i + 1)))
            return false;
    }
    // With -C source and relative names, the members are stored with paths relative to the source
    // folder.
    const bench::ChildRun tar = bench::runChild(
        QStringLiteral("bsdtar"),
        QStringList{QStringLiteral("--format"), QStringLiteral("ustar"), QStringLiteral("-cf"),
                    work + QLatin1Char('/') + name, QStringLiteral("-C"), source} +
            top);
    QDir(source).removeRecursively();
    return tar.ok;
}

struct Pair
{
    // The medians for one archive: our seconds, bsdtar's seconds and our peak memory in MB.
    double ours = 0, bsdtar = 0, oursPeakMB = 0;
};

// Alternates ours and bsdtar, each into a fresh folder, after the disk has
// taken the previous run's writes.
bool extractBoth(const QString &work, const QString &archive, int times, Pair *result)
{
    // This same program is run with --extract, so our extraction is timed as its own process, just
    // as bsdtar is.
    const QString self = QCoreApplication::applicationFilePath();
    std::vector<double> ours, theirs, peaks;
    for (int i = 0; i < times; ++i) {
        for (const bool mine : {true, false}) {
            const QString folder = work + QStringLiteral("/out");
            QDir(folder).removeRecursively();
            QDir().mkpath(folder);
            ::sync();
            const bench::ChildRun run =
                mine ? bench::runChild(self, {QStringLiteral("--extract"), archive, folder})
                     : bench::runChild(QStringLiteral("bsdtar"), {QStringLiteral("-xf"), archive,
                                                                  QStringLiteral("-C"), folder});
            // Any failed run abandons the whole comparison.
            if (!run.ok)
                return false;
            (mine ? ours : theirs).push_back(run.seconds);
            // Peak memory is kept only for our runs, since only our memory is reported.
            if (mine)
                peaks.push_back(run.peakMB);
        }
    }
    QDir(work + QStringLiteral("/out")).removeRecursively();
    result->ours = bench::median(ours);
    result->bsdtar = bench::median(theirs);
    result->oursPeakMB = bench::median(peaks);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    // Exactly the three arguments --extract, ARCHIVE and FOLDER switch to the child's work.
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String("--extract"))
        return extract(arguments.at(2), arguments.at(3));

    const qint64 mib = 1024 * 1024;
    const qint64 size = bench::shortMode() ? 20 * mib : 200 * mib;
    const int files = bench::shortMode() ? 200 : 2000;
    const int times = bench::repetitions(5);

    QTemporaryDir work;
    const QString w = work.path();
    Pair many, one, manySmall, oneSmall;
    // The small archives are a hundred times smaller in both count and size: 2000 files of 200 MiB
    // against 20 files of 2 MiB. The && chain stops at the first failure.
    const bool ok = makeArchive(w, QStringLiteral("many.tar"), files, size) &&
                    makeArchive(w, QStringLiteral("one.tar"), 1, size) &&
                    makeArchive(w, QStringLiteral("many-small.tar"), files / 100, size / 100) &&
                    makeArchive(w, QStringLiteral("one-small.tar"), 1, size / 100) &&
                    extractBoth(w, w + QStringLiteral("/many.tar"), times, &many) &&
                    extractBoth(w, w + QStringLiteral("/one.tar"), times, &one) &&
                    extractBoth(w, w + QStringLiteral("/many-small.tar"), times, &manySmall) &&
                    extractBoth(w, w + QStringLiteral("/one-small.tar"), times, &oneSmall);
    if (!ok) {
        std::fputs("archive extraction: an archive was not made or not extracted\n", stderr);
        return 1;
    }
    const QString big = QStringLiteral("%1 MiB").arg(size / mib);
    // Two significant digits, so the small size prints as 2 MiB, or as 0.2 MiB in short mode.
    const QString small = QStringLiteral("%1 MiB").arg(double(size) / 100 / mib, 0, 'g', 2);
    bench::report(
        QStringLiteral("Archive extraction, %1 files of %2 (ref: bsdtar -x)").arg(files).arg(big),
        many.ours, many.bsdtar, QStringLiteral("s"));
    bench::report(QStringLiteral("Archive extraction, one file of %1 (ref: bsdtar -x)").arg(big),
                  one.ours, one.bsdtar, QStringLiteral("s"));
    bench::report(
        QStringLiteral("Archive extraction ratio to bsdtar, %1 files (ref: goal)").arg(files),
        many.ours / many.bsdtar, kGoalRatio, QStringLiteral("x"));
    bench::report(QStringLiteral("Archive extraction ratio to bsdtar, one file (ref: goal)"),
                  one.ours / one.bsdtar, kGoalRatio, QStringLiteral("x"));
    // Compared with the peak for the small archive: a ratio near 1 means memory does not grow with
    // the size of the archive.
    bench::report(
        QStringLiteral("Archive peak memory, %1 files of %2 (ref: %3)").arg(files).arg(big, small),
        many.oursPeakMB, manySmall.oursPeakMB, QStringLiteral("MB"));
    bench::report(QStringLiteral("Archive peak memory, one file of %1 (ref: %2)").arg(big, small),
                  one.oursPeakMB, oneSmall.oursPeakMB, QStringLiteral("MB"));
    return 0;
}
