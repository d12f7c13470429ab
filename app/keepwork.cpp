// The main window's questions before the technician's work on a key is lost:
// a logo of their own that a sync would replace, a restore or an undo over
// what the key holds now, edits that go with a pulled key, and closing.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "closeguard.h"
#include "keychanges.h"
#include "keyfields.h"
#include "usbthread.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QLoggingCategory>
#include <QStatusBar>

Q_DECLARE_LOGGING_CATEGORY(lcApp)

namespace {
// Bullets each line for a question, e.g. {"Serial", "Box"} gives "• Serial\n• Box"; an empty list
// still gives a lone bullet.
QString listed(const QStringList &lines)
{
    return QStringLiteral("• ") + lines.join(QStringLiteral("\n• "));
}
} // namespace

// The guard decides; ignoring the event keeps the window open.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (closeGuard->mayClose())
        event->accept();
    else
        event->ignore();
}

void MainWindow::showKeyStatus(const QString &text)
{
    statusBar()->showMessage(text);
}

int MainWindow::askAboutKey(QMessageBox::Icon icon, const QString &title, const QString &text,
                            QMessageBox::StandardButtons buttons,
                            QMessageBox::StandardButton defaultButton)
{
    // The connection shown before the question; 0 means no key.
    const uint64_t key = usbThread->shownConnection();
    QMessageBox box(icon, title, text, buttons, this);
    box.setDefaultButton(defaultButton);
    // A key that goes or comes while the box is open closes it as rejected.
    connect(usbThread, &USBthread::usbConnectionChanged, &box, &QDialog::reject);
    const int answer = box.exec();
    // An answer given with no key at the start, or for a key that is no longer the one shown,
    // comes back as NoButton, which the callers here never take as Yes.
    if (!key || usbThread->shownConnection() != key) {
        qCDebug(lcApp).noquote() << title << "was asked about a key that is gone, not answered";
        return QMessageBox::NoButton;
    }
    return answer;
}

// Empty when there is nothing to drop; callers append it to their question and, after a Yes,
// discard edits only when it is not empty.
QString MainWindow::editsNote() const
{
    if (ui->keyInfoWidget->unsavedEdits().isEmpty())
        return QString();
    return QStringLiteral("\n\n") + tr("The edits not yet written on the form are dropped.");
}

void MainWindow::editsDropped(QString serial)
{
    showKeyStatus(tr("The edits not yet written to key %1 went with the key.").arg(serial));
}

void MainWindow::ownLogoAtStake(FileVersionMeta package, uint32_t version)
{
    // With no key shown there is nobody to ask and nothing is sent.
    const uint64_t key = usbThread->shownConnection();
    if (!key)
        return;
    // "Change Logo" sends version 1; a plan's logo carries the top bit.
    const QString whose = version == 1 ? tr("a logo written with \"Change Logo\"")
                                       : tr("the logo of a commissioning plan");
    QMessageBox box(QMessageBox::Question, tr("Sync Key"),
                    tr("Key %1 shows %2.\nBringing the key up to date would replace it with the "
                       "image set's logo.\nReplace the key's logo? If you keep it, everything "
                       "else is still brought up to date.")
                        .arg(shownKey.serial, whose),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.button(QMessageBox::Yes)->setText(tr("&Replace"));
    box.button(QMessageBox::No)->setText(tr("&Keep the key's logo"));
    // No is both default and Escape button, so a box closed without a choice keeps the key's logo
    // while the rest of the sync still runs.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    connect(usbThread, &USBthread::usbConnectionChanged, &box, &QDialog::reject);
    const int answer = box.exec();
    if (usbThread->shownConnection() != key) {
        qCDebug(lcApp).noquote() << "Logo question answered for a key that is gone, nothing sent";
        return;
    }
    // Only an explicit Replace lets the image set's logo go onto the key.
    usbThread->syncIconsOwnLogo(package, answer == QMessageBox::Yes);
}

void MainWindow::keyStateRead(bool ok, KeySnapshot state)
{
    // Only a read asked for by restoreSettings is answered here.
    if (!pendingRestore)
        return;
    const PendingRestore restore = *pendingRestore;
    // Taken and cleared first, so every return below leaves no restore waiting and a later read of
    // the key is not taken for this one.
    pendingRestore.reset();
    const QString serial = restore.snapshot.info.serial;
    if (usbThread->shownConnection() != restore.key) {
        qCDebug(lcApp).noquote() << "Restore chosen for a key that is gone, not sent";
        return;
    }
    if (!ok) {
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("Key %1 could not be read, so nothing was restored.").arg(serial),
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    // Compares every settings field of the state just read with the snapshot; what differs is
    // listed in the question.
    const KeyChanges changes =
        KeyChanges::between(state, restore.snapshot, KeyChanges::everything(keyfields::kSettings));
    if (changes.isEmpty()) {
        QMessageBox box(QMessageBox::Information, tr("Restore Settings"),
                        tr("Key %1 already holds these settings; nothing was written.").arg(serial),
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    const QString edits = editsNote();
    const int answer =
        askAboutKey(QMessageBox::Question, tr("Restore Settings"),
                    tr("Restore key %1 to its settings of %2?\nThese change on the key:\n%3")
                            .arg(serial,
                                 restore.snapshot.taken.toLocalTime().toString(
                                     QStringLiteral("yyyy-MM-dd HH:mm")),
                                 listed(changes.describe(state, restore.snapshot))) +
                        edits,
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // Edits are dropped only after the technician agreed, and before the restore is sent.
    if (!edits.isEmpty())
        ui->keyInfoWidget->discardEdits();
    usbThread->restoreSnapshot(restore.snapshot);
}

void MainWindow::lastWriteUndoable(int generation, QStringList changes)
{
    // A generation of 0 stands for nothing to undo.
    undoGeneration = generation;
    undoChanges = changes;
    // Enabled only with a generation, a non-empty list of changes and a key shown.
    undoAction->setEnabled(generation && !changes.isEmpty() && usbThread->shownConnection());
}

void MainWindow::undoLastWrite()
{
    // Copied before the question: a key change while it is open resets undoGeneration, and the
    // copy is the one sent.
    const int generation = undoGeneration;
    if (!generation || !usbThread->shownConnection())
        return;
    const QString edits = editsNote();
    const int answer = askAboutKey(
        QMessageBox::Question, tr("Undo Last Write"),
        tr("Undo the last write to key %1? These go back to what the key held before it:\n%2")
                .arg(shownKey.serial, listed(undoChanges)) +
            edits,
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (!edits.isEmpty())
        ui->keyInfoWidget->discardEdits();
    // Disabled at once, so the same write cannot be asked to undo twice before the next
    // lastWriteUndoable.
    undoAction->setEnabled(false);
    usbThread->undoLastWrite(generation);
}

void MainWindow::jobFinished(JobReport report)
{
    // Only the undo job's report is answered here.
    if (report.name != KeyChanges::undoJobName())
        return;
    if (report.ok()) {
        QMessageBox box(QMessageBox::Information, tr("Undo Last Write"),
                        tr("The last write was undone."), QMessageBox::Ok, this);
        box.exec();
        return;
    }
    // value() yields a default outcome for an index out of range, such as -1.
    const int failed = report.failedStep();
    QMessageBox box(
        QMessageBox::Critical, tr("Error"),
        tr("The last write could not be undone: %1.").arg(report.outcomes.value(failed).reason()),
        QMessageBox::Ok, this);
    box.exec();
}
