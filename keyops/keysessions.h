#pragma once

#include "csession.h"
#include "keyinfo.h"
#include "netprofile.h"

#include <QString>
#include <QVector>

#include <cstdint>

// Reads the key's identity and settings.
class cSessReadInfo : public cSession
{
    Q_OBJECT

public:
    explicit cSessReadInfo(duplexInterface *link);
    bool execute() override;
    const KeyInfo &info() const { return keyInfo; }

protected:
    bool handleReply(KMessage &reply) override;

private:
    KeyInfo keyInfo;
};

// Writes the fields whose bits are set in the record's change mask.
class cSessWriteInfo : public cCommandSession
{
    Q_OBJECT

public:
    cSessWriteInfo(duplexInterface *link, const KeyInfo &info);
    bool execute() override;

    // The bits of mask split, in order, into masks whose writes each fit the
    // one message a write is; none for an empty mask.
    static QVector<uint16_t> fittingParts(const KeyInfo &info, uint16_t mask);

private:
    KeyInfo keyInfo;
};

// Reads the profile count, the active index and every profile into the
// caller's array of kMaxProfiles records.
class cSessReadProfiles : public cSession
{
    Q_OBJECT

public:
    static constexpr int kMaxProfiles = 16;

    cSessReadProfiles(duplexInterface *link, NetProfile *profiles, bool *profileReceived);
    bool execute() override;

    // How many profiles the array now holds (at most kMaxProfiles).
    uint8_t profileCount() const { return count; }
    uint8_t activeProfile() const { return active; }

private:
    bool decodeProfile(KMessage &reply);

    NetProfile scratch;
    uint8_t count = 0;
    uint8_t active = 255;
    NetProfile *profiles;
    bool *profileReceived;
};

// Reads back the profile held in one slot: the count, then profiles from the
// position where the slot is expected on, and the rest if it is not there.
class cSessReadProfile : public cSession
{
    Q_OBJECT

public:
    cSessReadProfile(duplexInterface *link, uint8_t slot, uint8_t expectedPosition);
    // True when the key answered every request; found() then tells whether
    // it holds a profile in the slot.
    bool execute() override;
    bool found() const { return hasProfile; }
    const NetProfile &profile() const { return scratch; }

private:
    uint8_t slot;
    uint8_t expectedPosition;
    NetProfile scratch;
    bool hasProfile = false;
};

class cSessWriteProfile : public cCommandSession
{
    Q_OBJECT

public:
    cSessWriteProfile(duplexInterface *link, const NetProfile &profile, const QString &serial);
    bool execute() override;

private:
    NetProfile profile;
};

class cSessSetActive : public cCommandSession
{
    Q_OBJECT

public:
    cSessSetActive(duplexInterface *link, uint8_t index, const QString &serial);
    bool execute() override;

private:
    uint8_t index;
};

class cSessDeleteProfile : public cCommandSession
{
    Q_OBJECT

public:
    cSessDeleteProfile(duplexInterface *link, uint8_t index, const QString &serial);
    bool execute() override;

private:
    uint8_t index;
};

// Texts travel to and from the key in Latin-1, so what is written reads back
// the same; characters without a Latin-1 form cannot be stored on the key.
QByteArray toKeyText(const QString &text);
QString fromKeyText(const QByteArray &bytes, int limit);
bool isKeyText(const QString &text);
// A port text as the key's 16-bit number; anything else is 0.
uint16_t keyPort(const QString &text);
