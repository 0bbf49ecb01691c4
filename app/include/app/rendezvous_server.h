// Which rendezvous server the window hands to the tunnel client: a built-in name, or
// $VARAVED_RENDEZVOUS (host[:port]) so that a laboratory can point it at its own.
#pragma once

#include <cstdint>
#include <string>

namespace varaved {

#ifndef VARAVED_RENDEZVOUS_DEFAULT
#define VARAVED_RENDEZVOUS_DEFAULT "rendezvous.varaved.net"
#endif

inline constexpr const char* kRendezvousVariable = "VARAVED_RENDEZVOUS";
inline constexpr const char* kDefaultRendezvousHost = VARAVED_RENDEZVOUS_DEFAULT;
inline constexpr uint16_t kRendezvousPort = 8888;

struct RendezvousServer {
    std::string host = kDefaultRendezvousHost;
    uint16_t port = kRendezvousPort;
};

// "host", "host:port", an IPv6 address, "[v6]" or "[v6]:port", read as every program
// reads a server text (parse_host_port), or several of them on one port separated by
// commas or blanks ("a.example, b.example": `host` then holds them joined by commas);
// false, with `out` left alone, for anything else.
bool parse_rendezvous_server(const std::string& text, RendezvousServer& out);

// The server from the environment when it is set and well formed, else the built-in one.
RendezvousServer rendezvous_server_from_environment();

// The first well-formed one of: the --server option, $VARAVED_RENDEZVOUS, the settings'
// SERVER value; else the built-in server. Empty texts count as not given.
RendezvousServer choose_rendezvous_server(const std::string& option, const std::string& stored);

}  // namespace varaved
