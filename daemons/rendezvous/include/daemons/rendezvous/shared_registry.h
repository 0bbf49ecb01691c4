// What several rendezvous server instances share: which instance serves which endpoint,
// which instances are alive, and a way to hand an instance a message. The server calls
// it from its one thread and never waits on it: every call only queues work, and the
// answers come back through take_events() on the same thread once event_descriptor()
// turns readable. The store behind it (Redis) lives in its own module; tests use an
// in-memory stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varaved::rendezvous {

// One endpoint as the instance that serves it describes it to the others.
struct SharedEndpoint {
    std::string id;
    std::string owner;  // the serving instance's name
    std::string host;   // public IP address text, without the port
    uint16_t port = 0;  // public port
    int32_t nat_type = 0;
    bool fixed = false;  // a registered id (SRV_REGISTER); else a generated one
    // The key a fixed id's registration proved (base64), empty when none. Not part of
    // the record: a claim carries it to the id's binding.
    std::string key;
};

// A live instance and the server-list items that reach it ("ipv4[,ipv6 or name]").
struct SharedInstance {
    std::string name;
    std::vector<std::string> items;
};

enum class InstanceMessageKind : uint8_t {
    // Send `text` as an SRV_CONNECT to the local endpoint `target` (an endpoint id).
    kIntroduction = 1,
    // Send an SRV_NAT_TEST_REPLY from the local address `via` (an IPv4 text) to
    // `target` (a public address text as public_address_text writes it).
    kNatTest = 2,
};

struct InstanceMessage {
    InstanceMessageKind kind = InstanceMessageKind::kIntroduction;
    std::string target;
    std::string via;   // kNatTest only
    std::string text;  // kIntroduction only: the SRV_CONNECT payload
};

enum class ClaimOutcome : uint8_t {
    kGranted,      // the fixed id is ours now
    kRefused,      // a live instance serves it for another public IP address
    kUnavailable,  // the store could not be asked (or has just come back and settles):
                   // the caller grants only the holder it knows
};

enum class LookupOutcome : uint8_t {
    kFound,        // `endpoint` holds the record; its owner is alive
    kNotFound,     // no record, or its owner is no longer alive
    kUnavailable,  // the store could not be asked
};

// Answers and news, handed over by take_events() on the server's thread.
class RegistryEvents {
public:
    virtual ~RegistryEvents() = default;
    virtual void on_claim(uint64_t token, ClaimOutcome outcome) = 0;
    virtual void on_lookup(uint64_t token, LookupOutcome outcome,
                           const SharedEndpoint& endpoint) = 0;
    // Whether a message reached its instance (false also when the store is down).
    virtual void on_sent(uint64_t token, bool delivered) = 0;
    // A message another instance sent to this one.
    virtual void on_message(const InstanceMessage& message) = 0;
    // Another instance took a fixed id this one served (the endpoint moved there), or a
    // generated id turned out bound to a key.
    virtual void on_lost(const std::string& id) = 0;
    // The live instances changed (this one is always among them).
    virtual void on_instances(const std::vector<SharedInstance>& instances) = 0;
    // The store is reachable again after an outage (or for the first time): what the
    // caller published before may be lost, so it publishes and claims everything anew.
    virtual void on_reconnected() = 0;
};

class SharedRegistry {
public:
    virtual ~SharedRegistry() = default;

    virtual const std::string& instance() const = 0;

    // Writes or refreshes the record of an endpoint this instance serves. Records
    // expire unless refreshed; writes are gathered and sent in batches. A fixed id's
    // record is written only while this instance holds it, a generated id's only while
    // no key binds the id (else on_lost).
    virtual void publish(const SharedEndpoint& endpoint) = 0;
    // Deletes the record of an endpoint that left, when this instance still owns it.
    virtual void withdraw(const std::string& id) = 0;

    // Claims a fixed id for this instance. An id bound to a key is granted only to a
    // claim with that key (whoever holds it); a claim with a key binds an unbound id to
    // it when granted. Otherwise granted when nobody holds it, when this instance holds
    // it, when the holder saw the same public IP address (the endpoint came back through
    // another server), or when the holder is no longer alive. Exactly one
    // on_claim(token) follows.
    virtual void claim(uint64_t token, const SharedEndpoint& endpoint) = 0;
    // Looks up the record of an endpoint. Exactly one on_lookup(token) follows.
    virtual void lookup(uint64_t token, const std::string& id) = 0;
    // Hands a message to another instance. Exactly one on_sent(token) follows.
    virtual void send(uint64_t token, const std::string& instance,
                      const InstanceMessage& message) = 0;

    // Between gather() and submit(), claims, lookups and messages wait to leave together
    // at submit() instead of each waking the store's side at once: the server gathers
    // what one wake-up's datagrams asked for. Without gather() each leaves at once.
    virtual void gather() {}
    virtual void submit() {}

    // Whether the store answered the last time it was asked.
    virtual bool connected() const = 0;
    // Readable while events wait for take_events(); -1 when the registry has none.
    virtual int event_descriptor() const = 0;
    virtual void take_events(RegistryEvents& events) = 0;
};

}  // namespace varaved::rendezvous
