// A stand-in for the tunnel client's seven calls, for the window's tests: it records
// every call and answers with what the test scripted.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tunnel/tunnel.h"

namespace varaved::tunnel_double {

struct Record {
    // Scripted answers.
    int init_result = 0;
    int connect_result = 0;
    std::deque<int> statuses;  // tunnel_status pops the front; the last one stays
    int info_result = 0;
    ConnectionInfo info;
    int security_result = 0;
    TunnelSecurityInfo security{};
    int allow_legacy_result = 0;
    int pin_key_result = 0;
    // What tunnel_snapshot adds to the current status and the security record.
    std::string running_serial;  // the gateway of a connection started elsewhere
    int32_t path_kind = 1;
    int32_t uptime_seconds = 0;

    // What the window called.
    int init_calls = 0;
    std::string init_host;
    uint16_t init_port = 0;
    int connect_calls = 0;
    std::string serial, account, password;
    int default_route = -1;
    int status_calls = 0;
    int disconnect_calls = 0;
    int shutdown_calls = 0;
    std::vector<std::string> legacy_serials;  // of each tunnel_allow_legacy
    std::vector<std::string> pinned;          // "SERIAL KEY" of each tunnel_pin_key
};

// The record the calls use; reset() starts a test afresh (status 0, info of an
// encrypted connection to 10.8.0.1 as 10.8.0.10).
Record& record();
void reset();
// Scripts the next statuses (the last one stays until another is scripted).
void script(std::initializer_list<int> statuses);

// A stand-in for the service's change reports: watch_open and watch_read go in a
// TunnelApi; report() makes the descriptor readable, and watch_read then gives one
// snapshot; end() closes the reports.
int watch_open();
int watch_read(TunnelSnapshot* out);
void report();
void end();

}  // namespace varaved::tunnel_double
