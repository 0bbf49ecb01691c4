/*
 * Turns the rendezvous daemon's command line and optional key = value config file into
 * DaemonOptions through CLI11. describe() binds every option, with its range or validator, to one
 * CLI::App. parse_daemon_options parses with that app, then reads the config file again line by
 * line so that a fault names its line, then checks the Redis options that depend on each other and
 * fills the derived fields. For each config key, check_config_value builds a fresh app around a
 * throwaway DaemonOptions, so a file line passes the same checks as a command-line argument. A
 * return of -1 means carry on; any other value is an exit status, with a message.
 */
#include "daemons/rendezvous/options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/net/net.h"

namespace varaved::rendezvous {
namespace {

// The upper bound of the --max-per-address range.
constexpr int kMaxOptionValue = 1000000;
// The port added when a --redis node names none, so "cache" becomes "cache:6379".
constexpr uint16_t kRedisPort = 6379;

// Strips spaces, tabs and carriage returns from both ends, so a config file with CRLF endings
// reads like one with LF; an all-blank text gives "".
std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Removes one matching pair of outer quotes, double or single: "\"x\"" gives x, while a mismatched
// pair or a lone quote character is returned unchanged.
std::string unquote(const std::string& text) {
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front()) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// "[a, b]" is a list, as in the files CLI11 reads; anything else is one value.
std::vector<std::string> values_of(const std::string& text) {
    std::vector<std::string> values;
    // Anything not wrapped in brackets, including a lone "[", is a single value.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
        values.push_back(unquote(text));
        return values;
    }
    // Commas inside quotes belong to the item ("ipv4,ipv6" list items hold one).
    std::string item;
    char quote = 0;
    for (char c : text.substr(1, text.size() - 2)) {
        if (quote == 0 && c == ',') {
            values.push_back(unquote(trim(item)));
            item.clear();
            continue;
        }
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        }
        item += c;
    }
    // The last item is pushed after the loop, so "[]" yields one empty value and a trailing comma
    // yields an empty last item.
    values.push_back(unquote(trim(item)));
    return values;
}

// A key prefix: letters, digits and ". _ - :", so that it can neither break a Cluster's
// hash tags ("{...}") nor hide in a pattern.
std::string check_redis_prefix(std::string& prefix) {
    // An empty string is CLI11's sign of acceptance; any other return is the error text shown.
    if (prefix.empty() || prefix.size() > 64) return "a prefix of 1 to 64 characters";
    for (char c : prefix) {
        // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != ':') {
            return "not a letter, digit or \". _ - :\" in the prefix: " + prefix;
        }
    }
    return "";
}

// A Redis node as the project reads every host[:port]; written back as "host:port"
// (an IPv6 address in brackets) so that the registry reads one form.
std::string normalize_redis_node(std::string& text) {
    HostPort parsed;
    // Defaults the port to 6379; the returned text becomes CLI11's error.
    if (!parse_host_port(text, kRedisPort, parsed)) return "not HOST:PORT: " + text;
    // A colon left in the host means IPv6, which is bracketed so the port stays separable: "::1"
    // gives "[::1]:6379".
    bool ipv6 = parsed.host.find(':') != std::string::npos;
    text = (ipv6 ? "[" + parsed.host + "]" : parsed.host) + ":" + std::to_string(parsed.port);
    return "";
}

// Binds each option to a field of `options` or to `no_relay`. Both the real parse and each
// config-key probe call it, so an option added here is known to the per-line file check as well.
void describe(CLI::App& app, DaemonOptions& options, bool& no_relay) {
    ServerConfig& config = options.config;
    app.set_config("--config", "", "read options from this file (key = value lines)");
    // A key in the config file that no option takes fails the parse.
    app.allow_config_extras(CLI::config_extras_mode::error);
    app.set_version_flag("--version", std::string("varaved-rendezvous ") + VARAVED_VERSION)
        ->trigger_on_parse();  // before any check of required options
    app.add_flag("-v,--verbose", options.verbose,
                 "more detail on standard error: -v info, -vv debug");
    app.add_option("-a,--address", options.addresses,
                   "an address to answer on (repeat for each; IPv4 or IPv6). The NAT test "
                   "needs two IPv4 addresses")
        ->required();
    app.add_option("-p,--port", config.port, "UDP port of every address")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("-l,--list", config.server_list,
                   "a server list item handed out, \"ipv4[,ipv6 or name]\" (repeat for each; "
                   "default: the IPv4 addresses served, paired with the IPv6 ones)")
        ->check(CLI::Validator(
            [](std::string& item) {
                return valid_list_item(item) ? std::string()
                                             : "not \"ipv4[,ipv6 or name]\": " + item;
            },
            "ITEM"));
    app.add_option("--keepalive-interval", config.keepalive_interval,
                   "seconds between an endpoint's keep-alives")
        ->check(CLI::Range(6, 60))
        ->capture_default_str();
    app.add_option("--register-interval", config.register_interval,
                   "seconds between renewals of a fixed id")
        ->check(CLI::Range(5, 86400))
        ->capture_default_str();
    app.add_option("--rtt-limit", config.relay_rtt_limit, "round-trip limit told to endpoints, ms")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    app.add_option("--incoming-limit", config.incoming_limit,
                   "incoming connections an endpoint accepts")
        ->check(CLI::Range(0, 100000))
        ->capture_default_str();
    app.add_option("--expire", config.limits.expire_seconds,
                   "seconds of silence after which an endpoint is forgotten")
        ->check(CLI::Range(10, 86400))
        ->capture_default_str();
    app.add_option("--max-endpoints", config.limits.max_endpoints,
                   "endpoints kept at most; the longest silent one makes room")
        ->check(CLI::Range(1, 10000000))
        ->capture_default_str();
    app.add_option("--max-per-address", config.limits.max_per_address,
                   "ids kept at most behind one public IP address")
        ->check(CLI::Range(1, kMaxOptionValue))
        ->capture_default_str();
    // Stored inverted: parse_daemon_options sets config.relay to its negation.
    app.add_flag("--no-relay", no_relay, "offer no relay ports in introductions");
    app.add_option("--relay-max-pairs", config.relay_limits.max_pairs,
                   "relay port pairs held at once")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--relay-per-endpoint", config.relay_limits.max_per_endpoint,
                   "relay pairs one endpoint may take part in")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--relay-per-requester", config.relay_limits.max_per_requester,
                   "relay pairs one requesting IP address holds with one endpoint")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--relay-unused", config.relay_limits.unused_seconds,
                   "seconds after which a relay pair that carried nothing is released")
        ->check(CLI::Range(5, 86400))
        ->capture_default_str();
    app.add_option("--relay-idle", config.relay_limits.idle_seconds,
                   "seconds of silence after which a relay pair is released")
        ->check(CLI::Range(5, 86400))
        ->capture_default_str();
    app.add_option("--redis", options.redis,
                   "HOST:PORT of the Redis server the instances share (repeat for nodes of a "
                   "Cluster; default port 6379). Without it this server works alone")
        ->transform(CLI::Validator(normalize_redis_node, "HOST:PORT"));
    app.add_flag("--redis-cluster", options.redis_cluster, "the --redis nodes form a Redis Cluster");
    // The config file's spelling of the same flag.
    app.add_flag("--redis_cluster", options.redis_cluster)->group("");
    app.add_option("--redis-user", options.redis_user,
                   "the ACL user this instance logs in to Redis as (needs a password)");
    app.add_option("--redis-password-file", options.redis_password_file,
                   "file whose first line is the Redis password (else the environment's "
                   "VARAVED_REDIS_PASSWORD, if set)")
        ->check(CLI::ExistingFile);
    app.add_option("--redis-db", options.redis_db, "the Redis database number (not with a Cluster)")
        ->check(CLI::Range(0, 1000000))
        ->capture_default_str();
    app.add_option("--redis-prefix", options.redis_prefix,
                   "what every key and channel in Redis starts with, so that several "
                   "deployments share one Redis")
        ->check(CLI::Validator(check_redis_prefix, "PREFIX"))
        ->capture_default_str();
    app.add_flag("--redis-allow-eviction", options.redis_allow_eviction,
                 "use a Redis whose maxmemory-policy may evict the endpoint records (then a "
                 "fixed id whose record was evicted can be claimed from elsewhere)");
    // The config file's spellings of the same options.
    app.add_option("--redis_user", options.redis_user)->group("");
    app.add_option("--redis_password_file", options.redis_password_file)->check(CLI::ExistingFile)->group("");
    app.add_option("--redis_db", options.redis_db)->check(CLI::Range(0, 1000000))->group("");
    app.add_option("--redis_prefix", options.redis_prefix)
        ->check(CLI::Validator(check_redis_prefix, "PREFIX"))
        ->group("");
    app.add_flag("--redis_allow_eviction", options.redis_allow_eviction)->group("");
    app.add_option("--bindings", config.bindings_path,
                   "file that keeps the fixed ids bound to their gateway's key across restarts "
                   "(without --redis; with it the bindings live in Redis)");
    app.add_option("--forget-binding", options.forget_binding,
                   "free this fixed id from the key it is bound to, so that another gateway "
                   "key can take it, and exit (reload a running server afterwards)")
        ->check(CLI::Validator(
            [](std::string& id) {
                // valid_endpoint_id takes a C string, so the id is checked up to its first NUL
                // byte.
                return valid_endpoint_id(id.c_str()) ? std::string() : "not an id: " + id;
            },
            "ID"));
    app.add_option("--instance", options.instance,
                   "this instance's name, unique among the instances sharing Redis (default: "
                   "the first address)")
        ->check(CLI::Validator(
            [](std::string& name) {
                return valid_endpoint_id(name.c_str())
                           ? std::string()
                           : "not 1 to 99 letters, digits or \". _ : -\": " + name;
            },
            "NAME"));
}

// Options that only make sense together.
std::string check_redis_combination(const DaemonOptions& options) {
    // User, password file, a non-zero database or the eviction flag without any --redis node is an
    // error.
    if (options.redis.empty() && (!options.redis_user.empty() || !options.redis_password_file.empty() ||
                                  options.redis_db != 0 || options.redis_allow_eviction)) {
        return "the --redis-* options need --redis";
    }
    if (options.redis_cluster && options.redis_db != 0) return "a Redis Cluster has only database 0";
    // Only the presence of VARAVED_REDIS_PASSWORD is tested; a set but empty variable passes.
    if (!options.redis_user.empty() && options.redis_password_file.empty() &&
        std::getenv("VARAVED_REDIS_PASSWORD") == nullptr) {
        return "--redis-user needs a password (--redis-password-file or VARAVED_REDIS_PASSWORD)";
    }
    return "";
}

// The option a config key names, as CLI11 looks it up.
const CLI::Option* option_of(const CLI::App& app, const std::string& key) {
    // A key such as "redis-db" is tried as "--redis-db"; a one-letter key such as "p" is also
    // tried as "-p".
    const CLI::Option* option = app.get_option_no_throw("--" + key);
    if (option == nullptr && key.size() == 1) option = app.get_option_no_throw("-" + key);
    return option;
}

// One key of the file through the same options and checks as on the command line,
// so that a fault names the line it is on: CLI11 reads the file without lines.
std::string check_config_value(const std::string& key, const std::vector<std::string>& values) {
    // A fresh probe and app per key, so checking the file leaves the caller's options untouched.
    DaemonOptions probe;
    bool no_relay = false;
    CLI::App app;
    describe(app, probe, no_relay);
    const CLI::Option* option = option_of(app, key);
    // "config" is refused, so a config file cannot name another one.
    if (option == nullptr || option->get_lnames().empty() || key == "config") {
        return "unknown key \"" + key + "\"";
    }
    // The dummy -a satisfies the required --address, so only this key's values are judged.
    std::vector<std::string> args = {"varaved-rendezvous", "-a", "127.0.0.1"};
    for (const std::string& value : values) {
        args.push_back("--" + option->get_lnames().front() + "=" + value);
    }
    std::vector<const char*> argv;
    // The pointers refer into `args`, which outlives the parse.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& fault) {
        return fault.what();
    }
    return "";
}

// The --config file, if one is named, line by line: every line is empty, a comment,
// or "key = value" with a known key and a value that key takes.
std::string check_config_file(int argc, const char* const* argv) {
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Both "--config PATH" and "--config=PATH" are recognised; when several appear, the last
        // wins.
        if (arg == "--config" && i + 1 < argc) path = argv[i + 1];
        if (arg.rfind("--config=", 0) == 0) path = arg.substr(9);
    }
    if (path.empty()) return "";
    std::ifstream file(path);
    if (!file) return "cannot read the config file " + path;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        std::string text = trim(line);
        // Lines starting with # or ; are comments.
        if (text.empty() || text.front() == '#' || text.front() == ';') continue;
        // The split is at the first '=', so a value may itself contain '='.
        size_t equals = text.find('=');
        std::string fault;
        if (equals == std::string::npos) {
            fault = "not \"key = value\"";
        } else {
            fault = check_config_value(trim(text.substr(0, equals)),
                                       values_of(trim(text.substr(equals + 1))));
        }
        // Stops at the first faulty line and reports it as "PATH line N: fault".
        if (!fault.empty()) return path + " line " + std::to_string(number) + ": " + fault;
    }
    return "";
}

}  // namespace

// The part before the first comma must be an IPv4 address; with no comma it is the whole item.
bool valid_list_item(const std::string& item) {
    size_t comma = item.find(',');
    std::string ipv4 = item.substr(0, comma);
    if (!parse_ipv4_address(ipv4.c_str(), nullptr)) return false;
    if (comma == std::string::npos) return true;
    // The second part is an address or a name, never with a port of its own.
    std::string second = item.substr(comma + 1);
    HostPort parsed;
    // Requiring the parsed host to equal the whole text rejects anything parse_host_port had to
    // strip, such as a ":port" suffix.
    return parse_host_port(second, 0, parsed) && parsed.host == second;
}

int parse_daemon_options(int argc, const char* const* argv, DaemonOptions& out,
                         std::string& message) {
    CLI::App app{"varaved-rendezvous: introduces VaraVED clients and gateways to each other"};
    bool no_relay = false;
    describe(app, out, no_relay);
    std::ostringstream printed;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& fault) {
        // A fault that came from the file is told with its line.
        if (fault.get_exit_code() != 0) message = check_config_file(argc, argv);
        if (!message.empty()) return static_cast<int>(CLI::ExitCodes::ConfigError);
        // Writes the help, the version or the error text into `printed` and returns CLI11's exit
        // status for it.
        int status = app.exit(fault, printed, printed);
        message = printed.str();
        return status;
    }
    // The file is checked line by line even after a successful parse.
    message = check_config_file(argc, argv);
    if (!message.empty()) return static_cast<int>(CLI::ExitCodes::ConfigError);
    message = check_redis_combination(out);
    if (!message.empty()) return static_cast<int>(CLI::ExitCodes::ValidationError);
    // Relay is on unless --no-relay was given.
    out.config.relay = !no_relay;
    // addresses is non-empty here because --address is required, so the first address serves as
    // the default instance name.
    if (out.instance.empty()) out.instance = out.addresses.front();
    // -1 tells the caller to go on running rather than exit.
    return -1;
}

}  // namespace varaved::rendezvous
