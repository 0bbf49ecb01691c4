#include "daemons/rendezvous/registry_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/net/net.h"
#include "engine/wire/wire.h"
#include "log/log.h"

namespace varaved::rendezvous {
namespace {

constexpr const char* kLog = "rendezvous";
constexpr int64_t kRefusalReportSeconds = 60;

// The IPv4 address a server-list item ("ipv4[,ipv6 or name]") starts with.
std::string item_ipv4(const std::string& item) { return item.substr(0, item.find(',')); }

ReplyTarget target_of(int local_index, const sockaddr_storage& address, socklen_t length) {
    ReplyTarget target;
    target.local_index = local_index;
    target.address = address;
    target.length = length;
    return target;
}

// "a.b.c.d:port" as public_address_text writes an IPv4 source; false for anything else.
bool ipv4_address_of(const std::string& text, sockaddr_in& out) {
    HostPort parsed;
    if (!parse_host_port(text, 0, parsed) || parsed.port == 0) return false;
    sockaddr_in address{};
    if (!parse_ipv4_address(parsed.host.c_str(), nullptr) ||
        inet_pton(AF_INET, parsed.host.c_str(), &address.sin_addr) != 1) {
        return false;
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(parsed.port);
    out = address;
    return true;
}

}  // namespace

RendezvousServer::Shared::Shared(RendezvousServer& server, SharedRegistry& registry)
    : server_(server), registry_(registry) {}

void RendezvousServer::Shared::take_events(int64_t now, ReplySink& sink) {
    now_ = now;
    sink_ = &sink;
    registry_.take_events(*this);
    sink_ = nullptr;
}

void RendezvousServer::Shared::note_unavailable(const char* what) {
    if (outage_reported_) return;
    outage_reported_ = true;
    log_warning(kLog, "shared registry unreachable (%s): serving local endpoints alone until "
                "it is back", what);
}

// --- endpoint records ------------------------------------------------------------------

// Keep-alives come every few seconds from every endpoint; the record lives far longer,
// so an unchanged endpoint is written only once per refresh interval.
void RendezvousServer::Shared::publish(Endpoint& endpoint, int64_t now, bool force) {
    if (!force && endpoint.published_at >= 0 &&
        now - endpoint.published_at < server_.config_.publish_refresh_seconds) {
        return;
    }
    registry_.publish(record_of(endpoint));
    endpoint.published_at = now;
}

SharedEndpoint RendezvousServer::Shared::record_of(const Endpoint& endpoint) const {
    SharedEndpoint record;
    record.id = endpoint.id;
    record.owner = registry_.instance();
    record.host = address_key(endpoint.address);
    record.port = address_port(endpoint.address);
    record.nat_type = endpoint.nat_type;
    record.fixed = endpoint.registered;
    record.key = endpoint.key;
    return record;
}

void RendezvousServer::Shared::endpoint_seen(Endpoint& endpoint, bool changed, int64_t now) {
    publish(endpoint, now, changed);
}

void RendezvousServer::Shared::endpoints_forgotten(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) registry_.withdraw(id);
}

// --- fixed ids -------------------------------------------------------------------------

void RendezvousServer::Shared::claim_registration(const Request& request, const std::string& id,
                                                  bool renewal, bool known_holder) {
    PendingClaim claim{id, true,
                       target_of(request.local_index, request.source, request.source_length),
                       known_holder};
    // Admitted just now, so the table holds it, registered, at the request's address.
    Endpoint& endpoint = *server_.table_.find(id);
    if (renewal) {
        // Claimed when it first registered here, and still ours: a refresh that found
        // the id taken would have removed it (on_lost). Answered here; the record is
        // written behind, when its refresh is due.
        publish(endpoint, request.now, false);
        answer_register(claim, true, request.sink);
        return;
    }
    if (claims_.size() >= server_.config_.max_pending) {
        // Too much waits already. Deciding alone would let a flood of registrations
        // open the way to an id that another instance serves, so the request goes
        // unanswered and the endpoint asks again (every 5 s) once the claims have drained.
        log_debug(kLog, "claims waiting at their bound: registration of %s left unanswered",
                  id.c_str());
        server_.table_.remove(id);
        ++server_.counters_.dropped;
        return;
    }
    uint64_t token = next_token();
    claims_.emplace(token, claim);
    registry_.claim(token, record_of(endpoint));
}

void RendezvousServer::Shared::answer_register(const PendingClaim& claim, bool accepted,
                                               ReplySink& sink) {
    if (!claim.answer) return;
    if (!accepted) ++server_.counters_.refused;
    std::string reply = server_.register_reply(accepted);
    sink.send(claim.requester.local_index, claim.requester.address, claim.requester.length,
              SRV_REGISTER_REPLY, reply.c_str());
}

void RendezvousServer::Shared::on_claim(uint64_t token, ClaimOutcome outcome) {
    auto found = claims_.find(token);
    if (found == claims_.end()) return;
    PendingClaim claim = std::move(found->second);
    claims_.erase(found);
    Endpoint* endpoint = server_.table_.find(claim.id);
    switch (outcome) {
        case ClaimOutcome::kUnavailable:
            note_unavailable("a claim");
            if (!claim.known_holder) {
                refuse_unknown_claimant(claim, endpoint);
                break;
            }
            // Redis may have lost the record: it is written again (when it can be).
            if (endpoint != nullptr) publish(*endpoint, now_, true);
            answer_register(claim, true, *sink_);
            break;
        case ClaimOutcome::kGranted:
            // The claim wrote the record: nothing to publish until its refresh is due.
            if (endpoint != nullptr) endpoint->published_at = now_;
            answer_register(claim, true, *sink_);
            break;
        case ClaimOutcome::kRefused:
            note_refused_claim(claim.id);
            give_way(claim, endpoint);
            answer_register(claim, false, *sink_);
            break;
    }
}

// While the registry cannot be asked, nobody can tell whether another instance serves the
// id for someone else: a claimant this instance did not serve it to could be an impostor
// (and would keep the id once the registry is back). Its registration goes unanswered, as
// one at the claims' bound does, and the endpoint asks again every 5 s until it can be
// decided.
void RendezvousServer::Shared::refuse_unknown_claimant(const PendingClaim& claim,
                                                       const Endpoint* endpoint) {
    log_debug(kLog, "fixed id %s: registration from a host not known to hold it left "
              "unanswered while the shared registry cannot be asked", claim.id.c_str());
    give_way(claim, endpoint);
    ++server_.counters_.dropped;
}

// Only the registration a claim was made for gives way: the id may have registered anew
// from elsewhere meanwhile.
void RendezvousServer::Shared::give_way(const PendingClaim& claim, const Endpoint* endpoint) {
    if (endpoint != nullptr && endpoint->registered &&
        (!claim.answer || same_endpoint(endpoint->address, claim.requester.address))) {
        server_.table_.remove(claim.id);
    }
}

// Anyone may send registrations for a held id, so refusals are summed up rather than
// told one by one above debug.
void RendezvousServer::Shared::note_refused_claim(const std::string& id) {
    log_debug(kLog, "fixed id %s is held by another instance for another host: registration "
              "refused", id.c_str());
    ++refused_claims_;
    if (last_refusal_report_ >= 0 && now_ - last_refusal_report_ < kRefusalReportSeconds) return;
    log_notice(kLog, "%llu registrations refused since the last report: their fixed ids are "
               "held by other instances for other hosts",
               static_cast<unsigned long long>(refused_claims_));
    refused_claims_ = 0;
    last_refusal_report_ = now_;
}

void RendezvousServer::Shared::on_lost(const std::string& id) {
    const Endpoint* endpoint = server_.table_.find(id);
    if (endpoint == nullptr) return;
    if (endpoint->registered) {
        log_info(kLog, "fixed id %s moved to another instance", id.c_str());
    } else {
        log_debug(kLog, "id %s is bound to a key: a keep-alive calling it generated refused",
                  id.c_str());
    }
    server_.table_.remove(id);
}

// Whatever was written before an outage may be gone: every endpoint is written again,
// and every fixed id claimed again (its record follows the grant).
void RendezvousServer::Shared::on_reconnected() {
    outage_reported_ = false;
    size_t written = 0;
    size_t claimed = 0;
    server_.table_.for_each([&](Endpoint& endpoint) {
        if (!endpoint.registered) {
            publish(endpoint, now_, true);
            ++written;
            return;
        }
        uint64_t token = next_token();
        claims_.emplace(token, PendingClaim{endpoint.id, false, {}, true});
        registry_.claim(token, record_of(endpoint));
        ++claimed;
    });
    log_notice(kLog, "shared registry reachable: %zu endpoints written again, %zu fixed ids "
               "claimed again", written, claimed);
}

// --- the server list -------------------------------------------------------------------

void RendezvousServer::Shared::on_instances(const std::vector<SharedInstance>& instances) {
    others_.clear();
    for (const SharedInstance& instance : instances) {
        if (instance.name != registry_.instance()) others_.push_back(instance);
    }
    std::sort(others_.begin(), others_.end(),
              [](const SharedInstance& a, const SharedInstance& b) { return a.name < b.name; });
    // This instance first: a client that asks here keeps talking here.
    std::vector<std::string> items = server_.config_.server_list;
    for (const SharedInstance& other : others_) {
        items.insert(items.end(), other.items.begin(), other.items.end());
    }
    server_.list_text_ = join_server_list(items);
    log_notice(kLog, "%zu rendezvous instances alive", others_.size() + 1);
}

// --- introductions ---------------------------------------------------------------------

void RendezvousServer::Shared::introduce_elsewhere(const Request& request, char** fields,
                                                   int32_t answered, int32_t sender_connection) {
    PendingIntroduction introduction;
    introduction.requester =
        target_of(request.local_index, request.source, request.source_length);
    introduction.requester_host = address_key(request.source);
    introduction.requester_ipv4 = request.source.ss_family == AF_INET;
    introduction.first_request = answered <= 0;
    introduction.sender_connection = sender_connection;
    for (int i = 0; i < 8; ++i) introduction.fields[i] = fields[i];
    introduction.public_candidate = public_address_text(request.source);
    if (lookups_.size() >= server_.config_.max_pending) {
        log_debug(kLog, "lookups waiting at their bound: %s answered as not online", fields[0]);
        answer_connect(introduction, false, request.sink);
        return;
    }
    uint64_t token = next_token();
    lookups_.emplace(token, std::move(introduction));
    registry_.lookup(token, fields[0]);
}

void RendezvousServer::Shared::answer_connect(const PendingIntroduction& introduction,
                                              bool delivered, ReplySink& sink) {
    // Not delivered reads as "not online" (0): the sender tries again later.
    if (!delivered) ++server_.counters_.refused;
    char reply[32];
    std::snprintf(reply, sizeof reply, "%d|%d", delivered ? 1 : 0,
                  introduction.sender_connection);
    sink.send(introduction.requester.local_index, introduction.requester.address,
               introduction.requester.length, SRV_CONNECT_REPLY, reply);
}

void RendezvousServer::Shared::on_lookup(uint64_t token, LookupOutcome outcome,
                                         const SharedEndpoint& endpoint) {
    auto found = lookups_.find(token);
    if (found == lookups_.end()) return;
    PendingIntroduction introduction = std::move(found->second);
    lookups_.erase(found);
    if (outcome == LookupOutcome::kUnavailable) note_unavailable("a lookup");
    // A record of our own is stale: the endpoint is not in our table.
    if (outcome != LookupOutcome::kFound || endpoint.owner == registry_.instance() ||
        endpoint.id != introduction.fields[0]) {
        answer_connect(introduction, false, *sink_);
        return;
    }
    pass_on(std::move(introduction), endpoint);
}

// The pair of a relayed path stays with the first requester's instance: it is made
// here for a first request, and the answer's relay field is filled by the instance that
// delivers it (which is that same instance).
void RendezvousServer::Shared::pass_on(PendingIntroduction introduction,
                                       const SharedEndpoint& owner_record) {
    if (sends_.size() >= server_.config_.max_pending) {
        answer_connect(introduction, false, *sink_);
        return;
    }
    std::string relay;
    if (introduction.first_request && introduction.requester_ipv4 &&
        is_ipv4_text(owner_record.host.c_str())) {
        RelayKey key{introduction.fields[2], introduction.sender_connection,
                     introduction.fields[0]};
        relay = server_.relay_text(true, key, introduction.requester_host, owner_record.host,
                                   now_);
    }
    const char* fields[8];
    for (int i = 0; i < 8; ++i) fields[i] = introduction.fields[i].c_str();
    InstanceMessage message;
    message.kind = InstanceMessageKind::kIntroduction;
    message.target = introduction.fields[0];
    message.text = forwarded_connect(fields, introduction.public_candidate, relay);
    uint64_t token = next_token();
    sends_.emplace(token, std::move(introduction));
    registry_.send(token, owner_record.owner, message);
}

void RendezvousServer::Shared::on_sent(uint64_t token, bool delivered) {
    // NAT tests are not kept: nobody waits for their delivery.
    auto found = sends_.find(token);
    if (found == sends_.end()) return;
    PendingIntroduction introduction = std::move(found->second);
    sends_.erase(found);
    if (!delivered) note_unavailable("a message to another instance");
    answer_connect(introduction, delivered, *sink_);
}

// --- NAT tests -------------------------------------------------------------------------

bool RendezvousServer::Shared::nat_test_elsewhere(const Request& request, const char* second) {
    for (const SharedInstance& other : others_) {
        for (const std::string& item : other.items) {
            if (item_ipv4(item) != second) continue;
            InstanceMessage message;
            message.kind = InstanceMessageKind::kNatTest;
            message.target = public_address_text(request.source);
            message.via = second;
            registry_.send(next_token(), other.name, message);
            return true;
        }
    }
    return false;
}

void RendezvousServer::Shared::deliver_nat_test(const InstanceMessage& message) {
    int local = server_.local_index_of(message.via.c_str());
    sockaddr_in to{};
    if (local < 0 || !ipv4_address_of(message.target, to)) {
        ++server_.counters_.dropped;
        return;
    }
    sockaddr_storage address{};
    std::memcpy(&address, &to, sizeof to);
    sink_->send(local, address, sizeof to, SRV_NAT_TEST_REPLY, "1");
    ++server_.counters_.handled;
}

void RendezvousServer::Shared::on_message(const InstanceMessage& message) {
    if (sink_ == nullptr) return;
    switch (message.kind) {
        case InstanceMessageKind::kIntroduction:
            if (server_.deliver_introduction(message.target, message.text, *sink_)) {
                ++server_.counters_.handled;
            } else {
                ++server_.counters_.dropped;
            }
            break;
        case InstanceMessageKind::kNatTest: deliver_nat_test(message); break;
        default: ++server_.counters_.dropped; break;
    }
}

}  // namespace varaved::rendezvous
