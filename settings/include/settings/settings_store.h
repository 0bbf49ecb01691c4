// The client's own settings store, standing where the registry stands on Windows: one
// hive file per root key in a per-user folder, keys named by paths
// ("Software\Zenotek\VPNClient"), values typed as strings or binary data.
//
// The folder is $VARAVED_SETTINGS_DIR when set (tests point it at a scratch folder),
// else $XDG_CONFIG_HOME/varaved, else ~/.config/varaved. A hive is rewritten whole
// through a temporary file and a rename, so a crash leaves the old or the new file and
// never half of one; files are mode 0600 and the folder 0700 because PASS holds a
// password.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace varaved {

inline constexpr const char* kSettingsDirVariable = "VARAVED_SETTINGS_DIR";

// The hive files are small; anything larger was not written by us and is read as empty.
inline constexpr size_t kMaxHiveFileSize = 1 << 20;

enum class SettingsRoot { kLocalMachine, kCurrentUser };

enum class SettingsType { kString, kBinary };

struct SettingsValue {
    SettingsType type = SettingsType::kString;
    std::string data;  // a string's bytes without a terminating NUL; binary as stored
};

// One hive in memory: key path -> value name -> value. Names compare byte for byte.
struct SettingsHive {
    std::map<std::string, std::map<std::string, SettingsValue>> keys;
};

// The hive file's text:
//   ; comment lines and blank lines are skipped
//   [Software\\Zenotek\\VPNClient]
//   UUID=sz:GW1
//   UUIDS=bin:GW1|demo|pw|home\x0a\x00
// Key paths, names and data are escaped: a backslash as "\\", the bytes below 0x20,
// 0x7f, '=', '[' and ']' as "\xHH"; every other byte (UTF-8 included) stands as it is.
// Parsing skips lines it cannot read (a hand-edited file keeps what is readable).
SettingsHive settings_parse(std::string_view text);
std::string settings_format(const SettingsHive& hive);

// The folder of the hive files (see above); empty when no home can be found.
std::string settings_folder();

// Makes sure the key exists, creating it (and the hive) when it does not. Like
// creating a registry key with no access asked for: callers ignore a failure.
bool settings_create_key(SettingsRoot root, const char* path);

// A key opened for reading or writing. Writing changes the copy in memory; close()
// (or the destructor) writes the hive back when something changed.
class SettingsKey {
  public:
    enum class Access { kRead, kWrite };

    SettingsKey() = default;
    ~SettingsKey() { close(); }
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;

    // Read access fails when the key does not exist; write access fails when the
    // folder cannot be made or written to (the key is created on write).
    bool open(SettingsRoot root, const char* path, Access access);

    // Copies the value into `out`, at most size - 1 bytes so that an area cleared
    // beforehand stays NUL-terminated; a longer value is cut. The bytes copied, or -1
    // when the key is not open or the value is missing.
    int read(const char* name, void* out, size_t size) const;

    // Strings are stored with their length, without the terminating NUL.
    bool write_string(const char* name, const char* text);
    bool write_binary(const char* name, const void* data, size_t size);
    bool delete_value(const char* name);

    // Writes the hive back if it was changed; false when that failed.
    bool close();

  private:
    std::string file_;
    std::string path_;
    SettingsHive hive_;
    bool open_ = false;
    bool writable_ = false;
    bool changed_ = false;
};

}  // namespace varaved
