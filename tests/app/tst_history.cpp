/*
 * Drives the main window through a scripted run with two simulated keys, then checks the
 * commissioning record on disk, the History window's table and its serial filter, the CSV export
 * through the file dialog, and that an open History window takes in a later write. The helpers in
 * the anonymous namespace turn table state and record entries into plain lists, so each check is
 * one QCOMPARE. The steps build on each other: the History window is opened only after a torn line
 * has been appended to the record, and the final write happens while that window is still open.
 */
#include "historywindow.h"
#include "windowrig.h"

#include <QFileDialog>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Splits CSV text as a spreadsheet program reads it (RFC 4180): quoted
// fields may hold commas, doubled quotes and line breaks.
QList<QStringList> parseCsv(const QString &text)
{
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    // Walks the text one character at a time with a single flag for "inside quotes". While it is
    // set, commas and line breaks are kept as field text rather than ending the field or the row.
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            // Inside quotes a doubled quote stands for one literal quote. Skipping the second one
            // keeps it from closing the field, so "a""b" yields a"b.
            if (c == '"' && i + 1 < text.size() && text.at(i + 1) == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row << field;
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n') {
            row << field;
            rows << row;
            row.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    // Flushes a last row that has no trailing CRLF. After a final CRLF both the field and the row
    // are empty, so no empty row is added.
    if (!field.isEmpty() || !row.isEmpty())
        rows << (row << field);
    return rows;
}

// The rows the filter lets through, top to bottom.
QList<int> shownRows(const QTableWidget *table)
{
    // Returns table row indexes, not positions among the visible rows, so a filter over
    // newest-first rows can give {3, 4, 5}.
    QList<int> rows;
    for (int row = 0; row < table->rowCount(); ++row)
        if (!table->isRowHidden(row))
            rows << row;
    return rows;
}

QList<int> columnWidths(const QTableWidget *table)
{
    // Used to check that filtering and clearing the filter leave every column at its width.
    QList<int> widths;
    for (int column = 0; column < table->columnCount(); ++column)
        widths << table->columnWidth(column);
    return widths;
}

QStringList column(const QList<QJsonObject> &entries, const char *key)
{
    // A missing key reads as an empty string. This is why read entries compare as "" in the
    // outcome column.
    QStringList values;
    for (const QJsonObject &entry : entries)
        values << entry.value(QLatin1String(key)).toString();
    return values;
}

} // namespace

class HistoryTest : public QObject
{
    Q_OBJECT

private slots:
    // A run of work in the window: two keys read, a key-info write, a failed
    // write, a profile saved and one deleted. The record holds exactly these,
    // in order, without a secret; the History window lists, filters and
    // exports them.
    void aRunOfWork_isRecordedListedAndExported()
    {
        WindowRig rig;
        rig.open();
        // Plugging the first key records the first entry, a read of serial 0A0B0C0D.
        QVERIFY(rig.plug(rig.plain));
        WindowRig::retype(rig.edit("PinLineEdit"), QStringLiteral("6813"));
        WindowRig::retype(rig.edit("nameLineEdit"), QStringLiteral("apn,\"quoted\""));
        QTest::mouseClick(rig.button("updateButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.button("updateButton")->isEnabled(), 10000);

        // Makes the key stop answering command requests. The next key-info write therefore fails,
        // is recorded with outcome "failed", and raises the one message box awaited below.
        rig.plain.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Silent, 3);
        WindowRig::retype(rig.edit("CellLineEdit"), QStringLiteral("+4712"));
        QTest::mouseClick(rig.button("updateButton"), Qt::LeftButton);
        QVERIFY(rig.boxes.waitFor(1)); // "Update timed out"

        QVERIFY(rig.pull());
        QVERIFY(rig.plug(rig.withProfiles));
        QCOMPARE(rig.profiles()->currentText(), QStringLiteral("site"));
        WindowRig::retype(rig.edit("PassLineEdit"), QStringLiteral("fresh-pw"));
        WindowRig::retype(rig.edit("ServerLineEdit"), QStringLiteral("locks.new"));
        QTest::mouseClick(rig.button("setButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.isBlue(rig.edit("PassLineEdit")), 10000);
        rig.profiles()->setCurrentIndex(0); // "home", not the active one
        // Counted before the delete, so the later check shows that the delete sent exactly one
        // command.
        const int commands = WindowRig::commandCount(rig.withProfiles);
        rig.boxes.answer(QMessageBox::Yes); // "Delete profile"
        QTest::mouseClick(rig.button("clearButton"), Qt::LeftButton);
        // Six entries: read, two key-info writes, read, profile write, profile delete.
        QTRY_COMPARE_WITH_TIMEOUT(rig.record().size(), 6, 10000);
        QCOMPARE(WindowRig::commandCount(rig.withProfiles), commands + 1);
        QCOMPARE(rig.boxes.count(), 2);

        const QList<QJsonObject> record = rig.record();
        QCOMPARE(column(record, "event"), (QStringList{"read", "write key info", "write key info",
                                                       "read", "write profile", "delete profile"}));
        QCOMPARE(column(record, "serial"), (QStringList{"0A0B0C0D", "0A0B0C0D", "0A0B0C0D",
                                                        "00C0FFEE", "00C0FFEE", "00C0FFEE"}));
        QCOMPARE(column(record, "outcome"), (QStringList{"", "ok", "failed", "", "ok", "ok"}));
        QCOMPARE(column(record, "box"), (QStringList{"BOX-0001", "BOX-0001", "BOX-0001", "BOX-0002",
                                                     "BOX-0002", "BOX-0002"}));
        QCOMPARE(column(record, "software"),
                 (QStringList{"9.1.0", "9.1.0", "9.1.0", "10.10.0", "10.10.0", "10.10.0"}));
        QCOMPARE(record.at(0).value("hardware").toString(), QStringLiteral("2.1"));
        QCOMPARE(CommissioningRecord::describe(record.at(1)),
                 QStringLiteral("pin: changed; apn: \"plain.apn\" -> \"apn,\"quoted\"\""));
        QCOMPARE(CommissioningRecord::describe(record.at(2)),
                 QStringLiteral("cell: \"+4711\" -> \"+4712\"; no answer"));
        QCOMPARE(CommissioningRecord::describe(record.at(3)),
                 QStringLiteral("2 profiles, active 1"));
        QCOMPARE(CommissioningRecord::describe(record.at(4)),
                 QStringLiteral("slot 1; \"site\"; password: changed; server: \"locks.site\" -> "
                                "\"locks.new\""));
        QCOMPARE(CommissioningRecord::describe(record.at(5)), QStringLiteral("slot 0; \"home\""));
        QFile file(CommissioningRecord(rig.dataFolder()).path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray raw = file.readAll();
        // One line per entry. The count of six shows there are no extra or blank lines.
        QCOMPARE(raw.count('\n'), 6);
        // Secrets appear in the file only as "changed" in the details, never as their values.
        for (const char *secret : {"5790", "6813", "apn-secret", "site-pw", "fresh-pw"})
            QVERIFY2(!raw.contains(secret), secret);

        // A crash mid-line leaves a torn line: the window skips it.
        file.close();
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
        // No closing brace and no newline, as a write cut off mid-line would leave it.
        file.write("{\"time\":\"2030-01-01T00:00:00.000Z\",\"serial\":\"DEAD");
        file.close();

        rig.action("actionHistory")->trigger();
        auto *history = rig.window->findChild<HistoryWindow *>();
        QVERIFY(history && history->isVisible());
        auto *table = history->findChild<QTableWidget *>("historyTable");
        // Newest first: row 0 is the delete and row 5 the first read. There are exactly six rows,
        // because the torn line is skipped.
        QCOMPARE(shownRows(table), (QList<int>{0, 1, 2, 3, 4, 5}));
        QCOMPARE(table->item(0, 5)->text(), QStringLiteral("delete profile"));
        QCOMPARE(table->item(5, 5)->text(), QStringLiteral("read"));
        QCOMPARE(table->item(5, 1)->text(), QStringLiteral("0A0B0C0D"));
        // The newest entry is the one selected.
        QCOMPARE(table->currentRow(), 0);
        QVERIFY(table->selectionModel()->isRowSelected(0, QModelIndex()));
        const QList<int> widths = columnWidths(table);

        // Narrowed to one key: its entries, the newest selected, every
        // column where it was.
        auto *filter = history->findChild<QLineEdit *>("serialFilter");
        // The lowercase "0a0b" still matches 0A0B0C0D, leaving that key's three entries.
        QTest::keyClicks(filter, QStringLiteral("0a0b"));
        QCOMPARE(shownRows(table), (QList<int>{3, 4, 5}));
        for (int row : shownRows(table))
            QCOMPARE(table->item(row, 1)->text(), QStringLiteral("0A0B0C0D"));
        QCOMPARE(table->item(3, 7)->text(), QStringLiteral("failed"));
        // Selection moves to the newest row that is still shown, row 3, rather than staying on the
        // now-hidden row 0.
        QCOMPARE(table->currentRow(), 3);
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(columnWidths(table), widths);
        filter->clear();
        QCOMPARE(shownRows(table).size(), 6);
        QCOMPARE(columnWidths(table), widths);

        // Export through the file dialog, as a technician does.
        QTemporaryDir out;
        const QString csvPath = out.filePath(QStringLiteral("history.csv"));
        rig.boxes.hold(true);
        Stepper steps;
        // Waits until a QFileDialog is the active modal widget, then picks the target path in it,
        // as a user would.
        steps.when([] { return qobject_cast<QFileDialog *>(QApplication::activeModalWidget()); },
                   [&] {
                       auto *dialog =
                           qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
                       ModalBoxes::pickFile(dialog, csvPath);
                   });
        QTest::mouseClick(history->findChild<QPushButton *>("exportButton"), Qt::LeftButton);
        QVERIFY(steps.waitDone());
        rig.boxes.hold(false);

        QFile csvFile(csvPath);
        QVERIFY(csvFile.open(QIODevice::ReadOnly));
        const QByteArray csv = csvFile.readAll();
        // Starts with the UTF-8 byte order mark, which is stripped before parsing.
        QVERIFY(csv.startsWith("\xEF\xBB\xBF"));
        const QList<QStringList> rows = parseCsv(QString::fromUtf8(csv.mid(3)));
        // The header plus six entries. The torn line is not exported either.
        QCOMPARE(rows.size(), 7);
        QCOMPARE(rows.at(0), (QStringList{"time", "serial", "box", "software", "hardware", "event",
                                          "details", "outcome"}));
        for (const QStringList &row : rows)
            QCOMPARE(row.size(), 8);
        // The export keeps the table's newest-first order. Row 5 is record entry 1 and row 6 is
        // record entry 0.
        QCOMPARE(rows.at(1).at(5), QStringLiteral("delete profile"));
        // The key-info write, its details holding a comma and quotes.
        QCOMPARE(rows.at(5).at(5), QStringLiteral("write key info"));
        QCOMPARE(rows.at(5).at(6), CommissioningRecord::describe(record.at(1)));
        // Checked on the raw bytes: the details field is quoted and each quote inside it is
        // doubled, so the comma in the value does not split the field.
        QVERIFY(csv.contains(
            ",\"pin: changed; apn: \"\"plain.apn\"\" -> \"\"apn,\"\"quoted\"\"\"\"\","));
        QCOMPARE(rows.at(6).at(0), record.at(0).value("time").toString());

        // The open window follows what the tool does next.
        rig.profiles()->setCurrentIndex(0);
        WindowRig::retype(rig.edit("nameLineEdit"), QStringLiteral("site.apn2"));
        QTest::mouseClick(rig.button("setButton"), Qt::LeftButton);
        // The new profile write appears at the top of the already-open table, without reopening
        // it.
        QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 7, 10000);
        QCOMPARE(table->item(0, 5)->text(), QStringLiteral("write profile"));
        // Still two boxes, so this write raised no new message.
        QCOMPARE(rig.boxes.count(), 2);
    }
};

QTEST_MAIN(HistoryTest)
#include "tst_history.moc"
