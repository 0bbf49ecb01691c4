// The hive file's text: parsing and formatting, without any file access, so that the
// fuzz targets reach it directly.
#include <cstdint>
#include <optional>

#include "settings/settings_store.h"

namespace varaved {
namespace {

constexpr std::string_view kStringTag = "sz:";
constexpr std::string_view kBinaryTag = "bin:";
constexpr char kHexDigits[] = "0123456789abcdef";

bool needs_escape(unsigned char byte) {
    // ';' and '[' would make a line look like a comment or a key when they lead it.
    return byte < 0x20 || byte == 0x7f || byte == '\\' || byte == '=' || byte == '[' ||
           byte == ']' || byte == ';';
}

// Appends text in escaped form. The byte 0x0a becomes \x0a (high nibble 0, low nibble a) and '='
// becomes \x3d. The backslash is tested first so it gets the shorter "\\". Bytes at or above 0x80
// pass through, so UTF-8 stays readable.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (needs_escape(byte)) {
            out += "\\x";
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0f];
        } else {
            out += c;
        }
    }
}

// Accepts both letter cases, although append_escaped writes only lower case, so a hand-edited \x0A
// still reads.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Nothing when an escape is broken: the whole line is then skipped rather than read
// as something its writer did not mean.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // "\\" is checked before "\x", so "\\x41" reads as a backslash followed by "x41", not as
        // 'A'.
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            i += 1;
            continue;
        }
        // i + 3 < size requires both hex digits to be present; a trailing "\x4" or a lone
        // backslash falls through to the failure below.
        if (i + 3 < text.size() && text[i + 1] == 'x') {
            int high = hex_value(text[i + 2]);
            int low = hex_value(text[i + 3]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 3;
            continue;
        }
        return std::nullopt;
    }
    return out;
}

}  // namespace

SettingsHive settings_parse(std::string_view text) {
    SettingsHive hive;
    std::map<std::string, SettingsValue>* key = nullptr;  // none: values are skipped
    // Lines are split on \n and a trailing \r is dropped, so a file with CRLF endings parses the
    // same.
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            std::optional<std::string> path;
            if (line.size() >= 2 && line.back() == ']')
                path = unescape(line.substr(1, line.size() - 2));
            // A malformed header or one with a broken escape clears the current key, so its values
            // are skipped rather than filed under the previous key. keys[*path] creates the key
            // even when no values follow, so an empty key survives a round trip.
            key = path ? &hive.keys[*path] : nullptr;
            continue;
        }
        // The first '=' splits name from data. Any further '=' in a hand-edited line stays in the
        // data.
        size_t equals = line.find('=');
        if (key == nullptr || equals == std::string_view::npos) continue;
        std::string_view rest = line.substr(equals + 1);
        SettingsValue value;
        if (rest.starts_with(kStringTag)) {
            rest.remove_prefix(kStringTag.size());
        } else if (rest.starts_with(kBinaryTag)) {
            value.type = SettingsType::kBinary;
            rest.remove_prefix(kBinaryTag.size());
        } else {
            // A value with neither tag is skipped. The tag only chooses the type; string and
            // binary data are escaped the same way.
            continue;
        }
        std::optional<std::string> name = unescape(line.substr(0, equals));
        std::optional<std::string> data = unescape(rest);
        if (!name || !data) continue;
        value.data = std::move(*data);
        (*key)[*name] = std::move(value);
    }
    return hive;
}

std::string settings_format(const SettingsHive& hive) {
    // Keys and values come out in std::map order, so the same hive always formats to the same
    // text.
    std::string out =
        "; VaraVED settings, written by the program (changes made while it runs are lost)\n";
    for (const auto& [path, values] : hive.keys) {
        // Each key starts after a blank line with its escaped path in brackets; a key without
        // values still gets its header.
        out += "\n[";
        append_escaped(out, path);
        out += "]\n";
        for (const auto& [name, value] : values) {
            append_escaped(out, name);
            out += '=';
            out += value.type == SettingsType::kString ? kStringTag : kBinaryTag;
            append_escaped(out, value.data);
            out += '\n';
        }
    }
    return out;
}

}  // namespace varaved
