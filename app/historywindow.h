#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QList>

class QLineEdit;
class QPushButton;
class QTableWidget;

// The commissioning record as a table, newest first, narrowed to the keys
// whose serial holds the filter text; "Export CSV" writes what is listed.
class HistoryWindow : public QDialog
{
    Q_OBJECT

public:
    explicit HistoryWindow(const QString &dataFolder, QWidget *parent = nullptr);

public slots:
    // Reads the record anew.
    void reload();

private slots:
    void applyFilter();
    void exportCsv();

private:
    QString dataFolder;
    QList<QJsonObject> entries; // newest first
    QList<QJsonObject> listed;  // the entries the filter lets through
    QLineEdit *serialFilter;
    QTableWidget *table;
    QPushButton *exportButton;
};
