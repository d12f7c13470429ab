// The simulated key on the wire: the byte stream, frames in and replies out,
// what it received, and which request a message is.
#include "simulatedkey.h"
#include "simulatedkey_p.h"

#include <QDebug>

#include <algorithm>

using namespace simkey;

Q_LOGGING_CATEGORY(lcSimulatedKey, "simulator")

QVector<uint8_t> SimulatedKey::Received::tags() const
{
    QVector<uint8_t> result;
    result.reserve(items.size());
    for (const Item &item : items)
        result.append(item.tag);
    return result;
}

const SimulatedKey::Item *SimulatedKey::Received::find(uint8_t tag) const
{
    // Later items win, as they do where the key stores a field.
    for (auto it = items.crbegin(); it != items.crend(); ++it)
        if (it->tag == tag)
            return &*it;
    return nullptr;
}

// Only the two ids are set here; every other piece of state starts from its member initialiser, so
// a new key is present, has no profiles and has active profile 255.
SimulatedKey::SimulatedKey(uint16_t vendorId, uint16_t productId)
    : vendor(vendorId), product(productId)
{
}

// --- byte stream ---------------------------------------------------------------

void SimulatedKey::writeOut(const uint8_t *data, size_t length)
{
    // The lock is held for the whole packet, so readers and tests never see a frame half handled
    // or a log entry without its queued reply.
    std::lock_guard<std::mutex> guard(lock);
    if (!present) {
        qCDebug(lcSimulatedKey).noquote() << "packet of" << length << "bytes while pulled, ignored";
        return;
    }
    // A null pointer is taken as an empty packet, which still counts towards a planned pull.
    if (!data)
        length = 0;
    // Presence is rechecked for each byte, so decoding stops as soon as the key is gone.
    for (size_t i = 0; i < length && present; ++i) {
        int32_t frameLength = 0;
        // rxState keeps a partly decoded frame across packets; the call returns true only once a
        // whole frame lies in rxBuffer.
        if (hdlcDecodeByte(data[i], rxBuffer.data(), &frameLength, kRxCapacity, rxState)) {
            // Bounds the decoder's length to the buffer, so the copy can never read past rxBuffer.
            const int n = std::clamp<int32_t>(frameLength, 0, int32_t(rxBuffer.size()));
            handleFrameLocked(QByteArray(reinterpret_cast<const char *>(rxBuffer.data()), n));
        }
    }
    // A countdown of -1 or 0 never pulls; with 2, the first packet leaves 1 and the second pulls
    // the key after its frames were answered.
    if (pullCountdown > 0 && --pullCountdown == 0) {
        qCDebug(lcSimulatedKey).noquote() << "pulled after the planned packets";
        pullLocked();
    }
}

int SimulatedKey::readIn(uint8_t *buffer, int capacity, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock);
    // A negative timeout becomes a single poll, and a huge one is capped so the deadline cannot
    // overflow the clock.
    const auto deadline =
        Clock::now() + std::clamp<std::chrono::milliseconds>(timeout, {}, kLongestWait);
    for (;;) {
        // Checked again after each wake, so a pull during the wait returns -1.
        if (!present)
            return -1;
        // A missing buffer returns 0 without using up any reply.
        if (!buffer || capacity <= 0)
            return 0;
        const auto now = Clock::now();
        // Only the front reply may move, and only once its readyAt has passed, so a late reply
        // holds back every reply behind it.
        if (partialOut.isEmpty() && !outgoing.empty() && outgoing.front().readyAt <= now) {
            partialOut = outgoing.front().bytes;
            outgoing.pop_front();
        }
        // One reply per read at most, as a device ends its transfer after it.
        if (!partialOut.isEmpty()) {
            // A 10-byte reply read with capacity 4 comes out as 4, 4 and 2 bytes over three calls.
            const int n = std::min(capacity, int(partialOut.size()));
            std::copy_n(partialOut.constData(), n, reinterpret_cast<char *>(buffer));
            partialOut.remove(0, n);
            return n;
        }
        if (now >= deadline)
            return 0;
        // Waking at the front reply's readyAt sends a late reply on time without a notify; a
        // spurious wake just loops.
        auto wakeAt = deadline;
        if (!outgoing.empty())
            wakeAt = std::min(wakeAt, outgoing.front().readyAt);
        changed.wait_until(guard, wakeAt);
    }
}

// --- what it received ----------------------------------------------------------

QVector<SimulatedKey::Received> SimulatedKey::received() const
{
    std::lock_guard<std::mutex> guard(lock);
    // Returns a copy, so the caller can inspect it without holding the lock.
    return log;
}

int SimulatedKey::receivedCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return log.size();
}

void SimulatedKey::clearReceived()
{
    std::lock_guard<std::mutex> guard(lock);
    log.clear();
}

bool SimulatedKey::waitForReceived(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is rechecked on each notify from handleFrameLocked; a count of 0 or less is
    // met at once, even after clearReceived.
    return changed.wait_for(guard, std::clamp<std::chrono::milliseconds>(timeout, {}, kLongestWait),
                            [&] { return log.size() >= count; });
}

// --- protocol ------------------------------------------------------------------

void SimulatedKey::handleFrameLocked(const QByteArray &payload)
{
    // Items are read as far as they go, so a refused message is still logged with what it carried.
    const Walk read = walk(payload);
    const Received &message = read.message;
    // A malformed message is never classified, so it cannot match a fault rule or change state.
    const Request request = read.wellFormed ? classifyLocked(message) : Request::Any;

    if (!read.wellFormed) {
        qCDebug(lcSimulatedKey).noquote()
            << "refused message of" << payload.size() << "bytes:" << read.problem;
    } else if (request != Request::Any) {
        const FaultRule rule = takeFaultLocked(request);
        // A Silent request never reaches answerLocked, so no state changes and nothing is queued.
        if (rule.fault == Fault::Silent)
            qCDebug(lcSimulatedKey).noquote() << "silent on" << nameOf(request) << "request";
        else
            queueReplyLocked(answerLocked(request, message, rule), rule);
    } else if (message.code == keycode::Request && message.items.size() == 1) {
        const Item &item = message.items.front();
        if (item.tag == keytag::TransferEnd && numberOf(&item))
            fileEndLocked();
        else if (item.tag == keytag::Closing && numberOf(&item))
            qCDebug(lcSimulatedKey).noquote() << "closing message";
        else if (item.tag == keytag::SoftwareVersion && textOf(&item) == QByteArray())
            firmwareNoticeLocked();
        else
            qCDebug(lcSimulatedKey).noquote() << "unrecognised request with tag" << item.tag;
    } else {
        qCDebug(lcSimulatedKey).noquote() << "unrecognised message of code" << message.code << "with"
                                       << message.items.size() << "items";
    }

    // Logged after handling, so a waiter woken below already sees the new state and any queued
    // reply.
    log.append(message);
    // Wakes waitForReceived callers and any readIn waiting on a newly queued reply.
    changed.notify_all();
}

SimulatedKey::Request SimulatedKey::classifyLocked(const Received &message) const
{
    // Any stands for "nothing to answer": no-reply messages and junk alike.
    switch (message.code) {
    case keycode::Command:
        return Request::Command;
    case keycode::Chunk:
        return Request::FileChunk;
    case keycode::Request:
        break;
    default:
        return Request::Any;
    }
    // find takes the last item of each tag, so four items with a repeated tag lack one of the four
    // and fall to Any.
    if (message.items.size() == 4) {
        const bool start = textOf(message.find(keytag::FileName)) &&
                           numberOf(message.find(keytag::FileSize)) &&
                           numberOf(message.find(keytag::ChunkSize)) &&
                           numberOf(message.find(keytag::FileVersion));
        return start ? Request::FileStart : Request::Any;
    }
    if (message.items.size() != 1)
        return Request::Any;
    const Item &item = message.items.front();
    const std::optional<uint32_t> value = numberOf(&item);
    switch (item.tag) {
    case keytag::KeyInfoRequest:
        // Comparing the optional to 1u is false for nullopt, so a string item under this tag is
        // not a request.
        return value == 1u ? Request::KeyInfo : Request::Any;
    case keytag::ProfileCount:
        return value == kNoProfile ? Request::ProfileCount : Request::Any;
    case keytag::ActiveProfile:
        return value == kNoProfile ? Request::ActiveProfile : Request::Any;
    case keytag::ProfileIndex:
        // Any number of the right width counts, indices 0 and 255 alike; which slot it names is
        // left to profileReplyLocked.
        return value ? Request::Profile : Request::Any;
    case keytag::ChunkSize:
        return value == 1u ? Request::FileList : Request::Any;
    case keytag::FileName:
        if (const auto text = textOf(&item))
            return *text == kFormatText ? Request::Format : Request::FileRemove;
        return Request::Any;
    default:
        return Request::Any;
    }
}

QByteArray SimulatedKey::answerLocked(Request request, const Received &message,
                                      const FaultRule &rule)
{
    switch (request) {
    case Request::KeyInfo:
        return keyInfoReplyLocked();
    case Request::Command:
        return commandLocked(message, rule);
    case Request::ProfileCount: {
        // Counts filled slots, not the highest one: slots 0 and 5 filled give 2.
        const auto count =
            std::count_if(profiles.begin(), profiles.end(),
                          [](const std::optional<Profile> &p) { return p.has_value(); });
        KMessage reply(keycode::Request);
        reply.append(std::make_unique<KTagUInt8>(keytag::ProfileCount, uint8_t(count)));
        return serialised(reply);
    }
    case Request::ActiveProfile: {
        KMessage reply(keycode::Request);
        reply.append(std::make_unique<KTagUInt8>(keytag::ActiveProfile, active));
        return serialised(reply);
    }
    case Request::Profile:
        return profileReplyLocked(message, rule.fault == Fault::BrokenProfile);
    case Request::FileList:
        return fileListReplyLocked();
    case Request::FileStart:
        return fileStartLocked(message, rule.fault == Fault::Refuse);
    case Request::FileChunk:
        return fileChunkLocked(message, rule.fault == Fault::Refuse,
                               rule.fault == Fault::WrongEcho);
    case Request::FileRemove:
    case Request::Format:
        return fileRemoveLocked(request, message, rule.fault == Fault::Refuse);
    case Request::Any:
        break;
    }
    // An empty payload means no reply.
    return {};
}
