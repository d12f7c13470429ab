#pragma once

#include <QObject>

class QSocketNotifier;

// Ctrl-C (SIGINT) and SIGTERM, turned into a signal of the event loop: the
// handler only writes the signal's number into a pipe, which the loop reads.
// A second one of either ends the tool at once, as the shell's default does.
class Interrupts : public QObject
{
    Q_OBJECT

public:
    explicit Interrupts(QObject *parent = nullptr);
    ~Interrupts() override;

    // The first signal received, 0 while none came.
    int received() const { return first; }

signals:
    void interrupted(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *notifier = nullptr;
    int first = 0;
};
