/*
 * Turns the gateway's TOML text into a GatewayConfig, stopping at the first fault with a message
 * that names the file line whenever the faulty node exists. parse_gateway_config parses the text,
 * refuses unknown top-level keys, then runs the section readers in a fixed order (rendezvous,
 * serial, adapter, network, routes, accounts, encryption), each filling its part of one config and
 * setting `error` on failure. The small typed readers leave a preset default when a key is absent
 * and fail only on a wrong type, so range and format checks sit in the section readers. Two
 * helpers serve callers after parsing: one lists the accounts kept without a hash, the other
 * places the key file beside the config file.
 */
#include "daemons/gateway/gateway_config.h"

#include <toml++/toml.h>

#include <initializer_list>
#include <set>
#include <string_view>

#include "engine/net/net.h"
#include "secure/secure.h"

namespace varaved::gateway {
namespace {

constexpr size_t kMaxSerial = 35;
constexpr int kMinMtu = 576;
constexpr int kMaxMtu = 9000;
constexpr size_t kMaxRoutes = 512;
// The port handed to parse_host_port_list with the rendezvous texts.
constexpr uint16_t kRendezvousPort = 8888;

// "line N: " for a node read from the file, so the operator finds the faulty key.
std::string line_of(const toml::node& node) {
    // Uses the first line of the node's source region as toml++ records it.
    return "line " + std::to_string(node.source().begin.line) + ": ";
}

// The same for a key of `table`; nothing when the key is absent (its default was wrong).
std::string line_of_key(const toml::table& table, const char* key) {
    // An absent key yields no prefix, so the message starts directly with the rule, for example
    // when serial is missing and its empty default fails.
    const toml::node* node = table.get(key);
    return node != nullptr ? line_of(*node) : std::string();
}

// A key that this file does not know is a typing error that would otherwise silently
// leave a setting at its default.
bool only_known_keys(const toml::table& table, std::initializer_list<std::string_view> known,
                     std::string& error) {
    // Each key is compared against every listed name; only the first unknown key is reported.
    for (const auto& [key, node] : table) {
        bool listed = false;
        for (std::string_view name : known) listed |= key.str() == name;
        if (!listed) {
            error = line_of(node) + "unknown key \"" + std::string(key.str()) + "\"";
            return false;
        }
    }
    return true;
}

// The text of `key`, empty when the key is absent; a key of another type is a fault.
bool read_text(const toml::table& table, const char* key, std::string& out, std::string& error) {
    const toml::node* node = table.get(key);
    // Absent: `out` keeps whatever the caller preset, which is how defaults survive.
    if (node == nullptr) return true;
    if (!node->is_string()) {
        error = line_of(*node) + std::string(key) + " must be a text in quotes";
        return false;
    }
    // The type was checked above, so the fallback is never used.
    out = node->value_or(std::string());
    return true;
}

bool read_integer(const toml::table& table, const char* key, int64_t& out, std::string& error) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    if (!node->is_integer()) {
        error = line_of(*node) + std::string(key) + " must be a whole number";
        return false;
    }
    // TOML integers are 64-bit, so range checks on the result happen in the caller.
    out = node->value_or(int64_t{0});
    return true;
}

bool valid_route(const std::string& route) {
    size_t bar = route.find('|');
    return bar != std::string::npos &&
           parse_ipv4_address(route.substr(0, bar).c_str(), nullptr) &&
           parse_ipv4_mask(route.substr(bar + 1).c_str(), nullptr);
}

// "host[:port]", or a list of them on one port: the engine takes them joined by commas.
bool read_rendezvous(const toml::table& table, GatewayConfig& config, std::string& error) {
    const toml::node* node = table.get("rendezvous");
    std::vector<std::string> texts;
    // An array must hold only texts; any other node goes through read_text, which rejects a
    // non-text and leaves one empty text when the key is absent.
    if (node != nullptr && node->is_array()) {
        for (const toml::node& item : *node->as_array()) {
            if (!item.is_string()) {
                error = line_of(item) + "rendezvous must list texts in quotes";
                return false;
            }
            texts.push_back(item.value_or(std::string()));
        }
    } else {
        std::string text;
        if (!read_text(table, "rendezvous", text, error)) return false;
        texts.push_back(text);
    }
    std::string why;
    if (!parse_host_port_list(texts, kRendezvousPort, config.rendezvous_host, config.rendezvous_port, why)) {
        // The prefix appears only when the key exists in the file.
        error = (node != nullptr ? line_of(*node) : std::string()) +
                "rendezvous must be host, host:port, an IPv6 address or [IPv6]:port, or a list of "
                "them on one port (" + why + ")";
        return false;
    }
    return true;
}

bool read_serial(const toml::table& table, GatewayConfig& config, std::string& error) {
    if (!read_text(table, "serial", config.serial, error)) return false;
    // An absent serial reads as empty and fails, so the key is required; the character set and the
    // 35-character limit match the message.
    if (config.serial.empty() || config.serial.size() > kMaxSerial ||
        config.serial.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789._:-") != std::string::npos) {
        error = line_of_key(table, "serial") + "serial must be 1 to 35 letters, digits or . _ : -";
        return false;
    }
    return true;
}

// A hashed account: one hash that libsodium reads, and no readable password beside it.
bool check_password_hash(const toml::table& entry, const Account& account, std::string& error) {
    // A hashed entry may not keep a readable password as well.
    if (entry.contains("password")) {
        error = line_of_key(entry, "password") + "account \"" + account.name +
                "\" has both password and password_hash: keep only password_hash";
        return false;
    }
    // Same name length rule as plain accounts; the hash path returns before the plain checks, so
    // it repeats it.
    if (account.name.empty() || account.name.size() > kMaxLoginText) {
        error = line_of_key(entry, "name") + "account names are 1 to 31 characters";
        return false;
    }
    if (!password_hash_valid(account.password_hash)) {
        error = line_of_key(entry, "password_hash") + "account \"" + account.name +
                "\": password_hash is not an argon2id hash (make one with varaved-gateway "
                "--hash-password)";
        return false;
    }
    return true;
}

bool read_account(const toml::node& node, Account& account, std::string& error) {
    const toml::table* entry = node.as_table();
    if (entry == nullptr) {
        error = line_of(node) + "an [[account]] entry is not a table";
        return false;
    }
    // Unknown keys are refused before any value is read, so a misspelt password key cannot leave
    // an account silently passwordless.
    if (!only_known_keys(*entry, {"name", "password", "password_hash"}, error) ||
        !read_text(*entry, "name", account.name, error) ||
        !read_text(*entry, "password", account.password, error) ||
        !read_text(*entry, "password_hash", account.password_hash, error)) {
        return false;
    }
    // The mere presence of the key, even with an empty text, selects the hash rules.
    if (entry->contains("password_hash")) return check_password_hash(*entry, account, error);
    // The name must be non-empty but the password may be empty.
    if (account.name.empty() || account.name.size() > kMaxLoginText ||
        account.password.size() > kMaxLoginText) {
        error = line_of(node) + "account names and passwords are 1 to 31 and 0 to 31 characters";
        return false;
    }
    // Refuses an account copied unchanged from the example file.
    if (account.password == kExamplePassword) {
        error = line_of(node) + "account \"" + account.name +
                "\" still has the example file's password: give it one of your own";
        return false;
    }
    return true;
}

bool read_accounts(const toml::table& table, GatewayConfig& config, std::string& error) {
    const toml::node* node = table.get("account");
    const toml::array* accounts = node != nullptr ? node->as_array() : nullptr;
    // Present but not an array of tables, as when `account` is a plain value.
    if (node != nullptr && accounts == nullptr) {
        error = line_of(*node) + "account must be [[account]] entries";
        return false;
    }
    // At least one account is required; an absent key and an empty list give the same message
    // without a line.
    if (accounts == nullptr || accounts->empty()) {
        error = "no [[account]] entries";
        return false;
    }
    std::set<std::string> names;
    for (const toml::node& entry : *accounts) {
        Account account;
        if (!read_account(entry, account, error)) return false;
        // The set catches a repeated name; the first copy is already in config.accounts when this
        // fails, but the whole parse then returns nothing.
        if (!names.insert(account.name).second) {
            error = line_of(entry) + "account \"" + account.name + "\" is listed twice";
            return false;
        }
        config.accounts.push_back(std::move(account));
    }
    return true;
}

bool read_routes(const toml::table& table, GatewayConfig& config, std::string& error) {
    // Routes are optional; absent leaves the list empty.
    const toml::node* node = table.get("routes");
    if (node == nullptr) return true;
    const toml::array* routes = node->as_array();
    if (routes == nullptr) {
        error = line_of(*node) + "routes must be a list of \"network|mask\" texts";
        return false;
    }
    for (const toml::node& entry : *routes) {
        if (!entry.is_string()) {
            error = line_of(entry) + "routes must be a list of \"network|mask\" texts";
            return false;
        }
        std::string route = entry.value_or(std::string());
        if (!valid_route(route)) {
            error = line_of(entry) + "route \"" + route + "\" is not \"network|mask\"";
            return false;
        }
        config.routes.push_back(route);
    }
    // The count is checked after every entry is validated, so a bad route is reported before an
    // over-long list.
    if (config.routes.size() > kMaxRoutes) {
        error = line_of(*node) + "more than 512 routes";
        return false;
    }
    return true;
}

bool read_network(const toml::table& table, GatewayConfig& config, std::string& error) {
    std::string pool_first;
    std::string pool_last;
    if (!read_text(table, "address", config.address, error) ||
        !read_text(table, "netmask", config.netmask, error) ||
        !read_text(table, "next_hop", config.next_hop, error) ||
        !read_text(table, "pool_first", pool_first, error) ||
        !read_text(table, "pool_last", pool_last, error)) {
        return false;
    }
    // An empty next_hop becomes the address before validation, so it is checked as that address
    // and reported as "address" if that one is faulty.
    if (config.next_hop.empty()) config.next_hop = config.address;
    const char* faulty = !parse_ipv4_address(config.address.c_str(), nullptr)   ? "address"
                         : !parse_ipv4_mask(config.netmask.c_str(), nullptr)        ? "netmask"
                         : !parse_ipv4_address(config.next_hop.c_str(), nullptr) ? "next_hop"
                                                                                   : nullptr;
    if (faulty != nullptr) {
        error = line_of_key(table, faulty) +
                "address, netmask and next_hop must be dotted IPv4 texts (a contiguous mask)";
        return false;
    }
    faulty = !parse_ipv4_address(pool_first.c_str(), &config.pool_first) ? "pool_first"
             : !parse_ipv4_address(pool_last.c_str(), &config.pool_last) ? "pool_last"
             : config.pool_first > config.pool_last || config.pool_last - config.pool_first > 65535
                 ? "pool_last"
                 : nullptr;
    if (faulty != nullptr) {
        error = line_of_key(table, faulty) +
                "pool_first and pool_last must be dotted texts, first not after last";
        return false;
    }
    // Starts from the config's preset mtu so an absent key keeps it; 1500, for example, lies
    // within 576 to 9000.
    int64_t mtu = config.mtu;
    if (!read_integer(table, "mtu", mtu, error)) return false;
    if (mtu < kMinMtu || mtu > kMaxMtu) {
        error = line_of(*table.get("mtu")) + "mtu must be from 576 to 9000";
        return false;
    }
    config.mtu = static_cast<int32_t>(mtu);
    return true;
}

bool read_boolean(const toml::table& table, const char* key, bool& out, std::string& error) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    if (!node->is_boolean()) {
        error = line_of(*node) + std::string(key) + " must be true or false";
        return false;
    }
    // The type was checked above, so the preset value is only a fallback formality.
    out = node->value_or(out);
    return true;
}

// An interface name the kernel takes: 1 to 15 characters without a slash or a blank,
// not "." or "..", with at most one "%d" (the kernel puts the first free number there).
bool valid_interface_name(const std::string& name) {
    constexpr size_t kMaxInterfaceName = 15;
    size_t percent = name.find('%');
    // A percent sign must start "%d" and be the only one: "tap%d" passes, "tap%" fails because the
    // two-character compare sees only "%", and "tap%d%d" fails on the second percent.
    bool pattern_fine = percent == std::string::npos ||
                        (name.compare(percent, 2, "%d") == 0 &&
                         name.find('%', percent + 1) == std::string::npos);
    return !name.empty() && name.size() <= kMaxInterfaceName && name != "." && name != ".." &&
           pattern_fine &&
           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789._-%") == std::string::npos;
}

bool read_adapter(const toml::table& table, GatewayConfig& config, std::string& error) {
    if (!read_text(table, "interface", config.interface, error) ||
        !read_boolean(table, "assign_address", config.assign_address, error)) {
        return false;
    }
    // The default name is filled in first and then checked like any given name.
    if (config.interface.empty()) config.interface = kDefaultInterface;
    if (!valid_interface_name(config.interface)) {
        error = line_of_key(table, "interface") +
                "interface must be 1 to 15 letters, digits or . _ - with at most one %d";
        return false;
    }
    return true;
}

bool read_encryption(const toml::table& table, GatewayConfig& config, std::string& error) {
    std::string mode;
    if (!read_text(table, "encryption", mode, error) ||
        !read_text(table, "key_file", config.key_file, error)) {
        return false;
    }
    // Absent or empty means "preferred"; any other word than the three is refused.
    if (mode.empty() || mode == "preferred") {
        config.encryption = Encryption::kPreferred;
    } else if (mode == "required") {
        config.encryption = Encryption::kRequired;
    } else if (mode == "off") {
        config.encryption = Encryption::kOff;
    } else {
        error = line_of(*table.get("encryption")) +
                "encryption must be \"preferred\", \"required\" or \"off\"";
        return false;
    }
    // key_file must be a non-empty text, which key_file_path relies on when it reads its first
    // character.
    if (config.key_file.empty()) {
        error = line_of(*table.get("key_file")) + "key_file must name a file";
        return false;
    }
    return true;
}

}  // namespace

// An account is listed when its hash text is empty, that is, when it was read with a plain
// password.
std::vector<std::string> accounts_with_readable_passwords(const GatewayConfig& config) {
    std::vector<std::string> names;
    for (const Account& account : config.accounts) {
        if (account.password_hash.empty()) names.push_back(account.name);
    }
    return names;
}

// An absolute key_file is kept; a relative one is placed in the config file's folder:
// "/etc/varaved/gateway.toml" with "gateway.key" gives "/etc/varaved/gateway.key", while a bare
// "gateway.toml" gives "./gateway.key".
std::string key_file_path(const GatewayConfig& config, const std::string& config_path) {
    if (config.key_file.front() == '/') return config.key_file;
    size_t slash = config_path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : config_path.substr(0, slash + 1);
    // Only the "." case lacks the slash, since the substring through the found slash already ends
    // with one.
    if (folder.back() != '/') folder += '/';
    return folder + config.key_file;
}

std::optional<GatewayConfig> parse_gateway_config(const std::string& text, std::string& error) {
    toml::table table;
    try {
        // toml::parse throws parse_error on malformed text; the message keeps the library's
        // description with the line where it failed.
        table = toml::parse(text);
    } catch (const toml::parse_error& fault) {
        error = "line " + std::to_string(fault.source().begin.line) +
                ": not TOML: " + std::string(fault.description());
        return std::nullopt;
    }
    GatewayConfig config;
    // The readers short-circuit in this order, so the reported fault is the first one in this
    // order, not the first in the file; the config is returned only when every reader succeeds.
    if (!only_known_keys(table,
                         {"rendezvous", "serial", "mtu", "address", "netmask", "next_hop",
                          "pool_first", "pool_last", "routes", "account", "encryption", "key_file",
                          "interface", "assign_address"},
                         error) ||
        !read_rendezvous(table, config, error) || !read_serial(table, config, error) ||
        !read_adapter(table, config, error) ||
        !read_network(table, config, error) || !read_routes(table, config, error) ||
        !read_accounts(table, config, error) || !read_encryption(table, config, error)) {
        return std::nullopt;
    }
    return config;
}

}  // namespace varaved::gateway
