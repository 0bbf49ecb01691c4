// The IPv4 and IPv6 route tables and link settings on Linux, through rtnetlink
// (libnl-route-3).
// Every call opens its own netlink socket: calls are rare (a few per 5 s), and a socket
// belongs to the network namespace of the thread that opened it.
#include "host/route_table.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "log/log.h"

namespace varaved {
namespace {

// The protocol number our routes carry ('V'; not one of iproute2's named protocols).
// It tells our routes from everyone else's, and a delete that names it can only ever
// match one of ours.
constexpr uint8_t kOurProtocol = 86;

// Opens and connects one NETLINK_ROUTE socket for one call and frees it at scope end; get() is
// null when allocation or connection failed, and callers check that before sending.
class NetlinkSocket {
public:
    NetlinkSocket() : socket_(nl_socket_alloc()) {
        if (socket_ != nullptr && nl_connect(socket_, NETLINK_ROUTE) != 0) {
            nl_socket_free(socket_);
            socket_ = nullptr;
        }
    }
    ~NetlinkSocket() {
        if (socket_ != nullptr) nl_socket_free(socket_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    nl_sock* get() const { return socket_; }

private:
    nl_sock* socket_;
};

// Owns one reference of a libnl address.
struct AddressRef {
    // Null until a builder fills it. libnl's route and address setters take references of their
    // own, so releasing this one at scope end leaves the objects built from it intact.
    nl_addr* address = nullptr;
    ~AddressRef() {
        if (address != nullptr) nl_addr_put(address);
    }
};

// A netlink address of `family` (its binary form is InAddr) from text, with its prefix.
template <int family, typename InAddr>
bool make_family_address(const char* text, int prefix_length, AddressRef& out) {
    InAddr address;
    if (text == nullptr || inet_pton(family, text, &address) != 1) return false;
    out.address = nl_addr_build(family, &address, sizeof address);
    if (out.address == nullptr) return false;
    nl_addr_set_prefixlen(out.address, prefix_length);
    return true;
}

bool make_address(const char* text, int prefix_length, AddressRef& out) {
    return make_family_address<AF_INET, in_addr>(text, prefix_length, out);
}

uint32_t address_value(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

// A missing address (the default route's destination, a route without gateway) reads
// as 0.0.0.0, as the route table shows it.
void address_text(nl_addr* address, char out[16]) {
    in_addr value{};
    if (address != nullptr && nl_addr_get_len(address) == sizeof value) {
        std::memcpy(&value, nl_addr_get_binary_addr(address), sizeof value);
    }
    inet_ntop(AF_INET, &value, out, 16);
}

// Byte-wise equality; false when either side is null or the lengths differ. Prefix lengths are not
// compared, so link_set_ipv4_address compares those itself.
bool same_address(nl_addr* a, nl_addr* b) {
    return a != nullptr && b != nullptr && nl_addr_get_len(a) == nl_addr_get_len(b) &&
           std::memcmp(nl_addr_get_binary_addr(a), nl_addr_get_binary_addr(b),
                       nl_addr_get_len(a)) == 0;
}

// Fills `row` and says whether to keep it: only unicast routes of the main table with at least one
// next hop; local and broadcast routes and other tables are dropped. Only the first next hop is
// read, so a multipath route shows one link.
bool row_from_route(rtnl_route* route, RouteRow& row) {
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN ||
        rtnl_route_get_type(route) != RTN_UNICAST) {
        return false;
    }
    rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
    if (hop == nullptr) return false;
    nl_addr* destination = rtnl_route_get_dst(route);
    address_text(destination, row.destination);
    row.prefix_length =
        destination != nullptr ? static_cast<int32_t>(nl_addr_get_prefixlen(destination)) : 0;
    address_text(rtnl_route_nh_get_gateway(hop), row.next_hop);
    if (nl_addr* source = rtnl_route_get_pref_src(route)) {
        address_text(source, row.preferred_source);
    }
    row.if_index = static_cast<uint32_t>(rtnl_route_nh_get_ifindex(hop));
    row.metric = static_cast<int32_t>(rtnl_route_get_priority(route));
    // RTPROT_KERNEL marks the routes the kernel adds for an interface address, hence kAddress; any
    // other protocol but ours is kOther.
    uint8_t protocol = rtnl_route_get_protocol(route);
    row.origin = protocol == kOurProtocol    ? RouteOrigin::kOurs
                 : protocol == RTPROT_KERNEL ? RouteOrigin::kAddress
                                             : RouteOrigin::kOther;
    return true;
}

// A route object for adding or deleting `row`. Deleting names the protocol only for
// our own rows; 0 matches any, which lets routes_cleanup remove a foreign row on the
// adapter too.
rtnl_route* route_from_row(const RouteRow& row, uint8_t protocol, uint8_t scope) {
    AddressRef destination;
    AddressRef gateway;
    if (!make_address(row.destination, row.prefix_length, destination) ||
        !make_address(row.next_hop, 32, gateway)) {
        return nullptr;
    }
    rtnl_route* route = rtnl_route_alloc();
    rtnl_nexthop* hop = rtnl_route_nh_alloc();
    // Nothing is handed over until both allocations succeed, so each is released on its own here.
    if (route == nullptr || hop == nullptr) {
        if (route != nullptr) rtnl_route_put(route);
        if (hop != nullptr) rtnl_route_nh_free(hop);
        return nullptr;
    }
    rtnl_route_set_family(route, AF_INET);
    rtnl_route_set_table(route, RT_TABLE_MAIN);
    rtnl_route_set_type(route, RTN_UNICAST);
    rtnl_route_set_protocol(route, protocol);
    rtnl_route_set_scope(route, scope);
    rtnl_route_set_priority(route, static_cast<uint32_t>(row.metric));
    rtnl_route_set_dst(route, destination.address);
    rtnl_route_nh_set_ifindex(hop, static_cast<int>(row.if_index));
    // A zero next hop is a route straight onto the link: the gateway is built but left unset.
    if (address_value(row.next_hop) != 0) rtnl_route_nh_set_gateway(hop, gateway.address);
    // The route now holds the hop, and releasing the route releases it too.
    rtnl_route_add_nexthop(route, hop);
    return route;
}

// --- IPv6 ------------------------------------------------------------------------------

bool make_address6(const char* text, int prefix_length, AddressRef& out) {
    return make_family_address<AF_INET6, in6_addr>(text, prefix_length, out);
}

// A missing address reads as "::".
void address6_text(nl_addr* address, char out[46]) {
    in6_addr value{};
    if (address != nullptr && nl_addr_get_len(address) == sizeof value) {
        std::memcpy(&value, nl_addr_get_binary_addr(address), sizeof value);
    }
    inet_ntop(AF_INET6, &value, out, 46);
}

// Also true for text that does not parse; in route6_from_row the text has already parsed, so only
// "::" and its other spellings count as none there.
bool is_unspecified6(const char* text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text, &address) != 1 || IN6_IS_ADDR_UNSPECIFIED(&address);
}

// Keeps main-table unicast and unreachable routes; unlike IPv4, a route with no next hop is kept,
// with next_hop "::".
bool row6_from_route(rtnl_route* route, Route6Row& row) {
    uint8_t type = rtnl_route_get_type(route);
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN ||
        (type != RTN_UNICAST && type != RTN_UNREACHABLE)) {
        return false;
    }
    nl_addr* destination = rtnl_route_get_dst(route);
    address6_text(destination, row.destination);
    row.prefix_length =
        destination != nullptr ? static_cast<int32_t>(nl_addr_get_prefixlen(destination)) : 0;
    row.unreachable = type == RTN_UNREACHABLE;
    rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
    address6_text(hop != nullptr ? rtnl_route_nh_get_gateway(hop) : nullptr, row.next_hop);
    // An unreachable route shows the loopback interface; it belongs to none.
    row.if_index =
        hop != nullptr && !row.unreachable ? static_cast<uint32_t>(rtnl_route_nh_get_ifindex(hop)) : 0;
    row.metric = static_cast<int32_t>(rtnl_route_get_priority(route));
    uint8_t protocol = rtnl_route_get_protocol(route);
    row.origin = protocol == kOurProtocol    ? RouteOrigin::kOurs
                 : protocol == RTPROT_KERNEL ? RouteOrigin::kAddress
                                             : RouteOrigin::kOther;
    return true;
}

rtnl_route* route6_from_row(const Route6Row& row, uint8_t protocol) {
    AddressRef destination;
    if (!make_address6(row.destination, row.prefix_length, destination)) return nullptr;
    rtnl_route* route = rtnl_route_alloc();
    if (route == nullptr) return nullptr;
    rtnl_route_set_family(route, AF_INET6);
    rtnl_route_set_table(route, RT_TABLE_MAIN);
    rtnl_route_set_type(route, row.unreachable ? RTN_UNREACHABLE : RTN_UNICAST);
    rtnl_route_set_protocol(route, protocol);
    rtnl_route_set_scope(route, RT_SCOPE_UNIVERSE);
    rtnl_route_set_priority(route, static_cast<uint32_t>(row.metric));
    rtnl_route_set_dst(route, destination.address);
    // An unreachable route is sent without a next hop or interface, so the row's if_index and
    // next_hop are not read.
    if (row.unreachable) return route;
    AddressRef gateway;
    rtnl_nexthop* hop = rtnl_route_nh_alloc();
    // A unicast row needs next_hop text that parses as IPv6 ("::" for none); an empty string fails
    // the build.
    if (hop == nullptr || !make_address6(row.next_hop, 128, gateway)) {
        if (hop != nullptr) rtnl_route_nh_free(hop);
        rtnl_route_put(route);
        return nullptr;
    }
    rtnl_route_nh_set_ifindex(hop, static_cast<int>(row.if_index));
    if (!is_unspecified6(row.next_hop)) rtnl_route_nh_set_gateway(hop, gateway.address);
    rtnl_route_add_nexthop(route, hop);
    return route;
}

// Every route of `family` that `convert` takes, in the kernel's order.
template <typename Row, typename Convert>
bool read_route_rows(int family, Convert convert, std::vector<Row>& rows) {
    // Cleared first, so a failed read leaves `rows` empty.
    rows.clear();
    NetlinkSocket socket;
    nl_cache* cache = nullptr;
    // The dump is taken once into a local cache, read and freed; the socket closes when the
    // function returns.
    if (socket.get() == nullptr || rtnl_route_alloc_cache(socket.get(), family, 0, &cache) < 0) {
        return false;
    }
    for (nl_object* object = nl_cache_get_first(cache); object != nullptr;
         object = nl_cache_get_next(object)) {
        Row row;
        if (convert(reinterpret_cast<rtnl_route*>(object), row)) rows.push_back(row);
    }
    nl_cache_free(cache);
    return true;
}

enum class RouteChange { kAdd, kDelete };

// "dev varaved0" for the log; the index where the link has no name (any more).
struct LinkName {
    // Room for "index " and the widest uint32_t, as in "index 4294967295": 16 characters and a
    // null.
    char text[IF_NAMESIZE + 16];
    explicit LinkName(uint32_t if_index) {
        char name[IF_NAMESIZE] = {};
        if (if_index != 0 && if_indextoname(if_index, name) != nullptr) {
            std::snprintf(text, sizeof text, "%s", name);
        } else {
            std::snprintf(text, sizeof text, "index %u", if_index);
        }
    }
};

// One line per change of the host: what was done, or why it failed (netlink's text).
void log_change(int netlink_result, const char* what) {
    if (netlink_result >= 0) {
        log_notice("host", "%s", what);
    } else {
        log_warning("host", "%s failed: %s", what, nl_geterror(netlink_result));
    }
}

// "route add 10.8.0.0/24 via 10.8.0.1 dev varaved0 metric 5"
template <typename Row>
void describe_route(const Row& row, RouteChange change, const char* no_hop, char* out, size_t size) {
    LinkName link(row.if_index);
    bool has_hop = std::strcmp(row.next_hop, no_hop) != 0 && row.next_hop[0] != '\0';
    std::snprintf(out, size, "route %s %s/%d%s%s dev %s metric %d",
                  change == RouteChange::kAdd ? "add" : "del", row.destination, row.prefix_length,
                  has_hop ? " via " : "", has_hop ? row.next_hop : "", link.text, row.metric);
}

// Adds (never replacing one that exists) or deletes `route`, and lets it go.
bool change_route(rtnl_route* route, RouteChange change, const char* what) {
    // Null is a route that could not be built: nothing is sent or logged.
    if (route == nullptr) return false;
    NetlinkSocket socket;
    // A socket that did not connect counts as -NLE_NOMEM, so the log still gets a failure line.
    // NLM_F_EXCL makes adding a route that already exists fail instead of replacing it.
    int result = socket.get() == nullptr ? -NLE_NOMEM
                 : change == RouteChange::kAdd ? rtnl_route_add(socket.get(), route, NLM_F_EXCL)
                                               : rtnl_route_delete(socket.get(), route, 0);
    // The route is released on every path once sent, so callers pass a fresh object and keep no
    // pointer to it.
    rtnl_route_put(route);
    log_change(result, what);
    return result == 0;
}

// Protocol 86 limits a delete to our routes; RTPROT_UNSPEC (0) matches any protocol, so kOther and
// kAddress rows are deleted whoever added them.
uint8_t protocol_to_delete(RouteOrigin origin) {
    return origin == RouteOrigin::kOurs ? kOurProtocol : RTPROT_UNSPEC;
}

}  // namespace

bool route6_table_read(std::vector<Route6Row>& rows) {
    if (!read_route_rows(AF_INET6, row6_from_route, rows)) return false;
    // Default routes first, best first, as for IPv4.
    std::stable_sort(rows.begin(), rows.end(), [](const Route6Row& a, const Route6Row& b) {
        // Only prefix length and metric are keys: ::/0 rows come first, lowest metric first, and
        // rows with equal keys keep the kernel's order, since destinations are not compared.
        return std::make_tuple(a.prefix_length, a.metric) < std::make_tuple(b.prefix_length, b.metric);
    });
    return true;
}

bool route6_table_add(const Route6Row& row) {
    char what[200];
    describe_route(row, RouteChange::kAdd, "::", what, sizeof what);
    return change_route(route6_from_row(row, kOurProtocol), RouteChange::kAdd, what);
}

bool route6_table_delete(const Route6Row& row) {
    char what[200];
    describe_route(row, RouteChange::kDelete, "::", what, sizeof what);
    return change_route(route6_from_row(row, protocol_to_delete(row.origin)), RouteChange::kDelete,
                        what);
}

bool route_table_read(std::vector<RouteRow>& rows) {
    if (!read_route_rows(AF_INET, row_from_route, rows)) return false;
    std::stable_sort(rows.begin(), rows.end(), [](const RouteRow& a, const RouteRow& b) {
        return std::make_tuple(address_value(a.destination), a.prefix_length, a.metric) <
               std::make_tuple(address_value(b.destination), b.prefix_length, b.metric);
    });
    return true;
}

bool route_table_add(const RouteRow& row) {
    // Through a gateway the route reaches beyond the link; without one it stays on it.
    uint8_t scope = address_value(row.next_hop) != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    char what[200];
    describe_route(row, RouteChange::kAdd, "0.0.0.0", what, sizeof what);
    return change_route(route_from_row(row, kOurProtocol, scope), RouteChange::kAdd, what);
}

bool route_table_delete(const RouteRow& row) {
    char what[200];
    describe_route(row, RouteChange::kDelete, "0.0.0.0", what, sizeof what);
    // RT_SCOPE_NOWHERE leaves the scope unmatched on delete, so a row read back from the table is
    // deleted whether it was added with link or universe scope.
    return change_route(route_from_row(row, protocol_to_delete(row.origin), RT_SCOPE_NOWHERE),
                        RouteChange::kDelete, what);
}

bool link_set_mtu(uint32_t if_index, int mtu) {
    NetlinkSocket socket;
    rtnl_link* current = nullptr;
    // When the link cannot be read (a socket that did not connect, an index that is gone) the
    // result is false, with no log line.
    if (socket.get() == nullptr ||
        rtnl_link_get_kernel(socket.get(), static_cast<int>(if_index), nullptr, &current) < 0) {
        return false;
    }
    rtnl_link* change = rtnl_link_alloc();
    int result = -NLE_NOMEM;
    if (change != nullptr) {
        rtnl_link_set_mtu(change, static_cast<unsigned int>(mtu));
        // rtnl_link_change sends only what differs between current and change, here the MTU alone.
        result = rtnl_link_change(socket.get(), current, change, 0);
        rtnl_link_put(change);
    }
    rtnl_link_put(current);
    char what[100];
    std::snprintf(what, sizeof what, "mtu %d on %s", mtu, LinkName(if_index).text);
    log_change(result, what);
    return result == 0;
}

namespace {

// Calls take(address) for each IPv4 address of the link; false when the link's
// addresses cannot be read.
template <typename Take>
bool for_each_ipv4_address(NetlinkSocket& socket, uint32_t if_index, Take take) {
    nl_cache* cache = nullptr;
    // The cache holds every link's addresses and the filter keeps this link's IPv4 ones. take gets
    // the same socket, so it can delete through it while the cache is walked.
    if (socket.get() == nullptr || rtnl_addr_alloc_cache(socket.get(), &cache) < 0) return false;
    for (nl_object* object = nl_cache_get_first(cache); object != nullptr;
         object = nl_cache_get_next(object)) {
        auto* entry = reinterpret_cast<rtnl_addr*>(object);
        if (rtnl_addr_get_ifindex(entry) == static_cast<int>(if_index) &&
            rtnl_addr_get_family(entry) == AF_INET) {
            take(entry);
        }
    }
    nl_cache_free(cache);
    return true;
}

}  // namespace

bool link_set_ipv4_address(uint32_t if_index, const char* address, int prefix_length) {
    AddressRef local;
    if (!make_address(address, prefix_length, local)) return false;
    NetlinkSocket socket;
    // A static address replaces whatever the link had, so that it becomes the link's
    // first address (the adapter is waited for by its first address).
    bool present = false;
    bool read = for_each_ipv4_address(socket, if_index, [&](rtnl_addr* entry) {
        // The same address with another prefix counts as different and is deleted.
        if (same_address(rtnl_addr_get_local(entry), local.address) &&
            rtnl_addr_get_prefixlen(entry) == prefix_length) {
            present = true;
        } else {
            rtnl_addr_delete(socket.get(), entry, 0);
        }
    });
    if (!read) return false;
    if (present) return true;

    rtnl_addr* entry = rtnl_addr_alloc();
    if (entry == nullptr) return false;
    rtnl_addr_set_family(entry, AF_INET);
    rtnl_addr_set_ifindex(entry, static_cast<int>(if_index));
    rtnl_addr_set_local(entry, local.address);
    rtnl_addr_set_prefixlen(entry, prefix_length);
    AddressRef broadcast;
    if (prefix_length < 31) {
        uint32_t host_bits = prefix_length == 0 ? 0xFFFFFFFFu : (1u << (32 - prefix_length)) - 1;
        in_addr value{htonl(address_value(address) | host_bits)};
        char text[16];
        inet_ntop(AF_INET, &value, text, sizeof text);
        // A broadcast that cannot be built is left out rather than failing the add.
        if (make_address(text, 32, broadcast)) rtnl_addr_set_broadcast(entry, broadcast.address);
    }
    int result = rtnl_addr_add(socket.get(), entry, 0);
    rtnl_addr_put(entry);
    char what[100];
    std::snprintf(what, sizeof what, "address %s/%d on %s", address, prefix_length,
                  LinkName(if_index).text);
    log_change(result, what);
    return result == 0;
}

bool link_clear_ipv4_addresses(uint32_t if_index) {
    NetlinkSocket socket;
    // Stays true for a link with no IPv4 address; one failed delete makes it false, and the
    // remaining addresses are still tried.
    bool cleared = true;
    bool read = for_each_ipv4_address(socket, if_index, [&](rtnl_addr* entry) {
        char local[64] = "?";
        nl_addr2str(rtnl_addr_get_local(entry), local, sizeof local);
        int result = rtnl_addr_delete(socket.get(), entry, 0);
        char what[120];
        std::snprintf(what, sizeof what, "address %s off %s", local, LinkName(if_index).text);
        log_change(result, what);
        cleared = cleared && result == 0;
    });
    // False also when the addresses could not be read, though then nothing was deleted.
    return read && cleared;
}

}  // namespace varaved
