#include "settings/gateway_list.h"

#include <cstdio>
#include <cstring>

#include "settings/settings_store.h"
#include "settings/text_cut.h"
#include "engine/runtime/runtime.h"

namespace varaved {
namespace {

// Serials, accounts and passwords are written as they are; reading back only letters,
// digits and commas would silently drop a saved gateway whose serial or password holds
// any other character (GW-0001, p@ss). So a field is read up to its bar: every byte but
// the bar, white space and the end, which still reads every older list the same way.
bool in_field_class(char c) {
    return c != '|' && c != '\0' && c != ' ' && !(c >= '\t' && c <= '\r');
}

// White space as the scan's %s sees it in the C locale; UTF-8 bytes are never space.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Copies a run of `length` bytes into a field, cut to the field's size.
void copy_run(char* out, size_t size, const char* run, size_t length) {
    char area[kGatewayLineSize] = {};
    std::memcpy(area, run, length < sizeof area - 1 ? length : sizeof area - 1);
    copy_text_cut(out, size, area);
}

// One of the first three fields: a run of the class, cut to the field. False when the
// run is empty, which ends the line's reading there.
template <size_t N>
bool read_class_field(const char*& cursor, char (&field)[N]) {
    const char* start = cursor;
    while (in_field_class(*cursor)) ++cursor;
    if (cursor == start) return false;
    copy_run(field, N, start, static_cast<size_t>(cursor - start));
    // A run that the cut to whole characters leaves empty does not read as a field.
    return field[0] != '\0';
}

size_t line_length(const GatewayEntry& entry) {
    return std::strlen(entry.serial) + std::strlen(entry.account) + std::strlen(entry.password) +
           std::strlen(entry.name) + 4;  // three bars and the line feed
}

GatewayEntry make_entry(const char* serial, const char* account, const char* password,
                        const char* name) {
    GatewayEntry entry{};
    copy_text_cut(entry.serial, sizeof entry.serial, serial);
    copy_text_cut(entry.account, sizeof entry.account, account);
    copy_text_cut(entry.password, sizeof entry.password, password);
    copy_text_cut(entry.name, sizeof entry.name, name);
    return entry;
}

}  // namespace

int gateway_read_line(const char* line, GatewayEntry& entry) {
    if (line == nullptr || *line == '\0') return 0;
    const char* cursor = line;
    if (!read_class_field(cursor, entry.serial)) return 0;
    if (*cursor++ != '|' || !read_class_field(cursor, entry.account)) return 1;
    if (*cursor++ != '|' || !read_class_field(cursor, entry.password)) return 2;
    if (*cursor++ != '|') return 3;
    while (is_space(*cursor)) ++cursor;
    const char* start = cursor;
    while (*cursor != '\0' && !is_space(*cursor)) ++cursor;
    if (cursor == start) return 3;
    copy_run(entry.name, sizeof entry.name, start, static_cast<size_t>(cursor - start));
    return 4;
}

GatewayList::GatewayList() : entries{}, count(0) {}

size_t GatewayList::FormatText(char* out, size_t size) const {
    if (size == 0) return 0;
    size_t used = 0;
    out[0] = '\0';
    for (int i = 0; i < count; ++i) {
        const GatewayEntry& entry = entries[i];
        if (entry.deleted != 0) continue;
        char line[kGatewayLineSize];
        int length = std::snprintf(line, sizeof line, "%s|%s|%s|%s\n", entry.serial, entry.account,
                                   entry.password, entry.name);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof line) continue;
        if (used + static_cast<size_t>(length) + 1 > size) continue;
        std::memcpy(out + used, line, static_cast<size_t>(length) + 1);
        used += static_cast<size_t>(length);
    }
    return used;
}

int GatewayList::ParseText(char* text) {
    *this = GatewayList();
    // One line per slot at most: a hand-edited text with more lines is read up to the
    // 200th and the rest is left alone.
    char* lines[kMaxGateways];
    int line_count = split_fields(text, lines, kMaxGateways, '\n');
    for (int i = 0; i < line_count; ++i) {
        GatewayEntry& slot = entries[count];
        // A line of three fields is an entry with an empty name.
        if (gateway_read_line(lines[i], slot) >= 3) {
            ++count;
        } else {
            slot = GatewayEntry{};
        }
    }
    return count;
}

int GatewayList::Load() {
    *this = GatewayList();
    char text[kGatewayTextSize] = {};
    settings_create_key(SettingsRoot::kLocalMachine, kSettingsKeyPath);
    SettingsKey key;
    if (key.open(SettingsRoot::kLocalMachine, kSettingsKeyPath, SettingsKey::Access::kRead)) {
        key.read(kGatewaysValue, text, sizeof text);
        key.close();
    }
    if (text[0] == '\0') return 0;
    return ParseText(text);
}

bool GatewayList::Save() {
    char text[kGatewayTextSize];
    size_t length = FormatText(text, sizeof text);
    SettingsKey key;
    if (!key.open(SettingsRoot::kLocalMachine, kSettingsKeyPath, SettingsKey::Access::kWrite)) {
        return false;
    }
    key.write_binary(kGatewaysValue, text, length + 1);
    return key.close();
}

bool GatewayList::HasName(const char* name) const {
    char cut[sizeof(GatewayEntry::name)];
    copy_text_cut(cut, sizeof cut, name);
    for (int i = 0; i < count; ++i) {
        if (entries[i].deleted == 0 && std::strcmp(entries[i].name, cut) == 0) return true;
    }
    return false;
}

bool GatewayList::CanHold(const char* serial, const char* account, const char* password,
                          const char* name) const {
    bool slot_free = count < kMaxGateways;
    for (int i = 0; i < count && !slot_free; ++i) slot_free = entries[i].deleted != 0;
    char text[kGatewayTextSize];
    size_t stored = FormatText(text, sizeof text);
    size_t added = line_length(make_entry(serial, account, password, name));
    return slot_free && stored + added + 1 <= kGatewayTextSize;
}

bool GatewayList::Add(const char* serial, const char* account, const char* password,
                      const char* name) {
    if (HasName(name) || !CanHold(serial, account, password, name)) return false;
    if (count == kMaxGateways) {
        // Every slot is taken but some hold deleted entries, which the next start
        // would drop anyway: close the gaps now instead of refusing the new one.
        int live = 0;
        for (int i = 0; i < count; ++i) {
            if (entries[i].deleted == 0) entries[live++] = entries[i];
        }
        for (int i = live; i < count; ++i) entries[i] = GatewayEntry{};
        count = live;
    }
    entries[count++] = make_entry(serial, account, password, name);
    Save();
    return true;
}

void GatewayList::Delete(const char* serial, const char* account) {
    if (serial == nullptr || account == nullptr) return;
    bool marked = false;
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(entries[i].serial, serial) == 0 &&
            std::strcmp(entries[i].account, account) == 0) {
            entries[i].deleted = 1;
            marked = true;
        }
    }
    if (marked) Save();
}

}  // namespace varaved
