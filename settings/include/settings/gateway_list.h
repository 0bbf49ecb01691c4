// The saved gateways: a fixed array of entries kept in the settings value UUIDS as
// text, one line "serial|account|password|name\n" per live entry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varaved {

inline constexpr int kMaxGateways = 200;
// The stored text's size, its terminating NUL included.
inline constexpr size_t kGatewayTextSize = 20480;
// Longest line the list writes (the fields' limits add up to far less).
inline constexpr size_t kGatewayLineSize = 256;

inline constexpr const char* kSettingsKeyPath = "Software\\Zenotek\\VPNClient";
inline constexpr const char* kGatewaysValue = "UUIDS";

// One saved gateway, 200 bytes.
struct GatewayEntry {
    char name[100];  // the user's name for it, unique among live entries
    char serial[32];
    char account[32];
    char password[32];
    int32_t deleted;  // 1: deleted, kept in memory until the next start
};
static_assert(sizeof(GatewayEntry) == 200);

struct GatewayList {
    // Slots are filled in order. Deleting only marks a slot, so the windows showing
    // the list never see entries move; deleted slots are left out when saving and so
    // are gone at the next start.
    GatewayEntry entries[kMaxGateways];
    int32_t count;  // slots in use

    GatewayList();

    // Reads UUIDS and rebuilds the list; returns count.
    int Load();
    // Writes the live entries to UUIDS; false when the settings cannot be written.
    bool Save();
    // Appends an entry (fields cut to their sizes) and saves. False when a live entry
    // has that name, or when the list cannot take it (see CanHold).
    bool Add(const char* serial, const char* account, const char* password, const char* name);
    // Marks every entry with this serial and account deleted; saves when one was.
    void Delete(const char* serial, const char* account);

    // Whether a live entry has this name (compared as Add would store it).
    bool HasName(const char* name) const;
    // Whether Add finds room for this entry: a free slot (a deleted one counts, see
    // Add) and room in the stored text.
    bool CanHold(const char* serial, const char* account, const char* password,
                 const char* name) const;

    // The stored text of the live entries, NUL-terminated in `out`; its length.
    // Whole lines only: a line that would not fit is left out.
    size_t FormatText(char* out, size_t size) const;
    // Rebuilds the list from a stored text, which is split in place; returns count.
    int ParseText(char* text);
};

// Reads one line with the stored pattern "%[0-9,a-z,A-Z]|%[0-9,a-z,A-Z]|%[0-9,a-z,A-Z]|%s"
// into `entry`: the first three fields are runs of ASCII letters, digits and commas, the
// name the rest of the line after any white space up to the next white space. Each field
// is cut to its size. Returns the number of fields read, as the scan would (0 to 4).
int gateway_read_line(const char* line, GatewayEntry& entry);

}  // namespace varaved
