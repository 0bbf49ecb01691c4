// varaved-cli's commands that talk to the service (status, up, down) and cleanup.
#pragma once

#include <string>

namespace varaved::cli {

struct ServiceOptions {
    std::string socket;  // empty: $VARAVED_CONTROL_SOCKET or /run/varaved/control
};

struct UpOptions {
    std::string serial;
    std::string account;
    std::string password;
    bool default_route = false;
    bool allow_legacy = false;  // the user allows this gateway's unencrypted login
    std::string gateway_key;    // pin this key for the serial (accept a changed key)
    double wait_seconds = 60;  // 0: do not wait for the tunnel to come up
};

// Exit status of each: 0 done, 1 the service refused or failed, 2 no service (or not
// allowed to its socket), 10/11/13/14 as varaved-cli connect for a refused login.
int run_status(const ServiceOptions& service, bool json);
int run_up(const ServiceOptions& service, const UpOptions& options);
int run_down(const ServiceOptions& service);
// Undoes what a crashed foreground client left (routes, DNS): 0 done or nothing to do,
// 1 another live tunnel client owns the host.
int run_cleanup();

// A line about the service when it runs, for a refused foreground client.
void explain_service_owner();

}  // namespace varaved::cli
