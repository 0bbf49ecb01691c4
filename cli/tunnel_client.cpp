/*
 * Runs the command-line tunnel client. It checks the connect options, hands the gateway-key policy
 * to the tunnel through set_security, starts the tunnel, then loops, printing the status each time
 * it changes. The loop ends on a signal, at the end of --seconds, or on a final refusal. Between
 * reads, wait_for_change polls the tunnel's change descriptor and the signal descriptor instead of
 * sleeping a fixed time. request_stop only sets stop_requested, which the loop checks between
 * waits. A refused login, a changed gateway key or a refused legacy gateway ends the run with the
 * negated status as exit code; the last two first print what the user can do.
 */
#include "cli/tunnel_client.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>

#include "settings/private_files.h"
#include "cli/netcheck.h"
#include "cli/service_commands.h"
#include "engine/net/net.h"
#include "engine/runtime/runtime.h"
#include "secure/secure.h"
#include "tunnel/known_gateways.h"
#include "tunnel/status_text.h"
#include "tunnel/tunnel.h"
#include "cli/cli_log.h"
#include "log/log.h"

namespace varaved::cli {
namespace {

// The status is printed when the tunnel tells of a change (or a signal comes); this
// backstop bounds a wait all the same.
constexpr int kLongestWaitMs = 30000;

// Written by the signal handler and read by the main loop; volatile sig_atomic_t is the type whose
// write from a handler and read outside it are well defined.
volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

// Sleeps until the tunnel tells of a change, a signal comes, or the run's --seconds end.
void wait_for_change(int seconds, const Timestamp& start) {
    // Without --seconds the wait is the 30-second backstop. With it, the time left in milliseconds
    // is clamped to 0..30000: with --seconds 10 and 9.4 s gone, poll waits 600 ms, and once the
    // time is over it returns at once.
    int wait_ms = kLongestWaitMs;
    if (seconds > 0) {
        int64_t left_ms = int64_t{seconds} * 1000 - elapsed_us(start) / 1000;
        wait_ms = static_cast<int>(std::clamp<int64_t>(left_ms, 0, wait_ms));
    }
    pollfd waits[2] = {{tunnel_change_descriptor(), POLLIN, 0}, {signal_descriptor(), POLLIN, 0}};
    // A timeout or a poll error returns with nothing cleared; the caller reads the status again
    // either way.
    if (poll(waits, 2, wait_ms) <= 0) return;
    // Clearing the descriptor that fired keeps the next poll from returning at once for the same
    // event.
    if ((waits[0].revents & POLLIN) != 0) tunnel_change_clear();
    if ((waits[1].revents & POLLIN) != 0) signal_descriptor_clear();
}

// Prints one status line set to stdout. For a connected tunnel it prints the addresses, masks, MTU
// and whether the link is encrypted; otherwise it prints the connecting text, or the failure text
// with its code.
void print_status(int status) {
    if (status == kTunnelConnected) {
        ConnectionInfo info;
        // If the connection details cannot be read, nothing is printed; the loop still records the
        // status as shown, so it is not printed again until the status changes.
        if (tunnel_info(&info) != 0) return;
        std::printf(tunnel_connected_format(), info.client_address, info.gateway_address);
        std::printf("\naddress %s mask %s gateway %s mask %s mtu %d\n", info.client_address,
                    info.client_mask, info.gateway_address, info.gateway_mask, info.mtu);
        TunnelSecurityInfo security{};
        // A failed security query prints the same unencrypted warning as a link that reports no
        // encryption.
        if (tunnel_security(&security) == 0 && security.encrypted != 0) {
            std::printf("encryption: %s, gateway key %s\n", kNoiseProtocolName,
                        security.fingerprint);
        } else {
            std::printf("encryption: none: NOT ENCRYPTED, the legacy login you allowed for "
                        "this gateway (account, password and traffic readable on the path)\n");
        }
    } else if (status == kTunnelConnecting) {
        std::printf("%s\n", tunnel_connecting_text());
    } else {
        std::printf("%s (%d)\n", tunnel_failure_text(status), status);
    }
    std::fflush(stdout);
}

// An empty --known-gateways falls back to the default path, so the messages below always name a
// file.
std::string known_gateways_file(const ConnectOptions& options) {
    return options.known_gateways.empty() ? known_gateways_default_path() : options.known_gateways;
}

// The fingerprint of the key pinned for the serial (the one given, else the file's).
std::string pinned_fingerprint(const ConnectOptions& options) {
    std::string text = options.gateway_key;
    if (text.empty()) {
        KnownGateways known;
        known_gateways_read(known_gateways_file(options), &known);
        text = known_gateways_find(known, options.serial);
    }
    uint8_t key[kKeySize];
    // A text that does not parse as a key prints as "?" in place of a fingerprint.
    return key_from_text(text, key) ? key_fingerprint(key) : std::string("?");
}

// What the user does about a gateway whose key changed: compare the fingerprints with
// the operator, then pin the new key deliberately.
void explain_changed_key(const ConnectOptions& options) {
    TunnelSecurityInfo offered{};
    tunnel_security(&offered);
    std::printf("the key of gateway %s is not the one pinned: pinned %s, offered %s\n",
                options.serial.c_str(), pinned_fingerprint(options).c_str(),
                offered.fingerprint);
    std::printf("offered key: %s\n", offered.key_text);
    std::printf("if the operator changed the key: varaved-cli connect ... --gateway-key "
                "<new key>, or delete the line of %s in %s\n",
                options.serial.c_str(), known_gateways_file(options).c_str());
    std::fflush(stdout);
}

// What the user does about a gateway that offers no encryption: nothing was sent; the
// unencrypted login is allowed only deliberately, for this one gateway.
void explain_legacy_refused(const ConnectOptions& options) {
    std::printf("gateway %s did not complete the encrypted handshake: no password was sent.\n"
                "if it is a legacy gateway without encryption and you accept that the "
                "account, the password and the traffic travel readable, allow it once with: "
                "varaved-cli connect ... --allow-legacy (recorded as \"%s legacy\" in %s)\n",
                options.serial.c_str(), options.serial.c_str(),
                known_gateways_file(options).c_str());
    std::fflush(stdout);
}

// Passes the known-gateways path, the pinned key and the encryption requirement to the tunnel.
// Only with --allow-legacy does it then record this serial as allowed to use the legacy login.
// Returns false, after logging, when the tunnel rejects the options or the flags conflict.
bool set_security(const ConnectOptions& options) {
    TunnelSecurityOptions security{};
    security.known_gateways_path =
        options.known_gateways.empty() ? nullptr : options.known_gateways.c_str();
    security.pinned_key_text = options.gateway_key.empty() ? nullptr : options.gateway_key.c_str();
    security.require_encryption = options.require_encryption ? 1 : 0;
    if (tunnel_set_security(&security) != 0) {
        log_error(kCliComponent, "connect: --gateway-key must be a key as the gateway's --show-key "
                  "prints it (44 characters of base64)");
        return false;
    }
    if (!options.allow_legacy) return true;
    // --allow-legacy contradicts a pinned key or required encryption, so that combination is
    // refused before anything is recorded.
    if (!options.gateway_key.empty() || options.require_encryption) {
        log_error(kCliComponent, "connect: --allow-legacy cannot go with --gateway-key or "
                  "--require-encryption");
        return false;
    }
    // Reached only with --allow-legacy alone; the allowance for this serial is recorded before the
    // tunnel is started.
    if (tunnel_allow_legacy(options.serial.c_str()) != 0) {
        log_error(kCliComponent, "connect: cannot record in %s that gateway %s may use the legacy "
                  "login", known_gateways_file(options).c_str(), options.serial.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Returns false only when the variable is unset; a set but empty variable gives an empty password
// and true.
bool password_from_environment(const std::string& variable, std::string& password) {
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) return false;
    password = value;
    return true;
}

std::string read_password_from_stdin() { return read_secret_line("password: "); }

// Returns 3 for bad options, 1 when the tunnel cannot start, the negated status after a final
// refusal, and 0 otherwise.
int run_tunnel_client(const ConnectOptions& options) {
    std::string hosts, why;
    uint16_t port = 0;
    if (options.serial.empty() || options.account.empty()) {
        log_error(kCliComponent, "connect: needs --server HOST[:PORT], --serial and --account");
        return 3;
    }
    if (!parse_host_port_list(options.servers, kRendezvousPort, hosts, port, why)) {
        log_error(kCliComponent, "connect: --server: %s", why.c_str());
        return 3;
    }
    // Security is set before tunnel_init, so a bad key or a bad flag combination exits before the
    // adapter is opened.
    if (!set_security(options)) return 3;
    int started = tunnel_init(hosts.c_str(), port);
    // A tunnel already owning this host's routes and DNS is told apart from other start failures,
    // and explain_service_owner is called to say more.
    if (started == kTunnelInitHostOwned) {
        log_error(kCliComponent, "connect: %s",
                  in_language(user_language(),
                  "another tunnel client on this host owns its routes and DNS; "
                  "end it first",
                  "本机已有另一个客户端在运行 (another tunnel client on this host "
                  "owns its routes and DNS; end it first)"));
        explain_service_owner();
        return 1;
    }
    // Any other non-zero start result is reported as a missing TAP adapter.
    if (started != 0) {
        log_error(kCliComponent, "connect: %s",
                  in_language(user_language(), "no TAP adapter: needs root or CAP_NET_ADMIN",
                  "虚拟网卡驱动无法打开 (no TAP adapter: needs root or "
                  "CAP_NET_ADMIN)"));
        return 1;
    }
    signal_descriptor();  // before the handlers, which ring it
    catch_signal(SIGINT, request_stop);
    catch_signal(SIGTERM, request_stop);
    // The default-route choice is set before tunnel_connect begins the login.
    tunnel_set_default_route(options.default_route ? 1 : 0);
    tunnel_connect(options.serial.c_str(), options.account.c_str(), options.password.c_str());
    Timestamp start;
    clock_now(&start, nullptr);
    // Starts at -1000 so that the first status read, unless it is -1000 itself, differs and is
    // printed.
    int shown = -1000;
    int exit_code = 0;
    while (stop_requested == 0) {
        // elapsed_us counts microseconds, hence the division: with --seconds 60 the loop ends once
        // 60,000,000 µs have passed since start.
        if (options.seconds > 0 && elapsed_us(start) / 1e6 >= options.seconds) break;
        int status = tunnel_status();
        if (status != shown) {
            print_status(status);
            shown = status;
        }
        // The window gives up on these two at once; so do we, and on a gateway whose
        // key or format is not what this host expects.
        if (status == kTunnelLoginRefused || status == kTunnelAlreadyLoggedIn ||
            status == kTunnelGatewayKeyChanged || status == kTunnelLegacyRefused) {
            if (status == kTunnelGatewayKeyChanged) explain_changed_key(options);
            if (status == kTunnelLegacyRefused) explain_legacy_refused(options);
            // Each refusal gives the process the negated status as its exit code.
            exit_code = -status;
            break;
        }
        // The wait is at most 30 s and shorter near the end of --seconds, so the stop flag and the
        // time are checked again soon after any event.
        wait_for_change(options.seconds, start);
    }
    // Disconnect, then shutdown, runs for every way out of the loop, a signal included.
    tunnel_disconnect();
    tunnel_shutdown();
    std::printf("disconnected\n");
    return exit_code;
}

}  // namespace varaved::cli
