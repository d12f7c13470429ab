/*
 * Uses a self-pipe: the signal handler only restores the default actions and writes one byte,
 * which is all that is done inside the handler, and a QSocketNotifier wakes the event loop to read
 * that byte and emit interrupted. Only the first signal is emitted; a second one gets the default
 * action and ends the process.
 */
#include "interrupts.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// At file scope because the handler cannot reach an object, so only one Interrupts should exist at
// a time.
int pipeFds[2] = {-1, -1};

void onSignal(int number)
{
    // The next one is the shell's: a technician who presses Ctrl-C twice
    // wants out now.
    struct sigaction restore = {};
    restore.sa_handler = SIG_DFL;
    sigaction(SIGINT, &restore, nullptr);
    sigaction(SIGTERM, &restore, nullptr);
    const unsigned char byte = static_cast<unsigned char>(number);
    // The pipe is non-blocking, so a full pipe drops the byte instead of blocking inside the
    // handler.
    const ssize_t written = ::write(pipeFds[1], &byte, 1);
    (void)written;
}

} // namespace

Interrupts::Interrupts(QObject *parent) : QObject(parent)
{
    // Without the pipe, no handlers are installed and both signals keep their default action.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &Interrupts::readPipe);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

Interrupts::~Interrupts()
{
    struct sigaction restore = {};
    restore.sa_handler = SIG_DFL;
    sigaction(SIGINT, &restore, nullptr);
    sigaction(SIGTERM, &restore, nullptr);
    // The notifier goes before the descriptor it watches is closed.
    delete notifier;
    for (int &fd : pipeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void Interrupts::readPipe()
{
    unsigned char byte = 0;
    // Drains every byte waiting; the non-blocking read returns -1 once the pipe is empty, which
    // ends the loop. Bytes after the first are read and dropped.
    while (::read(pipeFds[0], &byte, 1) == 1) {
        if (first)
            continue;
        first = byte;
        emit interrupted(first);
    }
}
