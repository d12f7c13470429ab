/*
 * Builds the snapshot picker and keeps its list current. The constructor lays out a hint, a
 * four-column list and the Restore, Save Snapshot and Cancel buttons, then fills the list through
 * reload. reload reads the snapshots in the data folder, puts the plugged-in key's own at the top
 * with newer before older, and keeps the row chosen before it ran when that file is still listed.
 * Saving is asked of the owner through saveSnapshotRequested, and the owner's answer comes back
 * through snapshotSaved. Each row carries its file's full path, which chosenPath reads back once
 * the dialog is accepted.
 */
#include "restoredialog.h"

#include "keysnapshot.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

RestoreDialog::RestoreDialog(const QString &dataFolder, const QString &currentSerial,
                             QWidget *parent)
    : QDialog(parent), dataFolder(dataFolder), currentSerial(currentSerial)
{
    setWindowTitle(tr("Restore Settings"));
    resize(560, 340);

    auto *hint = new QLabel(tr("Choose the settings to write to key %1. The settings of another "
                               "key are copied without its serial and box.")
                                .arg(currentSerial),
                            this);
    hint->setWordWrap(true);

    list = new QTreeWidget(this);
    list->setObjectName(QStringLiteral("snapshotList"));
    list->setColumnCount(4);
    list->setHeaderLabels({tr("Serial"), tr("Box"), tr("Taken"), tr("File")});
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);

    auto *buttons = new QDialogButtonBox(this);
    restoreButton = buttons->addButton(tr("&Restore"), QDialogButtonBox::AcceptRole);
    restoreButton->setObjectName(QStringLiteral("restoreButton"));
    saveButton = buttons->addButton(tr("Save &Snapshot"), QDialogButtonBox::ActionRole);
    saveButton->setObjectName(QStringLiteral("saveSnapshotButton"));
    buttons->addButton(QDialogButtonBox::Cancel)->setText(tr("&Cancel"));

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(list);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A double-click accepts with the clicked row current, just as Restore does.
    connect(list, &QTreeWidget::itemDoubleClicked, this, &QDialog::accept);
    // Restore is usable only while a row is current, so accepting with nothing chosen is not
    // offered.
    connect(list, &QTreeWidget::currentItemChanged, this,
            [this] { restoreButton->setEnabled(list->currentItem() != nullptr); });
    connect(saveButton, &QPushButton::clicked, this, [this] {
        // Greyed until snapshotSaved answers, so a second save cannot be asked for while the first
        // is still under way.
        saveButton->setEnabled(false);
        emit saveSnapshotRequested();
    });

    reload();
}

QString RestoreDialog::chosenPath() const
{
    const QTreeWidgetItem *item = list->currentItem();
    // The full path sits in the first column's user data, because the File column shows only the
    // file name.
    return item ? item->data(0, Qt::UserRole).toString() : QString();
}

void RestoreDialog::reload()
{
    QList<KeySnapshot::Listed> snapshots = KeySnapshot::list(dataFolder);
    // The plugged-in key's own first, then newest first.
    std::sort(snapshots.begin(), snapshots.end(),
              [this](const KeySnapshot::Listed &a, const KeySnapshot::Listed &b) {
                  const bool ownA = a.serial == currentSerial;
                  const bool ownB = b.serial == currentSerial;
                  if (ownA != ownB)
                      return ownA;
                  if (a.taken != b.taken)
                      return a.taken > b.taken;
                  // When two snapshots have the same time, the path decides, in descending order,
                  // so the list has the same order on every reload.
                  return a.path > b.path;
              });
    // Read before clear(), which drops the current row along with every item.
    const QString chosen = chosenPath();
    list->clear();
    for (const KeySnapshot::Listed &snapshot : snapshots) {
        auto *item = new QTreeWidgetItem(list);
        item->setText(0, snapshot.serial);
        // A file that is refused says why, so a planted or damaged one can be
        // found and removed.
        item->setText(1, snapshot.readable ? snapshot.box
                                           : tr("(unreadable: %1)").arg(snapshot.problem));
        item->setText(2,
                      snapshot.taken.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        item->setText(3, QFileInfo(snapshot.path).fileName());
        item->setData(0, Qt::UserRole, snapshot.path);
    }
    for (int column = 0; column < list->columnCount(); ++column)
        list->resizeColumnToContents(column);
    // The earlier choice is found by its path; if its file is gone, the first row is taken
    // instead, and with no rows Restore stays greyed.
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->data(0, Qt::UserRole).toString() == chosen)
            list->setCurrentItem(list->topLevelItem(i));
    if (!list->currentItem() && list->topLevelItemCount() > 0)
        list->setCurrentItem(list->topLevelItem(0));
    restoreButton->setEnabled(list->currentItem() != nullptr);
}

void RestoreDialog::snapshotSaved(bool saved)
{
    saveButton->setEnabled(true);
    // Reloaded first, so the file just written is already in the list before the top row is
    // picked.
    reload();
    if (saved) {
        // The key's own come first, newest first: the one just saved.
        if (list->topLevelItemCount() > 0)
            list->setCurrentItem(list->topLevelItem(0));
        return;
    }
    QMessageBox box(QMessageBox::Critical, tr("Error"),
                    tr("No snapshot of key %1 could be saved.").arg(currentSerial), QMessageBox::Ok,
                    this);
    box.exec();
}
