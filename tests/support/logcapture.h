#pragma once

#include <QStringList>
#include <QtGlobal>

#include <mutex>

// Collects every log line written while it exists (from any thread), and still
// passes them on to the previous handler so failing tests show their log.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    bool contains(const QString &text) const;     // some line equals text
    bool containsPart(const QString &part) const; // some line contains part
    // Waits, without running the event loop, until some line contains part,
    // as another thread logs it; false when none did within timeoutMs.
    bool waitForPart(const QString &part, int timeoutMs = 10000) const;
    int count(const QString &text) const; // lines equal to text
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    mutable std::mutex lock;
    QStringList captured;
    QtMessageHandler previous = nullptr;
};
