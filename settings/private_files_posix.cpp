/*
 * POSIX versions of the file helpers. Environment lookups treat an empty variable as unset.
 * Folders are created recursively. A file is replaced whole through mkstemp, fsync and rename. The
 * password prompt turns terminal echo off only while one line is read.
 */
#include "settings/private_files.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace varaved {

const char* env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool make_folders(const std::string& path) {
    if (path.empty()) return false;
    struct stat info {};
    // An existing path ends the recursion: the result is true only when it is a folder, so a file
    // standing there makes the whole call fail.
    if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    size_t slash = path.find_last_of('/');
    // The parent is made first; slash > 0 stops at the root, so "/a" never recurses into an empty
    // path, which would return false.
    if (slash != std::string::npos && slash > 0 && !make_folders(path.substr(0, slash)))
        return false;
    // EEXIST counts as success, covering a folder that appeared between the stat and the mkdir.
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool replace_file(const std::string& path, const std::string& text, mode_t mode) {
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());  // created 0600: a password never shows
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        ok = put > 0;
        if (ok) done += static_cast<size_t>(put);
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even after a failed write, so the descriptor is released either way; a close
    // error still fails the call.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    // On any failure the temporary is removed and the target keeps its old contents.
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

std::string read_secret_line(const char* prompt) {
    termios saved{};
    bool terminal = stdin_is_terminal() && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::fprintf(stderr, "%s", prompt);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    return line;
}

}  // namespace varaved
