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

#include "daemons/rendezvous/registry_link.h"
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

// The fields of an SRV_CONNECT, split in place; false when it is not one this server
// passes on.
bool split_connect(char* text, char** fields, int& count) {
    count = split_fields(text, fields, kConnectFields, '|');
    return count >= kConnectMinFields && fields_fit(fields, count) &&
           valid_endpoint_id(fields[0]) && valid_endpoint_id(fields[2]);
}

}  // namespace

std::string forwarded_connect(const char* const* fields, const std::string& public_candidate,
                              const std::string& relay) {
    char forwarded[kSignalMaxPayload];
    std::snprintf(forwarded, sizeof forwarded, "%s|%s|%s|%s|%s|%s|%s|%s|%s||%s", fields[0],
                  fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7],
                  public_candidate.c_str(), relay.c_str());
    return forwarded;
}

std::string RendezvousServer::relay_candidate(const Request& request, bool first_request,
                                              const char* first_id, int32_t first_connection,
                                              const char* second_id,
                                              const Endpoint& addressee) {
    if (request.source.ss_family != AF_INET || addressee.address.ss_family != AF_INET) {
        return "";
    }
    return relay_text(first_request, RelayKey{first_id, first_connection, second_id},
                      address_key(request.source), address_key(addressee.address), request.now);
}

std::string RendezvousServer::relay_text(bool first_request, const RelayKey& key,
                                         const std::string& first_host,
                                         const std::string& second_host, int64_t now) {
    if (!relays_) return "";
    RelayPair* pair = first_request
                          ? relays_->find_or_allocate(key, first_host, second_host, now)
                          : relays_->find(key);
    if (pair == nullptr) return "";
    // The first request goes to the second endpoint, the answer to the first.
    const RelaySide& side = pair->sides[first_request ? 1 : 0];
    return relays_->bind_address() + ":" + std::to_string(side.port);
}

void RendezvousServer::on_connect(const Request& request, char* payload) {
    char* fields[kConnectFields];
    int count = 0;
    if (!split_connect(payload, fields, count)) {
        ++counters_.dropped;
        return;
    }
    int32_t answered = text_to_int(fields[1]);
    int32_t sender_connection = text_to_int(fields[3]);
    char reply[32];
    const Endpoint* sender = table_.find(fields[2]);
    const Endpoint* addressee = table_.find(fields[0]);
    if (sender != nullptr && addressee == nullptr && shared_) {
        // Perhaps another instance serves it: the reply waits for the registry.
        shared_->introduce_elsewhere(request, fields, answered, sender_connection);
        return;
    }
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
    std::string forwarded = forwarded_connect(fields, public_address_text(request.source), relay);
    request.sink.send(addressee->local_index, addressee->address, addressee->address_length,
                      SRV_CONNECT, forwarded.c_str());
}

// The sending instance checked the request and filled the public candidate. For an
// answer it left the relay field empty: the pair was made here, when the first request
// came, and the key is read back from the answer's own fields.
bool RendezvousServer::deliver_introduction(const std::string& target, const std::string& text,
                                            ReplySink& sink) {
    const Endpoint* addressee = valid_endpoint_id(target.c_str()) ? table_.find(target) : nullptr;
    if (addressee == nullptr || text.size() >= kSignalMaxPayload) return false;
    char copy[kSignalMaxPayload + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    char* fields[kConnectFields];
    int count = 0;
    if (!split_connect(copy, fields, count) || target != fields[0]) return false;
    int32_t answered = text_to_int(fields[1]);
    std::string relay = fields[10];
    if (answered > 0 && relay.empty() && addressee->address.ss_family == AF_INET) {
        relay = relay_text(false, RelayKey{fields[0], answered, fields[2]}, "", "", 0);
    }
    std::string forwarded = forwarded_connect(fields, fields[8], relay);
    sink.send(addressee->local_index, addressee->address, addressee->address_length, SRV_CONNECT,
              forwarded.c_str());
    return true;
}

}  // namespace varaved::rendezvous
