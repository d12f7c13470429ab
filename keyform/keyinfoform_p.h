#pragma once

#include <QLoggingCategory>
#include <QString>
#include <qnamespace.h>

#include <cstdint>

// Shared by the key details form and its profile editor; not for other folders.
Q_DECLARE_LOGGING_CATEGORY(lcKeyForm)

namespace keyform {
constexpr uint16_t kNetworkBits = 0x03F8; // bits 3 to 9
constexpr int kMaxProfiles = 16;
constexpr int kNameLength = 63;
// Entry data beside the profile: the profile as the key holds it, absent for
// a profile not yet saved.
constexpr int kStoredRole = Qt::UserRole + 1;

// Counts while it lives: the form's own changes to its profile list.
class ScopedCount
{
public:
    explicit ScopedCount(int &count) : count(count) { ++count; }
    ~ScopedCount() { --count; }
    ScopedCount(const ScopedCount &) = delete;
    ScopedCount &operator=(const ScopedCount &) = delete;

private:
    int &count;
};

// A port typed by the technician: not a number reads as 0.
inline long long portValue(const QString &text)
{
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    return ok ? value : 0;
}
} // namespace keyform
