#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QDialog;
class QFileDialog;

// Answers the modal boxes a test provokes. A timer in the GUI thread looks for
// the active modal widget; each message box found is written down (title,
// icon, text) and answered with the next queued button, or OK when none is
// queued. Nested event loops of QMessageBox::exec keep the timer running, so
// boxes shown from any slot are answered.
class ModalBoxes : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString title;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString text;
        // The line beside the text (QMessageBox::informativeText); empty when none.
        QString informative;
        // The button pressed; NoButton when the queued answer was not on the
        // box (the box is then closed without one) or the widget was no
        // message box at all.
        QMessageBox::StandardButton pressed = QMessageBox::NoButton;
        QString className;

        bool operator==(const Box &other) const
        {
            return title == other.title && icon == other.icon && text == other.text;
        }
    };

    explicit ModalBoxes(QObject *parent = nullptr);
    ~ModalBoxes() override;

    // Answers for the next boxes, in order; boxes past the queue get OK.
    void answer(QMessageBox::StandardButton button);
    void answer(const QList<QMessageBox::StandardButton> &buttons);

    QList<Box> boxes() const { return seen; }
    int count() const { return seen.size(); }
    void clear() { seen.clear(); }

    // Handles the next modal dialog that is no message box: the action fills
    // it in and closes it. Such a dialog is written down with its class name
    // and title; one without a queued action is rejected.
    using DialogAction = std::function<void(QDialog *dialog)>;
    void answerDialog(const DialogAction &action);

    // Rejects every dialog of this class without writing it down, for tests
    // that are not about it.
    void dismiss(const QString &className) { dismissed << className; }

    // Waits (bounded) until n boxes were answered in all.
    bool waitFor(int n, int timeoutMs = 10000) const;

    // While held, boxes stay open unanswered, so a test can change the world
    // under an open box; releasing answers whatever is still open.
    void hold(bool held) { holding = held; }
    // The open modal message box, or null.
    static QMessageBox *open();
    // Waits (bounded) until a modal message box with this title is open.
    static bool waitForOpen(const QString &title, int timeoutMs = 10000);
    // Types path into the file dialog's name field and accepts it, as a
    // technician does.
    static void pickFile(QFileDialog *dialog, const QString &path);

    static Box box(const QString &title, QMessageBox::Icon icon, const QString &text)
    {
        Box b;
        b.title = title;
        b.icon = icon;
        b.text = text;
        return b;
    }

private:
    void poll();

    QTimer timer;
    bool holding = false;
    QList<QMessageBox::StandardButton> queued;
    QList<DialogAction> dialogActions;
    QStringList dismissed;
    QList<Box> seen;
};

char *toString(const ModalBoxes::Box &box);
