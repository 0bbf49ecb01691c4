// Undoing what a process that died while configured left outside the adapter, once this
// process owns the host's configuration.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/dns.h"
#include "host/host.h"
#include "host/host_owner.h"
#include "host/host_record.h"
#include "host/host_routes.h"
#include "host/host_system.h"
#include "log/log.h"

namespace varaved {
namespace {

void undo_record(HostSystem& system, const HostRecord& record) {
    for (int i = 0; i < record.route_count; ++i) {
        const RecordedRoute& recorded = record.routes[i];
        RouteRow row;
        std::memcpy(row.destination, recorded.destination, sizeof row.destination);
        row.prefix_length = 32;
        std::memcpy(row.next_hop, recorded.next_hop, sizeof row.next_hop);
        row.if_index = recorded.if_index;
        row.metric = recorded.metric;
        // Marked ours: the delete can only ever match a route we added.
        row.origin = RouteOrigin::kOurs;
        system.delete_route(row);
    }
    for (int i = 0; i < record.route6_count; ++i) {
        system.delete_route6(route6_row_of(record.routes6[i]));
    }
    for (int i = 0; i < record.dns_count; ++i) {
        const RecordedDns& dns = record.dns[i];
        // Only the resolv.conf this process would rewrite is put back: a record
        // names a file, and no other file is ours to replace.
        if (dns.way == kDnsResolvFile && std::strcmp(dns.path, system.dns_resolv_path()) != 0) {
            continue;
        }
        system.dns_revert(dns.way, dns.if_name);
    }
}

// A record's owner lives when it is another process that still runs. Asked only when
// the lock cannot tell; a record without an owner was left by an older version.
bool record_owner_runs(const HostRecord& record) {
    return record.owner_pid > 0 && record.owner_pid != static_cast<int32_t>(getpid()) &&
           host_process_runs(record.owner_pid);
}

int refuse(int32_t owner, int32_t* live_owner) {
    if (live_owner != nullptr) *live_owner = owner;
    log_error("host",
              "another tunnel client (process %d) configures this host's network; its routes "
              "and DNS are left alone (lock %s)",
              owner, host_owner_lock_path().c_str());
    return -1;
}

}  // namespace

int host_recover_with(HostSystem& system, int32_t* live_owner) {
    int32_t other = 0;
    HostOwnerClaim claim = host_owner_claim(&other);
    if (claim == HostOwnerClaim::kLiveOther) return refuse(other, live_owner);
    HostRecord record;
    bool loaded = host_record_load(record);
    if (loaded && claim == HostOwnerClaim::kUnavailable && record_owner_runs(record)) {
        return refuse(record.owner_pid, live_owner);
    }
    if (loaded) undo_record(system, record);
    // A file that is no record is of no use either.
    host_record_remove();
    return 0;
}

int host_recover(int32_t* live_owner) { return host_recover_with(host_system_default(), live_owner); }

}  // namespace varaved
