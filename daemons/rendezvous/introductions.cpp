// Introductions: an endpoint asks, from a connection's own socket, to be connected to
// another endpoint by its id. The server acknowledges, and passes the request on to the
// addressee with the sender's public address as it saw that socket, and a relay port
// for the addressee when both are reachable over IPv4.
//
// SRV_CONNECT fields: 0 addressee, 1 the addressee's connection it answers (0 for a
// new request), 2 sender, 3 sender's connection, 4 version, 5 NAT type, 6 local
// addresses, 7 local port, 8 public candidates (filled here), 9 third list, 10 relay.
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "daemons/rendezvous/rendezvous_server.h"
#include "engine/runtime/runtime.h"
#include "engine/wire/wire.h"

namespace varaved::rendezvous {
namespace {

constexpr int kConnectFields = 30;
// Every sender writes all eleven fields; fewer is not a connect request.
constexpr int kConnectMinFields = 11;
constexpr size_t kMaxFieldLength = 200;

enum ConnectResult : int { kRefused = 2, kNotOnline = 0, kAccepted = 1 };

bool fields_fit(char** fields, int count) {
    for (int i = 0; i < count; ++i) {
        if (strnlen(fields[i], kMaxFieldLength + 1) > kMaxFieldLength) return false;
    }
    return true;
}

}  // namespace

std::string RendezvousServer::relay_candidate(const Request& request, bool first_request,
                                              const char* first_id, int32_t first_connection,
                                              const char* second_id,
                                              const Endpoint& addressee) {
    if (!relays_ || request.source.ss_family != AF_INET ||
        addressee.address.ss_family != AF_INET) {
        return "";
    }
    RelayKey key{first_id, first_connection, second_id};
    RelayPair* pair =
        first_request ? relays_->find_or_allocate(key, address_key(request.source),
                                                  address_key(addressee.address), request.now)
                      : relays_->find(key);
    if (pair == nullptr) return "";
    // The first request goes to the second endpoint, the answer to the first.
    const RelaySide& side = pair->sides[first_request ? 1 : 0];
    return relays_->bind_address() + ":" + std::to_string(side.port);
}

void RendezvousServer::on_connect(const Request& request, char* payload) {
    char* fields[kConnectFields];
    int count = split_fields(payload, fields, kConnectFields, '|');
    if (count < kConnectMinFields || !fields_fit(fields, count) ||
        !valid_endpoint_id(fields[0]) || !valid_endpoint_id(fields[2])) {
        ++counters_.dropped;
        return;
    }
    int32_t answered = text_to_int(fields[1]);
    int32_t sender_connection = text_to_int(fields[3]);
    char reply[32];
    const Endpoint* sender = table_.find(fields[2]);
    const Endpoint* addressee = table_.find(fields[0]);
    int result = sender == nullptr ? kRefused : addressee == nullptr ? kNotOnline : kAccepted;
    std::snprintf(reply, sizeof reply, "%d|%d", result, sender_connection);
    request.reply(SRV_CONNECT_REPLY, reply);
    if (result != kAccepted) {
        ++counters_.refused;
        return;
    }
    bool first_request = answered <= 0;
    std::string relay =
        first_request
            ? relay_candidate(request, true, fields[2], sender_connection, fields[0], *addressee)
            : relay_candidate(request, false, fields[0], answered, fields[2], *addressee);
    char forwarded[kSignalMaxPayload];
    std::snprintf(forwarded, sizeof forwarded, "%s|%s|%s|%s|%s|%s|%s|%s|%s||%s", fields[0],
                  fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7],
                  public_address_text(request.source).c_str(), relay.c_str());
    request.sink.send(addressee->local_index, addressee->address, addressee->address_length,
                      SRV_CONNECT, forwarded);
}

}  // namespace varaved::rendezvous
