/*
 * Shows the commissioning record read from the data folder in an eight-column table, newest entry
 * first, and hides the rows whose serial does not contain the filter text. reload fills entries
 * and the table rows in the same order, so a row index is an index into entries. applyFilter
 * relies on that, collecting the shown entries in listed, which exportCsv writes as CSV. The
 * export button is enabled only while something is listed.
 */
#include "historywindow.h"

#include "commissioningrecord.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

HistoryWindow::HistoryWindow(const QString &dataFolder, QWidget *parent)
    : QDialog(parent), dataFolder(dataFolder)
{
    setWindowTitle(tr("History"));
    resize(820, 420);

    serialFilter = new QLineEdit(this);
    serialFilter->setObjectName(QStringLiteral("serialFilter"));
    serialFilter->setPlaceholderText(tr("all keys"));
    auto *filterLabel = new QLabel(tr("&Serial:"), this);
    filterLabel->setBuddy(serialFilter);

    table = new QTableWidget(this);
    table->setObjectName(QStringLiteral("historyTable"));
    table->setColumnCount(8);
    table->setHorizontalHeaderLabels({tr("Time"), tr("Serial"), tr("Box"), tr("Software"),
                                      tr("Hardware"), tr("Event"), tr("Details"), tr("Outcome")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(false);
    // Only the Details column (index 6) takes the spare width; the others keep the width
    // resizeColumnsToContents gives them.
    table->horizontalHeader()->setSectionResizeMode(6, QHeaderView::Stretch);

    exportButton = new QPushButton(tr("&Export CSV"), this);
    exportButton->setObjectName(QStringLiteral("exportButton"));
    auto *closeButton = new QPushButton(tr("&Close"), this);
    // Return in the filter is no request to close the window.
    closeButton->setAutoDefault(false);
    exportButton->setAutoDefault(false);

    auto *top = new QHBoxLayout;
    top->addWidget(filterLabel);
    top->addWidget(serialFilter, 1);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(exportButton);
    bottom->addStretch();
    bottom->addWidget(closeButton);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(table);
    layout->addLayout(bottom);

    // Each keystroke filters again; nothing is read from disk until reload.
    connect(serialFilter, &QLineEdit::textChanged, this, &HistoryWindow::applyFilter);
    connect(exportButton, &QPushButton::clicked, this, &HistoryWindow::exportCsv);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::close);

    reload();
}

void HistoryWindow::reload()
{
    entries = CommissioningRecord(dataFolder).read();
    // The record is written in time order; its end is the newest.
    std::reverse(entries.begin(), entries.end());

    table->setRowCount(entries.size());
    for (int row = 0; row < entries.size(); ++row) {
        QStringList cells = CommissioningRecord::row(entries.at(row));
        // The first cell holds the time as ISO text; a valid one is shown in local time, and text
        // that does not parse is shown unchanged.
        const QDateTime time = QDateTime::fromString(cells.at(0), Qt::ISODate);
        if (time.isValid())
            cells[0] = time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // Each cell gets a new item; setRowCount has already dropped the rows beyond the new
        // count.
        for (int column = 0; column < cells.size(); ++column)
            table->setItem(row, column, new QTableWidgetItem(cells.at(column)));
    }
    // Sized to every entry, not to those the filter lets through, so the
    // columns stay where they are while the technician types.
    table->resizeColumnsToContents();
    applyFilter();
}

void HistoryWindow::applyFilter()
{
    // An empty filter is contained in every serial, so all rows show; the match ignores case, so
    // "ab" finds "XAB12".
    const QString wanted = serialFilter->text().trimmed();
    listed.clear();
    int newest = -1;
    for (int row = 0; row < entries.size(); ++row) {
        const QJsonObject &entry = entries.at(row);
        const bool shown =
            entry.value(QStringLiteral("serial")).toString().contains(wanted, Qt::CaseInsensitive);
        table->setRowHidden(row, !shown);
        if (!shown)
            continue;
        listed << entry;
        // Rows run newest first, so the first shown row is the newest listed.
        if (newest < 0)
            newest = row;
    }
    // The newest entry listed is the one to read first.
    if (newest >= 0)
        table->selectRow(newest);
    else
        table->clearSelection();
    exportButton->setEnabled(!listed.isEmpty());
}

void HistoryWindow::exportCsv()
{
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Export CSV"), QDir::homePath() + QStringLiteral("/history.csv"),
        tr("CSV files (*.csv)"), nullptr, QFileDialog::DontUseNativeDialog);
    // An empty path means the dialog was cancelled.
    if (path.isEmpty())
        return;
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // export leaves a file already at the path as it was.
    QSaveFile file(path);
    // A failure to open, to write or to commit leads to the same error box.
    if (!file.open(QIODevice::WriteOnly) || file.write(CommissioningRecord::toCsv(listed)) < 0 ||
        !file.commit()) {
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("The history could not be written to %1.").arg(path), QMessageBox::Ok,
                        this);
        box.exec();
    }
}
