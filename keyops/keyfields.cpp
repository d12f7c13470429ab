/*
 * Maps each writable setting between bits, record names, on-screen titles and values, and checks a
 * written value against what the key read back. kInfoFields is the one table tying each key-info
 * bit to its name and marking ports. name, bit, mask, names and notKept all walk that table in
 * order, so the table's order sets the order of names in every report. Profile fields have no bits
 * and are handled by name through profileNames. Both sides of a comparison are converted to the
 * key's stored form first.
 */
#include "keyfields.h"

#include "keysessions.h"

#include <QCoreApplication>

namespace keyfields {

namespace {
// One table row: the bit, the name used in the record and in reports, and whether the value is a
// port compared as a number.
struct InfoField
{
    uint16_t bit;
    const char *name;
    bool port;
};

constexpr InfoField kInfoFields[] = {
    {keyfield::Cell, "cell", false},
    {keyfield::Pin, "pin", false},
    {keyfield::Puk, "puk", false},
    {keyfield::Apn, "apn", false},
    {keyfield::User, "user", false},
    {keyfield::Password, "password", false},
    {keyfield::Server, "server", false},
    {keyfield::Port, "port", true},
    {keyfield::AssetServer, "assetServer", false},
    {keyfield::AssetPort, "assetPort", true},
    {keyfield::Options, "options", false},
    {keyfield::Truly, "truly", false},
    {kProfileName, "name", false},
    {kActiveProfile, "active", false},
};

// Profile fields have no bit or table row, so the port rule is chosen by name here.
bool isPortName(const QString &name)
{
    return name == QLatin1String("port") || name == QLatin1String("assetPort");
}

// Texts are stored as their 8-bit form; characters without one arrive as '?'.
bool sameOnKey(const QString &written, const QString &readBack, bool port)
{
    // Both sides pass through the same conversion, so only a difference that survives it counts as
    // not kept.
    if (port)
        return keyPort(written) == keyPort(readBack);
    return toKeyText(written) == toKeyText(readBack);
}
} // namespace

// A name not in the list comes back unchanged; the titles are only marked for translation here and
// are translated on lookup under the "keyfields" context.
QString title(const QString &name)
{
    static const struct
    {
        const char *field;
        const char *title;
    } titles[] = {
        {"cell", QT_TRANSLATE_NOOP("keyfields", "SIM cell number")},
        {"pin", QT_TRANSLATE_NOOP("keyfields", "SIM PIN")},
        {"puk", QT_TRANSLATE_NOOP("keyfields", "SIM PUK")},
        {"apn", QT_TRANSLATE_NOOP("keyfields", "APN")},
        {"user", QT_TRANSLATE_NOOP("keyfields", "APN user")},
        {"password", QT_TRANSLATE_NOOP("keyfields", "APN password")},
        {"server", QT_TRANSLATE_NOOP("keyfields", "VARN server")},
        {"port", QT_TRANSLATE_NOOP("keyfields", "VARN port")},
        {"assetServer", QT_TRANSLATE_NOOP("keyfields", "asset tracking server")},
        {"assetPort", QT_TRANSLATE_NOOP("keyfields", "asset tracking port")},
        {"options", QT_TRANSLATE_NOOP("keyfields", "options")},
        {"truly", QT_TRANSLATE_NOOP("keyfields", "TRULY display")},
        {"name", QT_TRANSLATE_NOOP("keyfields", "profile name")},
        {"active", QT_TRANSLATE_NOOP("keyfields", "active profile")},
    };
    for (const auto &entry : titles)
        if (name == QLatin1String(entry.field))
            return QCoreApplication::translate("keyfields", entry.title);
    return name;
}

// Keeps the order and any duplicates of names; for example, {"pin", "apn"} gives "SIM PIN, APN".
QString titles(const QStringList &names)
{
    QStringList named;
    for (const QString &field : names)
        named << title(field);
    return named.join(QStringLiteral(", "));
}

// Matches one row exactly, so a value with several bits set, or with none, gives empty text.
QString name(uint16_t bit)
{
    for (const InfoField &field : kInfoFields)
        if (field.bit == bit)
            return QLatin1String(field.name);
    return QString();
}

// An unknown name gives 0, so mask quietly drops it.
uint16_t bit(const QString &name)
{
    for (const InfoField &field : kInfoFields)
        if (name == QLatin1String(field.name))
            return field.bit;
    return 0;
}

uint16_t mask(const QStringList &names)
{
    uint16_t bits = 0;
    for (const QString &name : names)
        bits |= bit(name);
    return bits;
}

// Bits with no table row are dropped, and the names come out in table order.
QStringList names(uint16_t mask)
{
    QStringList named;
    for (const InfoField &field : kInfoFields)
        if (mask & field.bit)
            named << QLatin1String(field.name);
    return named;
}

bool isSecret(const QString &name)
{
    return name == QLatin1String("pin") || name == QLatin1String("puk") ||
           name == QLatin1String("password");
}

// Ports, options, truly and the active entry give 0. Inside a profile, "apn" gives 63, while in
// key info it gives 31; cell, pin and puk give 0 in a profile.
int textLimit(const QString &name, bool inProfile)
{
    constexpr int kShort = 31;
    constexpr int kLong = 63;
    const bool server = name == QLatin1String("server") || name == QLatin1String("assetServer");
    if (inProfile)
        return server || name == QLatin1String("name") || name == QLatin1String("apn") ||
                       name == QLatin1String("user") || name == QLatin1String("password")
                   ? kLong
                   : 0;
    if (server)
        return kLong;
    for (const char *text : {"cell", "pin", "puk", "apn", "user", "password"})
        if (name == QLatin1String(text))
            return kShort;
    return 0;
}

// Options shows as a decimal number and Truly as "true" or "false"; kProfileName, kActiveProfile
// and unknown bits give empty text.
QString value(const KeyInfo &info, uint16_t bit)
{
    switch (bit) {
    case keyfield::Cell:
        return info.cell;
    case keyfield::Pin:
        return info.pin;
    case keyfield::Puk:
        return info.puk;
    case keyfield::Apn:
        return info.apn;
    case keyfield::User:
        return info.user;
    case keyfield::Password:
        return info.password;
    case keyfield::Server:
        return info.server;
    case keyfield::Port:
        return info.port;
    case keyfield::AssetServer:
        return info.assetServer;
    case keyfield::AssetPort:
        return info.assetPort;
    case keyfield::Options:
        return QString::number(info.options);
    case keyfield::Truly:
        return info.truly ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QString();
    }
}

// The profile overload of notKept walks this list too, so its reports follow the same order.
const QStringList &profileNames()
{
    static const QStringList names{"name",   "apn",  "user",        "password",
                                   "server", "port", "assetServer", "assetPort"};
    return names;
}

QString value(const NetProfile &profile, const QString &name)
{
    if (name == QLatin1String("name"))
        return profile.name;
    if (name == QLatin1String("apn"))
        return profile.apn;
    if (name == QLatin1String("user"))
        return profile.user;
    if (name == QLatin1String("password"))
        return profile.password;
    if (name == QLatin1String("server"))
        return profile.server;
    if (name == QLatin1String("port"))
        return profile.port;
    if (name == QLatin1String("assetServer"))
        return profile.assetServer;
    if (name == QLatin1String("assetPort"))
        return profile.assetPort;
    return QString();
}

// Only the bits in written.changed are checked, so a mask of 0 reports nothing; Options and Truly
// compare exactly, without text conversion.
QStringList notKept(const KeyInfo &written, const KeyInfo &readBack)
{
    QStringList differ;
    for (const InfoField &field : kInfoFields) {
        if (!(written.changed & field.bit))
            continue;
        bool same = false;
        if (field.bit == keyfield::Options)
            same = written.options == readBack.options;
        else if (field.bit == keyfield::Truly)
            same = written.truly == readBack.truly;
        else
            same = sameOnKey(value(written, field.bit), value(readBack, field.bit), field.port);
        if (!same)
            differ << QLatin1String(field.name);
    }
    return differ;
}

// There is no change mask here, so every profile field is compared.
QStringList notKept(const NetProfile &written, const NetProfile &readBack)
{
    QStringList differ;
    for (const QString &field : profileNames())
        if (!sameOnKey(value(written, field), value(readBack, field), isPortName(field)))
            differ << field;
    return differ;
}

} // namespace keyfields
