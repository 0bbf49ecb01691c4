// The rendezvous daemon's options, from its command line and its --config file.
#pragma once

#include <string>
#include <vector>

#include "daemons/rendezvous/rendezvous_server.h"

namespace varaved::rendezvous {

struct DaemonOptions {
    std::vector<std::string> addresses;
    ServerConfig config;
    int verbose = 0;  // times -v was given
    // A shared registry on Redis, when several instances serve together: its nodes as
    // "host:port" (none: this server works alone), whether they form a Cluster, and
    // this instance's name among the instances (default: the first served address).
    std::vector<std::string> redis;
    bool redis_cluster = false;
    std::string instance;
    // --forget-binding: free this fixed id's key binding (in the bindings file, or in
    // Redis with --redis) and exit.
    std::string forget_binding;
};

// Reads the command line (argv[0] is the program). Returns -1 when the daemon should
// run with `out`; otherwise the exit status, with what to print in `message` (the help
// text for --help, else what is wrong; a fault in the --config file names its line).
int parse_daemon_options(int argc, const char* const* argv, DaemonOptions& out,
                         std::string& message);

// A server list item as clients read it: a dotted IPv4 address, optionally a comma
// and an IPv6 address or a host name.
bool valid_list_item(const std::string& item);

}  // namespace varaved::rendezvous
