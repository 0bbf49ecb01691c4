/*
 * Keeps a gateway key rotation in files beside the key file K, so that it survives restarts.
 * rotation_begin makes K.next and writes the switch time into K.next-at, and rotation_read loads
 * the two back. rotation_finish moves K aside and K.next into K, and rendezvous_identity picks the
 * key to prove at the rendezvous server. The files alone carry the state between these calls, and
 * the presence of K.next is what marks a rotation as under way.
 */
#include "daemons/gateway/key_rotation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace varaved::gateway {
namespace {

std::string next_path(const std::string& key_path) { return key_path + ".next"; }
std::string time_path(const std::string& key_path) { return key_path + ".next-at"; }
std::string identity_path(const std::string& key_path) { return key_path + ".rendezvous"; }
std::string previous_path(const std::string& key_path) { return key_path + ".previous"; }

bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

void copy_key(const KeyPair& from, KeyPair* to) {
    std::memcpy(to->public_key, from.public_key, kKeySize);
    std::memcpy(to->secret_key, from.secret_key, kKeySize);
}

// A missing file, an unreadable line, 0 and negative times all fail, so rotation_read reports a
// broken rotation rather than one that switches at time 0.
bool read_switch_time(const std::string& path, int64_t* out) {
    std::ifstream file(path);
    long long seconds = 0;
    if (!(file >> seconds) || seconds <= 0) return false;
    *out = seconds;
    return true;
}

std::string rename_file(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return "";
    return "cannot rename " + from + " to " + to + ": " + std::strerror(errno);
}

}  // namespace

std::string rotation_begin(const std::string& key_path, int64_t now, int64_t grace_seconds,
                           PendingRotation* out) {
    // Checked before anything is written, so a second begin never overwrites the next key already
    // made.
    if (exists(next_path(key_path))) {
        return "a rotation is under way already (" + next_path(key_path) + ")";
    }
    if (!exists(key_path)) return "no key to rotate: " + key_path;
    std::string error;
    if (!key_pair_load_or_create(next_path(key_path), &out->next, &error)) return error;
    out->switch_at = now + grace_seconds;
    // The time goes to K.next-at.new first and is renamed into place, so K.next-at appears only
    // once its line has been written and flushed.
    std::string temporary = time_path(key_path) + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << out->switch_at << '\n';
        if (!file.flush()) return "cannot write " + temporary;
    }
    return rename_file(temporary, time_path(key_path));
}

bool rotation_read(const std::string& key_path, PendingRotation* out, std::string* error) {
    error->clear();
    // No K.next means no rotation: false with `error` left empty, which is how callers tell it
    // from a broken one.
    if (!exists(next_path(key_path))) return false;
    if (!read_switch_time(time_path(key_path), &out->switch_at)) {
        *error = "the rotation's time is missing or broken: " + time_path(key_path);
        return false;
    }
    return key_pair_load_or_create(next_path(key_path), &out->next, error);
}

std::string rotation_finish(const std::string& key_path) {
    // On the first switch K.rendezvous is absent, so the old K goes there and stays the key bound
    // at the rendezvous server. On every later switch, K goes to K.previous instead.
    std::string kept = exists(identity_path(key_path)) ? previous_path(key_path)
                                                        : identity_path(key_path);
    std::string failed = rename_file(key_path, kept);
    if (failed.empty()) failed = rename_file(next_path(key_path), key_path);
    // K.next-at goes only after both renames succeeded. If the first rename fails, every file
    // stays where it was.
    if (failed.empty()) std::remove(time_path(key_path).c_str());
    return failed;
}

bool rendezvous_identity(const std::string& key_path, const KeyPair& current, KeyPair* out,
                         std::string* error) {
    if (!exists(identity_path(key_path))) {
        copy_key(current, out);
        return true;
    }
    return key_pair_load_or_create(identity_path(key_path), out, error);
}

}  // namespace varaved::gateway
