#include "logcapture.h"

#include <QMutexLocker>

namespace {
LogCapture *active = nullptr;
QMutex activeLock;
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker guard(&activeLock);
    active = this;
    previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    QMutexLocker guard(&activeLock);
    qInstallMessageHandler(previous);
    active = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker guard(&activeLock);
    if (!active)
        return;
    {
        QMutexLocker own(&active->lock);
        active->captured << message;
    }
    if (qEnvironmentVariableIsSet("KEYTOOL_TEST_LOG") && active->previous)
        active->previous(type, context, message);
}

QStringList LogCapture::lines() const
{
    QMutexLocker guard(&lock);
    return captured;
}

bool LogCapture::contains(const QString &text) const
{
    return count(text) > 0;
}

bool LogCapture::containsPart(const QString &part) const
{
    QMutexLocker guard(&lock);
    for (const QString &line : captured)
        if (line.contains(part))
            return true;
    return false;
}

int LogCapture::count(const QString &text) const
{
    QMutexLocker guard(&lock);
    return int(captured.count(text));
}

void LogCapture::clear()
{
    QMutexLocker guard(&lock);
    captured.clear();
}
