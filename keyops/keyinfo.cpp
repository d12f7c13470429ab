/*
 * Derives a key's type from its dotted software version and decides from that whether it keeps
 * profiles; also registers the key-ops types with Qt's meta-type system.
 */
#include "keyinfo.h"

#include "netprofile.h"

#include <QStringList>

#include <algorithm>
#include <array>

// A missing or non-numeric part reads as 0; for example, "10.12.3" gives 10 with minor 12 and
// patch 3. An unlisted major gives 0, though minor and patch are still filled in.
int KeyInfo::keyType(int *minor, int *patch) const
{
    if (!valid)
        return 0;
    const QStringList parts = softwareVersion.split(QLatin1Char('.'));
    auto part = [&parts](int i) { return i < parts.size() ? parts.at(i).trimmed().toInt() : 0; };
    if (minor)
        *minor = part(1);
    if (patch)
        *patch = part(2);
    static constexpr std::array<int, 12> knownMajors = {5, 6, 7, 8, 9, 10, 11, 18, 19, 24, 25, 35};
    const int major = part(0);
    return std::find(knownMajors.begin(), knownMajors.end(), major) != knownMajors.end() ? major
                                                                                         : 0;
}

// Type 10 needs minor 10 or higher; type 35 keeps profiles at any minor.
bool KeyInfo::supportsProfiles() const
{
    int minor = 0;
    const int major = keyType(&minor);
    return (major == 10 && minor >= 10) || major == 35;
}

void registerKeyOpsMetaTypes()
{
    qRegisterMetaType<KeyInfo>("KeyInfo");
    qRegisterMetaType<NetProfile>("NetProfile");
    qRegisterMetaType<uint8_t>("uint8_t");
    qRegisterMetaType<uint16_t>("uint16_t");
}
