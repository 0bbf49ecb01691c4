// DNS on Linux. Three ways, taken in this order of preference:
//  - systemd-resolved keeps DNS servers per link: the adapter's link gets the server
//    and the "~." routing domain, so every lookup goes to it while the link exists;
//  - resolvconf keeps one record per link and merges them into resolv.conf;
//  - otherwise resolv.conf itself is rewritten. The previous file (or symbolic link)
//    is kept beside it as resolv.conf.varaved-kept, or where VARAVED_RESOLV_KEPT says
//    (the service's own folder, so that its sandbox opens only resolv.conf in /etc
//    for writing), and put back on revert. The
//    rewritten file starts with a marker line, so a revert can tell whether the file
//    is still ours or the host has written a newer one since (which then stands).
#include "host/dns.h"
#include "host/host_record.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "host/command.h"
#include "log/log.h"

namespace varaved {
namespace {

constexpr const char* kKeptSuffix = ".varaved-kept";
constexpr const char* kDefaultResolvPath = "/etc/resolv.conf";
constexpr const char* kMarker = "# varaved:";
constexpr const char* kKeptAs = " the previous file is kept as ";
constexpr size_t kResolvFileMax = 256 * 1024;
constexpr int kToolSeconds = 10;

bool read_file(const std::string& path, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || out.size() + static_cast<size_t>(n) > kResolvFileMax) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool write_new_file(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool written = write_all(fd, text) && fsync(fd) == 0 && fchmod(fd, mode) == 0;
    return close(fd) == 0 && written;
}

// Readers see either the old or the new file. A resolv.conf that is a mount point (a
// container's, or `ip netns exec`'s bind mount) cannot be renamed over: it is then
// rewritten in place.
bool replace_file(const std::string& path, const std::string& text) {
    std::string temporary = path + ".varaved-tmp";
    if (write_new_file(temporary, text, 0644) && rename(temporary.c_str(), path.c_str()) == 0) {
        return true;
    }
    unlink(temporary.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = write_all(fd, text);
    return close(fd) == 0 && written;
}

std::string kept_path(const std::string& path) {
    const char* chosen = std::getenv("VARAVED_RESOLV_KEPT");
    return chosen != nullptr && chosen[0] != '\0' ? chosen : path + kKeptSuffix;
}

bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// The kept file's path that the marker line of our resolv.conf names ("... is kept as
// PATH"); empty when the file is not ours or names none.
std::string kept_named_in(const std::string& path) {
    std::string text;
    if (!read_file(path, text) || text.compare(0, std::strlen(kMarker), kMarker) != 0) return {};
    std::string line = text.substr(0, text.find('\n'));
    size_t at = line.find(kKeptAs);
    return at == std::string::npos ? std::string() : line.substr(at + std::strlen(kKeptAs));
}

// Where a revert finds the host's file: where this process keeps it, else where the file
// says the keeper put it (varaved-cli cleanup after the service, which keeps it in its
// state folder). Empty when there is none: there was no resolv.conf before ours.
std::string kept_for_revert(const std::string& path) {
    for (const std::string& candidate : {kept_path(path), kept_named_in(path)}) {
        if (!candidate.empty() && exists(candidate)) return candidate;
    }
    return {};
}

bool is_link(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool carries_marker(const std::string& path) {
    std::string text;
    return read_file(path, text) && text.compare(0, std::strlen(kMarker), kMarker) == 0;
}

// Keeps the directory entry as it is: a symbolic link stays a link (to be put back
// as one), a file is copied with its mode. Nothing to keep when there is no file.
bool keep_original(const std::string& path, const std::string& kept) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT;
    std::string temporary = kept + ".tmp";
    unlink(temporary.c_str());
    if (S_ISLNK(status.st_mode)) {
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length < 0) return false;
        target[length] = '\0';
        if (symlink(target, temporary.c_str()) != 0) return false;
    } else {
        std::string text;
        if (!read_file(path, text) || !write_new_file(temporary, text, status.st_mode & 07777)) {
            unlink(temporary.c_str());
            return false;
        }
    }
    if (rename(temporary.c_str(), kept.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The new file: our server first and alone, since every lookup is to go through the
// tunnel; the old search domains and options stay, they say nothing about servers.
std::string tunnel_resolv_text(const std::string& old_text, const std::string& kept,
                               const char* server) {
    std::string text = std::string(kMarker) + " lookups go through the tunnel;" + kKeptAs + kept +
                       "\nnameserver " + server + "\n";
    size_t start = 0;
    while (start < old_text.size()) {
        size_t end = old_text.find('\n', start);
        if (end == std::string::npos) end = old_text.size();
        std::string line = old_text.substr(start, end - start);
        if (line.rfind("search", 0) == 0 || line.rfind("domain", 0) == 0 ||
            line.rfind("options", 0) == 0) {
            text += line + "\n";
        }
        start = end + 1;
    }
    return text;
}

bool point_file(const char* server) {
    std::string path = dns_resolv_path();
    std::string kept = kept_path(path);
    // A link is replaced by a file beside it and put back the same way; kept elsewhere,
    // the folder holding it may not be writable, and a rewrite in place would write
    // through the link into a file not ours.
    if (kept != path + kKeptSuffix && is_link(path)) {
        log_warning("host", "dns: %s is a link and the previous file would be kept apart, "
                    "in %s: left as it is", path.c_str(), kept.c_str());
        return false;
    }
    std::string old_text;
    if (carries_marker(path)) {
        // Pointed once already: the kept file is still the host's own.
        read_file(kept, old_text);
    } else {
        read_file(path, old_text);
        // A change the host cannot be given back is not made.
        if (!keep_original(path, kept)) return false;
    }
    return replace_file(path, tunnel_resolv_text(old_text, kept, server));
}

void revert_file() {
    std::string path = dns_resolv_path();
    std::string kept = kept_for_revert(path);
    bool have_kept = !kept.empty();
    if (!carries_marker(path)) {
        // The host wrote resolv.conf after us (a DHCP client, the administrator):
        // its file is newer than the one we kept.
        if (have_kept) unlink(kept.c_str());
        return;
    }
    if (!have_kept) {
        unlink(path.c_str());  // there was no resolv.conf before ours
        return;
    }
    if (rename(kept.c_str(), path.c_str()) == 0) return;
    std::string text;
    if (read_file(kept, text) && replace_file(path, text)) unlink(kept.c_str());
}

bool is_server_text(const char* text) {
    in_addr address;
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

bool is_link_name(const char* name) {
    return name != nullptr && name[0] != '\0' && name[0] != '-' && std::strlen(name) < 16;
}

}  // namespace

const char* dns_resolv_path() {
    const char* chosen = std::getenv("VARAVED_RESOLV_CONF");
    return chosen != nullptr && chosen[0] != '\0' ? chosen : kDefaultResolvPath;
}

int dns_way_pick() {
    const char* chosen = std::getenv("VARAVED_RESOLV_CONF");
    if (chosen != nullptr && chosen[0] != '\0') return kDnsResolvFile;
    // resolved serves this socket while it runs; its folder alone may be a leftover.
    if (access("/run/systemd/resolve/io.systemd.Resolve", F_OK) == 0 &&
        command_found("resolvectl")) {
        return kDnsResolvectl;
    }
    if (command_found("resolvconf")) return kDnsResolvconf;
    return kDnsResolvFile;
}

namespace {

const char* dns_way_text(int way) {
    switch (way) {
        case kDnsResolvectl: return "resolvectl";
        case kDnsResolvconf: return "resolvconf";
        case kDnsResolvFile: return "the resolver file";
        default: return "no way";
    }
}

bool point_by_way(int way, const char* if_name, const char* server) {
    if (!is_server_text(server)) return false;
    switch (way) {
        case kDnsResolvectl: {
            if (!is_link_name(if_name)) return false;
            const char* dns[] = {"resolvectl", "dns", if_name, server, nullptr};
            const char* domain[] = {"resolvectl", "domain", if_name, "~.", nullptr};
            return command_run(dns, nullptr, kToolSeconds) == 0 &&
                   command_run(domain, nullptr, kToolSeconds) == 0;
        }
        case kDnsResolvconf: {
            if (!is_link_name(if_name)) return false;
            const char* add[] = {"resolvconf", "-a", if_name, nullptr};
            std::string input = std::string("nameserver ") + server + "\n";
            return command_run(add, input.c_str(), kToolSeconds) == 0;
        }
        case kDnsResolvFile:
            return point_file(server);
        default:
            return false;
    }
}

}  // namespace

// One line per change: "dns set 10.8.0.1 on varaved0 (resolvectl)".
bool dns_point(int way, const char* if_name, const char* server) {
    bool done = point_by_way(way, if_name, server);
    if (done) {
        log_notice("host", "dns set %s on %s (%s)", server != nullptr ? server : "",
                   if_name != nullptr ? if_name : "", dns_way_text(way));
    } else {
        log_warning("host", "dns set %s on %s (%s) failed", server != nullptr ? server : "",
                    if_name != nullptr ? if_name : "", dns_way_text(way));
    }
    return done;
}

void dns_revert(int way, const char* if_name) {
    log_notice("host", "dns revert on %s (%s)", if_name != nullptr ? if_name : "",
               dns_way_text(way));
    switch (way) {
        case kDnsResolvectl: {
            if (!is_link_name(if_name)) return;
            const char* revert[] = {"resolvectl", "revert", if_name, nullptr};
            command_run(revert, nullptr, kToolSeconds);
            break;
        }
        case kDnsResolvconf: {
            if (!is_link_name(if_name)) return;
            const char* remove[] = {"resolvconf", "-d", if_name, nullptr};
            command_run(remove, nullptr, kToolSeconds);
            break;
        }
        case kDnsResolvFile:
            revert_file();
            break;
        default:
            break;
    }
}

}  // namespace varaved
