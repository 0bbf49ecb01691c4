// The tunnel client: connects this host to a gateway by its serial number, logs in,
// configures the virtual adapter and the host's routes, and carries Ethernet frames.
// Every function is called from the window's (or the headless client's) thread.
//
// Errors: tunnel_* return the codes written beside them (negative for a refusal of the
// call). How a connection attempt fails is its status (TunnelStatus's negative values),
// which the control thread sets when it ends the attempt and logs once under "tunnel".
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
    // The gateway did not complete the encrypted handshake (it ignored the hello, or
    // closed the connection on it) and the user has not allowed the legacy login for its
    // serial (tunnel_allow_legacy): no password went out. Waits like a refused login.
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
    int32_t require_encryption;       // 1: the legacy login is refused (-14) even for a
                                      // serial the user allowed it for
};
// 0 stored; -1 `options` is null or its key is not a key. Call before tunnel_connect.
int tunnel_set_security(const TunnelSecurityOptions* options);

// The user's deliberate choice for one gateway: it may use the legacy login, which sends
// the account and the password without encryption. Recorded as "SERIAL legacy" in the
// known-gateways file (replacing a pinned key); every later attempt to that serial sends
// the legacy login at once, without a handshake. 0 recorded; -1 `serial` is not a serial
// or the file could not be written.
int tunnel_allow_legacy(const char* serial);

// The user's deliberate acceptance of a gateway's key (a key the operator changed, once
// the user compared its fingerprint): pinned for the serial in the known-gateways file at
// once, replacing what was there. 0 recorded; -1 not a serial or not a key, or the file
// could not be written.
int tunnel_pin_key(const char* serial, const char* key_text);

struct TunnelSecurityInfo {
    int32_t encrypted;       // 1: the session runs in the encrypted channel
    char fingerprint[64];    // of the key the gateway showed ("" when none), SHA256:...
    char key_text[48];
    char pinned_fingerprint[64];  // with kTunnelGatewayKeyChanged: of the key pinned
};
// 0 when connected, `out` filled. Otherwise -1, and `out` still tells the key the gateway
// showed last (the one refused with kTunnelGatewayKeyChanged).
int tunnel_security(TunnelSecurityInfo* out);

// TunnelSnapshot::path_kind of a path through the rendezvous server's relay.
inline constexpr int32_t kPathRelayed = 4;

// Everything a status report shows, taken in one call (the service's status, varaved-cli
// status). Texts are empty and numbers 0 where they do not apply.
struct TunnelSnapshot {
    int32_t status = kTunnelNotInitialised;  // as tunnel_status
    int32_t registration = 0;                // as p2p_server_state: 1 registered
    int32_t nat_type = 0;                    // the NAT classification code
    char server[100] = {};                   // the rendezvous server in use
    char serial[36] = {};                    // the gateway asked for
    int32_t path_kind = 0;                   // 0 none, 1..3 direct, kPathRelayed
    int64_t rtt_us = 0;                      // the path's last round trip
    uint64_t bytes_sent = 0;                 // Ethernet frames to the gateway, since tunnel_init
    uint64_t bytes_received = 0;             // frames from the gateway
    int32_t uptime_seconds = 0;              // as ConnectionInfo.elapsed_seconds
    int32_t routes_ready = 0;                // 1 connected, the gateway's routes in place
    int32_t encrypted = 0;                   // 1: the encrypted channel
    char frame_cipher[24] = {};              // "AES-256-GCM", "ChaCha20-Poly1305" or ""
    char fingerprint[64] = {};               // of the gateway's key, SHA256:...; with
                                             // kTunnelGatewayKeyChanged, of the key refused
    char pinned_fingerprint[64] = {};        // kTunnelGatewayKeyChanged: of the key pinned
    char offered_key[48] = {};               // kTunnelGatewayKeyChanged: the key refused
    ConnectionInfo info;                     // filled when connected
};
// 0 and `out` filled; -1 when `out` is null. Works in every state.
int tunnel_snapshot(TunnelSnapshot* out);

// What a watcher of the tunnel is told about: a change of any of these. Counters move all
// the time and are asked for with tunnel_snapshot.
struct TunnelWatched {
    int32_t status = kTunnelNotInitialised - 1;
    int32_t registration = 0;
    int32_t path_kind = 0;
    int32_t encrypted = 0;
    bool operator==(const TunnelWatched&) const = default;
};
inline TunnelWatched tunnel_watched_of(const TunnelSnapshot& snapshot) {
    return TunnelWatched{snapshot.status, snapshot.registration, snapshot.path_kind,
                         snapshot.encrypted};
}

// A descriptor that turns readable when what TunnelWatched holds changes, so that a
// watcher sleeps in poll() instead of asking again and again; tunnel_change_clear reads
// it empty. -1 outside tunnel_init..tunnel_shutdown.
int tunnel_change_descriptor();
void tunnel_change_clear();

}  // namespace varaved
