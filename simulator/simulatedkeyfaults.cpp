// The simulated key's misbehaviour: pulled, refused claims and access, and
// the faults chosen per request.
#include "simulatedkey.h"
#include "simulatedkey_p.h"

#include <algorithm>

using namespace simkey;

// --- presence and bus faults ---------------------------------------------------

bool SimulatedKey::isPresent() const
{
    // Reads under the lock because the transport thread and the test thread both touch presence.
    std::lock_guard<std::mutex> guard(lock);
    return present;
}

void SimulatedKey::pull()
{
    std::lock_guard<std::mutex> guard(lock);
    // Takes the lock and delegates, so that code already holding the lock, like pullAfterPackets,
    // can reach the same unplug steps through pullLocked.
    pullLocked();
}

// Caller holds the lock. Drops every frame still queued, half sent or held, and disarms any
// countdown, then wakes waiters on changed so a blocked reader sees the key gone. Unlike replug,
// it leaves an open file transfer in place.
void SimulatedKey::pullLocked()
{
    present = false;
    pullCountdown = -1;
    outgoing.clear();
    partialOut.clear();
    held.clear();
    changed.notify_all();
}

void SimulatedKey::replug()
{
    std::lock_guard<std::mutex> guard(lock);
    present = true;
    pullCountdown = -1;
    // Input half received before the key was pulled is discarded, so the next packet is parsed
    // from a clean start.
    rxState.reset();
    outgoing.clear();
    partialOut.clear();
    held.clear();
    // A transfer does not survive losing power.
    openFile.reset();
    changed.notify_all();
}

void SimulatedKey::pullAfterPackets(int n)
{
    std::lock_guard<std::mutex> guard(lock);
    // A count of zero pulls the key at once. When the key is already absent it only stores 0 as
    // the countdown. A negative count disarms the countdown, and a positive one arms it.
    if (n == 0 && present) {
        pullLocked();
        return;
    }
    pullCountdown = n < 0 ? -1 : n;
}

void SimulatedKey::setClaimRefused(int interfaceNumber, bool refused)
{
    std::lock_guard<std::mutex> guard(lock);
    // Interface numbers outside the table are ignored here, and claimRefused reports them as not
    // refused.
    if (interfaceNumber >= 0 && size_t(interfaceNumber) < refusedClaims.size())
        refusedClaims[size_t(interfaceNumber)] = refused;
}

bool SimulatedKey::claimRefused(int interfaceNumber) const
{
    std::lock_guard<std::mutex> guard(lock);
    return interfaceNumber >= 0 && size_t(interfaceNumber) < refusedClaims.size() &&
           refusedClaims[size_t(interfaceNumber)];
}

void SimulatedKey::setAccessDenied(bool denied)
{
    std::lock_guard<std::mutex> guard(lock);
    deniedAccess = denied;
}

bool SimulatedKey::accessDenied() const
{
    std::lock_guard<std::mutex> guard(lock);
    return deniedAccess;
}

void SimulatedKey::setKernelDriverActive(int interfaceNumber, bool active)
{
    std::lock_guard<std::mutex> guard(lock);
    if (interfaceNumber >= 0 && size_t(interfaceNumber) < kernelDrivers.size())
        kernelDrivers[size_t(interfaceNumber)] = active;
}

bool SimulatedKey::kernelDriverActive(int interfaceNumber) const
{
    std::lock_guard<std::mutex> guard(lock);
    return interfaceNumber >= 0 && size_t(interfaceNumber) < kernelDrivers.size() &&
           kernelDrivers[size_t(interfaceNumber)];
}

// --- request faults ------------------------------------------------------------

void SimulatedKey::setFault(Request request, Fault fault, int times, int param, int after)
{
    std::lock_guard<std::mutex> guard(lock);
    // At most one rule is kept per request, and inserting replaces any earlier one. A fault of
    // None or zero times removes the rule. A negative times is never counted down in
    // takeFaultLocked, so such a rule lasts until cleared. A negative after is treated as 0.
    if (fault == Fault::None || times == 0)
        faults.remove(request);
    else
        faults.insert(request, FaultRule{fault, times, param, std::max(after, 0)});
}

void SimulatedKey::clearFaults()
{
    std::lock_guard<std::mutex> guard(lock);
    faults.clear();
}

void SimulatedKey::releaseHeld()
{
    std::lock_guard<std::mutex> guard(lock);
    // Every released frame is ready at once and keeps the order in which it was held.
    const auto now = Clock::now();
    for (const QByteArray &frame : held)
        outgoing.push_back(Pending{now, frame});
    held.clear();
    changed.notify_all();
}

int SimulatedKey::heldCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return held.size();
}

// Caller holds the lock. The rule for the exact request is tried first, then the one for Any. A
// rule whose fault cannot apply to this request is passed over. While an applicable rule still has
// after > 0, this call counts it down and returns no fault, without falling through to Any. For
// example, times 2 and after 1 give no fault on the first call, the fault on the next two, and the
// rule is erased after the third.
SimulatedKey::FaultRule SimulatedKey::takeFaultLocked(Request request)
{
    const auto applies = [request](Fault fault) {
        if (fault == Fault::WrongEcho)
            return request == Request::Command || request == Request::FileChunk;
        if (fault == Fault::KeepsOld)
            return request == Request::Command;
        if (fault == Fault::BrokenProfile)
            return request == Request::Profile;
        if (fault == Fault::Refuse)
            return request == Request::Command || request == Request::FileStart ||
                   request == Request::FileChunk || request == Request::FileRemove;
        // Faults not named above apply to every kind of request.
        return true;
    };
    for (const Request candidate : {request, Request::Any}) {
        auto it = faults.find(candidate);
        if (it == faults.end() || !applies(it->fault))
            continue;
        if (it->after > 0) {
            --it->after;
            return {};
        }
        const FaultRule rule = *it;
        if (it->times > 0 && --it->times == 0)
            faults.erase(it);
        return rule;
    }
    return {};
}

void SimulatedKey::queueReplyLocked(QByteArray payload, const FaultRule &rule)
{
    // An empty payload queues nothing, whatever the fault.
    if (payload.isEmpty())
        return;
    auto readyAt = Clock::now();
    QByteArray frame;
    switch (rule.fault) {
    case Fault::Silent:
        return;
    case Fault::Malformed:
        // Byte 1 is bumped modulo 256, so a value of 255 becomes 0.
        payload[1] = char(uint8_t(payload[1]) + 1);
        break;
    case Fault::Oversized:
        payload =
            oversizedPayload(uint8_t(payload[0]), rule.param > 0 ? rule.param : kDefaultOversize);
        break;
    case Fault::Late:
        // A negative delay counts as none.
        readyAt += std::chrono::milliseconds(std::max(rule.param, 0));
        break;
    case Fault::WrongCode:
        payload[0] = char(uint8_t(rule.param));
        break;
    default:
        break;
    }
    frame = rule.fault == Fault::CorruptFcs ? withCorruptFcs(payload) : framed(payload);
    // A held frame is kept out of outgoing, and no waiter is woken, until releaseHeld moves it
    // across.
    if (rule.fault == Fault::Hold) {
        held.append(frame);
        return;
    }
    outgoing.push_back(Pending{readyAt, frame});
    changed.notify_all();
}
