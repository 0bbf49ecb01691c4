// The shared registry of rendezvous instances on Redis (one server or a Cluster),
// through hiredis. Its own threads talk to Redis; the server's thread only queues work
// and takes events (see shared_registry.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemons/rendezvous/redis/redis_link.h"
#include "daemons/rendezvous/shared_registry.h"

namespace varaved::rendezvous {

struct RedisSettings {
    // "host:port" items: the server, or any nodes of a Cluster (the rest is learned).
    std::vector<std::string> nodes;
    bool cluster = false;
    std::string key_prefix = "varaved";
    redis::RedisLogin login;
    // Every record has a TTL, so a maxmemory-policy that evicts (volatile-*, allkeys-*)
    // takes exactly these first, and an evicted fixed id can be claimed by anyone: such
    // a Redis is refused unless this is set (then a warning is logged at each connect).
    bool allow_eviction = false;
    std::string instance;            // this instance's name, unique among the instances
    std::vector<std::string> items;  // this instance's server-list items
    int64_t record_ttl_seconds = 120;   // an endpoint record lives this long unrefreshed
    int64_t heartbeat_ms = 1000;        // this instance says it is alive this often
    int64_t instance_ttl_ms = 5000;     // an instance silent this long counts as dead
    int64_t flush_ms = 100;             // gathered writes leave at least this often
    // After every reconnect (and when Redis was emptied), claims are answered as
    // unavailable this long, so that every live instance has beaten again
    // (instance_ttl_ms) and written its records anew before a claim can find a holder
    // absent or dead: an outage does not hand anyone's fixed id to the first claimant
    // after it. A first connection waits only while another instance does.
    int64_t claim_settle_ms = 6000;
    size_t max_queued = 262144;         // work waiting for Redis; beyond it, new work fails
};

std::unique_ptr<SharedRegistry> make_redis_registry(RedisSettings settings);

// Frees a fixed id's key binding in the shared registry (an operator's reset); false,
// with `error` set, when Redis could not be asked.
bool redis_forget_binding(const RedisSettings& settings, const std::string& id,
                          std::string& error);

}  // namespace varaved::rendezvous
