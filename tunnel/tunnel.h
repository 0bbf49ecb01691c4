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
    // The gateway showed another key than the one pinned for its serial. Waits like a
    // refused login; the user accepts a new key deliberately (tunnel_set_security).
    kTunnelGatewayKeyChanged = -13,
    // The gateway offers only the legacy format, but its serial is pinned as encrypting
    // or encryption is required. Waits like a refused login.
    kTunnelLegacyRefused = -14,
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

// The encrypted channel's choices; a null text or 0 takes the default. Kept across
// tunnel_init and tunnel_disconnect.
struct TunnelSecurityOptions {
    const char* known_gateways_path;  // null: known_gateways in the settings folder
    const char* pinned_key_text;      // the gateway's key (base64), pinned for the serial
                                      // at tunnel_connect, replacing an earlier pin
    int32_t require_encryption;       // 1: a gateway without encryption is refused (-14)
};
// 0 stored; -1 `options` is null or its key is not a key. Call before tunnel_connect.
int tunnel_set_security(const TunnelSecurityOptions* options);

struct TunnelSecurityInfo {
    int32_t encrypted;       // 1: the session runs in the encrypted channel
    char fingerprint[32];    // of the key the gateway showed ("" when none)
    char key_text[48];
};
// 0 when connected, `out` filled. Otherwise -1, and `out` still tells the key the gateway
// showed last (the one refused with kTunnelGatewayKeyChanged).
int tunnel_security(TunnelSecurityInfo* out);

}  // namespace varaved
