// Pointing the host's name resolution at one server while all traffic goes through the
// tunnel, and taking that back. One source file per operating system (dns_linux.cpp).
#pragma once

#include <cstdint>

namespace varaved {

// The ways a host takes DNS servers. Numbers are stored in the recovery record.
enum DnsWay : int32_t {
    kDnsUnchanged = 0,
    kDnsResolvectl = 1,   // systemd-resolved, per link
    kDnsResolvconf = 2,   // the resolvconf program, per link
    kDnsResolvFile = 3,   // resolv.conf rewritten, the previous file kept beside it
};

// The way this host takes: resolvectl when systemd-resolved runs, else resolvconf when
// it is installed, else the file. With VARAVED_RESOLV_CONF set, always the file (that
// variable names it), so that tests never reach a resolver service of the real host.
int dns_way_pick();

// The resolv.conf the file way rewrites: VARAVED_RESOLV_CONF, else /etc/resolv.conf.
const char* dns_resolv_path();

// Sends the host's lookups to `server` through link `if_name`. True when done.
bool dns_point(int way, const char* if_name, const char* server);

// Takes back what dns_point did the same way. Harmless when nothing is left to undo.
void dns_revert(int way, const char* if_name);

}  // namespace varaved
