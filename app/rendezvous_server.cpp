#include "app/rendezvous_server.h"

#include <cstdlib>

#include "engine/net/net.h"

namespace varaved {

bool parse_rendezvous_server(const std::string& text, RendezvousServer& out) {
    HostPort parsed;
    if (!parse_host_port(text, kRendezvousPort, parsed)) return false;
    out.host = std::move(parsed.host);
    out.port = parsed.port;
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
    return server;
}

}  // namespace varaved
