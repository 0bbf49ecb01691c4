/*
 * Keeps the known-gateways file as a list of lines, held byte for byte, in which a gateway serial
 * maps to a pinned key, to "legacy", or to a "next" key announced for later. Parsing splits text
 * at newlines and formatting puts a newline after each line, so foreign lines survive a rewrite.
 * Lookup, pin, pin_next and allow_legacy work on that list in memory; read and write move it to
 * and from a file. Pinning replaces a serial's entries with one line and drops its next-key lines,
 * while allowing legacy leaves those lines alone.
 */
#include "tunnel/known_gateways.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "settings/private_files.h"
#include "settings/settings_store.h"

namespace varaved {
namespace {

constexpr size_t kMaxSerial = 35;
// The whole text is 44 characters: 43 from the base64 alphabet, then one '='. A "==" ending fails
// because the 43rd character would be '='.
constexpr size_t kKeyTextSize = 44;  // base64 of 32 bytes, one '=' at the end
constexpr char kFileName[] = "/known_gateways";
constexpr std::string_view kLegacyWord = "legacy";
constexpr std::string_view kNextWord = " next ";

bool serial_form(std::string_view serial) {
    return !serial.empty() && serial.size() <= kMaxSerial &&
           serial.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789._:-") == std::string_view::npos;
}

bool key_text_form(std::string_view key) {
    return key.size() == kKeyTextSize && key.back() == '=' &&
           key.substr(0, kKeyTextSize - 1)
                   .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789+/") == std::string_view::npos;
}

// An entry is exactly "SERIAL KEY" or "SERIAL legacy" with one space; anything else is
// a foreign line.
bool entry_of(std::string_view line, std::string_view* serial, std::string_view* value) {
    // The split is at the first space. A next line "S next K" leaves "next K" as the second part,
    // which is neither a key nor "legacy", so a next line is never read as an entry.
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view first = line.substr(0, space);
    std::string_view second = line.substr(space + 1);
    if (!serial_form(first) || (!key_text_form(second) && second != kLegacyWord)) return false;
    *serial = first;
    *value = second;
    return true;
}

// "SERIAL next KEY" exactly.
bool next_of(std::string_view line, std::string_view* serial, std::string_view* key) {
    // A serial cannot hold a space, so only the first " next " can end a valid serial; anything
    // after it must be exactly one key.
    size_t at = line.find(kNextWord);
    if (at == std::string_view::npos) return false;
    std::string_view first = line.substr(0, at);
    std::string_view rest = line.substr(at + kNextWord.size());
    if (!serial_form(first) || !key_text_form(rest)) return false;
    *serial = first;
    *key = rest;
    return true;
}

bool is_next_line_of(std::string_view line, std::string_view serial) {
    std::string_view next_serial;
    std::string_view key;
    return next_of(line, &next_serial, &key) && next_serial == serial;
}

void forget_next(KnownGateways& known, std::string_view serial) {
    std::erase_if(known.lines,
                  [serial](const std::string& line) { return is_next_line_of(line, serial); });
}

std::string entry_line(std::string_view serial, std::string_view value) {
    std::string line(serial);
    line += ' ';
    line += value;
    return line;
}

// The serial's entries are replaced by one line (where its first entry stood), or the
// line is added at the end.
void place_entry(KnownGateways& known, std::string_view serial, std::string_view value) {
    // Example: lines "A k1", "x", "A legacy" pinned as A k2 give "A k2", "x". The replacement
    // takes the first entry's place, and the later duplicate is dropped.
    std::vector<std::string> kept;
    bool placed = false;
    for (std::string& line : known.lines) {
        std::string_view entry_serial;
        std::string_view old_value;
        if (!entry_of(line, &entry_serial, &old_value) || entry_serial != serial) {
            kept.push_back(std::move(line));
        } else if (!placed) {
            kept.push_back(entry_line(serial, value));
            placed = true;
        }
    }
    if (!placed) kept.push_back(entry_line(serial, value));
    known.lines = std::move(kept);
}

}  // namespace

KnownGateways known_gateways_parse(std::string_view text) {
    KnownGateways known;
    // Empty text gives no lines. A trailing newline adds no empty last line, because the loop
    // stops once the text is used up. So "a\nb" and "a\nb\n" both read as two lines and format
    // back as "a\nb\n".
    while (!text.empty()) {
        size_t end = text.find('\n');
        // Lines are kept byte for byte (a carriage return too), so that a rewrite never
        // turns a foreign line into an entry.
        known.lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return known;
}

std::string known_gateways_format(const KnownGateways& known) {
    std::string text;
    for (const std::string& line : known.lines) {
        text += line;
        text += '\n';
    }
    return text;
}

KnownGateway known_gateways_lookup(const KnownGateways& known, std::string_view serial) {
    KnownGateway found;
    bool entry_found = false;
    for (const std::string& line : known.lines) {
        std::string_view line_serial;
        std::string_view value;
        // Only the first next line for the serial counts. Later ones, and next lines of other
        // serials, are skipped.
        if (next_of(line, &line_serial, &value)) {
            if (line_serial == serial && found.next_key_text.empty()) {
                found.next_key_text = value;
            }
            continue;
        }
        // The first entry for the serial decides its trust; duplicates after it are ignored.
        if (entry_found || !entry_of(line, &line_serial, &value) || line_serial != serial) {
            continue;
        }
        entry_found = true;
        if (value == kLegacyWord) {
            found.trust = GatewayTrust::kLegacyAllowed;
        } else {
            found.trust = GatewayTrust::kPinned;
            found.key_text = value;
        }
    }
    return found;
}

// Only a pinned entry sets key_text, so a legacy or unknown serial returns what KnownGateway
// starts with.
std::string known_gateways_find(const KnownGateways& known, std::string_view serial) {
    return known_gateways_lookup(known, serial).key_text;
}

bool known_gateways_pin(KnownGateways& known, std::string_view serial, std::string_view key_text) {
    if (!serial_form(serial) || !key_text_form(key_text)) return false;
    place_entry(known, serial, key_text);
    forget_next(known, serial);
    return true;
}

bool known_gateways_pin_next(KnownGateways& known, std::string_view serial,
                             std::string_view key_text) {
    if (!serial_form(serial) || !key_text_form(key_text)) return false;
    // Forgetting first keeps at most one next line per serial. The new line always goes at the
    // end.
    forget_next(known, serial);
    std::string line(serial);
    line += kNextWord;
    line += key_text;
    known.lines.push_back(std::move(line));
    return true;
}

bool known_gateways_allow_legacy(KnownGateways& known, std::string_view serial) {
    if (!serial_form(serial)) return false;
    place_entry(known, serial, kLegacyWord);
    return true;
}

bool known_gateways_read(const std::string& path, KnownGateways* out) {
    std::ifstream file(path, std::ios::binary);
    // A missing file counts as an empty list and succeeds. Any other open failure returns false,
    // with `out` cleared either way.
    if (!file) {
        *out = KnownGateways{};
        return errno == ENOENT;
    }
    std::stringstream text;
    text << file.rdbuf();
    // On a read error `out` is left as the caller had it.
    if (file.bad()) return false;
    *out = known_gateways_parse(text.str());
    return true;
}

bool known_gateways_write(const std::string& path, const KnownGateways& known) {
    size_t slash = path.rfind('/');
    // The `slash > 0` test skips creating a folder for a path directly under the root, such as
    // "/known_gateways". Folders are made before the file is replaced with mode 0600.
    if (slash != std::string::npos && slash > 0 && !make_folders(path.substr(0, slash))) {
        return false;
    }
    return replace_file(path, known_gateways_format(known), 0600);
}

std::string known_gateways_default_path() {
    std::string folder = settings_folder();
    // With no settings folder the path is empty rather than a bare file name.
    return folder.empty() ? std::string() : folder + kFileName;
}

}  // namespace varaved
