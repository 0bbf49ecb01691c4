// varaved-cli: the headless VaraVED client and its diagnostics.
#include <CLI/CLI.hpp>

#include "cli/netcheck.h"

int main(int argc, char** argv) {
    CLI::App app{"varaved-cli: VaraVED without a window"};
    app.require_subcommand(1);

    varaved::cli::NetcheckOptions netcheck;
    CLI::App* check = app.add_subcommand(
        "netcheck", "register with a rendezvous server and report the NAT in front of this host");
    check->add_option("-s,--server", netcheck.server, "rendezvous server, HOST[:PORT] (port 8888)")
        ->required();
    check->add_option("--fixed-id", netcheck.fixed_id,
                      "register this fixed id (as a gateway does) instead of a generated one");
    check->add_option("--timeout", netcheck.timeout_seconds, "seconds to wait for registration")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    check->add_option("--watch", netcheck.watch_seconds,
                      "keep running this many seconds and print every change of state");

    CLI11_PARSE(app, argc, argv);
    if (check->parsed()) return varaved::cli::run_netcheck(netcheck);
    return 3;
}
