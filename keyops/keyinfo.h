#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

// Bits of KeyInfo::changed: which fields a write sends.
namespace keyfield {
constexpr uint16_t Cell = 0x001;
constexpr uint16_t Pin = 0x002;
constexpr uint16_t Puk = 0x004;
constexpr uint16_t Apn = 0x008;
constexpr uint16_t User = 0x010;
constexpr uint16_t Password = 0x020;
constexpr uint16_t Server = 0x040;
constexpr uint16_t Port = 0x080;
constexpr uint16_t AssetServer = 0x100;
constexpr uint16_t AssetPort = 0x200;
constexpr uint16_t Options = 0x400;
constexpr uint16_t Truly = 0x800;
} // namespace keyfield

// Option bits of KeyInfo::options.
namespace keyoption {
constexpr uint8_t ManualTransactionDownload = 0x01;
constexpr uint8_t FlipScreen = 0x02;
} // namespace keyoption

// Identity and settings of one key, as read from it and edited in the form.
struct KeyInfo
{
    bool valid = false;
    QString serial; // 8 upper-case hex digits
    QString box;
    QString softwareVersion; // major.minor.patch
    QString hardwareVersion;
    QString cell;
    QString pin;
    QString puk;
    QString apn;
    QString user;
    QString password;
    QString server;
    QString port; // decimal
    QString assetServer;
    QString assetPort; // decimal
    uint8_t options = 0;
    uint16_t changed = 0;
    bool truly = false;

    // The key type: the major software version when it is a known one, else 0;
    // 0 too when the record is not valid (minor and patch are then left as
    // they are). Missing version parts read as 0.
    int keyType(int *minor = nullptr, int *patch = nullptr) const;

    // Keys of software 10.10 and later in the 10 line, and every 35, keep
    // network profiles.
    bool supportsProfiles() const;
};

Q_DECLARE_METATYPE(KeyInfo)

// Registers "KeyInfo", "NetProfile", "uint8_t" and "uint16_t" for queued signals.
void registerKeyOpsMetaTypes();
