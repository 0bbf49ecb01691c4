// `varaved-cli netcheck`: registers with a rendezvous server and reports what it saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varaved::cli {

inline constexpr uint16_t kRendezvousPort = 8888;

struct NetcheckOptions {
    // Each HOST, HOST:PORT, IPv6, or [IPv6]:PORT; several share one port.
    std::vector<std::string> servers;
    std::string fixed_id;       // empty: generated-id mode
    double timeout_seconds = 30;
    double watch_seconds = 0;   // > 0: keep running and print every change
};

// Whether the server's name (or address text) gives an IPv4 or an IPv6 address.
bool server_name_resolves(const std::string& host, uint16_t port);

// Plain words for a NAT classification code.
const char* nat_meaning(int32_t nat_type);

// Runs the check; the process exit status (0 registered, 1 not, 2 refused, 3 bad input).
int run_netcheck(const NetcheckOptions& options);

}  // namespace varaved::cli
