// What the rendezvous server does with a shared registry: it claims fixed ids there
// before answering a registration, writes its endpoints' records, hands introductions
// and NAT tests for endpoints and addresses of other instances to their instance, and
// carries out what other instances hand to it. Internal to the server.
//
// Nothing here waits: every registry call is answered later through the RegistryEvents
// this class implements, and the operation that waits for the answer is kept by its
// token in a bounded table. The registry answers every token exactly once, so no
// timer ever clears these tables.
//
// Everything here runs on the server's one thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemons/rendezvous/rendezvous_server.h"
#include "daemons/rendezvous/shared_registry.h"

namespace varaved::rendezvous {

// The server list as one SRV_LIST text, cut at a whole item to fit a packet.
std::string join_server_list(const std::vector<std::string>& items);

// The SRV_CONNECT text passed on to an addressee: the sender's fields 0 to 7, the
// public candidate this server saw, an empty third list and the relay field.
std::string forwarded_connect(const char* const* fields, const std::string& public_candidate,
                              const std::string& relay);

// Where an answer that waits for the registry goes once it comes.
struct ReplyTarget {
    int local_index = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

class RendezvousServer::Shared : public RegistryEvents {
public:
    Shared(RendezvousServer& server, SharedRegistry& registry);

    // SRV_REGISTER admitted locally: the reply waits for the claim, but for a `renewal`
    // (the id was registered here from the same address and with the same key before),
    // which is answered at once.
    // `known_holder`: the registration comes from the holder this instance served the id
    // to (the key it proved, or without a key the same public IP address), the only one
    // granted while the registry cannot be asked.
    void claim_registration(const Request& request, const std::string& id, bool renewal,
                            bool known_holder);
    // An endpoint was heard from; `changed` when it is new or its public address, NAT
    // class or kind changed since.
    void endpoint_seen(Endpoint& endpoint, bool changed, int64_t now);
    void endpoints_forgotten(const std::vector<std::string>& ids);
    // SRV_CONNECT from a local sender to an addressee that is not local.
    void introduce_elsewhere(const Request& request, char** fields, int32_t answered,
                             int32_t sender_connection);
    // SRV_NAT_TEST naming a second server that is not ours; false when no live instance
    // serves that address.
    bool nat_test_elsewhere(const Request& request, const char* second);

    void take_events(int64_t now, ReplySink& sink);
    size_t pending() const { return claims_.size() + lookups_.size() + sends_.size(); }

    // RegistryEvents
    void on_claim(uint64_t token, ClaimOutcome outcome) override;
    void on_lookup(uint64_t token, LookupOutcome outcome, const SharedEndpoint& endpoint) override;
    void on_sent(uint64_t token, bool delivered) override;
    void on_message(const InstanceMessage& message) override;
    void on_lost(const std::string& id) override;
    void on_instances(const std::vector<SharedInstance>& instances) override;
    void on_reconnected() override;

private:
    struct PendingClaim {
        std::string id;
        bool answer = false;  // false for the claims made anew after an outage
        ReplyTarget requester;
        bool known_holder = false;
    };
    struct PendingIntroduction {
        ReplyTarget requester;
        std::string requester_host;  // IP address text, without the port
        bool requester_ipv4 = false;
        bool first_request = false;
        int32_t sender_connection = 0;
        std::string fields[8];  // the request's fields 0 to 7, as received
        std::string public_candidate;
    };

    void publish(Endpoint& endpoint, int64_t now, bool force);
    // The record of a local endpoint as the other instances read it.
    SharedEndpoint record_of(const Endpoint& endpoint) const;
    void answer_register(const PendingClaim& claim, bool accepted, ReplySink& sink);
    void answer_connect(const PendingIntroduction& introduction, bool delivered, ReplySink& sink);
    void pass_on(PendingIntroduction introduction, const SharedEndpoint& owner_record);
    void deliver_nat_test(const InstanceMessage& message);
    // The store could not be asked: said once per outage.
    void note_unavailable(const char* what);
    void note_refused_claim(const std::string& id);
    void refuse_unknown_claimant(const PendingClaim& claim, const Endpoint* endpoint);
    void give_way(const PendingClaim& claim, const Endpoint* endpoint);
    uint64_t next_token() { return ++last_token_; }

    RendezvousServer& server_;
    SharedRegistry& registry_;
    uint64_t last_token_ = 0;
    std::unordered_map<uint64_t, PendingClaim> claims_;
    std::unordered_map<uint64_t, PendingIntroduction> lookups_;  // waiting for the record
    std::unordered_map<uint64_t, PendingIntroduction> sends_;    // waiting for delivery
    // The other live instances, in name order, from the last on_instances.
    std::vector<SharedInstance> others_;
    bool outage_reported_ = false;
    uint64_t refused_claims_ = 0;       // since the last report
    int64_t last_refusal_report_ = -1;  // -1: none yet
    // Set for the length of take_events (events arrive only then): what their answers
    // need.
    int64_t now_ = 0;
    ReplySink* sink_ = nullptr;
};

}  // namespace varaved::rendezvous
