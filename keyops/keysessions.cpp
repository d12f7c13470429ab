/*
 * Moves key info and network profiles between KeyInfo or NetProfile records and the key, as
 * request and command messages of tagged items. Plain sessions (cSession) send a request through
 * exchange and decode the reply. Command sessions (cCommandSession) take a message from
 * startCommand, add the items to write and hand it to runCommand; each is built with a sequence
 * kind and the key's serial. Texts travel as Latin-1 and are cut to 31 or 63 bytes on reading,
 * ports travel as 16-bit numbers, and every exchange waits up to 10 seconds. Profiles are asked
 * for by position in the key's list, not by slot.
 */
#include "keysessions.h"

#include "keyopslog.h"
#include "keytags.h"

#include <QVector>

#include <algorithm>
#include <memory>

namespace {
// One wait, in milliseconds, for every exchange and command here.
constexpr uint32_t kTimeoutMs = 10000;
// Reply buffer sizes: the small one for key info, counts and single-item commands, the large one
// for profile reads and writes; fittingParts also keeps each info write within the small one.
constexpr size_t kSmallBuffer = 256;
constexpr size_t kLargeBuffer = 1024;
// Most info texts keep at most this many bytes on reading; server names and every profile text
// keep kLongText.
constexpr int kShortText = 31;
constexpr int kLongText = 63;

QString numberText(uint32_t value)
{
    return QString::number(value);
}

void appendText(KMessage &message, uint8_t tag, const QString &text)
{
    message.append(std::make_unique<KTagString>(tag, toKeyText(text)));
}
} // namespace

QByteArray toKeyText(const QString &text)
{
    // Latin-1: Qt turns characters above U+00FF into '?', so isKeyText tells beforehand whether a
    // text will go unchanged.
    return text.toLatin1();
}

QString fromKeyText(const QByteArray &bytes, int limit)
{
    // Keeps the first limit bytes, e.g. 31 of a 40-byte text, and reads them as Latin-1.
    return QString::fromLatin1(bytes.left(limit));
}

bool isKeyText(const QString &text)
{
    for (QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

uint16_t keyPort(const QString &text)
{
    bool ok = false;
    // Surrounding spaces are dropped; anything that is not a decimal in 0..65535, empty text
    // included, gives 0. Example: " 8080 " gives 8080, "70000" gives 0.
    const ushort value = text.trimmed().toUShort(&ok);
    return ok ? value : 0;
}

// --- key info ---------------------------------------------------------------

cSessReadInfo::cSessReadInfo(duplexInterface *link) : cSession(link) {}

bool cSessReadInfo::execute()
{
    KMessage request(keycode::Request);
    request.append(std::make_unique<KTagUInt8>(keytag::KeyInfoRequest, 1));
    int32_t received = -1;
    std::unique_ptr<KMessage> reply = exchange(request, kSmallBuffer, kTimeoutMs, &received);
    // Only a reply of no bytes at all makes the read fail.
    if (received <= 0)
        return false;
    // A reply that does not parse still counts as an answer; the record then
    // stays invalid.
    if (reply)
        handleReply(*reply);
    return true;
}

bool cSessReadInfo::handleReply(KMessage &reply)
{
    bool identified = false;
    // Every item is visited; tags this record has no field for are skipped.
    for (KTag *item = reply.rewind(); item; item = reply.next()) {
        const uint8_t tag = item->tag();
        QString *shortText = nullptr;
        switch (tag) {
        case keytag::Serial:
            // Example: serial 0x1A2B becomes "00001A2B": eight digits, zero padded, upper case.
            keyInfo.serial =
                QStringLiteral("%1").arg(item->uint32Value(), 8, 16, QLatin1Char('0')).toUpper();
            identified = true;
            break;
        case keytag::Box:
            shortText = &keyInfo.box;
            break;
        case keytag::SoftwareVersion:
            shortText = &keyInfo.softwareVersion;
            break;
        case keytag::HardwareVersion:
            shortText = &keyInfo.hardwareVersion;
            break;
        case keytag::Cell:
            shortText = &keyInfo.cell;
            break;
        case keytag::Pin:
            shortText = &keyInfo.pin;
            break;
        case keytag::Puk:
            shortText = &keyInfo.puk;
            break;
        case keytag::Apn:
            shortText = &keyInfo.apn;
            break;
        case keytag::ApnUser:
            shortText = &keyInfo.user;
            break;
        case keytag::ApnPassword:
            shortText = &keyInfo.password;
            break;
        case keytag::Server:
            keyInfo.server = fromKeyText(item->text(), kLongText);
            identified = true;
            break;
        case keytag::ServerPort:
            keyInfo.port = numberText(item->uint16Value());
            identified = true;
            break;
        case keytag::AssetServer:
            keyInfo.assetServer = fromKeyText(item->text(), kLongText);
            break;
        case keytag::AssetPort:
            keyInfo.assetPort = numberText(item->uint16Value());
            break;
        case keytag::Options:
            keyInfo.options = item->uint8Value();
            break;
        case keytag::Truly:
            keyInfo.truly = item->uint8Value() != 0;
            qCDebug(lcKeyOps).noquote() << "Key has TRULY display:" << item->uint8Value();
            break;
        default:
            break;
        }
        if (shortText) {
            *shortText = fromKeyText(item->text(), kShortText);
            identified = true;
        }
    }
    // Serial, Server, ServerPort and the short texts mark the record identified; asset server,
    // asset port, options and Truly alone do not. valid only ever turns true here, so a reply that
    // identifies nothing leaves it as it was.
    if (identified)
        keyInfo.valid = true;
    return keyInfo.valid;
}

cSessWriteInfo::cSessWriteInfo(duplexInterface *link, const KeyInfo &info)
    : cCommandSession(link, SequenceKind::WriteInfo, info.serial), keyInfo(info)
{
}

bool cSessWriteInfo::execute()
{
    // JobStep::writeInfo sets valid on the records it builds.
    if (!keyInfo.valid) {
        qCDebug(lcKeyOps).noquote() << "Invalid info";
        return false;
    }
    std::unique_ptr<KMessage> command = startCommand();
    const uint16_t changed = keyInfo.changed;
    // Each entry ties a changed bit to its tag and a reference into keyInfo, so the loop sends
    // these texts in this fixed order.
    const struct
    {
        uint16_t bit;
        uint8_t tag;
        const QString &text;
    } texts[] = {
        {keyfield::Cell, keytag::Cell, keyInfo.cell},
        {keyfield::Pin, keytag::Pin, keyInfo.pin},
        {keyfield::Puk, keytag::Puk, keyInfo.puk},
        {keyfield::Apn, keytag::Apn, keyInfo.apn},
        {keyfield::User, keytag::ApnUser, keyInfo.user},
        {keyfield::Password, keytag::ApnPassword, keyInfo.password},
        {keyfield::Server, keytag::Server, keyInfo.server},
    };
    for (const auto &field : texts)
        if (changed & field.bit)
            appendText(*command, field.tag, field.text);
    // Ports go as 16-bit numbers through keyPort, so a port text that does not parse is sent as 0.
    if (changed & keyfield::Port)
        command->append(std::make_unique<KTagUInt16>(keytag::ServerPort, keyPort(keyInfo.port)));
    if (changed & keyfield::AssetServer)
        appendText(*command, keytag::AssetServer, keyInfo.assetServer);
    if (changed & keyfield::AssetPort)
        command->append(
            std::make_unique<KTagUInt16>(keytag::AssetPort, keyPort(keyInfo.assetPort)));
    if (changed & keyfield::Options)
        command->append(std::make_unique<KTagUInt8>(keytag::Options, keyInfo.options));
    if (changed & keyfield::Truly) {
        const uint8_t truly = keyInfo.truly ? 1 : 0;
        qCDebug(lcKeyOps).noquote() << "TRULY flag set" << truly;
        command->append(std::make_unique<KTagUInt8>(keytag::Truly, truly));
    }
    // Only fields whose bit is set in changed were added; with changed 0 no field item goes in.
    return runCommand(*command, kSmallBuffer, kTimeoutMs);
}

// Splits mask into groups of fields whose command each fits kSmallBuffer, the buffer execute runs
// with.
QVector<uint16_t> cSessWriteInfo::fittingParts(const KeyInfo &info, uint16_t mask)
{
    // Each item is its 4-byte head and value; texts go with their NUL.
    const auto itemSize = [&info](uint16_t bit) -> size_t {
        // A text item costs its 4-byte head, its Latin-1 bytes and the NUL: "hello" costs 10.
        const auto text = [](const QString &t) { return 4 + size_t(toKeyText(t).size()) + 1; };
        switch (bit) {
        case keyfield::Cell:
            return text(info.cell);
        case keyfield::Pin:
            return text(info.pin);
        case keyfield::Puk:
            return text(info.puk);
        case keyfield::Apn:
            return text(info.apn);
        case keyfield::User:
            return text(info.user);
        case keyfield::Password:
            return text(info.password);
        case keyfield::Server:
            return text(info.server);
        case keyfield::AssetServer:
            return text(info.assetServer);
        case keyfield::Port:
        case keyfield::AssetPort:
            return 4 + 2;
        case keyfield::Options:
        case keyfield::Truly:
            return 4 + 1;
        default:
            return 0;
        }
    };
    // Code and count, then the sequence number and the serial.
    constexpr size_t kHead = 2 + (4 + 1) + (4 + 4);
    QVector<uint16_t> parts;
    uint16_t part = 0;
    size_t size = kHead;
    // Bits run from Cell (0x001) to Truly (0x800); one more shift gives 0x1000, which the 0x0FFF
    // mask stops.
    for (uint16_t bit = 1; bit & 0x0FFF; bit = uint16_t(bit << 1)) {
        if (!(mask & bit))
            continue;
        const size_t item = itemSize(bit);
        // Example: an Apn of 150 bytes costs 155, giving 15 + 155 = 170; a Server of 100 bytes
        // costs 105 and 170 + 105 = 275 > 256, so Apn closes its part and Server starts the next
        // at 120. An empty part takes its first item whatever its size, so an oversize item goes
        // in a part of its own.
        if (part && size + item > kSmallBuffer) {
            parts << part;
            part = 0;
            size = kHead;
        }
        part |= bit;
        size += item;
    }
    // The last open group is kept; an empty mask gives an empty list.
    if (part)
        parts << part;
    return parts;
}

// --- profiles ---------------------------------------------------------------

cSessReadProfiles::cSessReadProfiles(duplexInterface *link, NetProfile *profiles,
                                     bool *profileReceived)
    : cSession(link), profiles(profiles), profileReceived(profileReceived)
{
}

bool cSessReadProfiles::execute()
{
    // count starts at 0, so a count reply that does not parse leads to no profiles being read.
    count = 0;
    bool result = false;
    int32_t received = -1;

    KMessage countRequest(keycode::Request);
    countRequest.append(std::make_unique<KTagUInt8>(keytag::ProfileCount, 255));
    std::unique_ptr<KMessage> reply = exchange(countRequest, kSmallBuffer, kTimeoutMs, &received);
    // Fewer than one byte back means no answer and ends the read; a reply that arrives but does
    // not parse does not.
    if (received < 1)
        return false;
    if (reply) {
        for (KTag *item = reply->rewind(); item; item = reply->next()) {
            if (item->tag() == keytag::ProfileCount) {
                count = item->uint8Value();
                qCDebug(lcKeyOps).noquote()
                    << "cSessReadProfiles: profile count received as" << count;
            }
        }
        // result turns true once any reply parses, so a key with no profiles still reads as a
        // success when the count and active replies came back.
        result = true;
    }

    KMessage activeRequest(keycode::Request);
    activeRequest.append(std::make_unique<KTagUInt8>(keytag::ActiveProfile, 255));
    reply = exchange(activeRequest, kSmallBuffer, kTimeoutMs, &received);
    if (received < 1)
        return false;
    if (reply) {
        for (KTag *item = reply->rewind(); item; item = reply->next()) {
            if (item->tag() == keytag::ActiveProfile) {
                active = item->uint8Value();
                qCDebug(lcKeyOps).noquote()
                    << "cSessReadProfiles: active profile received as" << active;
            }
        }
        result = true;
    }
    qCDebug(lcKeyOps).noquote() << "sess_read_profiles: Profile count is:" << count;

    // The key may report more profiles than are kept; only the first kMaxProfiles are read, which
    // holds i below kMaxProfiles when it indexes profiles.
    if (count > kMaxProfiles) {
        qCDebug(lcKeyOps).noquote() << "sess_read_profiles: Key reports" << count
                                    << "profiles, reading the first" << kMaxProfiles;
        count = kMaxProfiles;
    }

    // Positions are asked in turn; the first that does not answer, parse or decode ends the read,
    // and the profiles stored before it stay.
    for (uint8_t i = 0; i < count; ++i) {
        KMessage profileRequest(keycode::Request);
        profileRequest.append(std::make_unique<KTagUInt8>(keytag::ProfileIndex, i));
        reply = exchange(profileRequest, kLargeBuffer, kTimeoutMs, &received);
        if (received < 1)
            return false;
        // A reply that does not parse gives no profile: the read fails rather
        // than leave whatever the slot held before.
        if (!reply) {
            qCDebug(lcKeyOps).noquote()
                << "sess_read_profiles: Profile reply does not parse, index" << i;
            return false;
        }
        if (!decodeProfile(*reply))
            return false;
        // Stored at the position in the key's list, not at the slot in scratch.index.
        profiles[i] = scratch;
        result = true;
    }
    return result;
}

namespace {
// Decodes one profile reply into `into`; all nine fields must be present.
bool decodeProfileReply(KMessage &reply, NetProfile &into, bool *profileReceived)
{
    // One bit per field; 0x1FF means all nine arrived, in any order. profileReceived is written
    // without a null check, so the caller must pass a real flag.
    uint16_t flags = 0;
    for (KTag *item = reply.rewind(); item; item = reply.next()) {
        switch (item->tag()) {
        case keytag::ProfileIndex: {
            const uint8_t index = item->uint8Value();
            // An index of kNoProfile is the key answering with no profile: the flag turns false
            // and decoding stops at once.
            if (index == kNoProfile) {
                qCDebug(lcKeyOps).noquote() << "sess_read_profiles: Profile receive error";
                *profileReceived = false;
                return false;
            }
            *profileReceived = true;
            qCDebug(lcKeyOps).noquote() << "sess_read_profiles: Received profile:" << index;
            into.index = index;
            flags |= 0x001;
            break;
        }
        case keytag::ProfileName:
            into.name = fromKeyText(item->text(), kLongText);
            flags |= 0x002;
            break;
        case keytag::Apn:
            into.apn = fromKeyText(item->text(), kLongText);
            flags |= 0x004;
            break;
        case keytag::ApnUser:
            into.user = fromKeyText(item->text(), kLongText);
            flags |= 0x008;
            break;
        case keytag::ApnPassword:
            into.password = fromKeyText(item->text(), kLongText);
            flags |= 0x010;
            break;
        case keytag::Server:
            into.server = fromKeyText(item->text(), kLongText);
            flags |= 0x020;
            break;
        case keytag::ServerPort:
            into.port = numberText(item->uint16Value());
            flags |= 0x040;
            break;
        case keytag::AssetServer:
            into.assetServer = fromKeyText(item->text(), kLongText);
            flags |= 0x080;
            break;
        case keytag::AssetPort:
            into.assetPort = numberText(item->uint16Value());
            flags |= 0x100;
            break;
        default:
            break;
        }
    }
    if (flags != 0x1FF) {
        qCDebug(lcKeyOps).noquote()
            << "sess_read_profiles: Invalid profile received, setFlag =" << flags;
        return false;
    }
    return true;
}
} // namespace

bool cSessReadProfiles::decodeProfile(KMessage &reply)
{
    // Decodes into scratch, so profiles[i] is written only after a reply decodes whole.
    return decodeProfileReply(reply, scratch, profileReceived);
}

cSessReadProfile::cSessReadProfile(duplexInterface *link, uint8_t slot, uint8_t expectedPosition)
    : cSession(link), slot(slot), expectedPosition(expectedPosition)
{
}

bool cSessReadProfile::execute()
{
    // Cleared first, so a read that ends early never reports the previous run's profile.
    hasProfile = false;
    int32_t received = -1;
    KMessage countRequest(keycode::Request);
    countRequest.append(std::make_unique<KTagUInt8>(keytag::ProfileCount, 255));
    std::unique_ptr<KMessage> reply = exchange(countRequest, kSmallBuffer, kTimeoutMs, &received);
    // Goes by whether the reply parsed, not by the byte count as cSessReadProfiles does.
    if (!reply)
        return false;
    const KTag *countItem = reply->find(keytag::ProfileCount);
    if (!countItem)
        return false;
    // Capped like the full read, so at most kMaxProfiles positions are asked.
    const int count = std::min<int>(countItem->uint8Value(), cSessReadProfiles::kMaxProfiles);

    // Keys list their profiles in slot order, so the slot is usually where
    // the profiles below it put it; the others are asked only when it is not.
    QVector<uint8_t> order;
    // Example: count 4 and expectedPosition 2 give the order 2, 0, 1, 3; with expectedPosition 5
    // it is 0 to 3.
    if (expectedPosition < count)
        order << expectedPosition;
    for (int i = 0; i < count; ++i)
        if (i != expectedPosition)
            order << uint8_t(i);
    // decodeProfileReply needs somewhere to write its received flag; this read has no use for it.
    bool dummyReceived = false;
    for (uint8_t position : order) {
        KMessage profileRequest(keycode::Request);
        profileRequest.append(std::make_unique<KTagUInt8>(keytag::ProfileIndex, position));
        reply = exchange(profileRequest, kLargeBuffer, kTimeoutMs, &received);
        if (!reply)
            return false;
        NetProfile candidate;
        if (!decodeProfileReply(*reply, candidate, &dummyReceived))
            return false;
        // Matching goes by the index the key reports, so the slot is found whatever position it
        // sits at.
        if (candidate.index == slot) {
            scratch = candidate;
            hasProfile = true;
            return true;
        }
    }
    qCDebug(lcKeyOps).noquote() << "Read-back: the key holds no profile in slot" << slot;
    // No position holding the slot still counts as a successful read: true with hasProfile false,
    // as opposed to false for a failed exchange or a bad reply.
    return true;
}

cSessWriteProfile::cSessWriteProfile(duplexInterface *link, const NetProfile &profile,
                                     const QString &serial)
    : cCommandSession(link, SequenceKind::WriteProfile, serial), profile(profile)
{
}

bool cSessWriteProfile::execute()
{
    // All nine fields are sent every time, so the slot's values are replaced whole, not field by
    // field.
    std::unique_ptr<KMessage> command = startCommand();
    command->append(std::make_unique<KTagUInt8>(keytag::ProfileIndex, profile.index));
    appendText(*command, keytag::ProfileName, profile.name);
    appendText(*command, keytag::Apn, profile.apn);
    appendText(*command, keytag::ApnUser, profile.user);
    appendText(*command, keytag::ApnPassword, profile.password);
    appendText(*command, keytag::Server, profile.server);
    command->append(std::make_unique<KTagUInt16>(keytag::ServerPort, keyPort(profile.port)));
    appendText(*command, keytag::AssetServer, profile.assetServer);
    command->append(std::make_unique<KTagUInt16>(keytag::AssetPort, keyPort(profile.assetPort)));
    return runCommand(*command, kLargeBuffer, kTimeoutMs);
}

cSessSetActive::cSessSetActive(duplexInterface *link, uint8_t index, const QString &serial)
    : cCommandSession(link, SequenceKind::SetActive, serial), index(index)
{
}

bool cSessSetActive::execute()
{
    qCDebug(lcKeyOps).noquote() << "cSessSetActive: execute";
    std::unique_ptr<KMessage> command = startCommand();
    command->append(std::make_unique<KTagUInt8>(keytag::ActiveProfile, index));
    return runCommand(*command, kSmallBuffer, kTimeoutMs, "cSessSetActive: handleReply returned:");
}

cSessDeleteProfile::cSessDeleteProfile(duplexInterface *link, uint8_t index, const QString &serial)
    : cCommandSession(link, SequenceKind::DeleteProfile, serial), index(index)
{
}

bool cSessDeleteProfile::execute()
{
    qCDebug(lcKeyOps).noquote() << "cSessDeleteProfile: execute";
    std::unique_ptr<KMessage> command = startCommand();
    command->append(std::make_unique<KTagUInt8>(keytag::DeleteProfile, index));
    return runCommand(*command, kSmallBuffer, kTimeoutMs,
                      "cSessDeleteProfile: handleReply returned:");
}
