// `varaved-cli netcheck`: registers with a rendezvous server and reports what it saw.
#pragma once

#include <cstdint>
#include <string>

namespace varaved::cli {

struct NetcheckOptions {
    std::string server;         // HOST, HOST:PORT, IPv6, or [IPv6]:PORT
    std::string fixed_id;       // empty: generated-id mode
    double timeout_seconds = 30;
    double watch_seconds = 0;   // > 0: keep running and print every change
};

// Host and port from "host", "host:port", "v6", "[v6]" or "[v6]:port"; false when the
// port is not a number from 1 to 65535 or the host is empty.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port);

// Plain words for a NAT classification code.
const char* nat_meaning(int32_t nat_type);

// Runs the check; the process exit status (0 registered, 1 not, 2 refused, 3 bad input).
int run_netcheck(const NetcheckOptions& options);

}  // namespace varaved::cli
