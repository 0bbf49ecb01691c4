/*
 * Turns the service's TOML text into a ServiceConfig. The top level may hold only "rendezvous" and
 * "connection". The rendezvous value, one string or an array, is resolved to a single host and
 * port. An optional [connection] table is rebuilt as a JSON connect request and run through
 * control::parse_request, so the saved connection meets the same checks as a socket client's
 * request. load_service_config reads the file whole and puts its path in front of any error.
 */
#include "service/service_config.h"

#include <toml++/toml.h>

#include <fstream>
#include <initializer_list>
#include <string_view>
#include <sstream>

#include "engine/net/net.h"

namespace varaved::service {
namespace {

// Port given to parse_host_port_list for a rendezvous host written without ":port".
constexpr uint16_t kRendezvousPort = 8888;

// A key the service does not know is refused with its line: a misspelt key would
// otherwise leave its setting at the default without a word.
bool refuse_unknown_keys(const toml::table& table, std::initializer_list<std::string_view> known,
                         const std::string& prefix, std::string& error) {
    // The first unknown key found stops the scan and is the one reported; `prefix` names its
    // table, e.g. "connection.pasword".
    for (const auto& [key, node] : table) {
        bool is_known = false;
        for (std::string_view name : known) is_known = is_known || key.str() == name;
        if (is_known) continue;
        std::ostringstream where;
        where << "line " << node.source().begin.line << ": unknown key \"" << prefix << key.str()
              << "\"";
        error = where.str();
        return false;
    }
    return true;
}

bool read_connection(const toml::table& table, ServiceConfig& out, std::string& error) {
    const toml::node* node = table.get("connection");
    // Without [connection], connect_at_start stays false and the service starts without
    // connecting.
    if (node == nullptr) return true;
    const toml::table* connection = node->as_table();
    if (connection == nullptr) {
        error = "[connection] must be a table";
        return false;
    }
    if (!refuse_unknown_keys(*connection,
                             {"serial", "account", "password", "default_route", "allow_legacy"},
                             "connection.", error)) {
        return false;
    }
    // The saved connection goes through the same checks as a client's request.
    toml::table request;
    request.insert("request", "connect");
    for (const char* key : {"serial", "account", "password"}) {
        // Only string values are copied: a missing or non-string serial, account or password is
        // left out of the request, as if absent.
        if (const auto* text = connection->get_as<std::string>(key)) request.insert(key, text->get());
    }
    for (const char* key : {"default_route", "allow_legacy"}) {
        if (const toml::node* flag = connection->get(key)) {
            // Any type goes on to the request's check, which names a wrong one.
            if (const auto* value = flag->as_boolean()) {
                request.insert(key, value->get());
            } else {
                request.insert(key, "not a flag");
            }
        }
    }
    std::ostringstream json;
    // The table is printed as JSON, the form parse_request reads.
    json << toml::json_formatter{request};
    if (!control::parse_request(json.str(), out.saved, error)) {
        // The parser's message gets the table name in front, so the user knows which part of the
        // file failed.
        error = "[connection]: " + error;
        return false;
    }
    // Set only after the request parsed, so a bad [connection] never leaves connect_at_start true.
    out.connect_at_start = true;
    return true;
}

}  // namespace

bool parse_service_config(const std::string& text, ServiceConfig& out, std::string& error) {
    // Starting from an empty config means nothing from an earlier call survives into this one.
    out = ServiceConfig{};
    toml::table table;
    try {
        // A syntax error comes back as parse_error and is reported with the line where parsing
        // stopped.
        table = toml::parse(text);
    } catch (const toml::parse_error& fault) {
        std::ostringstream where;
        where << "line " << fault.source().begin.line << ": " << fault.description();
        error = where.str();
        return false;
    }
    if (!refuse_unknown_keys(table, {"rendezvous", "connection"}, "", error)) return false;
    // One "host[:port]", or a list of them on one port.
    std::vector<std::string> servers;
    if (const auto* list = table.get_as<toml::array>("rendezvous")) {
        // A list item that is not a string is passed on as "bad host" rather than dropped, so it
        // still reaches the host check.
        for (const toml::node& item : *list) servers.push_back(item.value_or(std::string("bad host")));
    } else if (const auto* server = table.get_as<std::string>("rendezvous")) {
        servers.push_back(server->get());
    }
    std::string why;
    if (!parse_host_port_list(servers, kRendezvousPort, out.server_host, out.server_port, why)) {
        error = "\"rendezvous\" must name the server, \"host[:port]\", or several on one port (" +
                why + ")";
        return false;
    }
    // Rendezvous is checked first, so a file with faults in both places reports the rendezvous
    // one.
    return read_connection(table, out, error);
}

bool load_service_config(const std::string& path, ServiceConfig& out, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (parse_service_config(text.str(), out, error)) return true;
    error = path + ": " + error;
    return false;
}

}  // namespace varaved::service
