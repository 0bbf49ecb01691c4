// The list of rendezvous servers the configured hosts (or the servers of the last list)
// handed out.
#include <cstdio>
#include <cstring>

#include "engine/net/net.h"
#include "engine/rendezvous/engine_context.h"

namespace varaved {
namespace {

constexpr int kItemFields = 10;
constexpr size_t kItemSize = 200;

bool listed_locked(const EngineContext& ctx, const char* ipv4_text) {
    for (const ServerEntry* entry = ctx.servers; entry != nullptr; entry = entry->next) {
        if (std::strcmp(entry->ipv4_text, ipv4_text) == 0) return true;
    }
    return false;
}

// How socket6 reaches a server: its own IPv6 address or name when the list gives one;
// else, for a list that came over IPv6, the NAT64 form of its IPv4 address.
void find_ipv6_route(EngineContext& ctx, int arrival_socket, const char* given,
                     ServerEntry& entry) {
    sockaddr_in6 address{};
    if (given != nullptr && given[0] != '\0') {
        std::snprintf(entry.ipv6_given, sizeof entry.ipv6_given, "%s", given);
        if (ctx.socket6 > 0 && resolve6(given, ctx.server_port, &address)) {
            sockaddr_to_text(reinterpret_cast<sockaddr*>(&address), sizeof address,
                             entry.ipv6_text, sizeof entry.ipv6_text, nullptr);
        }
        return;
    }
    if (arrival_socket > 0 && arrival_socket == ctx.socket6 &&
        nat64_address(entry.ipv4_text, ctx.server_port, &address)) {
        sockaddr_to_text(reinterpret_cast<sockaddr*>(&address), sizeof address, entry.ipv6_text,
                         sizeof entry.ipv6_text, nullptr);
    }
}

}  // namespace

void server_add(EngineContext& ctx, int arrival_socket, const char* item) {
    char copy[kItemSize];
    std::snprintf(copy, sizeof copy, "%s", item);
    char* fields[kItemFields];
    int count = split_fields(copy, fields, kItemFields, ',');
    if (count < 1 || !is_ipv4_text(fields[0])) return;
    {
        LockGuard guard(ctx.servers_lock);
        if (listed_locked(ctx, fields[0])) return;
    }
    auto* entry = new ServerEntry;
    std::snprintf(entry->ipv4_text, sizeof entry->ipv4_text, "%s", fields[0]);
    // Name look-ups may block; they run before the list is locked.
    find_ipv6_route(ctx, arrival_socket, count > 1 ? fields[1] : nullptr, *entry);
    LockGuard guard(ctx.servers_lock);
    if (listed_locked(ctx, entry->ipv4_text)) {  // a second list overtook this one
        delete entry;
        return;
    }
    entry->next = ctx.servers;
    ctx.servers = entry;
}

ServerEntry* server_pick_second_locked(EngineContext& ctx) {
    ServerEntry* best = nullptr;
    for (ServerEntry* entry = ctx.servers; entry != nullptr; entry = entry->next) {
        if (entry->response_us == 0 || std::strcmp(entry->ipv4_text, ctx.server_text) == 0) {
            continue;
        }
        // Strictly smaller: on equal times the entry nearer the head stays.
        if (best == nullptr || entry->response_us < best->response_us) best = entry;
    }
    return best;
}

int servers_count(EngineContext& ctx) {
    LockGuard guard(ctx.servers_lock);
    int count = 0;
    for (const ServerEntry* entry = ctx.servers; entry != nullptr; entry = entry->next) ++count;
    return count;
}

void keep_learned_servers_locked(EngineContext& ctx) {
    if (ctx.servers == nullptr) return;
    int count = 0;
    for (const ServerEntry* entry = ctx.servers; entry != nullptr && count < kMaxLearnedServers;
         entry = entry->next) {
        std::snprintf(ctx.learned_servers[count++], sizeof ctx.learned_servers[0], "%s",
                      entry->ipv4_text);
    }
    ctx.learned_count = count;
}

void servers_free_locked(EngineContext& ctx) {
    ServerEntry* entry = ctx.servers;
    ctx.servers = nullptr;
    while (entry != nullptr) {
        ServerEntry* next = entry->next;
        delete entry;
        entry = next;
    }
}

}  // namespace varaved
