/*
 * Keeps the fixed ids bound to a proof key, both in memory and in a text file of "ID KEY" lines.
 * load reads the whole file into a fresh map and swaps it in only when every line reads, so a bad
 * file leaves the current bindings in place, and a missing file counts as empty. bind changes the
 * map and then rewrites the whole file through save. An empty path keeps bindings in memory only.
 * forget_binding_in_file edits the file alone; a running server sees the change only when it loads
 * again.
 */
#include "daemons/rendezvous/key_bindings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "daemons/rendezvous/rendezvous_server.h"

namespace varaved::rendezvous {
namespace {

// Written at the top of every rewrite; read_bindings skips it because lines starting with '#' are
// comments.
constexpr const char* kFileHeader =
    "# Fixed ids bound to the key their gateway proved: only that key registers the id.\n"
    "# Delete a line (or run varaved-rendezvous --forget-binding ID) and reload the server\n"
    "# to let another key take the id.\n";

using KeyMap = std::unordered_map<std::string, ProofPublicKey>;

// Joins the context with the C library's text for the error number.
std::string system_error(const std::string& what, int number) {
    return what + ": " + std::strerror(number);
}

// Reads "ID KEY" lines; false, with `error` naming the line, on anything else.
bool read_bindings(const std::string& path, KeyMap& out, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        // The errno left by the failed open: a file that does not exist yet means no bindings, and
        // `out` stays untouched.
        if (errno == ENOENT) return true;
        error = system_error("cannot read " + path, errno);
        return false;
    }
    std::string line;
    // Every line is counted, blank and comment lines included, so the error names the line as it
    // appears in the file.
    for (int number = 1; std::getline(file, line); ++number) {
        if (line.empty() || line.front() == '#') continue;
        std::istringstream fields(line);
        std::string id, key_text, rest;
        // A third token read into `rest` catches trailing words. A missing token leaves its string
        // empty, which then fails validation. For a duplicate id, the later line wins.
        fields >> id >> key_text >> rest;
        std::optional<ProofPublicKey> key = proof_key_from_text(key_text);
        if (!valid_endpoint_id(id.c_str()) || !key || !rest.empty()) {
            error = path + " line " + std::to_string(number) + ": not \"ID KEY\"";
            return false;
        }
        out[id] = *key;
    }
    return true;
}

// The whole file anew beside the old one, flushed to disk, then renamed over it: a crash
// leaves the old file or the new one, never half of one.
bool write_bindings(const std::string& path, const KeyMap& keys, std::string& error) {
    std::vector<std::string> ids;
    for (const auto& [id, key] : keys) ids.push_back(id);
    // Sorted so the file's order does not depend on the hash map's order.
    std::sort(ids.begin(), ids.end());
    std::string text = kFileHeader;
    for (const std::string& id : ids) text += id + " " + proof_key_to_text(keys.at(id)) + "\n";
    std::string temporary = path + ".new";
    // O_TRUNC discards any .new file left behind by an earlier failed write.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = system_error("cannot write " + temporary, errno);
        return false;
    }
    // A short write counts as a failure. fsync runs before rename so the new content is on disk
    // before it takes the old name.
    bool written =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // Saved before close, which may change errno.
    int saved = errno;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        // When the write succeeded, the failure was the rename, so errno is still current.
        // Otherwise the saved value is reported. Either way the temporary file is removed.
        error = system_error("cannot write " + path, written ? errno : saved);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool KeyBindings::load(std::string& error) {
    if (path_.empty()) return true;
    KeyMap fresh;
    if (!read_bindings(path_, fresh, error)) return false;
    // The map is replaced, not merged, so ids deleted from the file stop being bound.
    keys_.swap(fresh);
    return true;
}

const ProofPublicKey* KeyBindings::find(const std::string& id) const {
    auto found = keys_.find(id);
    // Points into keys_; the pointer stays usable only until load or bind changes the map.
    return found == keys_.end() ? nullptr : &found->second;
}

bool KeyBindings::bind(const std::string& id, const ProofPublicKey& key, std::string& error) {
    // The memory copy changes first and stays even when save fails; false then means only the file
    // lacks it.
    keys_[id] = key;
    return save(error);
}

bool KeyBindings::save(std::string& error) const {
    return path_.empty() || write_bindings(path_, keys_, error);
}

bool forget_binding_in_file(const std::string& path, const std::string& id, std::string& error) {
    KeyMap keys;
    if (!read_bindings(path, keys, error)) return false;
    // An id that is not bound is success, and the file is not rewritten.
    if (keys.erase(id) == 0) return true;
    return write_bindings(path, keys, error);
}

}  // namespace varaved::rendezvous
