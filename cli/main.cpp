// varaved-cli: the headless VaraVED client and its diagnostics.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include "cli/netcheck.h"
#include "cli/cli_log.h"
#include "log/log.h"
#if VARAVED_WITH_TUNNEL
#include "cli/service_commands.h"
#include "cli/tunnel_client.h"
#endif

// Builds the command line, parses it, and hands off to the one subcommand that parsed. Its return
// value is the process exit status.
int main(int argc, char** argv) {
    CLI::App app{"varaved-cli: VaraVED without a window"};
    // Exactly one subcommand must be given. Zero or two is a parse error that CLI11_PARSE reports.
    app.require_subcommand(1);
    app.fallthrough();  // -v and --version also after the subcommand
    int verbose = 0;
    app.set_version_flag("--version", std::string("varaved-cli ") + VARAVED_VERSION)
        ->trigger_on_parse();  // before any check of required options
    // The flag counts how often it appears, so -v gives 1 and -vv gives 2. The count goes to
    // log_set_verbosity only after parsing.
    app.add_flag("-v,--verbose", verbose, "more detail on standard error: -v info, -vv debug");

    varaved::cli::NetcheckOptions netcheck;
    CLI::App* check = app.add_subcommand(
        "netcheck", "register with a rendezvous server and report the NAT in front of this host");
    // expected(1) makes each --server take one value, and TakeAll keeps every repetition. For
    // example, -s a -s b:9000 gives two entries, which run_netcheck later checks share one port.
    check->add_option("-s,--server", netcheck.servers,
                      "rendezvous server, HOST[:PORT] (port 8888); repeat it for several on "
                      "one port")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    check->add_option("--fixed-id", netcheck.fixed_id,
                      "register this fixed id (as a gateway does) instead of a generated one");
    // PositiveNumber rejects 0 and negatives. capture_default_str shows the default of 30 in the
    // help text.
    check->add_option("--timeout", netcheck.timeout_seconds, "seconds to wait for registration")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // There is no check here. A value of zero or below leaves netcheck in its timeout mode,
    // because it watches only when the value is above 0.
    check->add_option("--watch", netcheck.watch_seconds,
                      "keep running this many seconds and print every change of state");

#if VARAVED_WITH_TUNNEL
    varaved::cli::ConnectOptions tunnel;
    // The password can come from three places: --password, the variable named by --password-env,
    // or standard input. The choice is made after parsing.
    std::string password_env;
    bool password_stdin = false;
    CLI::App* connect = app.add_subcommand(
        "connect", "connect this host to a gateway (needs root or CAP_NET_ADMIN)");
    connect->add_option("-s,--server", tunnel.servers,
                        "rendezvous server, HOST[:PORT] (port 8888); repeat it for several on "
                        "one port")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    connect->add_option("--serial", tunnel.serial, "the gateway's serial number")->required();
    connect->add_option("--account", tunnel.account, "account at the gateway")->required();
    // The option handle is kept so its count() can tell later whether --password was given at all.
    auto* given = connect->add_option("--password", tunnel.password,
                                      "password (visible to other users: prefer the next two)");
    connect->add_option("--password-env", password_env,
                        "read the password from this environment variable");
    connect->add_flag("--password-stdin", password_stdin,
                      "read the password from standard input (not echoed)");
    connect->add_flag("--default-route", tunnel.default_route,
                      "send all traffic through the tunnel");
    connect->add_option("--seconds", tunnel.seconds, "disconnect after this many seconds");
    connect->add_option("--gateway-key", tunnel.gateway_key,
                        "pin this key (as the gateway's --show-key prints it) for the serial, "
                        "replacing an earlier pin: how a changed gateway key is accepted");
    connect->add_flag("--require-encryption", tunnel.require_encryption,
                      "refuse the legacy login even where it was allowed");
    connect->add_flag("--allow-legacy", tunnel.allow_legacy,
                      "allow this gateway's legacy login, unencrypted (account and password "
                      "readable on the path); recorded for the serial");
    connect->add_option("--known-gateways", tunnel.known_gateways,
                        "the file of pinned gateway keys (default: known_gateways in the "
                        "settings folder)");


    // One ServiceOptions is shared by status, up and down. Only one subcommand parses, so their
    // --socket options never compete.
    varaved::cli::ServiceOptions service;
    CLI::App* status = app.add_subcommand("status", "the service's tunnel: state, path, counters");
    bool status_json = false;
    status->add_flag("--json", status_json, "print one JSON object");
    status->add_option("--socket", service.socket, "the service's control socket");
    varaved::cli::UpOptions up;
    std::string up_password_env;
    CLI::App* up_command = app.add_subcommand("up", "connect through the service (varavedd)");
    up_command->add_option("--serial", up.serial, "the gateway's serial number")->required();
    up_command->add_option("--account", up.account, "account at the gateway")->required();
    auto* up_given = up_command->add_option("--password", up.password,
                                            "password (visible to other users: prefer the next)");
    up_command->add_option("--password-env", up_password_env,
                           "read the password from this environment variable");
    bool up_password_stdin = false;
    up_command->add_flag("--password-stdin", up_password_stdin,
                         "read the password from standard input (not echoed)");
    up_command->add_flag("--default-route", up.default_route, "send all traffic through the tunnel");
    up_command->add_flag("--allow-legacy", up.allow_legacy,
                         "allow this gateway's legacy login, unencrypted (account and password "
                         "readable on the path); recorded for the serial");
    // excludes makes giving both --gateway-key and --allow-legacy a parse error.
    up_command->add_option("--gateway-key", up.gateway_key,
                           "pin this key for the gateway (base64, as its --show-key prints it): "
                           "accepts a key the operator changed")
        ->excludes(up_command->get_option("--allow-legacy"));
    // A default of 60 seconds is shown in the help text. Zero makes run_up return as soon as the
    // service accepts the request.
    up_command->add_option("--wait", up.wait_seconds,
                           "seconds to wait for the tunnel (0: return at once)")
        ->capture_default_str();
    up_command->add_option("--socket", service.socket, "the service's control socket");
    CLI::App* down = app.add_subcommand("down", "disconnect the service's tunnel");
    down->add_option("--socket", service.socket, "the service's control socket");
    CLI::App* cleanup = app.add_subcommand(
        "cleanup", "undo the routes and DNS a crashed varaved-cli connect or window left (root)");
#endif
    // On a parse error, --help or --version, this macro returns from main with CLI11's exit code.
    // No subcommand runs in that case.
    CLI11_PARSE(app, argc, argv);
    varaved::log_set_verbosity(verbose);
    // After a successful parse exactly one subcommand has parsed, so the first check that matches
    // decides the outcome.
    if (check->parsed()) return varaved::cli::run_netcheck(netcheck);
#if VARAVED_WITH_TUNNEL
    if (connect->parsed()) {
        // The environment variable takes precedence over the other two sources. If it is unset,
        // the command exits with 3, the bad-input status, before any connection is tried.
        if (!password_env.empty()) {
            if (!varaved::cli::password_from_environment(password_env, tunnel.password)) {
                varaved::log_error(varaved::cli::kCliComponent,
                                   "connect: the environment variable %s is not set",
                                   password_env.c_str());
                return 3;
            }
        } else if (password_stdin || given->count() == 0) {
            tunnel.password = varaved::cli::read_password_from_stdin();
        }
        return varaved::cli::run_tunnel_client(tunnel);
    }
    if (status->parsed()) return varaved::cli::run_status(service, status_json);
    if (up_command->parsed()) {
        // Same precedence as connect: the environment variable first, then standard input, then
        // --password.
        if (!up_password_env.empty()) {
            if (!varaved::cli::password_from_environment(up_password_env, up.password)) {
                varaved::log_error(varaved::cli::kCliComponent,
                                   "up: the environment variable %s is not set",
                                   up_password_env.c_str());
                return 3;
            }
        } else if (up_password_stdin || up_given->count() == 0) {
            up.password = varaved::cli::read_password_from_stdin();
        }
        return varaved::cli::run_up(service, up);
    }
    if (down->parsed()) return varaved::cli::run_down(service);
    if (cleanup->parsed()) return varaved::cli::run_cleanup();
#endif
    // Reached only when none of the subcommand checks above matched. It returns the bad-input
    // status.
    return 3;
}
