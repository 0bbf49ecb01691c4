// Undoing what a process that died while configured left outside the adapter.
#include <cstring>

#include "host/dns.h"
#include "host/host.h"
#include "host/host_record.h"
#include "host/host_system.h"

namespace varaved {

void host_recover_with(HostSystem& system) {
    HostRecord record;
    if (host_record_load(record)) {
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
    // A file that is no record is of no use either.
    host_record_remove();
}

void host_recover() { host_recover_with(host_system_default()); }

}  // namespace varaved
