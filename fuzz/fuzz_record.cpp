// Feeds arbitrary bytes to the commissioning record's line reader, as History
// reads the record, then turns what it read into History's rows and the CSV
// export. The export must read back, by the usual CSV rules, as exactly those
// rows, and no cell of it may start as a spreadsheet formula.

#include "commissioningrecord.h"
#include "jsonkeys.h"

#include <QBuffer>

#include <cstdio>
#include <cstdlib>

namespace {

void discard(QtMsgType, const QMessageLogContext &, const QString &) {}

[[noreturn]] void fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "fuzz_record: %s %s\n", what, qPrintable(detail));
    std::abort();
}

// Records of CSV text: fields separated by ',', records ended by CRLF, a
// field in quotes when it holds one of them, quotes in it doubled.
QList<QStringList> parseCsv(const QString &text)
{
    QList<QStringList> records;
    QStringList record;
    QString field;
    int i = 0;
    const int n = text.size();
    while (i < n) {
        if (text.at(i) == QLatin1Char('"')) {
            for (++i;; ++i) {
                if (i >= n)
                    fail("quoted field never ends");
                if (text.at(i) == QLatin1Char('"')) {
                    if (i + 1 < n && text.at(i + 1) == QLatin1Char('"')) {
                        field += QLatin1Char('"');
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text.at(i);
            }
        }
        while (i < n && text.at(i) != QLatin1Char(',') && text.at(i) != QLatin1Char('\r'))
            field += text.at(i++);
        if (i >= n)
            fail("record without its line end");
        if (text.at(i) == QLatin1Char(',')) {
            record << field;
            field.clear();
            ++i;
            continue;
        }
        if (i + 1 >= n || text.at(i + 1) != QLatin1Char('\n'))
            fail("carriage return outside quotes");
        record << field;
        field.clear();
        records << record;
        record.clear();
        i += 2;
    }
    return records;
}

bool startsAsFormula(const QString &cell)
{
    return !cell.isEmpty() && QStringLiteral("=+-@\t\r").contains(cell.at(0));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    for (const QByteArray &line : bytes.split('\n'))
        if (fuzzjson::hasDuplicateNames(line))
            return 0;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        fail("cannot open the buffer");
    const QList<QJsonObject> entries = CommissioningRecord::readLines(buffer);
    if (entries.size() > bytes.count('\n') + 1)
        fail("more entries than lines");

    const QByteArray csv = CommissioningRecord::toCsv(entries);
    if (!csv.startsWith("\xEF\xBB\xBF"))
        fail("no byte order mark");
    // The pointer and size form: Qt 5's QByteArray form stops at a NUL.
    const QList<QStringList> records =
        parseCsv(QString::fromUtf8(csv.constData() + 3, csv.size() - 3));
    if (records.size() != entries.size() + 1 || records.first() != CommissioningRecord::columns())
        fail("records do not match the entries", QString::number(records.size()));
    for (int r = 0; r < entries.size(); ++r) {
        const QStringList row = CommissioningRecord::row(entries.at(r));
        const QStringList &cells = records.at(r + 1);
        if (cells.size() != row.size())
            fail("cell count", QString::number(cells.size()));
        for (int c = 0; c < row.size(); ++c) {
            // What UTF-8 can carry of the text (a lone surrogate cannot).
            const QByteArray utf8 = row.at(c).toUtf8();
            const QString text = QString::fromUtf8(utf8.constData(), utf8.size());
            const QString expected = startsAsFormula(text) ? QLatin1Char('\'') + text : text;
            if (cells.at(c) != expected)
                fail("cell does not read back", cells.at(c));
            if (startsAsFormula(cells.at(c)))
                fail("cell starts as a formula", cells.at(c));
        }
    }
    return 0;
}
