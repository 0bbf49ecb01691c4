// varavedd's file (/etc/varaved/varavedd.toml):
//
//   rendezvous = "host[:port]"     # required: the rendezvous server
//   [connection]                   # optional: connect at start
//   serial = "GW-1"
//   account = "alice"
//   password = "..."               # keep the file mode 0600
//   default_route = false
//   allow_legacy = false           # true: this gateway may use the unencrypted login
#pragma once

#include <string>

#include "control/control_protocol.h"

namespace varaved::service {

inline constexpr const char* kDefaultConfigPath = "/etc/varaved/varavedd.toml";

struct ServiceConfig {
    std::string server_host;
    uint16_t server_port = 0;
    bool connect_at_start = false;
    control::Request saved;  // kConnect when connect_at_start
};

// Reads the file's text; false and `error` (with the line where it helps) otherwise.
bool parse_service_config(const std::string& text, ServiceConfig& out, std::string& error);
bool load_service_config(const std::string& path, ServiceConfig& out, std::string& error);

}  // namespace varaved::service
