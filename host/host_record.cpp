/*
 * Keeps a small text file listing the IPv4 and IPv6 routes and DNS changes this process made to
 * the host, so that a later run can undo them. Each entry kind has a validity check, a line
 * written by host_record_format and a parser that reads the same line back; the formatter writes
 * only entries that pass the checks, and the parser skips any line it cannot read. The add
 * functions load the whole file, ignore duplicates, append, and store it again through a temporary
 * file and a rename, stamping the current process as owner. The file's place is read from the
 * environment on each call.
 */
#include "host/host_record.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/dns.h"
#include "log/log.h"

namespace varaved {
namespace {

// Must be the exact first line; host_record_parse rejects any text whose first line differs, so a
// file of another format is never read as a record.
constexpr std::string_view kHeader = "varaved host record 1";
// The longest entries (route and route6) have 8 fields; a ninth slot catches any trailing text, so
// such a line gives a count of 9 and fails the exact count check.
constexpr int kFieldsMax = 9;

bool is_dotted4(std::string_view text) {
    if (text.empty() || text.size() > 15) return false;
    char buffer[16] = {};
    text.copy(buffer, text.size());
    in_addr address;
    return inet_pton(AF_INET, buffer, &address) == 1;
}

// IPv6 text as inet_ntop writes it (hex digits, colons, and dots of an embedded IPv4
// address), and nothing else: no zone, no brackets.
bool is_text6(std::string_view text) {
    // The character filter runs before inet_pton, so the text accepted is only what that filter
    // allows; the 46-byte buffer holds the 45-character maximum plus the terminator.
    if (text.empty() || text.size() > 45) return false;
    for (char c : text) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                     c == ':' || c == '.';
        if (!plain) return false;
    }
    char buffer[46] = {};
    text.copy(buffer, text.size());
    in6_addr address;
    return inet_pton(AF_INET6, buffer, &address) == 1;
}

// Interface names as the host hands them to us: short, and nothing a command line or
// this file could mistake for something else.
bool is_link_name(std::string_view text) {
    // No blank is allowed, so a name can never split into extra fields when a dns line is read
    // back.
    if (text.empty() || text.size() > 15) return false;
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-' || c == '.' || c == '@';
        if (!plain) return false;
    }
    return true;
}

// Absolute and at most 255 characters; control characters are refused so a newline can never end
// the line early, while blanks are allowed because the path is always the last field of its line.
bool is_file_path(std::string_view text) {
    if (text.empty() || text.size() > 255 || text[0] != '/') return false;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// A decimal number of 0 to 2^31 - 1, digits only.
bool parse_count(std::string_view text, int64_t* out) {
    // Ten digits at most keeps the int64 sum from overflowing, since 9999999999 is far below its
    // limit; the INT32_MAX check then rejects values such as "2147483648". Leading zeros are
    // accepted, and empty text or a sign fails.
    if (text.empty() || text.size() > 10) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > INT32_MAX) return false;
    *out = value;
    return true;
}

// Gives the word written in a dns line for each supported way, or null for any other value, which
// recorded_dns_valid uses to refuse unknown ways.
const char* way_name(int way) {
    switch (way) {
        case kDnsResolvectl: return "resolvectl";
        case kDnsResolvconf: return "resolvconf";
        case kDnsResolvFile: return "file";
        default: return nullptr;
    }
}

// The reverse of way_name; any unknown word gives kDnsUnchanged, which parse_dns treats as a bad
// line.
int way_from_name(std::string_view name) {
    for (int way : {kDnsResolvectl, kDnsResolvconf, kDnsResolvFile}) {
        if (name == way_name(way)) return way;
    }
    return kDnsUnchanged;
}

// Splits at single blanks; the last field takes the rest of the line.
int split_line(std::string_view line, std::string_view* fields, int max_fields) {
    // With max_fields 3, "dns file tun0 /etc/my resolv" gives "dns", "file" and "tun0 /etc/my
    // resolv". Two blanks in a row yield an empty field, and an empty line yields one empty field,
    // so count is at least 1 whenever max_fields is.
    int count = 0;
    while (count < max_fields) {
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos || count == max_fields - 1) {
            fields[count++] = line;
            break;
        }
        fields[count++] = line.substr(0, blank);
        line.remove_prefix(blank + 1);
    }
    return count;
}

// "owner PID": a process id, never 0.
bool parse_owner(const std::string_view* f, int count, int32_t* out) {
    int64_t pid = 0;
    // Exactly two fields; a failed parse leaves the owner already read untouched, so of several
    // valid owner lines the last wins.
    if (count != 2 || !parse_count(f[1], &pid) || pid == 0) return false;
    *out = static_cast<int32_t>(pid);
    return true;
}

bool parse_route(const std::string_view* f, int count, RecordedRoute* out) {
    int64_t if_index = 0;
    int64_t metric = 0;
    if (count != 8 || f[2] != "via" || f[4] != "dev" || f[6] != "metric") return false;
    if (!is_dotted4(f[1]) || !is_dotted4(f[3])) return false;
    if (!parse_count(f[5], &if_index) || if_index == 0 || !parse_count(f[7], &metric)) {
        return false;
    }
    *out = RecordedRoute{};
    f[1].copy(out->destination, f[1].size());
    f[3].copy(out->next_hop, f[3].size());
    out->if_index = static_cast<uint32_t>(if_index);
    out->metric = static_cast<int32_t>(metric);
    return true;
}

// "ADDRESS/PREFIX" of an IPv6 route.
bool parse_prefix6(std::string_view text, RecordedRoute6* out) {
    // "fd00::/64" gives destination "fd00::" and prefix 64; a missing slash, an empty prefix or
    // one above 128 fails.
    size_t slash = text.find('/');
    int64_t prefix = 0;
    if (slash == std::string_view::npos || !is_text6(text.substr(0, slash)) ||
        !parse_count(text.substr(slash + 1), &prefix) || prefix > 128) {
        return false;
    }
    text.substr(0, slash).copy(out->destination, slash);
    out->prefix_length = static_cast<int32_t>(prefix);
    return true;
}

// "route6 DEST/PREFIX via HOP dev N metric M"
bool parse_route6(const std::string_view* f, int count, RecordedRoute6* out) {
    int64_t if_index = 0;
    int64_t metric = 0;
    if (count != 8 || f[2] != "via" || f[4] != "dev" || f[6] != "metric") return false;
    if (!is_text6(f[3]) || !parse_count(f[5], &if_index) || if_index == 0 ||
        !parse_count(f[7], &metric)) {
        return false;
    }
    *out = RecordedRoute6{};
    // The prefix is parsed after the clear, so it is not wiped; on failure the slot is not counted
    // and the next entry overwrites it.
    if (!parse_prefix6(f[1], out)) return false;
    f[3].copy(out->next_hop, f[3].size());
    out->if_index = static_cast<uint32_t>(if_index);
    out->metric = static_cast<int32_t>(metric);
    return true;
}

// "unreachable6 DEST/PREFIX metric M"
bool parse_unreachable6(const std::string_view* f, int count, RecordedRoute6* out) {
    int64_t metric = 0;
    // An unreachable route has no next hop or interface, so those stay zero and only the
    // unreachable flag marks it.
    if (count != 4 || f[2] != "metric" || !parse_count(f[3], &metric)) return false;
    *out = RecordedRoute6{};
    if (!parse_prefix6(f[1], out)) return false;
    out->metric = static_cast<int32_t>(metric);
    out->unreachable = true;
    return true;
}

// "dns WAY NAME", or "dns file NAME PATH" where the path is the rest of the line.
bool parse_dns(std::string_view line, RecordedDns* out) {
    std::string_view f[3];
    // The raw line is split again rather than the caller's fields, so that a file path holding
    // blanks stays whole as the last field.
    if (split_line(line, f, 3) != 3) return false;
    int way = way_from_name(f[1]);
    if (way == kDnsUnchanged) return false;
    std::string_view name = f[2];
    std::string_view path;
    if (way == kDnsResolvFile) {
        std::string_view g[2];
        // For the file way the third field splits once more into the interface name and the path,
        // e.g. "tun0 /etc/resolv.conf"; the other ways keep the whole third field as the name and
        // an empty path.
        if (split_line(f[2], g, 2) != 2 || !is_file_path(g[1])) return false;
        name = g[0];
        path = g[1];
    }
    if (!is_link_name(name)) return false;
    *out = RecordedDns{};
    out->way = way;
    name.copy(out->if_name, name.size());
    path.copy(out->path, path.size());
    return true;
}

// Field-wise equality used by the add functions to skip an entry already recorded.
bool same_route(const RecordedRoute& a, const RecordedRoute& b) {
    return std::strcmp(a.destination, b.destination) == 0 &&
           std::strcmp(a.next_hop, b.next_hop) == 0 && a.if_index == b.if_index &&
           a.metric == b.metric;
}

bool same_route6(const RecordedRoute6& a, const RecordedRoute6& b) {
    return std::strcmp(a.destination, b.destination) == 0 && a.prefix_length == b.prefix_length &&
           std::strcmp(a.next_hop, b.next_hop) == 0 && a.if_index == b.if_index &&
           a.metric == b.metric && a.unreachable == b.unreachable;
}

bool same_dns(const RecordedDns& a, const RecordedDns& b) {
    return a.way == b.way && std::strcmp(a.if_name, b.if_name) == 0 &&
           std::strcmp(a.path, b.path) == 0;
}

// strnlen stops at the array's size, so an array without a terminator is never read past its end.
std::string_view bounded(const char* text, size_t capacity) {
    return std::string_view(text, strnlen(text, capacity));
}

}  // namespace

// Loops over partial writes and retries on EINTR; a write that returns 0 counts as failure rather
// than looping forever.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The index and metric limits match what parse_count accepts, so every entry this passes reads
// back unchanged.
bool recorded_route_valid(const RecordedRoute& route) {
    return is_dotted4(bounded(route.destination, sizeof route.destination)) &&
           is_dotted4(bounded(route.next_hop, sizeof route.next_hop)) && route.if_index > 0 &&
           route.if_index <= INT32_MAX && route.metric >= 0;
}

bool recorded_route6_valid(const RecordedRoute6& route) {
    if (!is_text6(bounded(route.destination, sizeof route.destination)) ||
        route.prefix_length < 0 || route.prefix_length > 128 || route.metric < 0) {
        return false;
    }
    // An unreachable entry carries no hop or interface, so only the destination, prefix and metric
    // are checked.
    if (route.unreachable) return true;
    return is_text6(bounded(route.next_hop, sizeof route.next_hop)) && route.if_index > 0 &&
           route.if_index <= INT32_MAX;
}

bool recorded_dns_valid(const RecordedDns& dns) {
    if (way_name(dns.way) == nullptr) return false;
    if (!is_link_name(bounded(dns.if_name, sizeof dns.if_name))) return false;
    std::string_view path = bounded(dns.path, sizeof dns.path);
    // A path is required for the file way and must be empty for the others, matching the two dns
    // line shapes.
    return dns.way == kDnsResolvFile ? is_file_path(path) : path.empty();
}

std::string host_record_format(const HostRecord& record) {
    std::string text(kHeader);
    text += '\n';
    // The longest valid line is a dns file line of about 281 characters (255 of path, 15 of name
    // and the fixed words), so it fits.
    char line[400];
    // An owner of 0 or less writes no line, since parse_owner would refuse it.
    if (record.owner_pid > 0) {
        std::snprintf(line, sizeof line, "owner %d\n", record.owner_pid);
        text += line;
    }
    // Counts above the array size are clamped, and invalid entries are skipped, so the text always
    // parses back to the entries that passed.
    for (int i = 0; i < record.route_count && i < kRecordRoutesMax; ++i) {
        const RecordedRoute& route = record.routes[i];
        if (!recorded_route_valid(route)) continue;
        std::snprintf(line, sizeof line, "route %s via %s dev %u metric %d\n",
                      route.destination, route.next_hop, route.if_index, route.metric);
        text += line;
    }
    for (int i = 0; i < record.route6_count && i < kRecordRoutes6Max; ++i) {
        const RecordedRoute6& route = record.routes6[i];
        if (!recorded_route6_valid(route)) continue;
        if (route.unreachable) {
            std::snprintf(line, sizeof line, "unreachable6 %s/%d metric %d\n", route.destination,
                          route.prefix_length, route.metric);
        } else {
            std::snprintf(line, sizeof line, "route6 %s/%d via %s dev %u metric %d\n",
                          route.destination, route.prefix_length, route.next_hop, route.if_index,
                          route.metric);
        }
        text += line;
    }
    for (int i = 0; i < record.dns_count && i < kRecordDnsMax; ++i) {
        const RecordedDns& dns = record.dns[i];
        if (!recorded_dns_valid(dns)) continue;
        if (dns.way == kDnsResolvFile) {
            std::snprintf(line, sizeof line, "dns file %s %s\n", dns.if_name, dns.path);
        } else {
            std::snprintf(line, sizeof line, "dns %s %s\n", way_name(dns.way), dns.if_name);
        }
        text += line;
    }
    return text;
}

bool host_record_parse(const char* text, size_t length, HostRecord& out) {
    // Reset first, so a failed parse still leaves an empty record and never stale entries.
    out = HostRecord{};
    if (text == nullptr) return false;
    std::string_view rest(text, length);
    bool header_seen = false;
    // Only whole lines count: a cut-off last line could read as another valid entry
    // ("dev 12" cut to "dev 1").
    for (size_t end; (end = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(end + 1)) {
        std::string_view line = rest.substr(0, end);
        if (!header_seen) {
            // A text that does not open with the header is refused as a whole.
            if (line != kHeader) return false;
            header_seen = true;
            continue;
        }
        std::string_view fields[kFieldsMax];
        int count = split_line(line, fields, kFieldsMax);
        // Unknown words and lines for an array already full are ignored; route6 and unreachable6
        // lines share one array and count.
        if (fields[0] == "owner") {
            parse_owner(fields, count, &out.owner_pid);
        } else if (fields[0] == "route" && out.route_count < kRecordRoutesMax) {
            if (parse_route(fields, count, &out.routes[out.route_count])) ++out.route_count;
        } else if (fields[0] == "route6" && out.route6_count < kRecordRoutes6Max) {
            if (parse_route6(fields, count, &out.routes6[out.route6_count])) ++out.route6_count;
        } else if (fields[0] == "unreachable6" && out.route6_count < kRecordRoutes6Max) {
            if (parse_unreachable6(fields, count, &out.routes6[out.route6_count])) {
                ++out.route6_count;
            }
        } else if (fields[0] == "dns" && out.dns_count < kRecordDnsMax) {
            if (parse_dns(line, &out.dns[out.dns_count])) ++out.dns_count;
        }
    }
    // True once the header was seen, even with no entries; a text without any newline is refused.
    return header_seen;
}

std::string host_record_path() {
    // An empty variable counts as unset. Without it, an absolute XDG_RUNTIME_DIR such as
    // "/run/user/1000" gives "/run/user/1000/varaved/host-record", and otherwise
    // "/run/varaved/host-record".
    const char* chosen = std::getenv("VARAVED_HOST_RECORD");
    if (chosen != nullptr && chosen[0] != '\0') return chosen;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime != nullptr && runtime[0] == '/' ? runtime : "/run";
    return folder + "/varaved/host-record";
}

bool host_record_load(HostRecord& out) {
    out = HostRecord{};
    int fd = open(host_record_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // At most kRecordFileMax bytes are read; if a longer file is cut mid-line, the parser drops
    // that partial line.
    std::string text(kRecordFileMax, '\0');
    size_t filled = 0;
    while (filled < text.size()) {
        ssize_t n = read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    close(fd);
    return host_record_parse(text.data(), filled, out);
}

bool host_record_store(const HostRecord& record) {
    std::string path = host_record_path();
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // Only the last folder is ours to make; a missing runtime folder above it
        // means this is not the place.
        mkdir(path.substr(0, slash).c_str(), 0700);
    }
    // The process id in the temporary name keeps two processes from writing the same temporary
    // file; the rename then replaces the record in one step, so readers see the old or the new
    // file whole.
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_errno(LogLevel::warning, errno, "host", "cannot write the host record %s",
                  temporary.c_str());
        return false;
    }
    HostRecord owned = record;
    // The stored record always names the process storing it as owner, whatever owner_pid the
    // caller passed.
    owned.owner_pid = static_cast<int32_t>(getpid());
    bool written = write_all(fd, host_record_format(owned)) && fsync(fd) == 0;
    // Saved before close, which can change errno, so a write or fsync failure is logged with its
    // own cause.
    int write_error = errno;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        log_errno(LogLevel::warning, written ? errno : write_error, "host",
                  "cannot store the host record %s", path.c_str());
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool host_record_add_route(const RecordedRoute& route) {
    if (!recorded_route_valid(route)) return false;
    HostRecord record;
    // A missing or unreadable file leaves an empty record, so the store below replaces it with
    // just the new entry.
    host_record_load(record);
    for (int i = 0; i < record.route_count; ++i) {
        // An entry already recorded counts as success without writing the file again.
        if (same_route(record.routes[i], route)) return true;
    }
    if (record.route_count >= kRecordRoutesMax) return false;
    record.routes[record.route_count++] = route;
    return host_record_store(record);
}

bool host_record_add_route6(const RecordedRoute6& route) {
    if (!recorded_route6_valid(route)) return false;
    HostRecord record;
    host_record_load(record);
    for (int i = 0; i < record.route6_count; ++i) {
        if (same_route6(record.routes6[i], route)) return true;
    }
    if (record.route6_count >= kRecordRoutes6Max) return false;
    record.routes6[record.route6_count++] = route;
    return host_record_store(record);
}

bool host_record_add_dns(const RecordedDns& dns) {
    if (!recorded_dns_valid(dns)) return false;
    HostRecord record;
    host_record_load(record);
    for (int i = 0; i < record.dns_count; ++i) {
        if (same_dns(record.dns[i], dns)) return true;
    }
    if (record.dns_count >= kRecordDnsMax) return false;
    record.dns[record.dns_count++] = dns;
    return host_record_store(record);
}

// Errors are ignored; a missing file is already the wanted end state.
void host_record_remove() { unlink(host_record_path().c_str()); }

}  // namespace varaved
