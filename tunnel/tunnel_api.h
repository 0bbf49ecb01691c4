// The tunnel client's calls as a table, so that a program picks at start who runs the
// tunnel: this process (the tunnel_* functions linked in) or the service, over its
// control socket (control/remote_tunnel.h).
#pragma once

#include "tunnel/tunnel.h"

namespace varaved {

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
};

}  // namespace varaved
