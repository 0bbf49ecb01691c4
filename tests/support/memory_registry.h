// A shared registry in memory, for tests of several rendezvous instances in one
// process: one MemoryStore plays the store, and each instance has its own
// MemoryRegistry on it. Nothing happens by itself: answers and news wait in each
// registry's queue until the test pumps them (take_events), as the server's thread
// would when the registry's descriptor turns readable.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemons/rendezvous/shared_registry.h"

namespace varaved::rendezvous::testing {

class MemoryRegistry;

class MemoryStore {
public:
    struct Holder {
        std::string owner;
        std::string host;
    };

    // Whether the store answers; coming back tells every live instance so.
    void set_available(bool available);
    bool available() const { return available_; }

    // An instance joins (alive) or dies; every live instance hears of the change.
    void join(MemoryRegistry& registry, std::vector<std::string> items);
    void kill(const std::string& name);
    bool alive(const std::string& name) const;

    const SharedEndpoint* record(const std::string& id) const {
        auto found = records_.find(id);
        return found == records_.end() ? nullptr : &found->second;
    }
    const Holder* holder(const std::string& id) const {
        auto found = holders_.find(id);
        return found == holders_.end() ? nullptr : &found->second;
    }
    size_t publishes() const { return publishes_; }
    size_t claims() const { return claims_; }
    // The key a fixed id is bound to; empty when none.
    std::string binding(const std::string& id) const {
        auto found = bindings_.find(id);
        return found == bindings_.end() ? "" : found->second;
    }
    void forget_binding(const std::string& id) { bindings_.erase(id); }
    // Messages between instances get lost (their channel broke) while this is set.
    void lose_messages(bool lose) { lose_messages_ = lose; }

private:
    friend class MemoryRegistry;

    void announce_instances();
    MemoryRegistry* registry_of(const std::string& name) const;

    bool available_ = true;
    std::map<std::string, MemoryRegistry*> live_;  // by name
    std::map<std::string, std::vector<std::string>> items_;
    std::map<std::string, SharedEndpoint> records_;
    std::map<std::string, Holder> holders_;  // fixed ids
    std::map<std::string, std::string> bindings_;  // fixed id -> key
    size_t publishes_ = 0;
    size_t claims_ = 0;
    bool lose_messages_ = false;
};

class MemoryRegistry : public SharedRegistry {
public:
    MemoryRegistry(MemoryStore& store, std::string name) : store_(store), name_(std::move(name)) {}

    const std::string& instance() const override { return name_; }

    void publish(const SharedEndpoint& endpoint) override {
        if (!store_.available_) return;  // lost, as a write to a store that is down
        if (endpoint.fixed) {
            const MemoryStore::Holder* holder = store_.holder(endpoint.id);
            if (holder == nullptr || holder->owner != name_) return;
        } else if (!store_.binding(endpoint.id).empty()) {
            std::string id = endpoint.id;
            queue([id](RegistryEvents& events) { events.on_lost(id); });
            return;
        }
        ++store_.publishes_;
        store_.records_[endpoint.id] = endpoint;
    }

    void withdraw(const std::string& id) override {
        if (!store_.available_) return;
        auto found = store_.records_.find(id);
        if (found != store_.records_.end() && found->second.owner == name_) {
            store_.records_.erase(found);
        }
    }

    void claim(uint64_t token, const SharedEndpoint& endpoint) override {
        ++store_.claims_;
        if (!store_.available_) {
            queue([token](RegistryEvents& events) {
                events.on_claim(token, ClaimOutcome::kUnavailable);
            });
            return;
        }
        auto found = store_.holders_.find(endpoint.id);
        std::string bound = store_.binding(endpoint.id);
        bool free = found == store_.holders_.end() || found->second.owner == name_ ||
                    found->second.host == endpoint.host || !store_.alive(found->second.owner);
        if (!bound.empty()) free = bound == endpoint.key;
        if (!free) {
            queue([token](RegistryEvents& events) {
                events.on_claim(token, ClaimOutcome::kRefused);
            });
            return;
        }
        if (found != store_.holders_.end() && found->second.owner != name_) {
            if (MemoryRegistry* previous = store_.registry_of(found->second.owner)) {
                std::string id = endpoint.id;
                previous->queue([id](RegistryEvents& events) { events.on_lost(id); });
            }
        }
        store_.holders_[endpoint.id] = MemoryStore::Holder{name_, endpoint.host};
        if (!endpoint.key.empty()) store_.bindings_[endpoint.id] = endpoint.key;
        // A granted claim writes the record, as the claim script does in Redis.
        SharedEndpoint record = endpoint;
        record.owner = name_;
        store_.records_[endpoint.id] = record;
        queue([token](RegistryEvents& events) { events.on_claim(token, ClaimOutcome::kGranted); });
    }

    void lookup(uint64_t token, const std::string& id) override {
        LookupOutcome outcome = LookupOutcome::kUnavailable;
        SharedEndpoint endpoint;
        if (store_.available_) {
            const SharedEndpoint* record = store_.record(id);
            outcome = record != nullptr && store_.alive(record->owner) ? LookupOutcome::kFound
                                                                       : LookupOutcome::kNotFound;
            if (outcome == LookupOutcome::kFound) endpoint = *record;
        }
        queue([token, outcome, endpoint](RegistryEvents& events) {
            events.on_lookup(token, outcome, endpoint);
        });
    }

    void send(uint64_t token, const std::string& instance,
              const InstanceMessage& message) override {
        MemoryRegistry* target = store_.available_ && !store_.lose_messages_
                                     ? store_.registry_of(instance)
                                     : nullptr;
        if (target != nullptr) {
            target->queue([message](RegistryEvents& events) { events.on_message(message); });
        }
        bool delivered = target != nullptr;
        ++sent_;
        queue([token, delivered](RegistryEvents& events) { events.on_sent(token, delivered); });
    }

    bool connected() const override { return store_.available_; }
    int event_descriptor() const override { return -1; }

    void take_events(RegistryEvents& events) override {
        // Events queued while these run wait for the next pump, as on a real wire.
        std::vector<std::function<void(RegistryEvents&)>> taken;
        taken.swap(queue_);
        for (auto& event : taken) event(events);
    }

    size_t waiting() const { return queue_.size(); }
    size_t messages_sent() const { return sent_; }

    void queue(std::function<void(RegistryEvents&)> event) { queue_.push_back(std::move(event)); }

private:
    MemoryStore& store_;
    std::string name_;
    std::vector<std::function<void(RegistryEvents&)>> queue_;
    size_t sent_ = 0;
};

inline MemoryRegistry* MemoryStore::registry_of(const std::string& name) const {
    auto found = live_.find(name);
    return found == live_.end() ? nullptr : found->second;
}

inline bool MemoryStore::alive(const std::string& name) const { return live_.count(name) != 0; }

inline void MemoryStore::announce_instances() {
    std::vector<SharedInstance> instances;
    for (const auto& [name, registry] : live_) instances.push_back(SharedInstance{name, items_[name]});
    for (const auto& [name, registry] : live_) {
        registry->queue([instances](RegistryEvents& events) { events.on_instances(instances); });
    }
}

inline void MemoryStore::join(MemoryRegistry& registry, std::vector<std::string> items) {
    live_[registry.instance()] = &registry;
    items_[registry.instance()] = std::move(items);
    announce_instances();
}

inline void MemoryStore::kill(const std::string& name) {
    live_.erase(name);
    announce_instances();
}

inline void MemoryStore::set_available(bool available) {
    bool back = available && !available_;
    available_ = available;
    if (!back) return;
    // What was written before may be lost, as when a store restarts empty.
    records_.clear();
    holders_.clear();
    for (const auto& [name, registry] : live_) {
        registry->queue([](RegistryEvents& events) { events.on_reconnected(); });
    }
}

}  // namespace varaved::rendezvous::testing
