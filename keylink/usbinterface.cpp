#include "usbinterface.h"

#include "hdlc.h"
#include "keylinklog.h"
#include "usbcontext.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {
constexpr auto kPacketPause = std::chrono::microseconds(1000);
constexpr auto kListenerPause = std::chrono::milliseconds(1);
// After an unexpected read error: long enough not to spin, short enough to
// notice the key again at once.
constexpr auto kErrorPause = std::chrono::milliseconds(100);
constexpr int kReadLength = 1024;
} // namespace

USBinterface::USBinterface(QObject *parent, UsbBackend &backend, libusb_device_handle *handle,
                           double timeScale)
    : QThread(parent), usb(backend), handle(handle), timeScale(timeScale > 0 ? timeScale : 1.0)
{
}

USBinterface::~USBinterface()
{
    running = false;
    wait();
    std::lock_guard<std::mutex> exited(exitLock);
}

bool USBinterface::send(const uint8_t *data, uint32_t length)
{
    std::lock_guard<std::mutex> guard(sendLock);
    return sendLocked(data, length);
}

bool USBinterface::sendLocked(const uint8_t *data, uint32_t length)
{
    if (!handle || lost)
        return false;

    // Sized for the worst case, every byte escaped.
    std::vector<uint8_t> frame(hdlc::maxFrameLength(length));
    const size_t frameLength = hdlcEncode(data, length, frame.data());

    // The key is given its pause after every packet, measured against a
    // running deadline: each sleep overshoots a little, and over the thousands
    // of packets of a firmware image the overshoots would add up to seconds.
    // The next pause makes up for the last overshoot, but never shrinks below
    // half, so a stalled thread does not make up for lost time in a burst.
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now();
    for (size_t offset = 0; offset < frameLength; offset += kPacketSize) {
        // Every packet is 63 bytes; the zero fill falls outside any frame.
        unsigned char packet[kPacketSize + 1] = {};
        const size_t piece = std::min<size_t>(kPacketSize, frameLength - offset);
        std::memcpy(packet, frame.data() + offset, piece);
        int transferred = 0;
        const Clock::time_point before = Clock::now();
        const int result = usb.bulkTransfer(handle, keyusb::kEndpointOut, packet, kPacketSize,
                                            &transferred, kOutTimeoutMs);
        if (result < 0) {
            qCDebug(lcKeyLink).noquote() << "libusb_bulk_transfer err" << usb.errorName(result);
            lost = true;
            emit usbDisconnected();
            return false;
        }
        const Clock::time_point after = Clock::now();
        deadline = std::max(deadline + (after - before) + kPacketPause, after + kPacketPause / 2);
        std::this_thread::sleep_until(deadline);
    }
    return true;
}

int32_t USBinterface::receive(uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> replyGuard(replyLock);
    discardPendingLocked();
    return waitLocked(replyGuard, buffer, capacity, timeoutMs, ReplyMatch());
}

void USBinterface::discardPendingLocked()
{
    if (frames.empty())
        return;
    qCDebug(lcKeyLink).noquote() << "Discarded" << frames.size()
                                 << "frames that arrived before the request";
    frames.clear();
}

int32_t USBinterface::waitLocked(std::unique_lock<std::mutex> &replyGuard, uint8_t *buffer,
                                 uint32_t capacity, uint32_t timeoutMs, const ReplyMatch &isReply)
{
    // Frames that answer another request do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeoutMs);
    for (;;) {
        const bool woken = replyReady.wait_until(
            replyGuard, deadline, [&] { return !frames.empty() || cancelled || lost; });
        if (frames.empty()) {
            if (!woken)
                qCDebug(lcKeyLink).noquote() << "Timed out after:" << timeoutMs;
            else if (lost)
                qCDebug(lcKeyLink).noquote() << "No reply: the key is gone";
            else
                qCDebug(lcKeyLink).noquote() << "No reply: the exchange was cancelled";
            return -1;
        }
        const std::vector<uint8_t> frame = std::move(frames.front());
        frames.pop_front();
        const auto length = uint32_t(frame.size());
        if (isReply && !isReply(frame.data(), length))
            continue;
        if (capacity > length) {
            std::memcpy(buffer, frame.data(), length);
            return int32_t(length);
        }
        return 0;
    }
}

int32_t USBinterface::transaction(uint8_t *buffer, uint32_t length, uint32_t capacity,
                                  uint32_t timeoutMs, const ReplyMatch &isReply)
{
    std::lock_guard<std::mutex> sendGuard(sendLock);
    std::unique_lock<std::mutex> replyGuard(replyLock);
    // A reply to an exchange that gave up, or a second answer to a retried
    // request, must not be taken for this request's.
    discardPendingLocked();

    // The reply overwrites the request, and every attempt sends the request
    // unchanged, so keep a copy.
    const std::vector<uint8_t> request(buffer, buffer + length);
    static const char *const retryTexts[] = {nullptr, "\nTRANSACTION retry\n",
                                             "\nTRANSACTION retry last time\n"};
    int32_t result = -1;
    for (const char *retryText : retryTexts) {
        // Neither a gone key nor a cancelled exchange is worth another try.
        if (lost || cancelled)
            break;
        if (retryText)
            qCDebug(lcKeyLink).noquote() << retryText;
        if (!sendLocked(request.data(), length))
            continue;
        // A late answer to an earlier attempt is as good as this one's.
        result = waitLocked(replyGuard, buffer, capacity, timeoutMs, isReply);
        if (result != -1)
            return result;
    }
    return result;
}

bool USBinterface::pause(uint32_t ms)
{
    std::unique_lock<std::mutex> replyGuard(replyLock);
    return !replyReady.wait_for(replyGuard, scaled(ms), [&] { return cancelled || lost; });
}

void USBinterface::cancel()
{
    {
        std::lock_guard<std::mutex> guard(replyLock);
        cancelled = true;
    }
    replyReady.notify_all();
}

bool USBinterface::isCancelled() const
{
    std::lock_guard<std::mutex> guard(replyLock);
    return cancelled;
}

void USBinterface::resume()
{
    std::lock_guard<std::mutex> guard(replyLock);
    cancelled = false;
}

void USBinterface::markLost()
{
    {
        std::lock_guard<std::mutex> guard(replyLock);
        lost = true;
    }
    replyReady.notify_all();
}

std::chrono::milliseconds USBinterface::scaled(uint32_t ms) const
{
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(double(ms) * timeScale)));
}

void USBinterface::deliverFrame(const uint8_t *payload, int32_t length)
{
    bool overflow = false;
    {
        std::lock_guard<std::mutex> guard(replyLock);
        if (frames.size() >= kMaxPendingFrames) {
            frames.pop_front();
            overflow = true;
        }
        frames.emplace_back(payload, payload + length);
    }
    replyReady.notify_all();
    if (overflow)
        qCDebug(lcKeyLink).noquote() << "Frame nobody asked for dropped";
}

void USBinterface::run()
{
    struct ExitMark
    {
        std::mutex &lock;
        ~ExitMark() { std::lock_guard<std::mutex> guard(lock); }
    } exitMark{exitLock};

    if (!handle) {
        qCDebug(lcKeyLink).noquote() << "USB handle not specified, listener NOT started ";
        return;
    }

    HdlcRxState state;
    // The decoder's own buffer: a frame is handed over to waiters only under
    // the reply lock, so a reader never sees it half written.
    uint8_t frame[kReplyCapacity];
    unsigned char data[kReadLength];

    while (running) {
        std::this_thread::sleep_for(kListenerPause);
        int transferred = 0;
        const int result = usb.bulkTransfer(handle, keyusb::kEndpointIn, data, kReadLength,
                                            &transferred, kReadTimeoutMs);

        // A full-speed read that ends in a full packet times out with bytes
        // already transferred; they are part of a reply and must be kept.
        if (result == 0 || (result == LIBUSB_ERROR_TIMEOUT && transferred > 0)) {
            const size_t count = size_t(std::clamp(transferred, 0, kReadLength));
            const size_t completed = hdlcDecodeRead(
                data, count, frame, kReplyCapacity, state,
                [this](const uint8_t *payload, int32_t length) { deliverFrame(payload, length); });
            if (completed == 0)
                qCDebug(lcKeyLink).noquote() << "HDLC frame error";
            continue;
        }

        switch (result) {
        case LIBUSB_ERROR_TIMEOUT:
            break;
        case LIBUSB_ERROR_OVERFLOW:
            qCDebug(lcKeyLink).noquote() << "LIBUSB_ERROR_OVERFLOW";
            break;
        case LIBUSB_ERROR_BUSY:
            qCDebug(lcKeyLink).noquote() << "LIBUSB_ERROR_BUSY";
            break;
        case LIBUSB_ERROR_IO:
        case LIBUSB_ERROR_NO_DEVICE:
            // A pulled key reports either, depending on timing.
            qCDebug(lcKeyLink).noquote() << "Listener err" << usb.errorName(result);
            running = false;
            markLost();
            emit usbDisconnected();
            break;
        default:
            qCDebug(lcKeyLink).noquote() << "Listener err" << usb.errorName(result);
            std::this_thread::sleep_for(kErrorPause);
            break;
        }
    }
}
