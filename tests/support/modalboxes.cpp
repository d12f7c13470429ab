#include "modalboxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>

ModalBoxes::ModalBoxes(QObject *parent) : QObject(parent)
{
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &ModalBoxes::poll);
    timer.start();
}

ModalBoxes::~ModalBoxes() = default;

void ModalBoxes::answer(QMessageBox::StandardButton button)
{
    queued << button;
}

void ModalBoxes::answer(const QList<QMessageBox::StandardButton> &buttons)
{
    queued << buttons;
}

void ModalBoxes::answerDialog(const DialogAction &action)
{
    dialogActions << action;
}

bool ModalBoxes::waitFor(int n, int timeoutMs) const
{
    return QTest::qWaitFor([this, n] { return seen.size() >= n; }, timeoutMs);
}

QMessageBox *ModalBoxes::open()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || modal->isHidden())
        return nullptr;
    return qobject_cast<QMessageBox *>(modal);
}

bool ModalBoxes::waitForOpen(const QString &title, int timeoutMs)
{
    return QTest::qWaitFor(
        [&title] {
            QMessageBox *box = open();
            return box && box->windowTitle() == title;
        },
        timeoutMs);
}

void ModalBoxes::pickFile(QFileDialog *dialog, const QString &path)
{
    // Not selectFile(): it leaves the name field alone while the field has the
    // focus, and on Qt 6 the dialog is often active, its field focused, by the
    // time a test answers it; accepting then keeps the dialog open.
    if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        name->setText(path);
    // accept() is protected in QFileDialog, public in QDialog.
    static_cast<QDialog *>(dialog)->accept();
}

void ModalBoxes::poll()
{
    if (holding)
        return;
    QWidget *modal = QApplication::activeModalWidget();
    // An answered box hides at once, so it is never answered twice.
    if (!modal || modal->isHidden())
        return;

    Box box;
    box.className = QString::fromLatin1(modal->metaObject()->className());
    auto *dialog = qobject_cast<QDialog *>(modal);
    if (dialog && dismissed.contains(box.className)) {
        dialog->done(QDialog::Rejected);
        return;
    }
    if (dialog && !qobject_cast<QMessageBox *>(modal) && !dialogActions.isEmpty()) {
        box.title = dialog->windowTitle();
        seen << box;
        const DialogAction action = dialogActions.takeFirst();
        action(dialog);
        return;
    }
    const QMessageBox::StandardButton wanted =
        queued.isEmpty() ? QMessageBox::Ok : queued.takeFirst();
    auto *messageBox = qobject_cast<QMessageBox *>(modal);
    if (messageBox) {
        box.title = messageBox->windowTitle();
        box.icon = messageBox->icon();
        box.text = messageBox->text();
        box.informative = messageBox->informativeText();
        if (QAbstractButton *button = messageBox->button(wanted)) {
            box.pressed = wanted;
            seen << box;
            button->click();
            return;
        }
    }
    if (!messageBox)
        box.title = modal->windowTitle();
    seen << box;
    // Not the box the test expected: close it anyway so the test goes on and
    // fails on what was recorded rather than hanging.
    if (dialog)
        dialog->done(QDialog::Rejected);
    else
        modal->close();
}

char *toString(const ModalBoxes::Box &box)
{
    const QString text = QStringLiteral("%1 [icon %2] \"%3\"")
                             .arg(box.title)
                             .arg(int(box.icon))
                             .arg(QString(box.text)
                                      .replace(QLatin1Char('\n'), QLatin1String("\\n"))
                                      .replace(QLatin1Char('\r'), QLatin1String("\\r")));
    return qstrdup(text.toUtf8().constData());
}
