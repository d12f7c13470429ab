// Feeds arbitrary bytes to the tar reader as a downloaded archive and extracts
// every member, then checks that nothing changed outside the target folder.
// The target holds a symbolic link to a folder outside, so names through it
// are tried too.

#include "tararchive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> scratch;
QString archivePath;
QString work; // holds the target only
QString target;
QString outside; // holds victim.txt only
const QByteArray victim = "original";

void discard(QtMsgType, const QMessageLogContext &, const QString &) {}

[[noreturn]] void fail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "fuzz_tararchive: %s %s\n", what, qPrintable(detail));
    std::abort();
}

QStringList entriesBelow(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

void prepare()
{
    if (!QDir(work).removeRecursively() || !QDir().mkpath(target))
        fail("cannot reset", work);
    if (!QFile::link(outside, target + "/lnk"))
        fail("cannot link", target);
}

void checkNothingEscaped()
{
    const QStringList aside =
        QDir(scratch->path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (aside != QStringList({"out.tar", "outside", "work"}))
        fail("written beside the target:", aside.join(' '));
    const QStringList inWork =
        QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (inWork != QStringList({"target"}))
        fail("written beside the target:", inWork.join(' '));
    if (entriesBelow(outside) != QStringList({outside + "/victim.txt"}))
        fail("written through the link:", entriesBelow(outside).join(' '));
    QFile file(outside + "/victim.txt");
    if (!file.open(QIODevice::ReadOnly) || file.readAll() != victim)
        fail("overwrote", file.fileName());
    const QFileInfo link(target + "/lnk");
    if (link.exists() && !link.isSymLink())
        fail("replaced the link", link.filePath());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discard);
    scratch = std::make_unique<QTemporaryDir>();
    if (!scratch->isValid())
        fail("no temporary folder", QString());
    archivePath = scratch->filePath("out.tar");
    work = scratch->filePath("work");
    target = work + "/target";
    outside = scratch->filePath("outside");
    QDir().mkpath(outside);
    QFile file(outside + "/victim.txt");
    if (!file.open(QIODevice::WriteOnly) || file.write(victim) != victim.size())
        fail("cannot write", file.fileName());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        QFile file(archivePath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            fail("cannot write", archivePath);
    }
    prepare();

    TarArchive archive;
    if (!archive.open(archivePath))
        fail("cannot open", archivePath);
    // Unlike the download client, go on past failures to reach later members.
    // Every step consumes a block, so more steps than blocks means a stall.
    const size_t maxSteps = size / TarEntry::blockSize + 2;
    size_t steps = 0;
    for (TarEntry entry = archive.first(); !entry.isEnd(); entry = archive.next()) {
        if (++steps > maxSteps)
            fail("reader does not advance", QString::number(steps));
        const bool extracted = entry.extractTo(target);
        if (extracted && entry.header().typeflag != '5' &&
            entry.copiedBytes() != entry.header().size)
            fail("success with short data", QString::fromLatin1(entry.header().name));
        // A name that does not survive decoding would be written as another.
        if (extracted && QString::fromUtf8(entry.header().name).toUtf8() != entry.header().name)
            fail("wrote a name it cannot spell", QString::fromLatin1(entry.header().name.toHex()));
        // Control characters (a line break, an escape) fool whoever lists the folder.
        if (extracted && std::any_of(entry.header().name.begin(), entry.header().name.end(),
                                     [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7f; }))
            fail("wrote a name with a control character",
                 QString::fromLatin1(entry.header().name.toHex()));
    }
    archive.close();
    checkNothingEscaped();
    return 0;
}
