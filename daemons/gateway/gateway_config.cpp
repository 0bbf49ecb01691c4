#include "daemons/gateway/gateway_config.h"

#include <arpa/inet.h>

#include <toml++/toml.h>

#include <set>

namespace varaved::gateway {
namespace {

constexpr size_t kMaxFieldText = 31;  // account and password fields of a login hold 31
constexpr size_t kMaxSerial = 35;
constexpr int kMinMtu = 576;
constexpr int kMaxMtu = 9000;
constexpr size_t kMaxRoutes = 512;

bool dotted(const std::string& text, uint32_t* host_order = nullptr) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    if (host_order != nullptr) *host_order = ntohl(address.s_addr);
    return true;
}

bool contiguous_mask(const std::string& text) {
    uint32_t mask = 0;
    if (!dotted(text, &mask)) return false;
    return (mask | (mask - 1)) == 0xFFFFFFFFu || mask == 0;
}

bool valid_route(const std::string& route) {
    size_t bar = route.find('|');
    return bar != std::string::npos && dotted(route.substr(0, bar)) &&
           contiguous_mask(route.substr(bar + 1));
}

bool split_rendezvous(const std::string& text, GatewayConfig& config) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
        config.rendezvous_host = text;  // a name, a dotted address or a bare IPv6 one
        return !text.empty();
    }
    config.rendezvous_host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int value = std::stoi(port);
    if (value < 1 || value > 65535) return false;
    config.rendezvous_port = static_cast<uint16_t>(value);
    return !config.rendezvous_host.empty();
}

std::string text_of(const toml::table& table, const char* key) {
    return table[key].value_or(std::string());
}

bool read_accounts(const toml::table& table, GatewayConfig& config, std::string& error) {
    const toml::array* accounts = table["account"].as_array();
    if (accounts == nullptr || accounts->empty()) {
        error = "no [[account]] entries";
        return false;
    }
    std::set<std::string> names;
    for (const toml::node& node : *accounts) {
        const toml::table* entry = node.as_table();
        if (entry == nullptr) {
            error = "an [[account]] entry is not a table";
            return false;
        }
        Account account{text_of(*entry, "name"), text_of(*entry, "password")};
        if (account.name.empty() || account.name.size() > kMaxFieldText ||
            account.password.size() > kMaxFieldText) {
            error = "account names and passwords are 1 to 31 and 0 to 31 characters";
            return false;
        }
        if (!names.insert(account.name).second) {
            error = "account \"" + account.name + "\" is listed twice";
            return false;
        }
        config.accounts.push_back(std::move(account));
    }
    return true;
}

bool read_routes(const toml::table& table, GatewayConfig& config, std::string& error) {
    const toml::array* routes = table["routes"].as_array();
    if (routes == nullptr) return true;
    for (const toml::node& node : *routes) {
        std::string route = node.value_or(std::string());
        if (!valid_route(route)) {
            error = "route \"" + route + "\" is not \"network|mask\"";
            return false;
        }
        config.routes.push_back(route);
    }
    if (config.routes.size() > kMaxRoutes) {
        error = "more than 512 routes";
        return false;
    }
    return true;
}

bool read_network(const toml::table& table, GatewayConfig& config, std::string& error) {
    config.address = text_of(table, "address");
    config.netmask = text_of(table, "netmask");
    config.next_hop = text_of(table, "next_hop");
    if (config.next_hop.empty()) config.next_hop = config.address;
    if (!dotted(config.address) || !contiguous_mask(config.netmask) || !dotted(config.next_hop)) {
        error = "address, netmask and next_hop must be dotted IPv4 texts (a contiguous mask)";
        return false;
    }
    if (!dotted(text_of(table, "pool_first"), &config.pool_first) ||
        !dotted(text_of(table, "pool_last"), &config.pool_last) ||
        config.pool_first > config.pool_last || config.pool_last - config.pool_first > 65535) {
        error = "pool_first and pool_last must be dotted texts, first not after last";
        return false;
    }
    config.mtu = static_cast<int32_t>(table["mtu"].value_or(int64_t{1400}));
    if (config.mtu < kMinMtu || config.mtu > kMaxMtu) {
        error = "mtu must be from 576 to 9000";
        return false;
    }
    return true;
}

}  // namespace

std::optional<GatewayConfig> parse_gateway_config(const std::string& text, std::string& error) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& fault) {
        error = "not TOML: " + std::string(fault.description());
        return std::nullopt;
    }
    GatewayConfig config;
    if (!split_rendezvous(text_of(table, "rendezvous"), config)) {
        error = "rendezvous must be host or host:port";
        return std::nullopt;
    }
    config.serial = text_of(table, "serial");
    if (config.serial.empty() || config.serial.size() > kMaxSerial ||
        config.serial.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789._:-") != std::string::npos) {
        error = "serial must be 1 to 35 letters, digits or . _ : -";
        return std::nullopt;
    }
    if (!read_network(table, config, error) || !read_routes(table, config, error) ||
        !read_accounts(table, config, error)) {
        return std::nullopt;
    }
    return config;
}

}  // namespace varaved::gateway
