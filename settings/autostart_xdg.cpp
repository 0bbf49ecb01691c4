// The autostart entry as an XDG desktop file.
#include "settings/autostart.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "settings/private_files.h"
#include "settings/stored_settings.h"

namespace varaved {
namespace {

// Characters whose presence makes autostart_exec_for wrap the program path in double quotes.
constexpr const char* kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

std::string autostart_folder() {
    // A relative or empty XDG_CONFIG_HOME is ignored in favour of HOME's default; with neither set
    // the folder is empty, and autostart_file passes that on as an empty path.
    if (const char* config = env_text("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        return std::string(config) + "/autostart";
    }
    if (const char* home = env_text("HOME")) return std::string(home) + "/.config/autostart";
    return {};
}

// Desktop files escape their string values: "\\", "\n", "\t", "\r" and "\s".
std::string escape_value(const std::string& text) {
    // Spaces are written as they are, since "\s" only needs undoing on reading.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string unescape_value(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text is kept literally.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        switch (next) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                // An unknown escape gives the character after the backslash, e.g. "\;" reads as
                // ";".
                out += next;
        }
    }
    return out;
}

// The Exec value of the file's [Desktop Entry] group; false when there is none.
bool read_exec(const std::string& file, std::string& exec) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Every group header switches in_entry, so an Exec key in any other group is passed
            // over.
            in_entry = line == "[Desktop Entry]";
        } else if (in_entry && line.rfind("Exec=", 0) == 0) {
            // Only the first Exec key in the group is used.
            exec = unescape_value(line.substr(5));
            return true;
        }
    }
    return false;
}

}  // namespace

std::string program_path() {
    char path[PATH_MAX + 1] = {};
    // readlink writes no terminating null, so the returned length bounds the string; a failure
    // gives an empty path.
    ssize_t length = ::readlink("/proc/self/exe", path, PATH_MAX);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string autostart_file() {
    std::string folder = autostart_folder();
    // An empty folder gives an empty file name rather than a path rooted at "/".
    return folder.empty() ? folder : folder + "/" + kAutostartName + ".desktop";
}

std::string autostart_exec_for(const std::string& path) {
    std::string exec;
    // A plain path such as /usr/bin/varaved stays unquoted.
    bool quote = path.find_first_of(kReservedInExec) != std::string::npos;
    if (quote) exec += '"';
    for (char c : path) {
        // Inside quotes these four characters take a backslash, e.g. /opt/my app/x becomes
        // "/opt/my app/x" and a$b inside a quoted path becomes a\$b.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
        exec += c;
        // Doubled whether quoted or not, e.g. /a%b becomes /a%%b.
        if (c == '%') exec += '%';  // "%%" is a literal percent sign, not a field code
    }
    if (quote) exec += '"';
    return exec;
}

bool autostart_set(bool on) {
    std::string folder = autostart_folder();
    // The folder is created and checked for writing before anything changes, so an unusable folder
    // returns false.
    if (!make_folders(folder) || ::access(folder.c_str(), W_OK) != 0) return false;
    std::string file = autostart_file();
    if (!on) {
        ::unlink(file.c_str());
        return true;
    }
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=VaraVED\n"
        "Comment=VaraVED VPN client\n"
        "Exec=" +
        escape_value(autostart_exec_for(program_path())) +
        "\n"
        "Icon=varaved\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    replace_file(file, text, 0644);
    return true;
}

bool autostart_is_set() {
    std::string exec;
    // The entry is compared with an Exec value built afresh, so an entry that starts another copy
    // of the program reads as not set.
    if (!read_exec(autostart_file(), exec)) return false;
    // The value is read into a cleared area of the usual size, as every stored text is.
    char area[kSettingsReadSize] = {};
    // Only the first kSettingsReadSize - 1 bytes of the read value take part in the comparison.
    std::memcpy(area, exec.data(), std::min(exec.size(), sizeof area - 1));
    std::string self = program_path();
    // When the program path cannot be read, the entry never matches.
    return !self.empty() && autostart_exec_for(self) == area;
}

}  // namespace varaved
