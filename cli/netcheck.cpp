/*
 * Runs the netcheck command. It validates the server list and refuses early when no server name
 * resolves, then starts the rendezvous engine with either a fixed or a generated id. It then polls
 * the engine's registration info every 100 ms until a final state, the time limit or
 * SIGINT/SIGTERM. In watch mode it prints each change of the compared fields and runs for the
 * whole watch time. It always reads the info once more, prints a report, stops the engine, and
 * turns the server state into the exit status.
 */
#include "cli/netcheck.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/net/net.h"
#include "engine/rendezvous/p2p.h"
#include "engine/runtime/runtime.h"
#include "cli/cli_log.h"
#include "log/log.h"

namespace varaved::cli {
namespace {

// 100 ms between polls, so a 30-second timeout gives about 300 polls.
constexpr uint32_t kPollUs = 100000;

// The handler only sets this flag. volatile sig_atomic_t makes that write valid from a signal
// handler and visible to the polling loop.
volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

// Uses the same server_state codes that exit_status maps to exit statuses.
const char* server_state_meaning(int32_t state) {
    switch (state) {
        case 1: return "registered and heard from the server";
        case 0: return "not registered";
        case -1: return "no IPv4 socket could be bound";
        case -2: return "the server refused the registration";
        default: return "unknown";
    }
}

// Converts elapsed microseconds to seconds. For example, 2,500,000 µs becomes 2.5.
double seconds_since(const Timestamp& start) { return elapsed_us(start) / 1e6; }

void print_report(const P2pRegistrationInfo& info) {
    std::printf("server state: %d (%s)\n", info.server_state,
                server_state_meaning(info.server_state));
    std::printf("id: %s%s\n", info.local_id[0] ? info.local_id : "(none yet)",
                info.register_state == 2 ? " (generated)" : "");
    std::printf("NAT: %d: %s\n", info.nat_type, nat_meaning(info.nat_type));
    std::printf("server in use: %s\n", info.server_text[0] ? info.server_text : "(none)");
    if (info.public_text[0] != '\0') {
        std::printf("public address: %s port %u\n", info.public_text, unsigned{info.public_port});
    } else {
        std::printf("public address: (not seen)\n");
    }
    std::printf("servers: %d listed, %d answered; local port %u\n", info.servers_listed,
                info.servers_answered, unsigned{info.local_port});
}

// Only these five fields count as progress. A change only in the public address, the id or
// servers_listed prints nothing in watch mode.
bool same_progress(const P2pRegistrationInfo& a, const P2pRegistrationInfo& b) {
    return a.server_state == b.server_state && a.nat_type == b.nat_type &&
           a.local_port == b.local_port && a.servers_answered == b.servers_answered &&
           std::strcmp(a.server_text, b.server_text) == 0;
}

void print_change(const P2pRegistrationInfo& info, double at) {
    std::printf("[%7.1f s] state %d, NAT %d, local port %u, servers answered %d, server %s\n", at,
                info.server_state, info.nat_type, unsigned{info.local_port},
                info.servers_answered, info.server_text[0] ? info.server_text : "-");
    std::fflush(stdout);
}

// Maps 1 to 0 and -2 (refused) to 2. Every other state, including 0 and -1, becomes 1.
int exit_status(const P2pRegistrationInfo& info) {
    if (info.server_state == 1) return 0;
    return info.server_state == -2 ? 2 : 1;
}

}  // namespace

// Codes 0 to 6 and 64 describe what was found. Negative codes say why no NAT test ran or why it
// failed.
const char* nat_meaning(int32_t nat_type) {
    switch (nat_type) {
        case 0: return "not yet determined";
        case 1: return "no NAT: this host's own address is public";
        case 2: return "full-cone NAT: anyone can reach the public port once it is open";
        case 3: return "address-restricted NAT: peers get in once we have sent to their address";
        case 4: return "port-restricted NAT: direct paths need both sides to punch";
        case 5: return "symmetric NAT: every destination gets a new public port; direct paths "
                       "rarely open, a relay may be needed";
        case 6: return "IPv6 with a global address: no NAT on the path";
        case 64: return "IPv6-only network reaching IPv4 through NAT64";
        case -1: return "NAT not tested: the server list holds fewer than two servers";
        case -2: return "NAT not tested: fewer than two servers answered";
        case -3: return "NAT not tested: no second server besides the one in use";
        case -4: return "NAT test failed: no test reply came back (a strict NAT or firewall)";
        default: return "unknown code";
    }
}

// IPv4 is tried first, and IPv6 only when resolve4 does not return 1.
bool server_name_resolves(const std::string& host, uint16_t port) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    return resolve4(host.c_str(), port, &v4) == 1 || resolve6(host.c_str(), port, &v6) == 1;
}

// Whether one of the servers, each "host[:port]", has a name (or address text) that
// resolves.
bool some_server_resolves(const std::vector<std::string>& servers, uint16_t port) {
    // Each entry is parsed with the shared port as its default. An entry that does not parse is
    // skipped instead of ending the search.
    for (const std::string& text : servers) {
        HostPort server;
        if (parse_host_port(text, port, server) && server_name_resolves(server.host, port)) return true;
    }
    return false;
}

int run_netcheck(const NetcheckOptions& options) {
    std::string hosts, why;
    uint16_t port = 0;
    // This joins the entries into one hosts text with a single port, using 8888 when none is
    // given. On failure, `why` holds the reason and the command exits with 3.
    if (!parse_host_port_list(options.servers, kRendezvousPort, hosts, port, why)) {
        log_error(kCliComponent, "netcheck: --server: %s", why.c_str());
        return 3;
    }
    // Without an address the engine would only wait out the time limit in silence.
    if (!some_server_resolves(options.servers, port)) {
        log_error(kCliComponent, options.servers.size() > 1
                                     ? "netcheck: none of the server names \"%s\" resolves to an address"
                                     : "netcheck: the server name \"%s\" does not resolve to an address",
                  hosts.c_str());
        return 1;
    }
    // An empty fixed_id string selects generated-id mode. A nonzero return is reported as status
    // 3.
    int started = p2p_start(hosts.c_str(), port, options.fixed_id.c_str(), nullptr);
    if (started != 0) {
        log_error(kCliComponent, "netcheck: the engine did not start (%d)", started);
        return 3;
    }
    // The handlers are installed after the engine starts. Ctrl-C then only ends the loop, so the
    // report and p2p_stop still run.
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    std::printf("netcheck: rendezvous server %s port %u, %s\n", hosts.c_str(), unsigned{port},
                options.fixed_id.empty() ? "generated id" : "fixed id");
    std::fflush(stdout);

    Timestamp start;
    clock_now(&start, nullptr);
    P2pRegistrationInfo info, shown;
    // -100 is not a server state, so the first poll always differs and is printed.
    shown.server_state = -100;  // prints the first state
    bool watching = options.watch_seconds > 0;
    // In watch mode the watch time replaces the timeout. For example, --watch 120 --timeout 5 runs
    // for 120 s and does not stop at registration.
    double limit = watching ? options.watch_seconds : options.timeout_seconds;
    while (interrupted == 0 && seconds_since(start) < limit) {
        p2p_registration_info(&info);
        if (watching && !same_progress(info, shown)) {
            print_change(info, seconds_since(start));
            shown = info;
        }
        // Without watch, polling ends early on registration (1) or refusal (-2). Other states keep
        // waiting until the limit.
        if (!watching && (info.server_state == 1 || info.server_state == -2)) break;
        sleep_us(kPollUs);
    }
    // A fresh read after the loop makes the report and exit status reflect the latest state, even
    // when the loop ended by timeout or signal.
    p2p_registration_info(&info);
    print_report(info);
    p2p_stop();
    return exit_status(info);
}

}  // namespace varaved::cli
