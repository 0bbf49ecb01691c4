// Everything host configuration changes the host through, gathered behind one
// interface so that its decisions (the order of steps, the tick gate, what bad input
// leaves alone) can be checked against a stand-in without touching a real host.
// The host's own implementation forwards to the route table, DNS and adapter layers.
#pragma once

#include <cstdint>
#include <vector>

#include "host/host.h"
#include "host/route_table.h"

namespace varaved {

class HostSystem {
public:
    virtual ~HostSystem() = default;

    // The route table and link settings (route_table.h).
    virtual bool read_routes(std::vector<RouteRow>& rows) = 0;
    virtual bool add_route(const RouteRow& row) = 0;
    virtual bool delete_route(const RouteRow& row) = 0;
    virtual bool read_routes6(std::vector<Route6Row>& rows) = 0;
    virtual bool add_route6(const Route6Row& row) = 0;
    virtual bool delete_route6(const Route6Row& row) = 0;
    virtual bool set_mtu(uint32_t if_index, int mtu) = 0;
    virtual bool set_address(uint32_t if_index, const char* address, int prefix_length) = 0;
    virtual bool clear_addresses(uint32_t if_index) = 0;

    // The adapter (host.h).
    virtual void set_media_status(TapAdapter& adapter, int connected) = 0;
    virtual int has_address(TapAdapter& adapter, const char* address) = 0;
    virtual void wait_second() = 0;  // between two looks for the adapter's address

    // DNS (dns.h).
    virtual int dns_way_pick() = 0;
    virtual const char* dns_resolv_path() = 0;
    virtual bool dns_point(int way, const char* if_name, const char* server) = 0;
    virtual void dns_revert(int way, const char* if_name) = 0;
};

// The host this process runs on.
HostSystem& host_system_default();

// host_recover on a given system.
int host_recover_with(HostSystem& system, int32_t* live_owner = nullptr);

}  // namespace varaved
