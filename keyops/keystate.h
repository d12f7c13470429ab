#pragma once

#include "keyinfo.h"
#include "keysnapshot.h"
#include "netprofile.h"

#include <array>
#include <cstdint>
#include <optional>

// What one connected key holds, as last read from it or verified after a
// write: its identity and settings, its profiles by slot and its active slot.
// Nothing in it may be taken for another key's.
struct KeyState
{
    static constexpr int kMaxProfiles = 16;
    static constexpr uint8_t kNoProfile = 255;

    KeyInfo info;
    std::array<std::optional<NetProfile>, kMaxProfiles> profiles;
    uint8_t active = kNoProfile;
    // False until the profiles were read (and for a key that keeps none).
    bool profilesRead = false;

    // Where a slot's profile stands in the key's list: the number of held
    // slots below it, which is where a read of that slot starts looking.
    uint8_t expectedPosition(uint8_t slot) const;
    void forgetProfiles();
    // As a snapshot taken now.
    KeySnapshot snapshot() const;
};
