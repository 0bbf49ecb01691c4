/*
 * Turns text into a rendezvous server setting. The text is split on commas, spaces and tabs, and
 * the pieces go to parse_host_port_list with kRendezvousPort as the default port.
 * choose_rendezvous_server tries the option argument first, then the environment variable, then
 * the stored text, and keeps the first that parses.
 */
#include "app/rendezvous_server.h"

#include <cstdlib>
#include <vector>

#include "engine/net/net.h"

namespace varaved {

bool parse_rendezvous_server(const std::string& text, RendezvousServer& out) {
    std::vector<std::string> items;
    std::string item;
    // The appended comma flushes the last item, and runs of separators leave no empty items; for
    // example "a, b" gives {"a", "b"}.
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!item.empty()) items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    std::string hosts, error;
    uint16_t port = 0;
    // On failure out is left as it was.
    if (!parse_host_port_list(items, kRendezvousPort, hosts, port, error)) return false;
    out.host = std::move(hosts);
    out.port = port;
    return true;
}

RendezvousServer rendezvous_server_from_environment() {
    RendezvousServer server;
    if (const char* chosen = std::getenv(kRendezvousVariable))
        parse_rendezvous_server(chosen, server);
    return server;
}

RendezvousServer choose_rendezvous_server(const std::string& option, const std::string& stored) {
    RendezvousServer server;
    const char* environment = std::getenv(kRendezvousVariable);
    for (const std::string& text : {option, std::string(environment != nullptr ? environment : ""), stored}) {
        if (!text.empty() && parse_rendezvous_server(text, server)) return server;
    }
    // When no text parses, the caller gets a default-constructed server.
    return server;
}

}  // namespace varaved
