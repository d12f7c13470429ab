// Feeds arbitrary bytes to the vocabulary reader as a vocabulary file and
// checks the language pack built from whatever it read.

#include "vocabulary.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The folder lives for the whole run and holds both the input file and the pack.
std::unique_ptr<QTemporaryDir> scratch;
QString xmlPath;
QString packPath;

void discard(QtMsgType, const QMessageLogContext &, const QString &) {}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_vocabulary: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discard);
    scratch = std::make_unique<QTemporaryDir>();
    if (!scratch->isValid())
        fail("no temporary folder");
    xmlPath = scratch->filePath("vocabulary.xml");
    packPath = scratch->filePath("lang.klp");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        QFile file(xmlPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            fail("cannot write the input");
    }
    // Whatever the file holds, including malformed XML, the reader yields lists and a pack to
    // check.
    const Vocabulary vocabulary(xmlPath);
    const QByteArray pack = vocabulary.pack();

    constexpr int record = Vocabulary::recordSize;
    const int lock = int(vocabulary.lockMessages.size());
    const int transfer = int(vocabulary.transferMessages.size());
    const int mode = int(vocabulary.modeMessages.size());
    // One record per message plus four more: a leading record and one terminator after each list.
    // With 2 lock, 1 transfer and 0 mode messages, that makes 7 records.
    if (pack.size() != record * (lock + transfer + mode + 4))
        fail("pack size does not match the lists");
    // The last byte of every record is zero, so each record's text stays NUL-terminated.
    for (int at = record - 1; at < pack.size(); at += record)
        if (pack.at(at) != '\0')
            fail("record without its closing zero");
    const QByteArray zero(record, '\0');
    // In that example, the terminators fall at records 3, 5 and 6.
    const int terminators[] = {1 + lock, 2 + lock + transfer, 3 + lock + transfer + mode};
    for (const int index : terminators)
        if (pack.mid(index * record, record) != zero)
            fail("terminator missing");
    // The key ends a list at its first zero record.
    for (int index = 1; index < terminators[2]; ++index)
        if (index != terminators[0] && index != terminators[1] &&
            pack.mid(index * record, record) == zero)
            fail("zero record inside a list");

    // The file on disk must match pack() byte for byte.
    if (!vocabulary.writePack(packPath))
        fail("cannot write the pack");
    QFile written(packPath);
    if (!written.open(QIODevice::ReadOnly) || written.readAll() != pack)
        fail("written pack differs");
    return 0;
}
