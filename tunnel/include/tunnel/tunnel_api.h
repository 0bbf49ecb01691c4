// The tunnel client's calls as a table, so that a program picks at start who runs the
// tunnel: this process (the tunnel_* functions linked in) or the service, over its
// control socket (control/remote_tunnel.h).
#pragma once

#include "tunnel/tunnel.h"

namespace varaved {

// In this process nothing but the caller changes the tunnel: there is nothing to watch.
inline int tunnel_watch_none() { return -1; }
inline int tunnel_watch_read_none(TunnelSnapshot*) { return -1; }

struct TunnelApi {
    int (*init)(const char* server_host, uint16_t server_port) = tunnel_init;
    int (*connect)(const char* serial, const char* account, const char* password) = tunnel_connect;
    void (*set_default_route)(int32_t enabled) = tunnel_set_default_route;
    int (*status)() = tunnel_status;
    int (*info)(ConnectionInfo* out) = tunnel_info;
    void (*disconnect)() = tunnel_disconnect;
    void (*shutdown)() = tunnel_shutdown;
    int (*security)(TunnelSecurityInfo* out) = tunnel_security;
    int (*allow_legacy)(const char* serial) = tunnel_allow_legacy;
    int (*pin_key)(const char* serial, const char* key_text) = tunnel_pin_key;
    int (*snapshot)(TunnelSnapshot* out) = tunnel_snapshot;
    // Changes made by others (varaved-cli beside the window): watch_open gives a
    // descriptor that turns readable when the state may have changed, or -1 when nobody
    // else can change it; watch_read then takes one report: 1 `out` filled, 0 none
    // complete yet, -1 the watch ended.
    int (*watch_open)() = tunnel_watch_none;
    int (*watch_read)(TunnelSnapshot* out) = tunnel_watch_read_none;
};

}  // namespace varaved
