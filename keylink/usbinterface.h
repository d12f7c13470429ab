#pragma once

#include "duplexinterface.h"
#include "usbbackend.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

// The link to one connected key. Its thread is the listener that reads the IN
// endpoint and reassembles frames; senders run on the caller's thread.
class USBinterface : public QThread, public duplexInterface
{
    Q_OBJECT

public:
    static constexpr uint32_t kReplyCapacity = 1024;
    static constexpr unsigned int kOutTimeoutMs = 10;
    static constexpr unsigned int kReadTimeoutMs = 100;
    static constexpr int kPacketSize = 63;
    // The key answers one frame per request; more than this waiting means
    // nobody is asking, and the oldest go.
    static constexpr size_t kMaxPendingFrames = 8;

    // timeScale shortens the waits of receive and transaction; only tests and
    // the demo set it below 1.
    USBinterface(QObject *parent, UsbBackend &backend, libusb_device_handle *handle,
                 double timeScale = 1.0);
    // Stops the listener and waits for it.
    ~USBinterface() override;

    bool send(const uint8_t *data, uint32_t length) override;
    int32_t receive(uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs) override;
    // Whatever arrived before the request is discarded unread.
    int32_t transaction(uint8_t *buffer, uint32_t length, uint32_t capacity, uint32_t timeoutMs,
                        const ReplyMatch &isReply = ReplyMatch()) override;
    bool pause(uint32_t ms) override;

    // Ends a running or later wait for a reply at once (a time-out without
    // retries) and cuts pauses short; sending still works, so a closing
    // message can go out. Safe from any thread.
    void cancel();
    bool keyGone() const override { return lost.load(); }
    bool isCancelled() const override;
    void resume() override;

    // False once the listener stopped because the key is gone, or on teardown.
    bool listening() const { return running.load(); }

signals:
    void usbDisconnected();

protected:
    void run() override;

private:
    bool sendLocked(const uint8_t *data, uint32_t length);
    int32_t waitLocked(std::unique_lock<std::mutex> &replyGuard, uint8_t *buffer, uint32_t capacity,
                       uint32_t timeoutMs, const ReplyMatch &isReply);
    // Drops the frames nobody took: they answer nothing asked from now on.
    void discardPendingLocked();
    void deliverFrame(const uint8_t *payload, int32_t length);
    // The key is gone: wakes whoever waits, and later waits and sends fail at once.
    void markLost();
    std::chrono::milliseconds scaled(uint32_t ms) const;

    UsbBackend &usb;
    libusb_device_handle *const handle;
    const double timeScale;
    std::atomic<bool> running{true};
    // Taken by the listener as it ends and by the destructor after the thread
    // finished, so the hand-over is visible to the thread sanitizer, which
    // cannot see inside QThread::wait.
    std::mutex exitLock;

    // Lock order: sendLock, then replyLock.
    std::mutex sendLock;
    mutable std::mutex replyLock;
    std::condition_variable replyReady;
    // Guarded by replyLock: completed frames not yet taken, oldest first. A
    // waiter looks at each in turn, so a late reply arriving just before the
    // awaited one cannot hide it.
    std::deque<std::vector<uint8_t>> frames;
    bool cancelled = false;
    // Also read without the lock by senders, hence atomic.
    std::atomic<bool> lost{false};
};
