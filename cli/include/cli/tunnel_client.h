// `varaved-cli connect`: the tunnel client without a window.
#pragma once

#include <string>
#include <vector>

namespace varaved::cli {

struct ConnectOptions {
    std::vector<std::string> servers;  // rendezvous HOST[:PORT], one or more on one port
    std::string serial;
    std::string account;
    std::string password;          // from --password, the environment or standard input
    bool default_route = false;
    double seconds = 0;            // > 0: disconnect and end after this long
    std::string gateway_key;       // pins this key for the serial, replacing a pin
    bool require_encryption = false;
    bool allow_legacy = false;     // the user allows this gateway's unencrypted login
    std::string known_gateways;    // empty: known_gateways in the settings folder
};

// Exit status: 0 ended normally (signal or time), 10 account or password refused,
// 11 account already logged in, 13 the gateway's key is not the pinned one, 14 the
// gateway did not complete the encrypted handshake (and its legacy login is not
// allowed), 1 the tunnel could not start, 3 bad input.
int run_tunnel_client(const ConnectOptions& options);

// The password held by environment variable `variable`; false when it is not set (an
// empty password would otherwise be sent in its place).
bool password_from_environment(const std::string& variable, std::string& password);

// Reads a password from standard input without echoing it when it is a terminal.
std::string read_password_from_stdin();

}  // namespace varaved::cli
