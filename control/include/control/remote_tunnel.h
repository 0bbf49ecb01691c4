// The tunnel calls carried to the service over its control socket: the window runs as
// an ordinary user in the service's group while the service owns the tunnel.
#pragma once

#include <string>

#include "tunnel/tunnel_api.h"

namespace varaved::control {

// Connects to the service's socket at `path`: 0, or the errno of the failure (ENOENT or
// ECONNREFUSED: no service; EACCES: this user may not use the socket).
int remote_tunnel_open(const std::string& path);

// The table of calls that go to the service (after remote_tunnel_open). tunnel_init asks
// the service for its status (the service's own rendezvous server is used); shutdown
// only closes this process's connection, the service keeps running.
TunnelApi remote_tunnel_api();

}  // namespace varaved::control
