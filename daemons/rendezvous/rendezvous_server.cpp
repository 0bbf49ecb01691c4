/*
 * Parses signal datagrams addressed to the server and answers them through a ReplySink, never
 * touching a socket itself. handle() checks and deciphers each datagram, then calls a handler by
 * message type; handlers use the Request to reply from the local address that was asked, and they
 * count refusals and drops. Registrations and keep-alives are admitted into the EndpointTable.
 * When a shared registry is given, claims and forgotten or evicted ids go through Shared and
 * replies to registrations wait for it; without one, fixed ids are bound to keys in a local
 * bindings file. Relaying is optional and uses the first IPv4 local address.
 */
#include "daemons/rendezvous/rendezvous_server.h"

#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "daemons/rendezvous/registry_link.h"
#include "engine/net/net.h"
#include "engine/runtime/runtime.h"
#include "engine/wire/wire.h"
#include "log/log.h"

namespace varaved::rendezvous {
namespace {

constexpr const char* kLog = "rendezvous";
// The longest id accepted; strnlen reads at most one byte more to detect a longer one.
constexpr size_t kMaxIdLength = 99;
constexpr int kKeyRegisterFields = 4;
constexpr int64_t kOtherKeyReportSeconds = 10;
constexpr int kKeepaliveFields = 6;
// The list text is kept one byte shorter than the largest payload.
constexpr size_t kMaxListText = kSignalMaxPayload - 1;

}  // namespace

// The list is cut at a whole item, so a client never reads half an address.
std::string join_server_list(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        size_t needed = item.size() + (text.empty() ? 0 : 1);
        // Stops at the first item that would not fit, so later items are left out even when they
        // are shorter. With 10 bytes left and a 12-byte item next, that item and every item after
        // it are dropped.
        if (text.size() + needed > kMaxListText) break;
        if (!text.empty()) text += '|';
        text += item;
    }
    return text;
}

bool valid_endpoint_id(const char* id) {
    size_t length = strnlen(id, kMaxIdLength + 1);
    // Rejects an empty id and, because the read stops at 100 bytes, any id of 100 or more.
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
    // Room for the address text, a separator, a port of up to five digits and the terminator.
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
      table_(config_.limits),
      bindings_(config_.bindings_path) {
    for (const LocalAddress& local : locals_) {
        // Relay sockets bind to the first IPv4 local address only; without one, or with relay off,
        // relays_ stays null and every relay call returns false or nothing.
        if (config_.relay && local.family == AF_INET) {
            relays_ = std::make_unique<RelayTable>(config_.relay_limits, local.text);
            break;
        }
    }
    if (registry != nullptr) {
        shared_ = std::make_unique<Shared>(*this, *registry);
        // With a registry the table keeps the ids it evicts, so withdraw_evicted can remove them
        // from the registry as well.
        table_.keep_evicted(true);
    }
}

RendezvousServer::~RendezvousServer() = default;

void RendezvousServer::sweep(int64_t now) {
    if (shared_) {
        std::vector<std::string> forgotten;
        // Expired ids are collected so that the other instances sharing the registry learn that
        // this one no longer holds them.
        table_.expire(now, &forgotten);
        shared_->endpoints_forgotten(forgotten);
    } else {
        table_.expire(now);
    }
    if (relays_) relays_->sweep(now);
}

// Dereferences shared_, so it is called only when a registry is in use.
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
    // false when relaying is off, so the caller treats the socket as not a relay's.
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
    // A local index outside locals_ or a datagram that fails to open counts as dropped, and no
    // handler runs.
    if (local_index < 0 || static_cast<size_t>(local_index) >= locals_.size() ||
        !signal_open(datagram, length, &header)) {
        ++counters_.dropped;
        return;
    }
    // One byte more than the largest payload, for the text's terminator.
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
        case SRV_KEY_HELLO: on_key_hello(request, payload); break;
        case SRV_KEY_REGISTER: on_key_register(request, payload); break;
        case SRV_KEEPALIVE: on_keepalive(request, payload); break;
        case SRV_CONNECT: on_connect(request, payload); break;
        // Openers only open the sender's NAT towards us; nothing answers them.
        case SIG_OPENER: break;
        default: ++counters_.dropped; break;
    }
    // A datagram counts as handled only when its handler neither refused nor dropped it, so each
    // datagram adds to exactly one counter.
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
        // Exact text match against the server's IPv4 addresses; -1 when the address is not one of
        // ours.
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
    // Only test numbers 1 to 3, our own port and IPv4 on both ends are served; anything else is
    // dropped without an answer.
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
    // The reply leaves through the second address's socket, not the one asked, and goes to the
    // client's public address.
    request.sink.send(second, request.source, request.source_length, SRV_NAT_TEST_REPLY, "1");
}

std::string RendezvousServer::keepalive_refusal() const {
    // With the default interval this gives "0|20|0".
    return "0|" + std::to_string(config_.keepalive_interval) + "|0";
}

std::string RendezvousServer::register_reply(bool accepted) const {
    char reply[100];
    if (accepted) {
        // With the defaults this gives "1|16|300|0|0|0|0"; a refusal carries the renewal interval
        // in the third field instead, for example "0|0|300|0|0|0|0".
        std::snprintf(reply, sizeof reply, "1|%d|%d|0|0|0|%d", config_.incoming_limit,
                      config_.register_interval, 0);
    } else {
        std::snprintf(reply, sizeof reply, "0|0|%d|0|0|0|0", config_.register_interval);
    }
    return reply;
}

void RendezvousServer::reconfigure(const ServerConfig& next) {
    // Only intervals and limits change while running. The port, the bindings path and the relay
    // switch keep their start values, so relays are neither created nor removed here.
    config_.keepalive_interval = next.keepalive_interval;
    config_.register_interval = next.register_interval;
    config_.relay_rtt_limit = next.relay_rtt_limit;
    config_.incoming_limit = next.incoming_limit;
    config_.max_pending = next.max_pending;
    config_.publish_refresh_seconds = next.publish_refresh_seconds;
    config_.limits = next.limits;
    table_.set_limits(next.limits);
    config_.relay_limits = next.relay_limits;
    if (relays_) relays_->set_limits(next.relay_limits);
    // The instances on a registry hand each other their items when they start.
    if (!shared_) {
        config_.server_list = next.server_list;
        list_text_ = join_server_list(config_.server_list);
    }
}

bool RendezvousServer::reload_bindings(std::string& error) {
    // With a registry, local bindings are not used, so there is nothing to reload.
    if (shared_) return true;
    if (!bindings_.load(error)) return false;
    // An endpoint whose key no longer matches its id's binding registers anew.
    std::vector<std::string> stale;
    // Ids are collected first and removed afterwards, so the table does not change while for_each
    // walks it.
    table_.for_each([&](Endpoint& endpoint) {
        const ProofPublicKey* bound = bindings_.find(endpoint.id);
        bool matches = bound != nullptr && proof_key_to_text(*bound) == endpoint.key;
        // Endpoints registered without a key stay. A keyed endpoint whose id now has no binding,
        // or a binding to a different key, is removed.
        if (!endpoint.key.empty() && !matches) {
            stale.push_back(endpoint.id);
        }
    });
    for (const std::string& id : stale) table_.remove(id);
    return true;
}

const ProofPublicKey* RendezvousServer::local_binding(const char* id) const {
    // Returns null whenever a registry is in use, so every local binding check passes in that
    // mode.
    return shared_ ? nullptr : bindings_.find(id);
}

void RendezvousServer::refuse_registration(const Request& request) {
    ++counters_.refused;
    request.reply(SRV_REGISTER_REPLY, register_reply(false).c_str());
}

void RendezvousServer::on_register(const Request& request, const char* payload) {
    if (!valid_endpoint_id(payload)) {
        refuse_registration(request);
        return;
    }
    // A bound id registers only with its key's proof, whoever asks and from wherever.
    if (local_binding(payload) != nullptr) {
        log_debug(kLog, "fixed id %s is bound to a key: a registration without it refused",
                  payload);
        refuse_registration(request);
        return;
    }
    // A plain registration carries no key and is never bound.
    register_endpoint(request, payload, {}, false);
}

// "id" and padding to at least kKeyHelloMinPayload bytes: the hello is no shorter than
// the challenge it brings back, so a forged source address gains no amplification.
void RendezvousServer::on_key_hello(const Request& request, char* payload) {
    // The length is measured before split_fields runs over the payload, so the padding counts
    // towards the minimum.
    size_t length = strnlen(payload, kSignalMaxPayload + 1);
    char* fields[2];
    if (length < kKeyHelloMinPayload || split_fields(payload, fields, 2, '|') < 1 ||
        !valid_endpoint_id(fields[0])) {
        ++counters_.dropped;
        return;
    }
    std::string seen = public_address_text(request.source);
    // The reply names the address the challenge was made for, which the client must sign over.
    std::string reply = challenges_.challenge(fields[0], seen, request.now) + "|" + seen;
    request.reply(SRV_KEY_CHALLENGE, reply.c_str());
}

// "id|challenge|key|signature": the challenge must be one this server made for this id
// and this address lately, and the signature the key's over it.
void RendezvousServer::on_key_register(const Request& request, char* payload) {
    char* fields[kKeyRegisterFields];
    if (split_fields(payload, fields, kKeyRegisterFields, '|') != kKeyRegisterFields ||
        !valid_endpoint_id(fields[0])) {
        ++counters_.dropped;
        return;
    }
    const char* id = fields[0];
    std::string seen = public_address_text(request.source);
    std::optional<ProofPublicKey> key;
    // The signature is checked only for a challenge this server issued for this id and address, so
    // a forged proof costs no signature check.
    if (challenges_.issued(fields[1], id, seen, request.now)) {
        key = check_server_proof(id, fields[1], seen, fields[2], fields[3]);
    }
    if (!key) {
        // Stale, made for another address, or forged: the endpoint asks for a new
        // challenge; nothing answers a stranger.
        log_debug(kLog, "key registration of %s from %s: no valid proof", id, seen.c_str());
        ++counters_.dropped;
        return;
    }
    const ProofPublicKey* bound = local_binding(id);
    // The same key as the binding renews the id. Any other valid key is refused with an answer,
    // unlike a failed proof.
    if (bound != nullptr && *bound != *key) {
        note_other_key(id, seen, request.now);
        refuse_registration(request);
        return;
    }
    // An id that is already bound is passed as bound, so register_endpoint does not bind it again.
    register_endpoint(request, id, proof_key_to_text(*key), bound != nullptr);
}

// At notice level, but at most once per kOtherKeyReportSeconds: a stranger repeating
// proofs of its own key must not fill the log.
void RendezvousServer::note_other_key(const char* id, const std::string& seen, int64_t now) {
    ++other_key_refusals_;
    // Refusals between reports are only counted, and the count appears in the next notice.
    if (now - other_key_reported_at_ < kOtherKeyReportSeconds) return;
    log_notice(kLog, "fixed id %s is bound to another key: registration from %s refused (%llu "
               "such refusals since the last report; varaved-rendezvous --forget-binding %s "
               "frees the id when its gateway's key was replaced)", id, seen.c_str(),
               static_cast<unsigned long long>(other_key_refusals_), id);
    other_key_refusals_ = 0;
    other_key_reported_at_ = now;
}

void RendezvousServer::register_endpoint(const Request& request, const char* id,
                                         const std::string& key, bool bound_to_key) {
    // Everything about the earlier holder is read before admit_register changes the table, which
    // may replace this entry.
    const Endpoint* before = table_.find(id);
    // A renewal from the address that registered the id here: its claim was made then.
    const bool served_here = before != nullptr && before->registered && before->key == key;
    // A renewal requires the same key and the same address as the registration that this instance
    // accepted.
    bool renewal = served_here && same_endpoint(before->address, request.source);
    // The holder this instance served the id to: the key it proved, or without one the
    // same public IP address (a NAT may have moved its port).
    bool known_holder =
        served_here && (!key.empty() || address_key(before->address) == address_key(request.source));
    Admission admission = table_.admit_register(id, request.source, request.source_length,
                                                request.local_index, request.now, key,
                                                bound_to_key);
    if (admission != Admission::kAccepted) {
        refuse_registration(request);
        return;
    }
    if (shared_) {
        withdraw_evicted();
        // The id must be ours across all instances too: the answer waits for the claim.
        shared_->claim_registration(request, id, renewal, known_holder);
        return;
    }
    // The first proof of a key for an id that is not yet bound binds the id to that key, so from
    // then on only that key can register it.
    if (!key.empty() && !bound_to_key) bind_locally(id, key);
    request.reply(SRV_REGISTER_REPLY, register_reply(true).c_str());
}

void RendezvousServer::bind_locally(const std::string& id, const std::string& key_text) {
    std::optional<ProofPublicKey> key = proof_key_from_text(key_text);
    // Key text that does not parse leaves the id unbound, with nothing logged.
    if (!key) return;
    std::string error;
    if (!bindings_.bind(id, *key, error)) {
        log_error(kLog, "fixed id %s bound to key %s, but not kept for a restart: %s",
                  id.c_str(), key_text.c_str(), error.c_str());
        return;
    }
    log_notice(kLog, "fixed id %s is bound to key %s from now on", id.c_str(), key_text.c_str());
}

namespace {

// What an endpoint's shared record says, to tell whether a keep-alive changed it.
struct RecordView {
    // false for an endpoint that did not exist, so same_as then reports a change.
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
    // Only the exact text "1" marks a generated id; any other value means a fixed one.
    bool generated = std::strcmp(fields[5], "1") == 0;
    int32_t nat_type = text_to_int(fields[2]);
    // Calling a bound id generated would take it without the key.
    if (generated && local_binding(fields[0]) != nullptr) {
        ++counters_.refused;
        request.reply(SRV_KEEPALIVE_REPLY, keepalive_refusal().c_str());
        return;
    }
    // The earlier record is needed only to tell the registry about changes, so it is read only
    // when a registry exists.
    RecordView before(shared_ ? table_.find(fields[0]) : nullptr);
    Admission admission =
        table_.admit_keepalive(fields[0], generated, nat_type, request.source,
                               request.source_length, request.local_index, request.now);
    char reply[64];
    if (admission == Admission::kAccepted) {
        if (shared_) {
            withdraw_evicted();
            // After an accepted keep-alive the id is in the table, so find is expected to return
            // an entry here.
            Endpoint& endpoint = *table_.find(fields[0]);
            shared_->endpoint_seen(endpoint, !before.same_as(endpoint), request.now);
        }
        // With the defaults this gives "1|20|250": the keep-alive interval in seconds and the
        // relay round-trip limit in milliseconds.
        std::snprintf(reply, sizeof reply, "1|%d|%d", config_.keepalive_interval,
                      config_.relay_rtt_limit);
    } else {
        ++counters_.refused;
        std::snprintf(reply, sizeof reply, "%s", keepalive_refusal().c_str());
    }
    request.reply(SRV_KEEPALIVE_REPLY, reply);
}

}  // namespace varaved::rendezvous
