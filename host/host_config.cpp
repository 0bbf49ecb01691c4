// Host configuration while a tunnel is up: host_apply, host_tick, host_restore and the
// route-table operations beneath them. Portable: the host is reached through
// HostSystem only.
//
// Timers (all read wall_seconds or wait through the HostSystem, so tests move time):
//   tick gate     host_tick works at most once per kTickSeconds; each working pass puts
//                 back a missing network route, so one deleted by hand is back within 5 s
//   metric wait   until the adapter's own network route shows up, a working pass only
//                 looks for it; the next look comes one gate later
//   address wait  host_apply looks for the adapter's address kAddressTries times, one
//                 second apart, and then goes on regardless
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/net/net.h"
#include "host/dns.h"
#include "host/host.h"
#include "host/host_record.h"
#include "host/host_routes.h"
#include "host/host_system.h"

namespace varaved {
namespace {

constexpr int64_t kTickSeconds = 5;
constexpr int kAddressTries = 60;
constexpr const char* kHostMask = "255.255.255.255";
// The two halves of the IPv6 address space, each blocked by one unreachable /1 route.
constexpr const char* kIpv6Halves[] = {"::", "8000::"};

HostSystem& system_of(HostContext& host) {
    return host.system != nullptr ? *host.system : host_system_default();
}

// The texts of the records are fixed buffers that the tunnel client fills; one filled
// to the brim has no terminating zero.
template <size_t N>
std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

std::string address_text(uint32_t address) {
    in_addr value{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

template <size_t N>
void copy_text(char (&out)[N], const std::string& text) {
    std::memset(out, 0, N);
    text.copy(out, N - 1);
}

bool on_adapter(const HostContext& host, const RouteRow& row) {
    return host.adapter.if_index != 0 && row.if_index == host.adapter.if_index;
}

// Whether the table holds `wanted` already: destination, prefix, next hop, interface and
// metric alike.
bool route_present(HostContext& host, const RouteRow& wanted) {
    std::vector<RouteRow> rows;
    if (!system_of(host).read_routes(rows)) return false;
    return std::any_of(rows.begin(), rows.end(), [&wanted](const RouteRow& row) {
        return std::strcmp(row.destination, wanted.destination) == 0 &&
               row.prefix_length == wanted.prefix_length &&
               std::strcmp(row.next_hop, wanted.next_hop) == 0 && row.if_index == wanted.if_index &&
               row.metric == wanted.metric;
    });
}

int route_add_on(HostContext& host, uint32_t if_index, const char* destination,
                 const char* mask, const char* next_hop, int metric) {
    uint32_t network = 0;
    uint32_t hop = 0;
    int prefix = mask_prefix_length(mask, 16);
    if (!ipv4_parse(destination, 16, &network) || prefix < 0 || !ipv4_parse(next_hop, 16, &hop) ||
        if_index == 0 || metric < 0) {
        return 0;
    }
    // A destination with bits outside its mask names no network; the host would
    // refuse it, so it is refused here for every host alike.
    uint32_t bits = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
    if ((network & ~bits) != 0) return 0;
    RouteRow row;
    copy_text(row.destination, address_text(network));
    row.prefix_length = prefix;
    copy_text(row.next_hop, address_text(hop));
    row.if_index = if_index;
    row.metric = metric;
    // Already there (the pinned server's route doubles as the peer's when the path is
    // relayed, say): the kernel would refuse it, and that refusal is no fault.
    if (route_present(host, row)) return 1;
    return system_of(host).add_route(row) ? 1 : 0;
}

// A host route to a pinned address through the host's old default gateway, on the
// interface of that default route, written to the recovery record before it is added.
void host_route_add(HostContext& host, const char* pinned, size_t capacity) {
    const HostNetState& state = host.state;
    uint32_t address = 0;
    uint32_t gateway = 0;
    if (!ipv4_parse(pinned, capacity, &address) || address == 0 ||
        !ipv4_parse(state.saved_gateway, sizeof state.saved_gateway, &gateway) ||
        state.saved_gateway_if_index == 0) {
        return;  // an IPv6 or named endpoint is no IPv4 host route; no gateway, no route
    }
    RecordedRoute entry;
    copy_text(entry.destination, address_text(address));
    copy_text(entry.next_hop, address_text(gateway));
    entry.if_index = state.saved_gateway_if_index;
    entry.metric = state.adapter_metric;
    host_record_add_route(entry);
    route_add_on(host, entry.if_index, entry.destination, kHostMask, entry.next_hop,
                 entry.metric);
}

// The host's own IPv6 default route: the first ::/0 unicast row on another interface
// than the adapter (rows come best first).
bool default_gateway6_find(HostContext& host, Route6Row& out) {
    std::vector<Route6Row> rows;
    if (!system_of(host).read_routes6(rows)) return false;
    for (const Route6Row& row : rows) {
        if (row.unreachable || row.prefix_length != 0 || row.if_index == 0 ||
            row.if_index == host.adapter.if_index) {
            continue;
        }
        out = row;
        return true;
    }
    return false;
}

// An IPv6 pinned endpoint keeps a /128 route through the host's IPv6 gateway, recorded
// before it is added: the unreachable halves would cut the tunnel itself otherwise.
void host_route6_add(HostContext& host, const Route6Row& gateway, const char* pinned,
                     size_t capacity) {
    std::string address = ipv6_canonical(pinned, capacity);
    if (address.empty() || address == "::") return;  // IPv4 or a name: no IPv6 host route
    RecordedRoute6 entry;
    copy_text(entry.destination, address);
    entry.prefix_length = 128;
    copy_text(entry.next_hop, gateway.next_hop);
    entry.if_index = gateway.if_index;
    entry.metric = host.state.adapter_metric;
    host_record_add_route6(entry);
    system_of(host).add_route6(route6_row_of(entry));
}

// The gateway hands out IPv4 only, so IPv6 cannot be carried into the tunnel; left
// alone it would leave by the host's own IPv6 default route, outside the tunnel. Two
// unreachable routes, ::/1 and 8000::/1, are longer than any default route and refuse
// all IPv6 beyond the host's own links at once ("network unreachable", so programs fall
// back to IPv4 without waiting). Unlike the IPv4 halves they sit on no interface and
// outlive the process: they are recorded before they are added, and the next start's
// recovery deletes what a killed process left.
void block_ipv6(HostContext& host) {
    const HostNetConfig& config = host.config;
    Route6Row gateway;
    if (default_gateway6_find(host, gateway)) {
        host_route6_add(host, gateway, config.pinned_server_text, sizeof config.pinned_server_text);
        host_route6_add(host, gateway, config.pinned_peer_text, sizeof config.pinned_peer_text);
    }
    for (const char* half : kIpv6Halves) {
        RecordedRoute6 entry;
        copy_text(entry.destination, half);
        entry.prefix_length = 1;
        entry.metric = host.state.adapter_metric;
        entry.unreachable = true;
        host_record_add_route6(entry);
        system_of(host).add_route6(route6_row_of(entry));
    }
}

bool is_ipv6_half(const Route6Row& row) {
    if (!row.unreachable || row.prefix_length != 1) return false;
    std::string destination = ipv6_canonical(row.destination, sizeof row.destination);
    for (const char* half : kIpv6Halves) {
        if (destination == half) return true;
    }
    return false;
}

// Our IPv6 routes: the unreachable halves, and the host routes to the pinned server
// and peer. Routes of others to the same destinations stay.
void routes6_cleanup(HostContext& host) {
    HostSystem& system = system_of(host);
    std::vector<Route6Row> rows;
    if (!system.read_routes6(rows)) return;
    std::string server = ipv6_canonical(host.config.pinned_server_text,
                                        sizeof host.config.pinned_server_text);
    std::string peer =
        ipv6_canonical(host.config.pinned_peer_text, sizeof host.config.pinned_peer_text);
    for (const Route6Row& row : rows) {
        if (row.origin != RouteOrigin::kOurs) continue;
        std::string destination = ipv6_canonical(row.destination, sizeof row.destination);
        bool pinned = !row.unreachable && row.prefix_length == 128 && !destination.empty() &&
                      (destination == server || destination == peer);
        if (pinned || is_ipv6_half(row)) system.delete_route6(row);
    }
}

// The network behind the gateway goes into the adapter; put back on every working
// pass when it has gone.
void keep_network_route(HostContext& host) {
    const HostNetConfig& config = host.config;
    std::string mask = field(config.gateway_mask);
    if (mask_prefix_length(mask.c_str(), mask.size() + 1) < 0) return;
    char network[16] = {};
    network_address_text(field(config.gateway_address).c_str(), mask.c_str(), network,
                         sizeof network);
    if (network[0] == '\0' || std::strcmp(network, "0.0.0.0") == 0 ||
        std::strcmp(network, "255.255.255.255") == 0) {
        return;
    }
    if (route_exists(host, network) == 0) {
        route_add(host, network, mask.c_str(), field(config.next_hop).c_str(),
                  host.state.adapter_metric);
    }
}

// The gateway's route list, once per connection. An entry that route_add refuses is
// skipped; the rest of the list still goes in.
void install_route_list(HostContext& host) {
    HostNetConfig& config = host.config;
    if (config.routes_added != 0 || config.route_count <= 0) return;
    std::string next_hop = field(config.next_hop);
    int count = std::min<int32_t>(config.route_count, kMaxRoutes);
    for (int i = 0; i < count; ++i) {
        route_add(host, field(config.routes[i].network).c_str(),
                  field(config.routes[i].mask).c_str(), next_hop.c_str(),
                  host.state.adapter_metric);
    }
    config.routes_added = 1;
}

// All traffic is sent into the adapter without ever taking the host's own default
// route away. Moving the default route into the adapter and deleting the host's
// (default_routes_delete), to put it back in host_restore, leaves a host with no way
// out at all when the process dies before host_restore. Two half routes, 0.0.0.0/1
// and 128.0.0.0/1, are longer than any default route, so they win while they exist,
// and they vanish with the adapter's interface when the process dies. Only the host
// routes to the pinned server and peer outlive the adapter; the recovery record
// lists them. IPv6 is blocked meanwhile (block_ipv6).
void redirect_all_traffic(HostContext& host) {
    const HostNetConfig& config = host.config;
    host_route_add(host, config.pinned_server_text, sizeof config.pinned_server_text);
    host_route_add(host, config.pinned_peer_text, sizeof config.pinned_peer_text);
    std::string next_hop = field(config.next_hop);
    route_add(host, "0.0.0.0", "128.0.0.0", next_hop.c_str(), host.state.adapter_metric);
    route_add(host, "128.0.0.0", "128.0.0.0", next_hop.c_str(), host.state.adapter_metric);
    block_ipv6(host);
}

// The adapter's static address. False when the address or mask is bad: nothing was
// applied.
bool set_adapter_address(HostContext& host) {
    const HostNetConfig& config = host.config;
    uint32_t address = 0;
    int prefix = mask_prefix_length(config.client_mask, sizeof config.client_mask);
    // A /0 address would route every destination onto the link.
    if (!ipv4_parse(config.client_address, sizeof config.client_address, &address) ||
        address == 0 || address == 0xFFFFFFFFu || prefix < 1) {
        return false;
    }
    system_of(host).set_address(host.adapter.if_index, address_text(address).c_str(), prefix);
    return true;
}

// DNS at the next hop. The change is recorded before it is made, and remembered even
// when it fails half-way, so that restore and recovery take back whatever part of it
// happened.
void point_dns(HostContext& host) {
    HostSystem& system = system_of(host);
    uint32_t server = 0;
    if (!ipv4_parse(host.config.next_hop, sizeof host.config.next_hop, &server) ||
        server == 0) {
        return;
    }
    std::string link = field(host.adapter.connection_name);
    RecordedDns entry;
    entry.way = system.dns_way_pick();
    copy_text(entry.if_name, link);
    if (entry.way == kDnsResolvFile) copy_text(entry.path, system.dns_resolv_path());
    host_record_add_dns(entry);
    host.state.dns_way = entry.way;
    system.dns_point(entry.way, link.c_str(), address_text(server).c_str());
}

}  // namespace

bool ipv4_parse(const char* text, size_t capacity, uint32_t* out) {
    if (text == nullptr) return false;
    size_t length = strnlen(text, capacity);
    if (length == 0 || length > 15) return false;
    char buffer[16] = {};
    std::memcpy(buffer, text, length);
    in_addr address;
    if (inet_pton(AF_INET, buffer, &address) != 1) return false;
    if (out != nullptr) *out = ntohl(address.s_addr);
    return true;
}

int mask_prefix_length(const char* text, size_t capacity) {
    uint32_t mask = 0;
    if (!ipv4_parse(text, capacity, &mask)) return -1;
    // Contiguous: the zero bits, if any, form one run at the bottom.
    uint32_t inverted = ~mask;
    if ((inverted & (inverted + 1)) != 0) return -1;
    int prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix)) != 0) ++prefix;
    return prefix;
}

Route6Row route6_row_of(const RecordedRoute6& entry) {
    Route6Row row;
    std::memcpy(row.destination, entry.destination, sizeof row.destination);
    row.prefix_length = entry.prefix_length;
    std::memcpy(row.next_hop, entry.next_hop, sizeof row.next_hop);
    if (row.next_hop[0] == '\0') copy_text(row.next_hop, "::");
    row.if_index = entry.if_index;
    row.metric = entry.metric;
    row.unreachable = entry.unreachable;
    // Marked ours: a delete can only ever match a route we added.
    row.origin = RouteOrigin::kOurs;
    return row;
}

std::string ipv6_canonical(const char* text, size_t capacity) {
    if (text == nullptr) return {};
    size_t length = strnlen(text, capacity);
    if (length == 0 || length > 45) return {};
    char buffer[46] = {};
    std::memcpy(buffer, text, length);
    in6_addr address;
    if (inet_pton(AF_INET6, buffer, &address) != 1 || IN6_IS_ADDR_V4MAPPED(&address)) return {};
    char canonical[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, canonical, sizeof canonical);
    return canonical;
}

void routes_cleanup(HostContext& host) {
    routes6_cleanup(host);
    HostSystem& system = system_of(host);
    std::vector<RouteRow> rows;
    if (!system.read_routes(rows)) return;
    std::string server = field(host.config.pinned_server_text);
    std::string peer = field(host.config.pinned_peer_text);
    for (const RouteRow& row : rows) {
        bool remove = false;
        if (on_adapter(host, row)) {
            // The route the kernel keeps for the adapter's address belongs to the
            // address, which stays: without it the next host_apply, which finds the
            // address already in place, would never see the adapter's metric again.
            remove = row.origin != RouteOrigin::kAddress;
        } else {
            // Only our own host routes: a route to the same address that was there
            // before the tunnel is the administrator's and stays.
            remove = row.origin == RouteOrigin::kOurs &&
                     (row.destination == server || row.destination == peer);
        }
        if (remove) system.delete_route(row);
    }
}

void default_routes_delete(HostContext& host) {
    HostSystem& system = system_of(host);
    std::vector<RouteRow> rows;
    if (!system.read_routes(rows)) return;
    for (const RouteRow& row : rows) {
        if (!on_adapter(host, row) && std::strcmp(row.destination, "0.0.0.0") == 0) {
            system.delete_route(row);
        }
    }
}

int default_gateway_find(HostContext& host) {
    std::vector<RouteRow> rows;
    if (!system_of(host).read_routes(rows)) return 0;
    for (const RouteRow& row : rows) {
        if (on_adapter(host, row) || std::strcmp(row.destination, "0.0.0.0") != 0) continue;
        copy_text(host.state.saved_gateway, row.next_hop);
        host.state.saved_gateway_if_index = row.if_index;
        return 1;
    }
    return 0;
}

// The first metric of the route the host keeps for the adapter's own address is what
// every route into the adapter is given. Linux keeps no route whose next hop is the
// adapter's address; the nearest is the route the kernel adds for the adapter's
// network once the address is in place, which names the address as its preferred
// source. Its metric is 0, which would read as "not found", and a route of ours to
// the same network with the same metric would collide with it: ours take the next
// metric, so they rank right behind the kernel's own.
int adapter_metric_find(HostContext& host) {
    std::vector<RouteRow> rows;
    if (!system_of(host).read_routes(rows)) return -1;
    std::string client = field(host.config.client_address);
    for (const RouteRow& row : rows) {
        if (on_adapter(host, row) && row.preferred_source == client && row.metric >= 0 &&
            row.metric < INT32_MAX) {
            return row.metric + 1;
        }
    }
    return -1;
}

int route_exists(HostContext& host, const char* destination) {
    std::vector<RouteRow> rows;
    if (destination == nullptr || !system_of(host).read_routes(rows)) return 0;
    std::string next_hop = field(host.config.next_hop);
    for (const RouteRow& row : rows) {
        if (on_adapter(host, row) && std::strcmp(row.destination, destination) == 0 &&
            row.next_hop == next_hop) {
            return 1;
        }
    }
    return 0;
}

int route_add(HostContext& host, const char* destination, const char* mask,
              const char* next_hop, int metric) {
    return route_add_on(host, host.adapter.if_index, destination, mask, next_hop, metric);
}

int host_apply(HostContext& host) {
    LockGuard guard(host.lock);
    HostSystem& system = system_of(host);
    HostNetConfig& config = host.config;
    default_gateway_find(host);
    if (config.mtu >= kMinMtu && config.mtu <= kMaxMtu) {
        system.set_mtu(host.adapter.if_index, config.mtu);
    }
    system.set_media_status(host.adapter, 1);
    routes_cleanup(host);
    // Waiting is for an address that was set; a refused one will never show up.
    if (set_adapter_address(host)) {
        std::string client = field(config.client_address);
        for (int i = 0; i < kAddressTries; ++i) {
            if (system.has_address(host.adapter, client.c_str()) == 1) break;
            system.wait_second();
        }
    }
    if (config.default_route == 1) point_dns(host);
    config.host_configured = 1;
    return 0;
}

void host_tick(HostContext& host) {
    LockGuard guard(host.lock);
    HostNetConfig& config = host.config;
    HostNetState& state = host.state;
    if (config.host_configured == 0) return;
    int64_t now = wall_seconds(nullptr);
    if (now < state.last_tick + kTickSeconds) return;
    if (state.adapter_metric <= 0) {
        state.adapter_metric = adapter_metric_find(host);
        if (state.adapter_metric <= 0) {
            state.last_tick = now;
            return;
        }
    }
    keep_network_route(host);
    install_route_list(host);
    if (config.default_route == 1 && state.default_route_redirected == 0) {
        redirect_all_traffic(host);
        state.default_route_redirected = 1;
    }
    state.last_tick = now;
}

bool host_routes_ready(HostContext& host) {
    LockGuard guard(host.lock);
    const HostNetConfig& config = host.config;
    return config.host_configured != 0 && config.route_list_received != 0 &&
           (config.route_count <= 0 || config.routes_added != 0) &&
           (config.default_route != 1 || host.state.default_route_redirected != 0);
}

void host_tick_now(HostContext& host) {
    LockGuard guard(host.lock);
    host.state.last_tick = 0;
}

int host_restore(HostContext& host) {
    LockGuard guard(host.lock);
    HostSystem& system = system_of(host);
    HostNetState& state = host.state;
    routes_cleanup(host);
    // The address goes with the tunnel: `down` leaves the adapter as it found it.
    if (host.adapter.if_index != 0) system.clear_addresses(host.adapter.if_index);
    system.set_media_status(host.adapter, 0);
    host.config.host_configured = 0;
    state.adapter_metric = 0;
    // The host's default route needs no putting back: it was never taken away
    // (redirect_all_traffic). DNS is taken back whenever host_apply changed it, also
    // when no tick redirected traffic yet: a connection that fails that early would
    // otherwise leave the host's lookups pointed into a tunnel that is gone.
    if (state.dns_way != kDnsUnchanged) {
        system.dns_revert(state.dns_way, field(host.adapter.connection_name).c_str());
        state.dns_way = kDnsUnchanged;
    }
    state.default_route_redirected = 0;
    host_record_remove();
    return 0;
}

}  // namespace varaved
