#pragma once

#include <QDialog>

class QPushButton;
class QTreeWidget;

// Lists the snapshots in the data folder, those of the key plugged in first,
// each group newest first, and lets the technician pick one to restore or
// save one of the key as it is now.
class RestoreDialog : public QDialog
{
    Q_OBJECT

public:
    RestoreDialog(const QString &dataFolder, const QString &currentSerial,
                  QWidget *parent = nullptr);

    // The file of the chosen snapshot; empty when none is chosen.
    QString chosenPath() const;

signals:
    void saveSnapshotRequested();

public slots:
    void reload();
    // The key's snapshot asked for was saved (the newest of its own), or not.
    void snapshotSaved(bool saved);

private:
    QString dataFolder;
    QString currentSerial;
    QTreeWidget *list;
    QPushButton *restoreButton;
    QPushButton *saveButton;
};
