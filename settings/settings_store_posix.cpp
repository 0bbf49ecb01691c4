// The settings store on a POSIX file system: hive files in a per-user folder, written
// through a temporary file and a rename.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "settings/private_files.h"
#include "settings/settings_store.h"

namespace varaved {
namespace {

// Each root has its own file in the settings folder. The result is empty when the folder is
// unknown, which makes SettingsKey::open fail.
std::string hive_file(SettingsRoot root) {
    std::string folder = settings_folder();
    if (folder.empty()) return {};
    return folder + (root == SettingsRoot::kLocalMachine ? "/machine.settings" : "/user.settings");
}

// False when the file does not exist or cannot be read; the hive is then empty.
bool load_hive(const std::string& file, SettingsHive& hive) {
    // The hive is reset first, so a failed load leaves it empty rather than holding what an
    // earlier load put there.
    hive = SettingsHive();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    std::string text;
    // Only a regular file of at most kMaxHiveFileSize bytes is read. A larger file, a folder or a
    // device leaves ok false and the hive empty.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<size_t>(info.st_size) <= kMaxHiveFileSize;
    if (ok) {
        text.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < text.size()) {
            ssize_t got = ::read(fd, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR) continue;
            // A read returning 0 or an error stops the loop. ok stays true; text is cut to the
            // bytes that arrived, and that part is parsed.
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        text.resize(done);
    }
    ::close(fd);
    if (ok) hive = settings_parse(text);
    return ok;
}

bool write_hive(const std::string& file, const SettingsHive& hive) {
    return replace_file(file, settings_format(hive), 0600);
}

}  // namespace

std::string settings_folder() {
    if (const char* chosen = env_text(kSettingsDirVariable)) return chosen;
    // XDG_CONFIG_HOME is used only when it is an absolute path. After it comes HOME, then the
    // password database entry for the current user.
    if (const char* config = env_text("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        return std::string(config) + "/varaved";
    }
    const char* home = env_text("HOME");
    if (home == nullptr) {
        const passwd* user = ::getpwuid(::getuid());
        if (user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] != '\0')
            home = user->pw_dir;
    }
    return home != nullptr ? std::string(home) + "/.config/varaved" : std::string();
}

bool settings_create_key(SettingsRoot root, const char* path) {
    SettingsKey key;
    // Opening for write marks a missing key as changed, so close writes the hive and the key
    // reaches disk. An existing key leaves changed_ false and nothing is rewritten.
    return key.open(root, path, SettingsKey::Access::kWrite) && key.close();
}

bool SettingsKey::open(SettingsRoot root, const char* path, Access access) {
    // Reopening closes first, so pending changes to the previous key are written before file_ and
    // path_ are replaced.
    close();
    if (path == nullptr) return false;
    file_ = hive_file(root);
    if (file_.empty()) return false;
    path_ = path;
    if (access == Access::kWrite) {
        std::string folder = file_.substr(0, file_.find_last_of('/'));
        // The folder must exist and be writable before anything is loaded; otherwise write access
        // fails without touching the disk.
        if (!make_folders(folder) || ::access(folder.c_str(), W_OK) != 0) return false;
        // The result is ignored: a missing or unreadable file starts an empty hive, and close then
        // writes that hive whole.
        load_hive(file_, hive_);
        changed_ = hive_.keys.find(path_) == hive_.keys.end();
        // operator[] inserts the key, so read and the write methods can rely on it being present.
        hive_.keys[path_];
        writable_ = true;
    } else {
        // Read access needs both a hive that loads and the key inside it.
        if (!load_hive(file_, hive_) || hive_.keys.find(path_) == hive_.keys.end()) return false;
    }
    open_ = true;
    return true;
}

int SettingsKey::read(const char* name, void* out, size_t size) const {
    if (!open_ || name == nullptr || out == nullptr || size == 0) return -1;
    // at() finds the key, because open succeeds only after path_ is present in hive_.
    const auto& values = hive_.keys.at(path_);
    auto found = values.find(name);
    if (found == values.end()) return -1;
    // Copies at most size - 1 bytes and writes no NUL. For example, a 10-byte value with size 4
    // copies 3 bytes and returns 3.
    size_t length = std::min(found->second.data.size(), size - 1);
    std::memcpy(out, found->second.data.data(), length);
    return static_cast<int>(length);
}

bool SettingsKey::write_string(const char* name, const char* text) {
    if (!writable_ || name == nullptr) return false;
    hive_.keys[path_][name] = SettingsValue{SettingsType::kString, text != nullptr ? text : ""};
    changed_ = true;
    return true;
}

bool SettingsKey::write_binary(const char* name, const void* data, size_t size) {
    if (!writable_ || name == nullptr || (data == nullptr && size > 0)) return false;
    const char* bytes = static_cast<const char*>(data);
    hive_.keys[path_][name] =
        SettingsValue{SettingsType::kBinary, std::string(bytes, bytes + size)};
    changed_ = true;
    return true;
}

bool SettingsKey::delete_value(const char* name) {
    if (!writable_ || name == nullptr) return false;
    // Deleting a value that is not there returns false and leaves changed_ untouched, so it causes
    // no write.
    if (hive_.keys[path_].erase(name) == 0) return false;
    changed_ = true;
    return true;
}

bool SettingsKey::close() {
    bool ok = true;
    if (writable_ && changed_) ok = write_hive(file_, hive_);
    // The hive is dropped and every flag cleared whether or not the write worked, so after a
    // failed close the changes are gone. The destructor's later close then does nothing.
    hive_ = SettingsHive();
    open_ = writable_ = changed_ = false;
    return ok;
}

}  // namespace varaved
