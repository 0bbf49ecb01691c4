// The gateway's long-term key file: one line, the standard base64 of the 32-byte
// secret key (the public key follows from it). Written whole into a private temporary
// file beside it, synced, then linked into place: the name appears only with the whole
// key behind it, and the link fails where another gateway made the key first, so two
// gateways started at once read one key and never a half-written one. A key file that
// is not exactly that line is refused rather than replaced (a gateway that silently made
// itself a new key would lock out every client that pinned the old one), and so is one
// that group or others may open: its secret may have been read.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "secure/secure.h"

namespace varaved {
namespace {

constexpr size_t kKeyTextLength = 44;
// Room for the line, its newline and one byte more to tell a longer file.
constexpr size_t kReadRoom = kKeyTextLength + 2;

std::string system_error(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads at most `room` bytes; -1 on a read error.
ssize_t read_some(int fd, char* out, size_t room) {
    size_t total = 0;
    while (total < room) {
        ssize_t n = ::read(fd, out + total, room - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

// The line as the file holds it, or false when it is anything else.
bool parse_key_file(const char* text, size_t length, KeyPair* out) {
    if (length == kKeyTextLength + 1 && text[kKeyTextLength] == '\n') length = kKeyTextLength;
    if (length != kKeyTextLength) return false;
    uint8_t secret[kKeySize];
    if (!key_from_text(std::string_view(text, length), secret)) return false;
    std::memcpy(out->secret_key, secret, kKeySize);
    sodium_memzero(secret, sizeof secret);
    return crypto_scalarmult_base(out->public_key, out->secret_key) == 0;
}

enum class ReadResult { kRead, kMissing, kFailed };

ReadResult read_key_file(const std::string& path, KeyPair* out, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::kMissing;
        *error = system_error("cannot read the key file", path);
        return ReadResult::kFailed;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        *error = system_error("cannot read the key file", path);
        ::close(fd);
        return ReadResult::kFailed;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *error = "the key file " + path + " is open to group or others (mode " + mode +
                 "): its secret may have been read; if it was not, make it private with "
                 "chmod 600 " + path + " (or remove it for a new key, which every client "
                 "must then accept)";
        ::close(fd);
        return ReadResult::kFailed;
    }
    char text[kReadRoom];
    ssize_t length = read_some(fd, text, sizeof text);
    int read_errno = errno;
    ::close(fd);
    if (length < 0) {
        errno = read_errno;
        *error = system_error("cannot read the key file", path);
        return ReadResult::kFailed;
    }
    bool parsed = parse_key_file(text, static_cast<size_t>(length), out);
    sodium_memzero(text, sizeof text);
    if (!parsed) {
        *error = "not a key file (one line of a base64 key expected): " + path;
        return ReadResult::kFailed;
    }
    return ReadResult::kRead;
}

enum class CreateResult { kCreated, kExists, kFailed };

// The folder's entry of a new file survives a crash only once the folder is synced.
void sync_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The key into a private temporary file beside `path`; its name, or empty and errno.
std::string write_temporary(const std::string& path, const KeyPair& key) {
    std::string temporary = path + ".new-XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600, made exclusively
    if (fd < 0) return {};
    std::string line = key_to_text(key.secret_key) + "\n";
    // The mode again in case the file system ignored it at creation.
    bool written =
        ::fchmod(fd, 0600) == 0 && write_all(fd, line.data(), line.size()) && ::fsync(fd) == 0;
    int write_errno = errno;
    sodium_memzero(line.data(), line.size());
    if (::close(fd) != 0 && written) {
        written = false;
        write_errno = errno;
    }
    if (!written) {
        ::unlink(temporary.c_str());  // never leave a half-written key behind
        errno = write_errno;
        return {};
    }
    return temporary;
}

CreateResult create_key_file(const std::string& path, KeyPair* out, std::string* error) {
    if (!key_pair_generate(out)) {
        *error = "cannot make a key pair";
        return CreateResult::kFailed;
    }
    std::string temporary = write_temporary(path, *out);
    if (temporary.empty()) {
        *error = system_error("cannot write the key file", path);
        return CreateResult::kFailed;
    }
    // link, unlike rename, never replaces: a key another gateway put there first stays.
    int linked = ::link(temporary.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        if (link_errno == EEXIST) return CreateResult::kExists;
        errno = link_errno;
        *error = system_error("cannot create the key file", path);
        return CreateResult::kFailed;
    }
    sync_folder(path);
    return CreateResult::kCreated;
}

}  // namespace

namespace {
bool refuse(KeyPair* out) {
    sodium_memzero(out->secret_key, kKeySize);
    sodium_memzero(out->public_key, kKeySize);
    return false;
}
}  // namespace

bool key_pair_load_or_create(const std::string& path, KeyPair* out, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (!secure_init()) {
        *error = "libsodium cannot start";
        return false;
    }
    // Two rounds: a file made by someone else between our read and our create is read.
    for (int round = 0; round < 2; ++round) {
        switch (read_key_file(path, out, error)) {
            case ReadResult::kRead:
                return true;
            case ReadResult::kFailed:
                return refuse(out);
            case ReadResult::kMissing:
                break;
        }
        switch (create_key_file(path, out, error)) {
            case CreateResult::kCreated:
                return true;
            case CreateResult::kFailed:
                return refuse(out);
            case CreateResult::kExists:
                break;
        }
    }
    *error = "the key file keeps appearing and vanishing: " + path;
    return refuse(out);
}

}  // namespace varaved
