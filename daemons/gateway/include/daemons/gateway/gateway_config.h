// The gateway's configuration file (TOML):
//
//   rendezvous = "198.51.100.1"     # rendezvous server: host, host:port, IPv6, [IPv6]:port
//                                   # (port 8888 when none is given), or a list of them
//                                   # on one port: ["a.example", "b.example"]
//   serial     = "GW-0001"          # our id at the rendezvous server
//   mtu        = 1400               # told to clients; 1400 carries a full frame
//   address    = "10.8.0.1"         # the gateway's own address on the tunnel network
//   netmask    = "255.255.255.0"
//   next_hop   = "10.8.0.1"         # clients route (and resolve names) through it
//   pool_first = "10.8.0.10"        # client addresses handed out, first to last
//   pool_last  = "10.8.0.200"
//   routes     = ["192.168.50.0|255.255.255.0"]   # networks behind the gateway
//   encryption = "preferred"        # "preferred": encrypted with clients that ask for it,
//                                   # legacy with the others; "required": a login outside
//                                   # the encrypted channel is refused; "off": behave as a
//                                   # gateway without encryption
//   key_file   = "/var/lib/varaved/gateway.key"   # the gateway's long-term key, made on
//                                   # first start; relative: to this file's folder
//   interface  = "varavedgw%d"      # the adapter's name; "%d": the first free number
//   assign_address = true           # put `address`/`netmask` on the adapter; false: the
//                                   # operator's tools do
//   [[account]]
//   name = "alice"
//   password_hash = "$argon2id$..."   # from varaved-gateway --hash-password; or
//   password = "secret"               # readable, which the gateway warns about at start
//
// Every key must be one of these, of the type shown; a fault names the key's line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varaved::gateway {

struct Account {
    std::string name;
    std::string password;       // when the file stores it readable
    std::string password_hash;  // argon2id text; when set, `password` is empty
};

enum class Encryption { kPreferred, kRequired, kOff };

// The account and password fields of a login hold 31 characters each.
inline constexpr size_t kMaxLoginText = 31;
// The password of the example file as shipped: a gateway never runs with it.
inline constexpr std::string_view kExamplePassword = "change-this-password";

inline constexpr char kDefaultKeyFile[] = "/var/lib/varaved/gateway.key";
// Apart from the clients' varaved0, varaved1, ...: a client and a gateway on one host
// keep their names whichever starts first.
inline constexpr char kDefaultInterface[] = "varavedgw%d";

struct GatewayConfig {
    std::string rendezvous_host;
    uint16_t rendezvous_port = 8888;
    std::string serial;
    int32_t mtu = 1400;
    std::string address;
    std::string netmask;
    std::string next_hop;
    uint32_t pool_first = 0;  // host order
    uint32_t pool_last = 0;
    std::vector<std::string> routes;  // "network|mask"
    std::vector<Account> accounts;
    Encryption encryption = Encryption::kPreferred;
    std::string key_file = kDefaultKeyFile;  // as written in the file
    std::string interface = kDefaultInterface;
    bool assign_address = true;
    // Not in the file: VARAVED_GATEWAY_CLOSE_ON_UNKNOWN=1 makes a gateway without
    // encryption close a connection on any stream message but the login and the route
    // request, as some legacy gateways do (the laboratory's stand-in for them).
    bool close_on_unknown_types = false;
};

// Reads and checks a configuration text. On a fault, returns nothing and says what is
// wrong in `error` (never echoing a password).
std::optional<GatewayConfig> parse_gateway_config(const std::string& text, std::string& error);

// The names of the accounts whose password the file stores readable.
std::vector<std::string> accounts_with_readable_passwords(const GatewayConfig& config);

// The key file's path: `key_file` as it is when absolute, else relative to the folder of
// the configuration file at `config_path`.
std::string key_file_path(const GatewayConfig& config, const std::string& config_path);

}  // namespace varaved::gateway
