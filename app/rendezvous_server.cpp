#include "app/rendezvous_server.h"

#include <cstdlib>

namespace varaved {
namespace {

bool parse_port(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool parse_rendezvous_server(const std::string& text, RendezvousServer& out) {
    RendezvousServer parsed;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        parsed.host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !parse_port(rest.substr(1), parsed.port))) {
            return false;
        }
    } else if (size_t colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        parsed.host = text.substr(0, colon);
        if (!parse_port(text.substr(colon + 1), parsed.port)) return false;
    } else {
        parsed.host = text;  // a name, an IPv4 address or a bare IPv6 address
    }
    if (parsed.host.empty()) return false;
    out = parsed;
    return true;
}

RendezvousServer rendezvous_server_from_environment() {
    RendezvousServer server;
    if (const char* chosen = std::getenv(kRendezvousVariable))
        parse_rendezvous_server(chosen, server);
    return server;
}

}  // namespace varaved
