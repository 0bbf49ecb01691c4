// The tunnel client: connects this host to a gateway by its serial number, logs in,
// configures the virtual adapter and the host's routes, and carries Ethernet frames.
// Every function is called from the window's (or the headless client's) thread.
#pragma once

#include <cstdint>

namespace varaved {

// Results of tunnel_status.
enum TunnelStatus : int32_t {
    kTunnelNotInitialised = -999,
    kTunnelNoGateway = -998,    // no gateway serial set
    kTunnelConnected = 1,       // logged in, host configured
    kTunnelConnecting = 0,      // an attempt is under way (or idle after a disconnect)
    // -1 .. -9: the connection's failure (see p2p.h); -8 also: the gateway did not
    // answer the login in time; -9 also: the gateway has no free address or connection.
    kTunnelGatewaySilent = -8,
    kTunnelNoFreeConnection = -9,
    kTunnelLoginRefused = -10,  // wrong account or password
    kTunnelAlreadyLoggedIn = -11,
    // The gateway's answer to the login could not be used (too short, or addresses
    // that are not addresses); retried like a failed connection.
    kTunnelUnusableAnswer = -12,
};

struct ConnectionInfo {
    int32_t mtu = 0;
    char gateway_address[16] = {};
    char gateway_mask[16] = {};
    char client_address[16] = {};
    char client_mask[16] = {};
    int32_t elapsed_seconds = 0;  // since the attempt that led to this connection began
};

// tunnel_init's refusal while another tunnel client on this host (another window, a
// varaved-cli connect) owns the host's routes and DNS: nothing was changed.
inline constexpr int kTunnelInitHostOwned = -3;

// 0 started; -2 already initialised; -1 no virtual adapter could be opened;
// kTunnelInitHostOwned another live tunnel client configures this host.
int tunnel_init(const char* server_host, uint16_t server_port);
// 0 stored; -1 not initialised; -2 a gateway is already set (disconnect first).
int tunnel_connect(const char* serial, const char* account, const char* password);
void tunnel_set_default_route(int32_t enabled);
int tunnel_status();
// 0 and `out` filled; -1 when not connected (or `out` is null).
int tunnel_info(ConnectionInfo* out);
void tunnel_disconnect();
void tunnel_shutdown();

}  // namespace varaved
