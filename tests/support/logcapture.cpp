#include "logcapture.h"

#include <chrono>
#include <condition_variable>

namespace {
LogCapture *active = nullptr;
std::mutex activeLock;
// Told of every line captured. Not a member: the thread sanitizer tells
// mutexes by address, and a larger object put its lock where a later test
// object's lock lies on the stack, which it then took for one lock.
std::condition_variable logged;
} // namespace

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> guard(activeLock);
    active = this;
    previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    std::lock_guard<std::mutex> guard(activeLock);
    qInstallMessageHandler(previous);
    active = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    std::lock_guard<std::mutex> guard(activeLock);
    if (!active)
        return;
    {
        std::lock_guard<std::mutex> own(active->lock);
        active->captured << message;
    }
    logged.notify_all();
    if (qEnvironmentVariableIsSet("KEYTOOL_TEST_LOG") && active->previous)
        active->previous(type, context, message);
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> guard(lock);
    return captured;
}

bool LogCapture::contains(const QString &text) const
{
    return count(text) > 0;
}

bool LogCapture::containsPart(const QString &part) const
{
    std::lock_guard<std::mutex> guard(lock);
    for (const QString &line : captured)
        if (line.contains(part))
            return true;
    return false;
}

bool LogCapture::waitForPart(const QString &part, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(lock);
    return logged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        for (const QString &line : captured)
            if (line.contains(part))
                return true;
        return false;
    });
}

int LogCapture::count(const QString &text) const
{
    std::lock_guard<std::mutex> guard(lock);
    return int(captured.count(text));
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    captured.clear();
}
