#include "simulatedkey.h"

#include "byteorder.h"
#include "crc8.h"
#include "keytags.h"
#include "ktag.h"

#include <QDebug>
#include <QLoggingCategory>

#include <algorithm>
#include <memory>

namespace {
// Internal linkage, so the bus may define a category of the same name.
Q_LOGGING_CATEGORY(lcSimulator, "simulator")

using Clock = std::chrono::steady_clock;

constexpr char kFormatText[] = "EBYXZV RMAK";
constexpr int kDefaultOversize = 1100;
// A frame on the wire holds at most 1024 bytes; anything larger is junk.
constexpr size_t kMaxMessage = KMessage::kMaxSize;
// What the key's store takes in one file; the largest firmware image is 512 KiB.
constexpr uint32_t kMaxFileSize = 1024 * 1024;
// The key keeps a file name in 32 bytes with its NUL.
constexpr int kMaxFileName = 31;
// The name under which the key keeps and reports its software.
constexpr char kFirmwareName[] = "binary.bin";
// Keeps a wait's deadline far from the clock's limits.
constexpr std::chrono::hours kLongestWait{24};

int widthOfKind(uint8_t kind)
{
    switch (kind) {
    case KTag::Null:
        return 0;
    case KTag::UInt32:
        return 4;
    case KTag::UInt16:
        return 2;
    case KTag::UInt8:
        return 1;
    default:
        return -1; // strings and bytes: any length
    }
}

bool isNumber(const SimulatedKey::Item &item)
{
    return item.kind == KTag::UInt32 || item.kind == KTag::UInt16 || item.kind == KTag::UInt8;
}

// Numbers of any width are taken; the walker has already checked the width.
std::optional<uint32_t> numberOf(const SimulatedKey::Item *item)
{
    if (!item || !isNumber(*item) || item->value.size() != widthOfKind(item->kind))
        return std::nullopt;
    uint32_t value = 0;
    for (char byte : item->value)
        value = (value << 8) | uint8_t(byte);
    return value;
}

std::optional<QByteArray> textOf(const SimulatedKey::Item *item)
{
    if (!item || item->kind != KTag::String)
        return std::nullopt;
    const int end = item->value.indexOf('\0');
    return end < 0 ? item->value : item->value.left(end);
}

struct Walk
{
    SimulatedKey::Received message;
    bool wellFormed = false;
    const char *problem = nullptr;
};

// Reads items off the raw payload as far as they go, so that even a message the
// key refuses is recorded as it was on the wire.
Walk walk(const QByteArray &payload)
{
    Walk result;
    result.message.payload = payload;
    const auto *bytes = reinterpret_cast<const uint8_t *>(payload.constData());
    const size_t size = size_t(payload.size());
    if (size < 2) {
        if (size == 1)
            result.message.code = bytes[0];
        result.problem = "shorter than a header";
        return result;
    }
    result.message.code = bytes[0];
    const int announced = bytes[1];
    size_t offset = 2;
    while (size - offset >= 4) {
        SimulatedKey::Item item;
        item.tag = bytes[offset];
        item.kind = bytes[offset + 1];
        const size_t length = byteorder::loadBE16(bytes + offset + 2);
        if (size - offset - 4 < length)
            break;
        item.value = QByteArray(reinterpret_cast<const char *>(bytes + offset + 4), int(length));
        if (item.kind > KTag::Bytes && !result.problem)
            result.problem = "unknown kind";
        const int width = widthOfKind(item.kind);
        if (width >= 0 && int(length) != width && !result.problem)
            result.problem = "number of the wrong width";
        result.message.items.append(item);
        offset += 4 + length;
    }
    if (offset != size && !result.problem)
        result.problem = "truncated item";
    if (result.message.items.size() != announced && !result.problem)
        result.problem = "item count differs from the announced one";
    result.wellFormed = !result.problem;
    return result;
}

QByteArray serialised(KMessage &message)
{
    QByteArray bytes(int(kMaxMessage), '\0');
    const size_t length = message.serialise(reinterpret_cast<uint8_t *>(bytes.data()), kMaxMessage);
    if (length == 0) {
        qCDebug(lcSimulator).noquote() << "reply of code" << message.code() << "with"
                                       << message.count() << "items does not fit, not sent";
        return {};
    }
    bytes.resize(int(length));
    return bytes;
}

QByteArray framed(const QByteArray &payload)
{
    QByteArray frame(int(hdlc::maxFrameLength(size_t(payload.size()))), '\0');
    const size_t length =
        hdlcEncode(reinterpret_cast<const uint8_t *>(payload.constData()), size_t(payload.size()),
                   reinterpret_cast<uint8_t *>(frame.data()));
    frame.resize(int(length));
    return frame;
}

void appendEscaped(QByteArray &out, uint8_t byte)
{
    if (byte == hdlc::kFlag || byte == hdlc::kEscape) {
        out.append(char(hdlc::kEscape));
        byte ^= hdlc::kEscapeXor;
    }
    out.append(char(byte));
}

// Replaces the last check byte of a good frame with one bit flipped, escaped
// anew so that the flip can never turn into a flag or an escape.
QByteArray withCorruptFcs(const QByteArray &payload)
{
    QByteArray frame = framed(payload);
    const uint16_t fcs =
        uint16_t(~fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(payload.constData()),
                        size_t(payload.size())));
    const uint8_t high = uint8_t(fcs >> 8);
    const int width = (high == hdlc::kFlag || high == hdlc::kEscape) ? 2 : 1;
    frame.chop(1 + width);
    appendEscaped(frame, uint8_t(high ^ 0x01));
    frame.append(char(hdlc::kFlag));
    return frame;
}

// One bytes item filling a payload of `size` bytes, built by hand because the
// codec refuses anything over 1024.
QByteArray oversizedPayload(uint8_t code, int size)
{
    constexpr int kHeader = 2 + 4;
    size = std::clamp(size, kHeader, kHeader + 0xFFFF);
    QByteArray payload(size, char(0x55));
    const int length = size - kHeader;
    payload[0] = char(code);
    payload[1] = char(1);
    payload[2] = char(keytag::FileData);
    payload[3] = char(KTag::Bytes);
    payload[4] = char(length >> 8);
    payload[5] = char(length & 0xFF);
    return payload;
}

void append(KMessage &message, uint8_t tag, const QByteArray &text)
{
    message.append(std::make_unique<KTagString>(tag, text));
}

void appendProfile(KMessage &message, const SimulatedKey::Profile &p)
{
    append(message, keytag::ProfileName, p.name);
    append(message, keytag::Apn, p.apn);
    append(message, keytag::ApnUser, p.user);
    append(message, keytag::ApnPassword, p.password);
    append(message, keytag::Server, p.server);
    message.append(std::make_unique<KTagUInt16>(keytag::ServerPort, p.port));
    append(message, keytag::AssetServer, p.assetServer);
    message.append(std::make_unique<KTagUInt16>(keytag::AssetPort, p.assetPort));
}

const char *nameOf(SimulatedKey::Request request)
{
    using R = SimulatedKey::Request;
    switch (request) {
    case R::Any:
        return "any";
    case R::KeyInfo:
        return "key-info";
    case R::Command:
        return "command";
    case R::ProfileCount:
        return "profile-count";
    case R::ActiveProfile:
        return "active-profile";
    case R::Profile:
        return "profile";
    case R::FileList:
        return "file-list";
    case R::FileStart:
        return "file-start";
    case R::FileChunk:
        return "file-chunk";
    case R::FileRemove:
        return "file-remove";
    case R::Format:
        return "format";
    }
    return "?";
}

// Fields a key-info write may carry; anything else in a write is refused.
enum class FieldKind
{
    Text,
    Port,
    Byte
};
std::optional<FieldKind> writableField(uint8_t tag)
{
    switch (tag) {
    case keytag::Cell:
    case keytag::Pin:
    case keytag::Puk:
    case keytag::Apn:
    case keytag::ApnUser:
    case keytag::ApnPassword:
    case keytag::Server:
    case keytag::AssetServer:
        return FieldKind::Text;
    case keytag::ServerPort:
    case keytag::AssetPort:
        return FieldKind::Port;
    case keytag::Options:
    case keytag::Truly:
        return FieldKind::Byte;
    default:
        return std::nullopt;
    }
}

bool fits(const SimulatedKey::Item &item, FieldKind kind)
{
    switch (kind) {
    case FieldKind::Text:
        return item.kind == KTag::String;
    case FieldKind::Port:
        return item.kind == KTag::UInt16;
    case FieldKind::Byte:
        return item.kind == KTag::UInt8;
    }
    return false;
}
} // namespace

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

SimulatedKey::SimulatedKey(uint16_t vendorId, uint16_t productId)
    : vendor(vendorId), product(productId)
{
}

// --- byte stream ---------------------------------------------------------------

void SimulatedKey::writeOut(const uint8_t *data, size_t length)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!present) {
        qCDebug(lcSimulator).noquote() << "packet of" << length << "bytes while pulled, ignored";
        return;
    }
    if (!data)
        length = 0;
    for (size_t i = 0; i < length && present; ++i) {
        int32_t frameLength = 0;
        if (hdlcDecodeByte(data[i], rxBuffer.data(), &frameLength, kRxCapacity, rxState)) {
            const int n = std::clamp<int32_t>(frameLength, 0, int32_t(rxBuffer.size()));
            handleFrameLocked(QByteArray(reinterpret_cast<const char *>(rxBuffer.data()), n));
        }
    }
    if (pullCountdown > 0 && --pullCountdown == 0) {
        qCDebug(lcSimulator).noquote() << "pulled after the planned packets";
        pullLocked();
    }
}

int SimulatedKey::readIn(uint8_t *buffer, int capacity, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock);
    const auto deadline =
        Clock::now() + std::clamp<std::chrono::milliseconds>(timeout, {}, kLongestWait);
    for (;;) {
        if (!present)
            return -1;
        if (!buffer || capacity <= 0)
            return 0;
        const auto now = Clock::now();
        if (partialOut.isEmpty() && !outgoing.empty() && outgoing.front().readyAt <= now) {
            partialOut = outgoing.front().bytes;
            outgoing.pop_front();
        }
        // One reply per read at most, as a device ends its transfer after it.
        if (!partialOut.isEmpty()) {
            const int n = std::min(capacity, int(partialOut.size()));
            std::copy_n(partialOut.constData(), n, reinterpret_cast<char *>(buffer));
            partialOut.remove(0, n);
            return n;
        }
        if (now >= deadline)
            return 0;
        auto wakeAt = deadline;
        if (!outgoing.empty())
            wakeAt = std::min(wakeAt, outgoing.front().readyAt);
        changed.wait_until(guard, wakeAt);
    }
}

// --- presence and bus faults ---------------------------------------------------

bool SimulatedKey::isPresent() const
{
    std::lock_guard<std::mutex> guard(lock);
    return present;
}

void SimulatedKey::pull()
{
    std::lock_guard<std::mutex> guard(lock);
    pullLocked();
}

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
    if (n == 0 && present) {
        pullLocked();
        return;
    }
    pullCountdown = n < 0 ? -1 : n;
}

void SimulatedKey::setClaimRefused(int interfaceNumber, bool refused)
{
    std::lock_guard<std::mutex> guard(lock);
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
            return request == Request::FileStart || request == Request::FileChunk ||
                   request == Request::FileRemove;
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
    if (payload.isEmpty())
        return;
    auto readyAt = Clock::now();
    QByteArray frame;
    switch (rule.fault) {
    case Fault::Silent:
        return;
    case Fault::Malformed:
        payload[1] = char(uint8_t(payload[1]) + 1);
        break;
    case Fault::Oversized:
        payload =
            oversizedPayload(uint8_t(payload[0]), rule.param > 0 ? rule.param : kDefaultOversize);
        break;
    case Fault::Late:
        readyAt += std::chrono::milliseconds(std::max(rule.param, 0));
        break;
    case Fault::WrongCode:
        payload[0] = char(uint8_t(rule.param));
        break;
    default:
        break;
    }
    frame = rule.fault == Fault::CorruptFcs ? withCorruptFcs(payload) : framed(payload);
    if (rule.fault == Fault::Hold) {
        held.append(frame);
        return;
    }
    outgoing.push_back(Pending{readyAt, frame});
    changed.notify_all();
}

// --- what it received ----------------------------------------------------------

QVector<SimulatedKey::Received> SimulatedKey::received() const
{
    std::lock_guard<std::mutex> guard(lock);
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
    return changed.wait_for(guard, std::clamp<std::chrono::milliseconds>(timeout, {}, kLongestWait),
                            [&] { return log.size() >= count; });
}

// --- state ---------------------------------------------------------------------

SimulatedKey::Info SimulatedKey::info() const
{
    std::lock_guard<std::mutex> guard(lock);
    return keyInfo;
}

void SimulatedKey::setInfo(const Info &info)
{
    std::lock_guard<std::mutex> guard(lock);
    keyInfo = info;
}

std::optional<SimulatedKey::Profile> SimulatedKey::profile(int slot) const
{
    std::lock_guard<std::mutex> guard(lock);
    if (slot < 0 || slot >= kMaxProfiles)
        return std::nullopt;
    return profiles[size_t(slot)];
}

void SimulatedKey::setProfile(int slot, const Profile &profile)
{
    std::lock_guard<std::mutex> guard(lock);
    if (slot < 0 || slot >= kMaxProfiles) {
        qCDebug(lcSimulator).noquote() << "no profile slot" << slot;
        return;
    }
    profiles[size_t(slot)] = profile;
}

void SimulatedKey::clearProfile(int slot)
{
    std::lock_guard<std::mutex> guard(lock);
    if (slot >= 0 && slot < kMaxProfiles)
        profiles[size_t(slot)].reset();
}

int SimulatedKey::profileCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return int(std::count_if(profiles.begin(), profiles.end(),
                             [](const std::optional<Profile> &p) { return p.has_value(); }));
}

uint8_t SimulatedKey::activeProfile() const
{
    std::lock_guard<std::mutex> guard(lock);
    return active;
}

void SimulatedKey::setActiveProfile(uint8_t index)
{
    std::lock_guard<std::mutex> guard(lock);
    active = index;
}

void SimulatedKey::setChunkSize(std::optional<uint32_t> size)
{
    std::lock_guard<std::mutex> guard(lock);
    chunkSize = size;
}

QMap<QByteArray, SimulatedKey::File> SimulatedKey::files() const
{
    std::lock_guard<std::mutex> guard(lock);
    return store;
}

void SimulatedKey::setFile(const QByteArray &name, const QByteArray &data, uint32_t version)
{
    std::lock_guard<std::mutex> guard(lock);
    store.insert(name, File{data, version});
}

QByteArray SimulatedKey::firmwareImage() const
{
    std::lock_guard<std::mutex> guard(lock);
    return firmware;
}

int SimulatedKey::refusedFirmwareImages() const
{
    std::lock_guard<std::mutex> guard(lock);
    return refusedFirmware;
}

// --- protocol ------------------------------------------------------------------

void SimulatedKey::handleFrameLocked(const QByteArray &payload)
{
    const Walk read = walk(payload);
    const Received &message = read.message;
    const Request request = read.wellFormed ? classifyLocked(message) : Request::Any;

    if (!read.wellFormed) {
        qCDebug(lcSimulator).noquote()
            << "refused message of" << payload.size() << "bytes:" << read.problem;
    } else if (request != Request::Any) {
        const FaultRule rule = takeFaultLocked(request);
        if (rule.fault == Fault::Silent)
            qCDebug(lcSimulator).noquote() << "silent on" << nameOf(request) << "request";
        else
            queueReplyLocked(answerLocked(request, message, rule), rule);
    } else if (message.code == keycode::Request && message.items.size() == 1) {
        const Item &item = message.items.front();
        if (item.tag == keytag::TransferEnd && numberOf(&item))
            fileEndLocked();
        else if (item.tag == keytag::Closing && numberOf(&item))
            qCDebug(lcSimulator).noquote() << "closing message";
        else if (item.tag == keytag::SoftwareVersion && textOf(&item) == QByteArray())
            firmwareNoticeLocked();
        else
            qCDebug(lcSimulator).noquote() << "unrecognised request with tag" << item.tag;
    } else {
        qCDebug(lcSimulator).noquote() << "unrecognised message of code" << message.code << "with"
                                       << message.items.size() << "items";
    }

    log.append(message);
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
        return value == 1u ? Request::KeyInfo : Request::Any;
    case keytag::ProfileCount:
        return value == kNoProfile ? Request::ProfileCount : Request::Any;
    case keytag::ActiveProfile:
        return value == kNoProfile ? Request::ActiveProfile : Request::Any;
    case keytag::ProfileIndex:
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
    return {};
}

QByteArray SimulatedKey::keyInfoReplyLocked() const
{
    const Info &i = keyInfo;
    KMessage reply(keycode::Request);
    reply.append(std::make_unique<KTagUInt32>(keytag::Serial, i.serial));
    append(reply, keytag::Box, i.box);
    append(reply, keytag::SoftwareVersion, i.softwareVersion);
    append(reply, keytag::HardwareVersion, i.hardwareVersion);
    append(reply, keytag::Cell, i.cell);
    append(reply, keytag::Pin, i.pin);
    append(reply, keytag::Puk, i.puk);
    append(reply, keytag::Apn, i.apn);
    append(reply, keytag::ApnUser, i.user);
    append(reply, keytag::ApnPassword, i.password);
    append(reply, keytag::Server, i.server);
    reply.append(std::make_unique<KTagUInt16>(keytag::ServerPort, i.port));
    append(reply, keytag::AssetServer, i.assetServer);
    reply.append(std::make_unique<KTagUInt16>(keytag::AssetPort, i.assetPort));
    reply.append(std::make_unique<KTagUInt8>(keytag::Options, i.options));
    reply.append(std::make_unique<KTagUInt8>(keytag::Truly, i.truly ? 1 : 0));
    return serialised(reply);
}

QByteArray SimulatedKey::commandLocked(const Received &message, const FaultRule &rule)
{
    const bool wrongEcho = rule.fault == Fault::WrongEcho;
    // The field a forgetful key leaves as it was; none when the fault is off.
    const int keptTag = rule.fault == Fault::KeepsOld ? rule.param : -1;
    const auto refuse = [this](const char *why) {
        qCDebug(lcSimulator).noquote() << "command refused:" << why;
        // Without the echo the host sees the command fail.
        KMessage reply(keycode::Command);
        reply.append(std::make_unique<KTagUInt32>(keytag::Serial, keyInfo.serial));
        return serialised(reply);
    };

    const QVector<Item> &items = message.items;
    const std::optional<uint32_t> sequence =
        items.size() >= 1 && items[0].tag == keytag::Sequence && items[0].kind == KTag::UInt8
            ? numberOf(&items[0])
            : std::nullopt;
    if (!sequence)
        return refuse("no sequence number first");
    const std::optional<uint32_t> serial =
        items.size() >= 2 && items[1].tag == keytag::Serial ? numberOf(&items[1]) : std::nullopt;
    if (!serial)
        return refuse("no serial second");
    if (*serial != keyInfo.serial) {
        qCDebug(lcSimulator).noquote()
            << "serial" << QString::number(*serial, 16).toUpper() << "is not the key's"
            << QString::number(keyInfo.serial, 16).toUpper();
        return refuse("wrong serial");
    }

    const Item *third = items.size() > 2 ? &items[2] : nullptr;
    const std::optional<uint32_t> index = third ? numberOf(third) : std::nullopt;
    if (third && third->tag == keytag::ProfileIndex) {
        if (!index || *index >= uint32_t(kMaxProfiles))
            return refuse("no such profile slot");
        Profile p;
        // A new profile's forgotten field is one never set.
        const Profile old = profiles[*index].value_or(Profile());
        const struct
        {
            uint8_t tag;
            QByteArray Profile::*text;
        } texts[] = {
            {keytag::ProfileName, &Profile::name}, {keytag::Apn, &Profile::apn},
            {keytag::ApnUser, &Profile::user},     {keytag::ApnPassword, &Profile::password},
            {keytag::Server, &Profile::server},    {keytag::AssetServer, &Profile::assetServer}};
        for (const auto &field : texts) {
            const Item *item = message.find(field.tag);
            if (item && !textOf(item))
                return refuse("profile text of the wrong kind");
            p.*field.text =
                field.tag == keptTag ? old.*field.text : textOf(item).value_or(QByteArray());
        }
        const struct
        {
            uint8_t tag;
            uint16_t Profile::*port;
        } ports[] = {{keytag::ServerPort, &Profile::port},
                     {keytag::AssetPort, &Profile::assetPort}};
        for (const auto &field : ports) {
            const Item *item = message.find(field.tag);
            if (item && item->kind != KTag::UInt16)
                return refuse("profile port of the wrong kind");
            p.*field.port =
                field.tag == keptTag ? old.*field.port : uint16_t(numberOf(item).value_or(0));
        }
        profiles[*index] = p;
    } else if (third && third->tag == keytag::ActiveProfile) {
        if (!index || !(*index == kNoProfile ||
                        (*index < uint32_t(kMaxProfiles) && profiles[*index].has_value())))
            return refuse("no profile to make active");
        active = uint8_t(*index);
    } else if (third && third->tag == keytag::DeleteProfile) {
        if (index == kNoProfile) {
            // The host's repair: start again from an empty store.
            for (auto &p : profiles)
                p.reset();
            active = kNoProfile;
        } else if (index && *index < uint32_t(kMaxProfiles)) {
            profiles[*index].reset();
            if (active == *index)
                active = kNoProfile;
        } else {
            return refuse("no such profile slot");
        }
    } else {
        Info changedInfo = keyInfo;
        for (int n = 2; n < items.size(); ++n) {
            const Item &item = items[n];
            const std::optional<FieldKind> field = writableField(item.tag);
            if (!field)
                return refuse("field is not writable");
            if (!fits(item, *field))
                return refuse("field of the wrong kind");
            if (item.tag == keptTag)
                continue;
            const QByteArray text = textOf(&item).value_or(QByteArray());
            const uint32_t number = numberOf(&item).value_or(0);
            switch (item.tag) {
            case keytag::Cell:
                changedInfo.cell = text;
                break;
            case keytag::Pin:
                changedInfo.pin = text;
                break;
            case keytag::Puk:
                changedInfo.puk = text;
                break;
            case keytag::Apn:
                changedInfo.apn = text;
                break;
            case keytag::ApnUser:
                changedInfo.user = text;
                break;
            case keytag::ApnPassword:
                changedInfo.password = text;
                break;
            case keytag::Server:
                changedInfo.server = text;
                break;
            case keytag::AssetServer:
                changedInfo.assetServer = text;
                break;
            case keytag::ServerPort:
                changedInfo.port = uint16_t(number);
                break;
            case keytag::AssetPort:
                changedInfo.assetPort = uint16_t(number);
                break;
            case keytag::Options:
                changedInfo.options = uint8_t(number);
                break;
            case keytag::Truly:
                changedInfo.truly = number != 0;
                break;
            default:
                break;
            }
        }
        keyInfo = changedInfo;
    }

    KMessage reply(keycode::Command);
    reply.append(
        std::make_unique<KTagUInt8>(keytag::Sequence, uint8_t(*sequence - (wrongEcho ? 1 : 0))));
    return serialised(reply);
}

QByteArray SimulatedKey::profileReplyLocked(const Received &message, bool broken) const
{
    KMessage reply(keycode::Request);
    const uint32_t wanted = numberOf(&message.items.front()).value_or(kNoProfile);
    uint32_t seen = 0;
    for (size_t slot = 0; slot < profiles.size() && !broken; ++slot) {
        if (!profiles[slot] || seen++ != wanted)
            continue;
        reply.append(std::make_unique<KTagUInt8>(keytag::ProfileIndex, uint8_t(slot)));
        appendProfile(reply, *profiles[slot]);
        return serialised(reply);
    }
    if (!broken)
        qCDebug(lcSimulator).noquote() << "no profile number" << wanted;
    reply.append(std::make_unique<KTagUInt8>(keytag::ProfileIndex, kNoProfile));
    return serialised(reply);
}

QByteArray SimulatedKey::fileListReplyLocked() const
{
    KMessage reply(keycode::Request);
    size_t size = 2;
    for (auto it = store.cbegin(); it != store.cend(); ++it) {
        // Name item (text and NUL) plus version item, each with its 4-byte head.
        const size_t pair = 4 + size_t(std::min<qsizetype>(it.key().size(), 1023)) + 1 + 4 + 4;
        if (size + pair > kMaxMessage) {
            qCDebug(lcSimulator).noquote()
                << "file list cut at" << reply.count() / 2 << "of" << store.size() << "files";
            break;
        }
        size += pair;
        append(reply, keytag::FileName, it.key());
        reply.append(std::make_unique<KTagUInt32>(keytag::FileVersion, it->version));
    }
    if (reply.count() == 0)
        reply.append(std::make_unique<KTagUInt32>(keytag::ChunkSize, 0));
    return serialised(reply);
}

QByteArray SimulatedKey::fileStartLocked(const Received &message, bool refuse)
{
    const QByteArray name = textOf(message.find(keytag::FileName)).value_or(QByteArray());
    const uint32_t size = numberOf(message.find(keytag::FileSize)).value_or(0);
    if (openFile)
        qCDebug(lcSimulator).noquote()
            << "transfer of" << QString::fromUtf8(openFile->name) << "abandoned";
    openFile.reset();
    if (refuse || name.isEmpty() || name.size() > kMaxFileName || size > kMaxFileSize) {
        qCDebug(lcSimulator).noquote()
            << "file start refused: name" << QString::fromUtf8(name) << "size" << size;
        // No name in the reply: the host takes the start as failed.
        KMessage reply(keycode::Command);
        reply.append(std::make_unique<KTagUInt32>(keytag::FileSize, 0));
        return serialised(reply);
    }
    openFile = OpenFile{name, size, numberOf(message.find(keytag::FileVersion)).value_or(0), {}};
    KMessage reply(keycode::Command);
    append(reply, keytag::FileName, name);
    if (chunkSize)
        reply.append(std::make_unique<KTagUInt32>(keytag::ChunkSize, *chunkSize));
    return serialised(reply);
}

QByteArray SimulatedKey::fileChunkLocked(const Received &message, bool refuse, bool wrongEcho)
{
    const Item *data = message.find(keytag::FileData);
    const std::optional<uint32_t> fcs = numberOf(message.find(keytag::ChunkFcs));
    const char *problem = nullptr;
    if (refuse)
        problem = "refused as asked";
    else if (!openFile)
        problem = "no file open";
    else if (!data || data->kind != KTag::Bytes || !fcs)
        problem = "chunk without data or check";
    else if (fcs16(hdlc::kFcsInit, reinterpret_cast<const uint8_t *>(data->value.constData()),
                   size_t(data->value.size())) != *fcs)
        problem = "chunk check differs";
    else if (uint64_t(openFile->data.size()) + uint64_t(data->value.size()) > openFile->size)
        problem = "chunk runs past the announced size";

    if (problem) {
        qCDebug(lcSimulator).noquote() << "chunk refused:" << problem;
        KMessage reply(keycode::Chunk);
        append(reply, keytag::FileName, openFile ? openFile->name : QByteArray());
        return serialised(reply);
    }
    openFile->data.append(data->value);
    KMessage reply(keycode::Chunk);
    // The chunk is taken all the same; only its acknowledgement is spoilt.
    const uint16_t named = uint16_t(*fcs + (wrongEcho ? 1 : 0));
    reply.append(std::make_unique<KTagUInt16>(keytag::ChunkFcs, named));
    return serialised(reply);
}

QByteArray SimulatedKey::fileRemoveLocked(Request request, const Received &message, bool refuse)
{
    const QByteArray name = textOf(&message.items.front()).value_or(QByteArray());
    KMessage reply(keycode::Request);
    if (request == Request::Format) {
        store.clear();
        openFile.reset();
        qCDebug(lcSimulator).noquote() << "file store formatted";
    } else if (refuse) {
        qCDebug(lcSimulator).noquote() << "remove of" << QString::fromUtf8(name) << "refused";
        // Without the name the host takes the removal as failed.
        append(reply, keytag::FileName, QByteArray());
        return serialised(reply);
    } else if (store.remove(name) == 0) {
        qCDebug(lcSimulator).noquote() << "remove of absent file" << QString::fromUtf8(name);
    }
    append(reply, keytag::FileName, name);
    return serialised(reply);
}

namespace {
// The data of a firmware image in blocks of (32-bit little-endian length n,
// n data bytes, CRC-8 of them), every block but the last holding 256 bytes;
// nothing when any block is out of shape or fails its check.
std::optional<QByteArray> firmwareData(const QByteArray &image, const char **problem)
{
    constexpr uint32_t kBlock = 256;
    const auto *bytes = reinterpret_cast<const uint8_t *>(image.constData());
    const size_t size = size_t(image.size());
    QByteArray data;
    size_t offset = 0;
    if (size == 0) {
        *problem = "empty image";
        return std::nullopt;
    }
    while (offset < size) {
        if (size - offset < 4) {
            *problem = "block header cut short";
            return std::nullopt;
        }
        const uint32_t n = byteorder::loadLE32(bytes + offset);
        if (n == 0 || n > kBlock || size - offset - 4 < size_t(n) + 1) {
            *problem = "block length out of shape";
            return std::nullopt;
        }
        const uint8_t *block = bytes + offset + 4;
        if (crc8(block, n) != block[n]) {
            *problem = "block CRC-8 differs";
            return std::nullopt;
        }
        offset += 4 + n + 1;
        if (n < kBlock && offset < size) {
            *problem = "short block before the last";
            return std::nullopt;
        }
        data.append(reinterpret_cast<const char *>(block), int(n));
    }
    return data;
}
} // namespace

void SimulatedKey::fileEndLocked()
{
    if (!openFile) {
        qCDebug(lcSimulator).noquote() << "transfer end without an open file";
        return;
    }
    const OpenFile file = *openFile;
    openFile.reset();
    if (uint32_t(file.data.size()) != file.size) {
        qCDebug(lcSimulator).noquote() << "discarded" << QString::fromUtf8(file.name) << "after"
                                       << file.data.size() << "of" << file.size << "bytes";
        return;
    }
    QByteArray name = file.name;
    if (name.endsWith("bin")) {
        const char *problem = nullptr;
        const std::optional<QByteArray> data = firmwareData(file.data, &problem);
        if (!data) {
            ++refusedFirmware;
            qCDebug(lcSimulator).noquote()
                << "firmware image" << QString::fromUtf8(name) << "refused:" << problem;
            return;
        }
        firmware = *data;
        firmwareToInstall = file.version;
        name = kFirmwareName;
    }
    store.insert(name, File{file.data, file.version});
    qCDebug(lcSimulator).noquote() << "stored" << QString::fromUtf8(name) << "of" << file.size
                                   << "bytes, version" << file.version;
}

void SimulatedKey::firmwareNoticeLocked()
{
    qCDebug(lcSimulator).noquote() << "notice after firmware";
    if (!firmwareToInstall)
        return;
    // The key runs the new software from now on; it reports the version the
    // image was sent with, unless that was none.
    const uint32_t version = *firmwareToInstall;
    firmwareToInstall.reset();
    if (version == 0 || version == 0xFFFFFFFF)
        return;
    keyInfo.softwareVersion = QByteArray::number((version >> 16) & 0xFF) + '.' +
                              QByteArray::number((version >> 8) & 0xFF) + '.' +
                              QByteArray::number(version & 0xFF);
    qCDebug(lcSimulator).noquote() << "software now" << keyInfo.softwareVersion;
}

SimulatedKey::Profile SimulatedKey::Profile::example(int slot)
{
    Profile profile;
    profile.name = QStringLiteral("Profile %1").arg(slot + 1).toLatin1();
    profile.apn = "internet";
    profile.server = "locks.example.com";
    profile.port = uint16_t(9000 + slot);
    profile.assetServer = "assets.example.com";
    profile.assetPort = 8088;
    return profile;
}
