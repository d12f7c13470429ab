#pragma once

#include <cstdint>

// Tag identifiers and message codes of the key protocol.
namespace keytag {
constexpr uint8_t Serial = 0;
constexpr uint8_t Box = 1;
constexpr uint8_t Cell = 2;
constexpr uint8_t Pin = 3;
constexpr uint8_t Puk = 4;
constexpr uint8_t Apn = 5;
constexpr uint8_t ApnPassword = 6;
constexpr uint8_t ApnUser = 7;
constexpr uint8_t SoftwareVersion = 8; // also the empty notice after a firmware image
constexpr uint8_t HardwareVersion = 9;
constexpr uint8_t Truly = 10;
constexpr uint8_t Sequence = 15;
constexpr uint8_t KeyInfoRequest = 21;
constexpr uint8_t Closing = 22;
constexpr uint8_t TransferEnd = 27;
constexpr uint8_t Server = 35;
constexpr uint8_t ServerPort = 36;
constexpr uint8_t FileData = 37;
constexpr uint8_t FileName = 38; // also the format command text
constexpr uint8_t FileSize = 39;
constexpr uint8_t ChunkSize = 40; // value 1 in the file-list request
constexpr uint8_t ChunkFcs = 41;
constexpr uint8_t FileVersion = 42;
constexpr uint8_t AssetServer = 43;
constexpr uint8_t AssetPort = 44;
constexpr uint8_t Options = 45;
constexpr uint8_t ProfileIndex = 60;
constexpr uint8_t ProfileCount = 61;
constexpr uint8_t ProfileName = 62;
constexpr uint8_t ActiveProfile = 63;
constexpr uint8_t DeleteProfile = 64;
} // namespace keytag

namespace keycode {
constexpr uint8_t Command = 0; // changes the key; carries sequence and serial first
constexpr uint8_t Request = 1;
constexpr uint8_t Chunk = 5;
} // namespace keycode

// Index value meaning "no profile" or "error" wherever a slot is exchanged.
constexpr uint8_t kNoProfile = 255;
