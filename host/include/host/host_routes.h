// The route-table operations beneath host_apply, host_tick and host_restore, and the
// checks that keep bad input out of the host. Callers hold HostContext::lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host.h"
#include "host/host_record.h"
#include "host/route_table.h"

namespace varaved {

// Dotted IPv4 text, strictly (no leading zeros, no trailing text): true and the address
// in host byte order. At most `capacity` bytes of `text` are read.
bool ipv4_parse(const char* text, size_t capacity, uint32_t* out);

// The prefix length of a dotted mask (0..32); -1 when the text does not parse or the
// mask's one bits are not contiguous from the top.
int mask_prefix_length(const char* text, size_t capacity);

// Deletes every route on the adapter (but those the host keeps for the adapter's own
// address), our host routes to the pinned server and peer on other interfaces (IPv4
// and IPv6), and our unreachable IPv6 half routes.
void routes_cleanup(HostContext& host);

// The IPv6 route a record entry describes, marked ours.
Route6Row route6_row_of(const RecordedRoute6& entry);

// Canonical text of an IPv6 address text (at most `capacity` bytes read); empty when
// it is none, or an IPv4-mapped address (whose traffic is IPv4).
std::string ipv6_canonical(const char* text, size_t capacity);

// Deletes every route to 0.0.0.0 (whatever its prefix) on another interface than the
// adapter. Not used by host_tick: see redirect_all_traffic in host_config.cpp.
void default_routes_delete(HostContext& host);

// 1 and saved_gateway (with its interface) set from the host's default route; 0 when
// there is none, saved_gateway then keeps what it held.
int default_gateway_find(HostContext& host);

// The metric for the routes into the adapter once the adapter's address is in place;
// -1 while it is not.
int adapter_metric_find(HostContext& host);

// 1 when a route on the adapter leads to `destination` through next_hop.
int route_exists(HostContext& host, const char* destination);

// Adds destination/mask through `next_hop` on the adapter. 1 added; 0 when the host
// refused it or a text does not parse, the mask is not contiguous or the destination
// has bits outside the mask.
int route_add(HostContext& host, const char* destination, const char* mask,
              const char* next_hop, int metric);

}  // namespace varaved
