// The recovery record: what host configuration changed outside the adapter, written
// down before each change, so that the next start can undo what a killed process left.
//
// Only three kinds of change outlive the adapter's interface: the host routes that keep
// the rendezvous server and the gateway endpoint outside the tunnel (IPv4 and IPv6),
// the unreachable IPv6 routes that keep IPv6 out of the host's own default route while
// all traffic goes into the tunnel, and the DNS setting. Everything on the adapter
// vanishes with it.
//
// The file is text, one change a line, after a header line:
//
//   varaved host record 1
//   owner 4711
//   route 198.51.100.1 via 10.1.0.1 dev 2 metric 1
//   route6 2001:db8:100::2/128 via fe80::1 dev 2 metric 1
//   unreachable6 ::/1 metric 1
//   dns resolvectl varaved0
//   dns resolvconf varaved0
//   dns file varaved0 /etc/resolv.conf
//
// "dns file" names the resolv.conf that was rewritten (the rest of the line); the old
// file is kept beside it (dns_linux.cpp). "owner" names the process that wrote the
// record; a record without it was left by an older version, whose owner is gone. A
// line that does not parse is skipped (an older reader skips "owner" the same way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varaved {

inline constexpr int kRecordRoutesMax = 8;
inline constexpr int kRecordRoutes6Max = 8;
inline constexpr int kRecordDnsMax = 4;
inline constexpr size_t kRecordFileMax = 64 * 1024;  // a record is a few hundred bytes

struct RecordedRoute {
    char destination[16] = {};  // a host route: prefix length 32
    char next_hop[16] = {};     // "0.0.0.0": straight onto the link
    uint32_t if_index = 0;
    int32_t metric = 0;
};

// An IPv6 route of ours that outlives the adapter: a host route through the host's
// own IPv6 gateway, or an unreachable route (no next hop, no interface).
struct RecordedRoute6 {
    char destination[46] = {};
    int32_t prefix_length = 0;  // 0..128
    char next_hop[46] = {};     // host routes only: "::" straight onto the link
    uint32_t if_index = 0;      // host routes only
    int32_t metric = 0;
    bool unreachable = false;
};

struct RecordedDns {
    int32_t way = 0;  // a DnsWay other than kDnsUnchanged
    char if_name[16] = {};
    char path[256] = {};  // the file way only: the resolv.conf that was rewritten
};

struct HostRecord {
    int32_t owner_pid = 0;  // the process that wrote the record; 0 when none is named
    int32_t route_count = 0;
    RecordedRoute routes[kRecordRoutesMax];
    int32_t route6_count = 0;
    RecordedRoute6 routes6[kRecordRoutes6Max];
    int32_t dns_count = 0;
    RecordedDns dns[kRecordDnsMax];
};

// Whether an entry could be written and read back as it is.
bool recorded_route_valid(const RecordedRoute& route);
bool recorded_route6_valid(const RecordedRoute6& route);
bool recorded_dns_valid(const RecordedDns& dns);

// The text of a record (its valid entries only).
std::string host_record_format(const HostRecord& record);

// Reads a record's text. False when the text is not a record (no header line); lines
// that do not parse and entries beyond the limits are skipped.
bool host_record_parse(const char* text, size_t length, HostRecord& out);

// The file: VARAVED_HOST_RECORD when set, else $XDG_RUNTIME_DIR/varaved/host-record,
// else /run/varaved/host-record.
std::string host_record_path();

// False when there is no record (or no readable one).
bool host_record_load(HostRecord& out);

// Writes the record atomically (temporary file and rename), its folder made when
// missing, with this process named as its owner. False when it could not be written.
bool host_record_store(const HostRecord& record);

// Adds one entry to the stored record (an equal entry is not added twice).
bool host_record_add_route(const RecordedRoute& route);
bool host_record_add_route6(const RecordedRoute6& route);
bool host_record_add_dns(const RecordedDns& dns);

void host_record_remove();

// Writes all of `text` to a descriptor, through short writes and interruptions. The
// record and the kept resolv.conf are both written with it.
bool write_all(int fd, const std::string& text);

}  // namespace varaved
