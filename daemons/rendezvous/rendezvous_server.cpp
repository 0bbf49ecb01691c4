#include "daemons/rendezvous/rendezvous_server.h"

#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "daemons/rendezvous/registry_link.h"
#include "engine/net/net.h"
#include "engine/runtime/runtime.h"
#include "engine/wire/wire.h"

namespace varaved::rendezvous {
namespace {

constexpr size_t kMaxIdLength = 99;
constexpr int kKeepaliveFields = 6;
constexpr size_t kMaxListText = kSignalMaxPayload - 1;

}  // namespace

// The list is cut at a whole item, so a client never reads half an address.
std::string join_server_list(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        size_t needed = item.size() + (text.empty() ? 0 : 1);
        if (text.size() + needed > kMaxListText) break;
        if (!text.empty()) text += '|';
        text += item;
    }
    return text;
}

bool valid_endpoint_id(const char* id) {
    size_t length = strnlen(id, kMaxIdLength + 1);
    if (length == 0 || length > kMaxIdLength) return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (!std::isalnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}

std::string public_address_text(const sockaddr_storage& address) {
    char text[kAddressTextSize] = {};
    uint16_t port = 0;
    sockaddr_to_text(reinterpret_cast<const sockaddr*>(&address), sizeof address, text,
                     sizeof text, &port);
    char reply[kAddressTextSize + 8];
    std::snprintf(reply, sizeof reply, address.ss_family == AF_INET6 ? "%s-%u" : "%s:%u", text,
                  unsigned{port});
    return reply;
}

RendezvousServer::RendezvousServer(ServerConfig config, std::vector<LocalAddress> locals,
                                   SharedRegistry* registry)
    : config_(std::move(config)),
      locals_(std::move(locals)),
      list_text_(join_server_list(config_.server_list)),
      table_(config_.limits) {
    for (const LocalAddress& local : locals_) {
        if (config_.relay && local.family == AF_INET) {
            relays_ = std::make_unique<RelayTable>(config_.relay_limits, local.text);
            break;
        }
    }
    if (registry != nullptr) {
        shared_ = std::make_unique<Shared>(*this, *registry);
        table_.keep_evicted(true);
    }
}

RendezvousServer::~RendezvousServer() = default;

void RendezvousServer::sweep(int64_t now) {
    if (shared_) {
        std::vector<std::string> forgotten;
        table_.expire(now, &forgotten);
        shared_->endpoints_forgotten(forgotten);
    } else {
        table_.expire(now);
    }
    if (relays_) relays_->sweep(now);
}

void RendezvousServer::withdraw_evicted() {
    std::vector<std::string> evicted;
    table_.take_evicted(evicted);
    if (!evicted.empty()) shared_->endpoints_forgotten(evicted);
}

void RendezvousServer::take_registry_events(int64_t now, ReplySink& sink) {
    if (shared_) shared_->take_events(now, sink);
}

size_t RendezvousServer::pending_operations() const { return shared_ ? shared_->pending() : 0; }

bool RendezvousServer::relay_datagram(int socket, const uint8_t* data, size_t length,
                                      const sockaddr_storage& source, socklen_t source_length,
                                      int64_t now) {
    return relays_ && relays_->on_datagram(socket, data, length, source, source_length, now);
}

bool RendezvousServer::relay_message(int socket, const uint8_t* data, size_t length,
                                     size_t segment_size, const sockaddr_storage& source,
                                     socklen_t source_length, int64_t now) {
    return relays_ &&
           relays_->on_message(socket, data, length, segment_size, source, source_length, now);
}

void RendezvousServer::relay_sockets(std::vector<int>& out) const {
    if (relays_) relays_->sockets(out);
}

void RendezvousServer::handle(int local_index, uint8_t* datagram, size_t length,
                              const sockaddr_storage& source, socklen_t source_length,
                              int64_t now, ReplySink& sink) {
    SignalHeader header;
    if (local_index < 0 || static_cast<size_t>(local_index) >= locals_.size() ||
        !signal_open(datagram, length, &header)) {
        ++counters_.dropped;
        return;
    }
    char payload[kSignalMaxPayload + 1];
    signal_payload_text(datagram, header, payload, sizeof payload);
    Request request{local_index, source, source_length, now, sink};
    uint64_t refused_before = counters_.refused;
    uint64_t dropped_before = counters_.dropped;
    switch (header.type) {
        case SRV_LIST_REQUEST: on_list_request(request); break;
        case SRV_PROBE: on_probe(request); break;
        case SRV_NAT_TEST: on_nat_test(request, payload); break;
        case SRV_REGISTER: on_register(request, payload); break;
        case SRV_KEEPALIVE: on_keepalive(request, payload); break;
        case SRV_CONNECT: on_connect(request, payload); break;
        // Openers only open the sender's NAT towards us; nothing answers them.
        case SIG_OPENER: break;
        default: ++counters_.dropped; break;
    }
    if (counters_.refused == refused_before && counters_.dropped == dropped_before) {
        ++counters_.handled;
    }
}

void RendezvousServer::on_list_request(const Request& request) {
    request.reply(SRV_LIST, list_text_.c_str());
}

void RendezvousServer::on_probe(const Request& request) {
    request.reply(SRV_PROBE_REPLY, public_address_text(request.source).c_str());
}

int RendezvousServer::local_index_of(const char* ipv4_text) const {
    for (size_t i = 0; i < locals_.size(); ++i) {
        if (locals_[i].family == AF_INET && locals_[i].text == ipv4_text) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// "second server|port|test socket number": the second server, which must be one of
// ours on our port, sends the test reply from its own address to the public address we
// saw. Whether the reply gets in tells the client what its NAT lets through.
void RendezvousServer::on_nat_test(const Request& request, char* payload) {
    char* fields[3];
    if (split_fields(payload, fields, 3, '|') != 3) {
        ++counters_.dropped;
        return;
    }
    int port = text_to_int(fields[1]);
    int number = text_to_int(fields[2]);
    bool ipv4_second = is_ipv4_text(fields[0]) != 0;
    int second = ipv4_second ? local_index_of(fields[0]) : -1;
    if (!ipv4_second || port != config_.port || number < 1 || number > 3 ||
        request.source.ss_family != AF_INET) {
        ++counters_.dropped;
        return;
    }
    if (second < 0) {
        // Another live instance's address answers from that instance.
        if (!shared_ || !shared_->nat_test_elsewhere(request, fields[0])) ++counters_.dropped;
        return;
    }
    request.sink.send(second, request.source, request.source_length, SRV_NAT_TEST_REPLY, "1");
}

std::string RendezvousServer::register_reply(bool accepted) const {
    char reply[100];
    if (accepted) {
        std::snprintf(reply, sizeof reply, "1|%d|%d|0|0|0|%d", config_.incoming_limit,
                      config_.register_interval, 0);
    } else {
        std::snprintf(reply, sizeof reply, "0|0|%d|0|0|0|0", config_.register_interval);
    }
    return reply;
}

void RendezvousServer::on_register(const Request& request, const char* payload) {
    bool valid = valid_endpoint_id(payload);
    const Endpoint* before = valid ? table_.find(payload) : nullptr;
    // A renewal from the address that registered the id here: its claim was made then.
    bool renewal = before != nullptr && before->registered &&
                   same_endpoint(before->address, request.source);
    Admission admission = valid ? table_.admit_register(payload, request.source,
                                                        request.source_length,
                                                        request.local_index, request.now)
                                : Admission::kNotRegistered;
    if (admission == Admission::kAccepted && shared_) {
        withdraw_evicted();
        // The id must be ours across all instances too: the answer waits for the claim.
        shared_->claim_registration(request, payload, renewal);
        return;
    }
    if (admission != Admission::kAccepted) ++counters_.refused;
    request.reply(SRV_REGISTER_REPLY, register_reply(admission == Admission::kAccepted).c_str());
}

namespace {

// What an endpoint's shared record says, to tell whether a keep-alive changed it.
struct RecordView {
    bool known = false;
    sockaddr_storage address{};
    int32_t nat_type = 0;
    bool registered = false;
    explicit RecordView(const Endpoint* endpoint) {
        if (endpoint == nullptr) return;
        known = true;
        address = endpoint->address;
        nat_type = endpoint->nat_type;
        registered = endpoint->registered;
    }
    bool same_as(const Endpoint& endpoint) const {
        return known && same_endpoint(address, endpoint.address) &&
               nat_type == endpoint.nat_type && registered == endpoint.registered;
    }
};

}  // namespace

// "id|version|nat type|2|0|generated"
void RendezvousServer::on_keepalive(const Request& request, char* payload) {
    char* fields[kKeepaliveFields];
    if (split_fields(payload, fields, kKeepaliveFields, '|') != kKeepaliveFields ||
        !valid_endpoint_id(fields[0])) {
        ++counters_.dropped;
        return;
    }
    bool generated = std::strcmp(fields[5], "1") == 0;
    int32_t nat_type = text_to_int(fields[2]);
    RecordView before(shared_ ? table_.find(fields[0]) : nullptr);
    Admission admission =
        table_.admit_keepalive(fields[0], generated, nat_type, request.source,
                               request.source_length, request.local_index, request.now);
    char reply[64];
    if (admission == Admission::kAccepted) {
        if (shared_) {
            withdraw_evicted();
            Endpoint& endpoint = *table_.find(fields[0]);
            shared_->endpoint_seen(endpoint, !before.same_as(endpoint), request.now);
        }
        std::snprintf(reply, sizeof reply, "1|%d|%d", config_.keepalive_interval,
                      config_.relay_rtt_limit);
    } else {
        ++counters_.refused;
        std::snprintf(reply, sizeof reply, "0|%d|0", config_.keepalive_interval);
    }
    request.reply(SRV_KEEPALIVE_REPLY, reply);
}

}  // namespace varaved::rendezvous
