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
    // How this instance meets Redis: an ACL user, the file holding its password (else
    // VARAVED_REDIS_PASSWORD; never the command line, which every user of the host can
    // read), the database, the prefix of every key and channel, and whether a
    // maxmemory-policy that may evict the records is accepted.
    std::string redis_user;
    std::string redis_password_file;
    int redis_db = 0;
    std::string redis_prefix = "varaved";
    bool redis_allow_eviction = false;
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
