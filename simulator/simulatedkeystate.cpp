// The simulated key's stored settings and profiles, and the requests that
// read and change them.
#include "simulatedkey.h"
#include "simulatedkey_p.h"

#include <algorithm>

using namespace simkey;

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
    // A slot out of range reads the same as an empty one.
    if (slot < 0 || slot >= kMaxProfiles)
        return std::nullopt;
    return profiles[size_t(slot)];
}

void SimulatedKey::setProfile(int slot, const Profile &profile)
{
    std::lock_guard<std::mutex> guard(lock);
    if (slot < 0 || slot >= kMaxProfiles) {
        qCDebug(lcSimulatedKey).noquote() << "no profile slot" << slot;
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

// Stored as given, with no check that the slot holds a profile, unlike the ActiveProfile command.
void SimulatedKey::setActiveProfile(uint8_t index)
{
    std::lock_guard<std::mutex> guard(lock);
    active = index;
}

void SimulatedKey::setChunkSize(std::optional<uint32_t> size)
{
    std::lock_guard<std::mutex> guard(lock);
    // With no size set, file start replies carry no ChunkSize.
    chunkSize = size;
}

// Caller holds the lock. Writes one item per Info field in a fixed order, with serial, ports and
// options as numbers and truly as 0 or 1.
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

// Caller holds the lock. A command must bring a UInt8 Sequence first and the key's own Serial
// second. The third item picks a profile write, a change of active profile, a deletion, or else a
// list of writable key fields. Every refusal answers with only the Serial and no Sequence echo,
// under the Command code, or under rule.param for the Refuse fault. Success echoes the sequence,
// one lower under WrongEcho, so 0 is echoed as 255.
QByteArray SimulatedKey::commandLocked(const Received &message, const FaultRule &rule)
{
    const bool wrongEcho = rule.fault == Fault::WrongEcho;
    // The field a forgetful key leaves as it was; none when the fault is off.
    const int keptTag = rule.fault == Fault::KeepsOld ? rule.param : -1;
    const auto refuse = [this](const char *why, uint8_t code = keycode::Command) {
        qCDebug(lcSimulatedKey).noquote() << "command refused:" << why;
        // Without the echo the host sees the command fail.
        KMessage reply(code);
        reply.append(std::make_unique<KTagUInt32>(keytag::Serial, keyInfo.serial));
        return serialised(reply);
    };

    if (rule.fault == Fault::Refuse)
        return refuse("told to", uint8_t(rule.param));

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
        qCDebug(lcSimulatedKey).noquote()
            << "serial" << QString::number(*serial, 16).toUpper() << "is not the key's"
            << QString::number(keyInfo.serial, 16).toUpper();
        return refuse("wrong serial");
    }

    const Item *third = items.size() > 2 ? &items[2] : nullptr;
    // The index is empty when the third item holds no number. The branches below refuse in that
    // case.
    const std::optional<uint32_t> index = third ? numberOf(third) : std::nullopt;
    if (third && third->tag == keytag::ProfileIndex) {
        if (!index || *index >= uint32_t(kMaxProfiles))
            return refuse("no such profile slot");
        // The profile is rebuilt from this message alone, so any field it leaves out becomes empty
        // or 0. Only the kept field carries its old value over. Nothing is stored until every
        // field has passed its kind check, so a refusal part way through leaves the slot as it
        // was.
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
        // Accepts kNoProfile, which clears the choice, or a slot that holds a profile.
        if (!index || !(*index == kNoProfile ||
                        (*index < uint32_t(kMaxProfiles) && profiles[*index].has_value())))
            return refuse("no profile to make active");
        active = uint8_t(*index);
    } else if (third && third->tag == keytag::DeleteProfile) {
        // An empty optional never equals kNoProfile, so a non-numeric index falls through to the
        // refusal. Deleting a slot that is already empty succeeds.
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
        // Changes go to a copy that is committed only after every item has passed, so one bad item
        // leaves the whole key untouched. The kept field is still checked before it is skipped.
        // Writable tags with no case below are checked and then ignored.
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

// Caller holds the lock. The number asked for counts filled slots and is not a slot index. With
// slots 0 and 2 filled, asking for 1 returns slot 2. A missing number asks for kNoProfile. Both a
// miss and the broken fault answer with kNoProfile alone, and only the miss is logged.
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
        qCDebug(lcSimulatedKey).noquote() << "no profile number" << wanted;
    reply.append(std::make_unique<KTagUInt8>(keytag::ProfileIndex, kNoProfile));
    return serialised(reply);
}

SimulatedKey::Profile SimulatedKey::Profile::example(int slot)
{
    Profile profile;
    profile.name = QStringLiteral("Profile %1").arg(slot + 1).toLatin1();
    profile.apn = "internet";
    profile.server = "locks.example.com";
    // Each slot gets its own port, so slot 0 uses 9000 and slot 3 uses 9003.
    profile.port = uint16_t(9000 + slot);
    profile.assetServer = "assets.example.com";
    profile.assetPort = 8088;
    return profile;
}
