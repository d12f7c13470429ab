/*
 * Decides, when the window is asked to close, whether it may. Unsaved form edits are saved,
 * discarded or kept, and running work on the key is waited for or stopped. To wait, mayClose
 * returns false and starts a 50 ms poll whose checkIdle calls window->close() once no modal dialog
 * is open and the worker is idle. That close comes back through mayClose, so edits or work begun
 * in the meantime are asked about again.
 */
#include "closeguard.h"

#include "keyinfoform.h"
#include "usbthread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QWidget>

Q_DECLARE_LOGGING_CATEGORY(lcApp)

namespace {
constexpr int kIdleCheckMs = 50;
} // namespace

// Parented to the window, so the guard and its timer go with it.
CloseGuard::CloseGuard(QWidget *window, USBthread *worker, KeyInfoForm *form)
    : QObject(window), window(window), worker(worker), form(form)
{
    idle.setInterval(kIdleCheckMs);
    // The timer runs only from closeOnceIdle until a checkIdle finds nothing to wait for, or until
    // the next mayClose stops it.
    connect(&idle, &QTimer::timeout, this, &CloseGuard::checkIdle);
    connect(worker, &USBthread::jobStepStarted, this,
            [this](int, int, const QString &title) { running = title; });
}

QString CloseGuard::keySerial() const
{
    return form->getKeyInfo().serial;
}

bool CloseGuard::mayClose()
{
    // A wait started earlier is dropped while the questions are open, so the window does not close
    // under them.
    idle.stop();
    const QStringList edits = form->unsavedEdits();
    if (!edits.isEmpty()) {
        QMessageBox box(
            QMessageBox::Question, tr("Close"),
            tr("Key %1 has edits not yet written:\n%2\nSave them before closing?")
                .arg(keySerial(), QStringLiteral("• ") + edits.join(QStringLiteral("\n• "))),
            QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, window);
        box.setDefaultButton(QMessageBox::Save);
        switch (box.exec()) {
        case QMessageBox::Save:
            // Closed once the key has them; a write that fails keeps the window.
            if (form->saveEdits())
                closeOnceIdle();
            // Returns false even after a successful save: the close is left to checkIdle, which
            // waits for the write to end.
            return false;
        case QMessageBox::Discard:
            qCDebug(lcApp).noquote()
                << "Closing: edits not written to" << keySerial() << "discarded";
            // Discarding goes on to the check for running work.
            break;
        default:
            // Cancel, or the box closed with Escape, keeps the window.
            return false;
        }
    }
    if (worker->busy()) {
        QMessageBox box(
            QMessageBox::Question, tr("Close"),
            tr("Work on key %1 is still running%2.\nWait until it is done, then close? Or stop it "
               "now: the key may be left half-written, and the next sync will finish it.")
                .arg(keySerial(), running.isEmpty() ? QString() : QStringLiteral(": ") + running),
            QMessageBox::Yes | QMessageBox::Abort | QMessageBox::Cancel, window);
        box.button(QMessageBox::Yes)->setText(tr("&Wait"));
        box.button(QMessageBox::Abort)->setText(tr("&Stop now"));
        box.setDefaultButton(QMessageBox::Yes);
        switch (box.exec()) {
        case QMessageBox::Yes:
            closeOnceIdle();
            return false;
        case QMessageBox::Abort:
            // The worker cuts the exchange under way short; going with the
            // window, it then ends its loop.
            qCDebug(lcApp).noquote() << "Closing: the work on" << keySerial() << "is stopped";
            // The window closes at once; true lets the close event through.
            worker->stopWork();
            return true;
        default:
            return false;
        }
    }
    return true;
}

void CloseGuard::closeOnceIdle()
{
    idle.start();
}

void CloseGuard::checkIdle()
{
    // A question still open (a failed write, a logo to keep) is answered first.
    if (QApplication::activeModalWidget() || worker->busy())
        return;
    // Stopped before closing, because close re-enters mayClose, which may start the timer again.
    idle.stop();
    window->close();
}
