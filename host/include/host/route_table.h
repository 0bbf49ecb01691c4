// The host's IPv4 and IPv6 route tables and link settings, as host configuration
// needs them.
// One source file per operating system implements this header (route_table_linux.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace varaved {

// Who put a route into the table. Host configuration deletes only what it may own: its
// own routes, never the ones that come with an interface address.
enum class RouteOrigin : int32_t {
    kOther = 0,    // the administrator, a DHCP client, another program
    kAddress = 1,  // kept by the host for an interface's own address and network
    kOurs = 2,     // added through route_table_add
};

// One row of the main IPv4 table. Rows are compared through their dotted texts.
struct RouteRow {
    char destination[16] = {};
    int32_t prefix_length = 0;
    char next_hop[16] = {};          // "0.0.0.0" for a route straight onto the link
    char preferred_source[16] = {};  // empty when the row names none
    uint32_t if_index = 0;
    int32_t metric = 0;  // the route's priority: lower wins among equal prefixes
    RouteOrigin origin = RouteOrigin::kOther;
};

// The unicast rows of the main table, sorted by destination, prefix length and metric
// (the host's default routes therefore come first, best first). False when the table
// cannot be read; `rows` is then empty.
bool route_table_read(std::vector<RouteRow>& rows);

// Adds `row` as a route of ours (its origin is ignored). True when the host took it.
bool route_table_add(const RouteRow& row);

// Deletes the route that `row` describes. True when the host deleted one.
bool route_table_delete(const RouteRow& row);

// One row of the main IPv6 table: a unicast route, or an unreachable one (which
// answers every packet it takes with "network unreachable" and sits on no interface).
struct Route6Row {
    char destination[46] = {};  // canonical text (inet_ntop)
    int32_t prefix_length = 0;
    char next_hop[46] = {};  // "::" for none
    uint32_t if_index = 0;   // 0 for an unreachable route
    int32_t metric = 0;
    bool unreachable = false;
    RouteOrigin origin = RouteOrigin::kOther;
};

// The unicast and unreachable rows of the main IPv6 table. False when it cannot be
// read (IPv6 off, for one); `rows` is then empty.
bool route6_table_read(std::vector<Route6Row>& rows);

// Adds `row` as a route of ours (its origin is ignored). True when the host took it.
bool route6_table_add(const Route6Row& row);

// Deletes the route that `row` describes. True when the host deleted one.
bool route6_table_delete(const Route6Row& row);

// Sets the link's MTU. True when the host took it.
bool link_set_mtu(uint32_t if_index, int mtu);

// Makes `address`/`prefix_length` the link's only IPv4 address, without a gateway.
// True when the address is in place afterwards.
bool link_set_ipv4_address(uint32_t if_index, const char* address, int prefix_length);
// Takes every IPv4 address off the link. True when none is left.
bool link_clear_ipv4_addresses(uint32_t if_index);

}  // namespace varaved
