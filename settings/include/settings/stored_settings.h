// The main window's remembered entries and check boxes in the settings key
// "Software\Zenotek\VPNClient": the values UUID, USER, PASS, SAVE, AUTO and DEFRT,
// and SERVER, read only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varaved {

// Every value is read into an area of this size, cleared beforehand.
inline constexpr size_t kSettingsReadSize = 1024;
// Every text is copied into an area of this size before it is written, so stored
// values hold at most 99 bytes.
inline constexpr size_t kSettingsWriteSize = 100;

struct StoredSettings {
    bool key_opened = false;  // false: nothing was read, the window keeps its defaults
    char serial[kSettingsReadSize] = {};
    char account[kSettingsReadSize] = {};
    char password[kSettingsReadSize] = {};
    // The check boxes: -1 when the value is missing (the box keeps its state),
    // else 1 ticked or 0 cleared.
    int32_t remember_password = -1;  // SAVE
    int32_t default_route = -1;      // DEFRT
    int32_t auto_connect = -1;       // AUTO
    // SERVER: the rendezvous server (host[:port]) when the user or the installer set one;
    // the window reads it and never writes it.
    char server[kSettingsReadSize] = {};
};

struct SettingsToSave {
    const char* serial = "";
    const char* account = "";
    const char* password = "";
    bool remember_password = false;
    bool auto_connect = false;
    bool default_route = false;
};

// Creates the key when it is missing, then reads it.
StoredSettings load_stored_settings();
// Writes the values; PASS holds the password only when it is to be remembered.
// Failures are silent to the user; false tells a caller that nothing was stored.
bool save_stored_settings(const SettingsToSave& settings);

}  // namespace varaved
