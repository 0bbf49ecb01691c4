// The host side of the tunnel: the virtual Ethernet adapter (a TAP interface), and the
// host's address, MTU, DNS and route configuration while a tunnel is up.
//
// The records live inside the tunnel client's state; the operations take them
// explicitly through a HostContext, so that tests can run several in one process.
// The operations need CAP_NET_ADMIN (root, or the capability on the program); without
// it tap_open fails with -1 and nothing is changed.
//
// Errors: tap_* return the integers written beside them (0 or a length for success, 0 or
// less for failure); HostSystem operations return bool; host_apply and host_restore
// always return 0 and go on past a step that failed, so that a half-configured host is
// never left without its way back (what was done is recorded for host_recover).
#pragma once

#include <cstdint>

#include "engine/runtime/runtime.h"

namespace varaved {

struct TapDevice;   // the platform's open device (descriptor, wake-up for close, ...)
class HostSystem;  // the host's route table, links, adapter and DNS (host_system.h)

// The virtual adapter. All zero while no adapter is open.
struct TapAdapter {
    // Set before opening: the interface's name, or a pattern whose "%d" the kernel fills
    // with the first free number; empty: "varaved%d".
    char wanted_name[16] = {};
    TapDevice* handle = nullptr;     // null: not open
    uint32_t if_index = 0;           // interface index; marks the adapter's routes
    char guid[256] = {};             // the adapter's name in the host's adapter list
    char connection_name[256] = {};  // the name host configuration addresses it by
    // Set by tap_open_offloaded: every packet read or written starts with the kernel's
    // 10-byte virtio-net header, and a read may return a TCP super-frame of up to 64 KiB
    // whose segmentation and checksums are left to us (and a write may hand the kernel
    // one to segment).
    bool offload = false;
    // With offload, where the kernel offers it: UDP super-frames too, both ways.
    bool udp_offload = false;
};

// 0 an adapter is open; -1 none could be opened, even after loading the driver.
int tap_open(TapAdapter& adapter);
// 0 an adapter is open; -1 none.
int tap_try_open(TapAdapter& adapter);
// Makes the driver available (loads the tun module). Always 0.
int tap_install_driver();
// One whole Ethernet frame: its length; 0 or less when nothing was read (also when the
// adapter was closed while the read waited).
int tap_read(TapAdapter& adapter, uint8_t* buffer, int size);
// One whole Ethernet frame: bytes written; 0 or less on failure.
int tap_write(TapAdapter& adapter, const uint8_t* frame, int length);

// As tap_open, with TCP (and UDP) segmentation and checksum offload where the kernel offers it
// (`offload` tells); without it, or with VARAVED_TAP_OFFLOAD=0, a plain adapter.
int tap_open_offloaded(TapAdapter& adapter);
// Waits for the first packet, then reads what else is waiting without waiting again:
// up to `count` packets, packet i into buffers[i] (each `size` bytes) with its length in
// lengths[i]. The number read; 0 or less when nothing was read (also when the adapter
// was closed while the read waited).
int tap_read_batch(TapAdapter& adapter, uint8_t* const* buffers, int size, int* lengths,
                   int count);
// Waits until a packet waits to be read: true; false when the adapter is closed (also
// while waiting) or reports an error.
bool tap_wait_readable(TapAdapter& adapter);
// Reads what waits without waiting, as tap_read_batch does after its first packet: the
// number read, 0 when nothing waits; -1 when the adapter is closed or fails.
int tap_read_waiting(TapAdapter& adapter, uint8_t* const* buffers, int size, int* lengths,
                     int count);
// Writes `count` whole packets in one visit of the device: how many were written.
int tap_write_batch(TapAdapter& adapter, const uint8_t* const* packets, const int* lengths,
                    int count);
// 0 and the adapter's MAC address; -1 when no adapter is open.
int tap_get_mac(TapAdapter& adapter, uint8_t mac[6]);
// 1 connected (carrier and link up), 0 disconnected.
void tap_set_media_status(TapAdapter& adapter, int connected);
// 1 when `address` is the adapter's first IPv4 address, else 0.
int tap_has_address(TapAdapter& adapter, const char* address);
// Closes the adapter; a read waiting in another thread ends within milliseconds.
void tap_close(TapAdapter& adapter);
// Whether the adapter is open and not being closed (safe beside tap_close).
bool tap_is_open(TapAdapter& adapter);

// One route of the gateway's list.
struct RouteEntry {
    char network[16] = {};
    char mask[16] = {};
};

inline constexpr int kMaxRoutes = 512;
inline constexpr int kMinMtu = 576;
inline constexpr int kMaxMtu = 9000;

// What the host is to be configured with: the gateway's answer and the user's choices.
// Filled by the tunnel client; `routes_added` and `host_configured` are set here.
struct HostNetConfig {
    int32_t mtu = 0;
    char client_address[16] = {};
    char client_mask[16] = {};
    char gateway_address[16] = {};
    char gateway_mask[16] = {};
    char next_hop[16] = {};
    int32_t route_count = 0;
    RouteEntry routes[kMaxRoutes];
    int32_t routes_added = 0;
    // 1 once the gateway's route list (empty or not) arrived for this connection.
    int32_t route_list_received = 0;
    int32_t default_route = 0;
    char pinned_server_text[100] = {};
    char pinned_peer_text[100] = {};
    int32_t host_configured = 0;
};

// The host configuration's own state. Zero when the tunnel client starts.
struct HostNetState {
    int32_t adapter_metric = 0;  // 0 not looked up yet, -1 looked up and not found
    int32_t default_route_redirected = 0;
    char saved_gateway[16] = {};  // next hop of the host's default route
    int64_t last_tick = 0;        // wall seconds of the last working host_tick pass
    // The interface of the host's default route: the host routes to the pinned server
    // and peer leave through it, beside saved_gateway.
    uint32_t saved_gateway_if_index = 0;
    // How DNS was pointed at next_hop (a DnsWay of dns.h); 0 while it is unchanged.
    int32_t dns_way = 0;
};

// Everything the three operations work on. `lock` serialises them: they never overlap.
struct HostContext {
    TapAdapter& adapter;
    HostNetConfig& config;
    HostNetState& state;
    Lock& lock;
    HostSystem* system = nullptr;  // null: the host itself; tests pass a stand-in
};

// Configures MTU, media state, address and (when redirecting) DNS. Always 0.
int host_apply(HostContext& host);
// At most once per 5 s while configured: keeps the gateway's network route, installs
// the route list once, and redirects all traffic when asked.
void host_tick(HostContext& host);
// The next host_tick works whenever it comes: the gateway's route list just arrived, and
// its routes should be in before anyone is told the tunnel carries them.
void host_tick_now(HostContext& host);
// Whether everything the connection routes is in place: the gateway's route list arrived
// and is installed, and all traffic is redirected when that was asked for.
bool host_routes_ready(HostContext& host);
// Undoes what apply and tick did. Always 0.
int host_restore(HostContext& host);

// Makes this process the owner of the host's configuration for the rest of its life,
// and undoes what a process that died while configured left behind (recorded on disk
// as it was done). Called at start-up, before the adapter is opened; harmless when
// nothing is recorded. 0: this process owns the configuration now. -1: another live
// tunnel client owns it (its process id in `live_owner`, 0 when unknown); nothing was
// touched, and this process must not configure the host.
int host_recover(int32_t* live_owner = nullptr);

}  // namespace varaved
