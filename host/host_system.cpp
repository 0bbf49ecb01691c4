// The host's own HostSystem: each call goes to its layer.
#include "host/host_system.h"

#include "engine/runtime/runtime.h"
#include "host/dns.h"

namespace varaved {
namespace {

// Stateless: each HostSystem call is handed straight to the matching free function of the route
// table, link, tap, runtime or dns layer, with the same arguments and result.
class ThisHost final : public HostSystem {
public:
    bool read_routes(std::vector<RouteRow>& rows) override { return route_table_read(rows); }
    bool add_route(const RouteRow& row) override { return route_table_add(row); }
    bool delete_route(const RouteRow& row) override { return route_table_delete(row); }
    bool read_routes6(std::vector<Route6Row>& rows) override { return route6_table_read(rows); }
    bool add_route6(const Route6Row& row) override { return route6_table_add(row); }
    bool delete_route6(const Route6Row& row) override { return route6_table_delete(row); }
    bool set_mtu(uint32_t if_index, int mtu) override { return link_set_mtu(if_index, mtu); }
    bool set_address(uint32_t if_index, const char* address, int prefix_length) override {
        return link_set_ipv4_address(if_index, address, prefix_length);
    }
    bool clear_addresses(uint32_t if_index) override {
        return link_clear_ipv4_addresses(if_index);
    }

    void set_media_status(TapAdapter& adapter, int connected) override {
        tap_set_media_status(adapter, connected);
    }
    int has_address(TapAdapter& adapter, const char* address) override {
        return tap_has_address(adapter, address);
    }
    // One second through the runtime's sleep.
    void wait_second() override { sleep_seconds(1); }

    int dns_way_pick() override { return varaved::dns_way_pick(); }
    const char* dns_resolv_path() override { return varaved::dns_resolv_path(); }
    bool dns_point(int way, const char* if_name, const char* server) override {
        return varaved::dns_point(way, if_name, server);
    }
    void dns_revert(int way, const char* if_name) override {
        varaved::dns_revert(way, if_name);
    }
};

}  // namespace

// One instance, made on first call and shared by every caller for the life of the process.
HostSystem& host_system_default() {
    static ThisHost host;
    return host;
}

}  // namespace varaved
