/*
 * Keeps one control request line in a file. `load` reads the first line and accepts it only when
 * it parses as a connect or disconnect. `record` writes the line to a ".new" file beside the
 * target, sets mode 0600, syncs it and renames it over the old file, so a reader finds either the
 * old text or the new text whole. Both report failure through the `error` out-parameter.
 */
#include "service/desired_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace varaved::service {
namespace {

std::string system_error(const std::string& what, int number) {
    return what + ": " + std::strerror(number);
}

}  // namespace

bool is_desired_state(const control::Request& request) {
    return request.kind == control::RequestKind::kConnect ||
           request.kind == control::RequestKind::kDisconnect;
}

std::optional<control::Request> DesiredState::load(std::string& error) const {
    std::ifstream file(path_);
    if (!file) {
        // A missing file is not an error: nullopt with `error` untouched means nothing was
        // recorded, while any other open failure fills `error`.
        if (errno != ENOENT) error = system_error("cannot read " + path_, errno);
        return std::nullopt;
    }
    std::string line;
    std::getline(file, line);
    control::Request request;
    std::string fault;
    // Only the first line counts; a line that fails to parse, or parses as some other kind of
    // request, is refused, with the parser's reason added when it gave one.
    if (!control::parse_request(line, request, fault) || !is_desired_state(request)) {
        error = path_ + ": not a recorded connect or disconnect" +
                (fault.empty() ? std::string() : " (" + fault + ")");
        return std::nullopt;
    }
    return request;
}

bool DesiredState::record(const control::Request& request, std::string& error) const {
    std::string text = control::request_line(request);
    // The file always ends with one line feed, whether or not request_line supplied it.
    if (text.empty() || text.back() != '\n') text += '\n';
    std::string temporary = path_ + ".new";
    // O_NOFOLLOW refuses a symbolic link at the temporary path, and O_TRUNC drops text left by an
    // earlier failed write.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = system_error("cannot write " + temporary, errno);
        return false;
    }
    // An older file of another mode is replaced, never widened: the mode is set anew.
    bool written = fchmod(fd, 0600) == 0 &&
                   write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   fsync(fd) == 0;
    // errno is kept before close, which may overwrite it.
    int saved = errno;
    close(fd);
    // rename swaps the files in one step; on any failure the temporary is unlinked so nothing is
    // left beside the state file.
    if (!written || rename(temporary.c_str(), path_.c_str()) != 0) {
        error = system_error("cannot write " + path_, written ? errno : saved);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace varaved::service
