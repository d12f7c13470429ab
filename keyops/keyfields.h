#pragma once

#include "keyinfo.h"
#include "netprofile.h"

#include <QString>
#include <QStringList>

#include <cstdint>

// The settings a write can change, named as the commissioning record and the
// report of fields the key did not keep name them. Key info and a profile use
// the same name for the same setting ("apn", "port", …); a profile adds "name".
namespace keyfields {

// Every key-info bit a technician can write (bits 0 to 11).
constexpr uint16_t kSettings = 0x0FFF;
// Beside them, in a report of fields not kept: a profile's name, the active profile.
constexpr uint16_t kProfileName = 0x1000;
constexpr uint16_t kActiveProfile = 0x2000;

// The name of one bit ("pin", …, "name", "active"); empty for the unused bits.
QString name(uint16_t bit);
// The bit of a name; 0 for anything that is none.
uint16_t bit(const QString &name);
// Names as bits and back, in bit order: a report that crosses threads as a number.
uint16_t mask(const QStringList &names);
QStringList names(uint16_t mask);
// The field as the technician reads it on the form ("SIM PIN", "VARN port").
QString title(const QString &name);
// "SIM PIN, APN" for names or bits.
QString titles(const QStringList &names);
// SIM PIN, PUK and the passwords: their values never go into the record.
bool isSecret(const QString &name);
// The most characters the key stores in a text field: 31 for the SIM and
// access-point texts of key info, 63 for its servers and for every text of a
// profile (its name too). 0 for a name that is no text field.
int textLimit(const QString &name, bool inProfile);

// A field's value as text, as the record shows it.
QString value(const KeyInfo &info, uint16_t bit);
// Profile fields in the order a profile write sends them.
const QStringList &profileNames();
QString value(const NetProfile &profile, const QString &name);

// The written fields (the bits of written.changed) that the key gave back
// otherwise. Texts compare as the key stores them, ports as numbers.
QStringList notKept(const KeyInfo &written, const KeyInfo &readBack);
QStringList notKept(const NetProfile &written, const NetProfile &readBack);

} // namespace keyfields
