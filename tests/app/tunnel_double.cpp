/*
 * Implements the tunnel client's functions for the window tests by routing each one through a
 * single process-wide Record: calls bump counters and store their arguments, and answers come from
 * fields the test set. reset() restores the defaults and should run before each test; script()
 * queues the statuses that tunnel_status hands out. An eventfd (watch_open, report, watch_read,
 * end) lets a test announce a change, after which the reader gets one tunnel_snapshot built from
 * the same Record.
 */
#include "tunnel_double.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varaved {
namespace tunnel_double {

// A function-local static exists from its first use, so every call below shares one Record
// whatever the order of static initialization.
Record& record() {
    static Record current;
    return current;
}

void reset() {
    // Assigning a fresh Record first drops the previous test's counters, recorded arguments and
    // queued statuses; the lines after it set the defaults every test starts from.
    record() = Record();
    record().statuses = {kTunnelConnecting};
    ConnectionInfo& info = record().info;
    info.mtu = 1400;
    std::strcpy(info.client_address, "10.8.0.10");
    std::strcpy(info.client_mask, "255.255.255.0");
    std::strcpy(info.gateway_address, "10.8.0.1");
    std::strcpy(info.gateway_mask, "255.255.255.0");
    record().security.encrypted = 1;  // as with every gateway that encrypts
}

// Replaces the queue rather than appending to it: after script({1, 2}), tunnel_status returns 1,
// then 2 on every later call.
void script(std::initializer_list<int> statuses) {
    record().statuses = statuses;
}

namespace {
// -1 means no descriptor is open; watch_open, watch_read, report and end all share it.
int watch_descriptor = -1;
}

int watch_open() {
    // The descriptor is nonblocking, so reading it with no report pending fails at once instead of
    // waiting.
    if (watch_descriptor < 0) watch_descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return watch_descriptor;
}

int watch_read(TunnelSnapshot* out) {
    if (watch_descriptor < 0) return -1;
    uint64_t reports = 0;
    // One eventfd read takes the whole counter and resets it, so three report() calls before a
    // read give one snapshot; with nothing pending the read fails and 0 is returned.
    if (read(watch_descriptor, &reports, sizeof reports) != sizeof reports) return 0;
    return tunnel_snapshot(out) == 0 ? 1 : -1;
}

void report() {
    uint64_t one = 1;
    // Adds 1 to the counter, opening the descriptor if needed; a failed write aborts the test
    // program.
    if (write(watch_open(), &one, sizeof one) != sizeof one) std::abort();
}

void end() {
    // After this, watch_read returns -1 until watch_open makes a new descriptor.
    if (watch_descriptor >= 0) close(watch_descriptor);
    watch_descriptor = -1;
}

}  // namespace tunnel_double

int tunnel_init(const char* server_host, uint16_t server_port) {
    auto& r = tunnel_double::record();
    ++r.init_calls;
    // A null host is recorded as an empty string.
    r.init_host = server_host != nullptr ? server_host : "";
    r.init_port = server_port;
    return r.init_result;
}

int tunnel_connect(const char* serial, const char* account, const char* password) {
    auto& r = tunnel_double::record();
    ++r.connect_calls;
    r.serial = serial;
    r.account = account;
    r.password = password;
    return r.connect_result;
}

void tunnel_set_default_route(int32_t enabled) {
    tunnel_double::record().default_route = enabled;
}

int tunnel_status() {
    auto& r = tunnel_double::record();
    ++r.status_calls;
    if (r.statuses.empty()) return kTunnelConnecting;
    int status = r.statuses.front();
    // The front is popped only while another status follows it, so the last scripted status
    // repeats; an empty queue gives kTunnelConnecting.
    if (r.statuses.size() > 1) r.statuses.pop_front();
    return status;
}

int tunnel_info(ConnectionInfo* out) {
    auto& r = tunnel_double::record();
    // A nonzero info_result makes the call fail without writing to out.
    if (out == nullptr || r.info_result != 0) return -1;
    *out = r.info;
    return 0;
}

int tunnel_set_security(const TunnelSecurityOptions* options) {
    return options != nullptr ? 0 : -1;
}

int tunnel_security(TunnelSecurityInfo* out) {
    auto& r = tunnel_double::record();
    if (out == nullptr) return -1;
    *out = r.security;
    // The record is copied even when security_result is nonzero, so a test can script a failure
    // that still fills the output.
    return r.security_result;
}

int tunnel_allow_legacy(const char* serial) {
    auto& r = tunnel_double::record();
    r.legacy_serials.emplace_back(serial != nullptr ? serial : "");
    return r.allow_legacy_result;
}

int tunnel_pin_key(const char* serial, const char* key_text) {
    auto& r = tunnel_double::record();
    // Stored as serial, one space, key; a null part becomes empty, so (null, "k") records " k".
    r.pinned.push_back(std::string(serial != nullptr ? serial : "") + " " +
                       (key_text != nullptr ? key_text : ""));
    return r.pin_key_result;
}

int tunnel_snapshot(TunnelSnapshot* out) {
    auto& r = tunnel_double::record();
    if (out == nullptr) return -1;
    *out = TunnelSnapshot{};
    // Peeks at the front without popping, so a snapshot does not advance the scripted sequence;
    // fields not set below stay zero from the line above.
    out->status = r.statuses.empty() ? kTunnelConnecting : r.statuses.front();
    // snprintf cuts running_serial to fit the field and always terminates it.
    std::snprintf(out->serial, sizeof out->serial, "%s", r.running_serial.c_str());
    out->path_kind = r.path_kind;
    out->uptime_seconds = r.uptime_seconds;
    out->encrypted = r.security.encrypted;
    std::memcpy(out->fingerprint, r.security.fingerprint, sizeof out->fingerprint);
    out->info = r.info;
    return 0;
}

void tunnel_disconnect() {
    ++tunnel_double::record().disconnect_calls;
}

void tunnel_shutdown() {
    ++tunnel_double::record().shutdown_calls;
}

}  // namespace varaved
