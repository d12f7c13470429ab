#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class KeyInfoForm;
class QWidget;
class USBthread;

// Decides whether the window may close without losing the technician's
// work: edits not yet written are saved, discarded or kept (the window then
// stays), and work running on the key is waited for or stopped. A window
// that waits closes itself once the work has ended, asking again if
// something is still unsaved then.
class CloseGuard : public QObject
{
    Q_OBJECT

public:
    CloseGuard(QWidget *window, USBthread *worker, KeyInfoForm *form);

    // Asks what it must; false keeps the window open for now.
    bool mayClose();

private:
    void closeOnceIdle();
    void checkIdle();
    QString keySerial() const;

    QWidget *window;
    USBthread *worker;
    KeyInfoForm *form;
    QTimer idle;
    // The step the worker started last, as it named it.
    QString running;
};
