// What the rendezvous servers send to the engine's own sockets.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/net/net.h"
#include "engine/peer/connection.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

// A connect request or reply may have made or ended a connection: the frame path and
// anyone waiting for a change hear of it.
void publish_connections(EngineContext& ctx) {
    LockGuard guard(ctx.connections_lock);
    if (paths_publish_locked(ctx)) engine_note_activity(ctx);
}

constexpr int kMaxListItems = 100;
constexpr int kMaxLocalAddresses = 20;
constexpr size_t kLocalAddressesSize = 1024;
constexpr int32_t kDefaultKeepaliveInterval = 30;
constexpr int32_t kMinKeepaliveInterval = 6;
constexpr int32_t kMaxKeepaliveInterval = 60;
constexpr int32_t kLongestRefusalWait = 60;  // seconds; a server may ask for up to this
constexpr uint32_t kRefusalBackoffStart = 5;  // random_between's range: 5 to 59 seconds
constexpr uint32_t kRefusalBackoffEnd = 60;

struct PublicAddress {
    char text[98] = {};
    uint16_t port = 0;
};

// "203.0.113.7:40000"
bool read_public_ipv4(const char* payload, PublicAddress& out) {
    short port = 0;
    if (std::sscanf(payload, "%97[0-9,.]:%hd", out.text, &port) != 2) return false;
    out.port = static_cast<uint16_t>(port);
    return true;
}

// "2001:db8:0:0:1:0:0:1-40000"
bool read_public_ipv6(const char* payload, PublicAddress& out) {
    short port = 0;
    if (std::sscanf(payload, "%97[0-9,a-f,:,.]-%hd", out.text, &port) != 2) return false;
    out.port = static_cast<uint16_t>(port);
    return true;
}

void take_as_server_in_use_locked(EngineContext& ctx, const sockaddr_storage& source,
                                  socklen_t source_length, const char* source_text) {
    ctx.server_address = source;
    ctx.server_address_len = static_cast<int32_t>(source_length);
    std::snprintf(ctx.server_text, sizeof ctx.server_text, "%s", source_text);
}

void count_answer_locked(EngineContext& ctx, ServerEntry& entry, uint32_t reply_age) {
    if (entry.response_us != 0) return;
    // An age of 0 (a server clock ahead of ours) leaves the entry uncounted, so it is
    // counted again with its next reply and never picked as the second server.
    entry.response_us = reply_age;
    ctx.servers_answered.fetch_add(1);
}

void on_ipv6_probe_reply_locked(EngineContext& ctx, ServerEntry& entry, const char* payload,
                                const sockaddr_storage& source, socklen_t source_length,
                                const char* source_text, uint32_t reply_age) {
    count_answer_locked(ctx, entry, reply_age);
    if (ctx.nat_type >= kNatIPv6) return;
    PublicAddress seen;
    if (read_public_ipv6(payload, seen)) {
        ctx.nat_type = kNatIPv6;
    } else if (read_public_ipv4(payload, seen)) {
        ctx.nat_type = kNatNat64;
    }
    std::memcpy(entry.public_text, seen.text, sizeof entry.public_text);
    entry.public_port = seen.port;
    take_as_server_in_use_locked(ctx, source, source_length, source_text);
    ctx.server_over_ipv6 = 1;
}

void on_ipv4_probe_reply_locked(EngineContext& ctx, ServerEntry& entry, const char* payload,
                                const sockaddr_storage& source, socklen_t source_length,
                                const char* source_text, uint32_t reply_age) {
    PublicAddress seen;
    if (!read_public_ipv4(payload, seen)) return;
    std::memcpy(entry.public_text, seen.text, sizeof entry.public_text);
    entry.public_port = seen.port;
    count_answer_locked(ctx, entry, reply_age);
    if (ctx.servers_answered == 1 && ctx.nat_type == kNatUnknown) {
        // The first server to answer over IPv4 becomes the server in use; when it saw
        // our own address and port, nothing translates them.
        if (is_local_address(entry.public_text) && entry.public_port == ctx.local_port) {
            ctx.nat_type = kNatNone;
        }
        take_as_server_in_use_locked(ctx, source, source_length, source_text);
    }
    if (ctx.servers_answered >= 2 && ctx.nat_type == kNatUnknown) check_public_ports_locked(ctx);
}

void generate_local_id_locked(EngineContext& ctx, const char* payload, uint32_t reply_age) {
    if (ctx.local_id[0] != '\0') return;
    char seed[256];
    std::snprintf(seed, sizeof seed, "%d:%" PRId64 ":%s", static_cast<int32_t>(reply_age),
                  wall_seconds(nullptr), payload);
    md5_hex(reinterpret_cast<const uint8_t*>(seed), std::strlen(seed), ctx.local_id);
}

// True while the last accepted keep-alive reply is younger than the keep-alive interval,
// the same test step_keepalive makes before it sends.
bool keepalives_answered(const EngineContext& ctx) {
    Timestamp heard = ctx.keepalive_reply_time.load();
    if (!timestamp_is_set(heard)) return false;
    return elapsed_us(heard) <= static_cast<uint32_t>(ctx.keepalive_interval) * 1000000u;
}

// A refusal holds registration back for the wait it names, up to a minute; a longer
// one, forged or not, would shut the endpoint out until it is restarted, so it is
// replaced by the back-off of a refused keep-alive (5 to 59 s).
int32_t bounded_refusal_wait(int32_t asked_seconds) {
    if (asked_seconds >= 0 && asked_seconds <= kLongestRefusalWait) return asked_seconds;
    return static_cast<int32_t>(random_between(kRefusalBackoffStart, kRefusalBackoffEnd));
}

// Whether `source` is the server in use, address and port: registration and keep-alive
// replies count only from the server the endpoint talks to, so that a stranger who
// floods our ports with refusals cannot move our registration.
bool from_server_in_use(EngineContext& ctx, const sockaddr_storage& source,
                        socklen_t source_length) {
    socklen_t needed = source.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (source_length < needed) return false;
    LockGuard guard(ctx.servers_lock);
    return ctx.server_address_len > 0 && same_socket_address(ctx.server_address, source);
}

const ServerEntry* server_in_use_entry_locked(const EngineContext& ctx) {
    if (ctx.server_text[0] == '\0') return nullptr;
    for (const ServerEntry* entry = ctx.servers; entry != nullptr; entry = entry->next) {
        if (std::strcmp(entry->ipv4_text, ctx.server_text) == 0 ||
            std::strcmp(entry->ipv6_text, ctx.server_text) == 0) {
            return entry;
        }
    }
    return nullptr;
}

// Whether `address` ("a.b.c.d:port" or "address-port") is our public address as the
// server in use told it in its probe reply. A challenge made for another address would
// have us sign a registration that someone there could use.
bool seen_by_server_in_use(EngineContext& ctx, const char* address) {
    LockGuard guard(ctx.servers_lock);
    const ServerEntry* entry = server_in_use_entry_locked(ctx);
    if (entry == nullptr || entry->public_text[0] == '\0') return false;
    for (const char* format : {"%s:%u", "%s-%u"}) {
        char expected[sizeof entry->public_text + 8];
        std::snprintf(expected, sizeof expected, format, entry->public_text,
                      unsigned{entry->public_port});
        if (std::strcmp(expected, address) == 0) return true;
    }
    return false;
}

}  // namespace

void server_dispatch(EngineContext& ctx, int arrival_socket, uint8_t* datagram, int length,
                     const sockaddr_storage& source, socklen_t source_length) {
    SignalHeader header;
    if (length <= 0 || !signal_open(datagram, static_cast<size_t>(length), &header)) return;
    uint32_t reply_age = elapsed_us(header.sent);
    char payload[kSignalMaxPayload + 1];
    signal_payload_text(datagram, header, payload, sizeof payload);
    switch (header.type) {
        case SRV_PROBE_REPLY:
            on_probe_reply(ctx, arrival_socket, payload, source, source_length, reply_age);
            break;
        case SRV_LIST:
            on_server_list(ctx, arrival_socket, payload);
            break;
        case SRV_REGISTER_REPLY:
            if (from_server_in_use(ctx, source, source_length)) on_register_reply(ctx, payload);
            break;
        case SRV_KEEPALIVE_REPLY:
            if (from_server_in_use(ctx, source, source_length)) on_keepalive_reply(ctx, payload);
            break;
        case SRV_KEY_CHALLENGE:
            if (from_server_in_use(ctx, source, source_length)) on_key_challenge(ctx, payload);
            break;
        case SRV_CONNECT:
            on_connect_request(ctx, payload, from_server_in_use(ctx, source, source_length));
            publish_connections(ctx);
            break;
        case SRV_CONNECT_REPLY:
            on_connect_reply(ctx, payload);
            publish_connections(ctx);
            break;
        default:
            break;
    }
}

void on_server_list(EngineContext& ctx, int arrival_socket, const char* payload) {
    ctx.retry_count = 0;
    char items_text[kSignalMaxPayload + 1];
    std::snprintf(items_text, sizeof items_text, "%s", payload);
    char* items[kMaxListItems];
    int count = split_fields(items_text, items, kMaxListItems, '|');
    for (int i = 0; i < count; ++i) server_add(ctx, arrival_socket, items[i]);
}

void on_probe_reply(EngineContext& ctx, int /*arrival_socket*/, const char* payload,
                    const sockaddr_storage& source, socklen_t source_length, uint32_t reply_age) {
    ctx.retry_count = 0;
    char source_text[100] = {};
    uint16_t source_port = 0;
    sockaddr_to_text(reinterpret_cast<const sockaddr*>(&source), source_length, source_text,
                     sizeof source_text, &source_port);
    if (source_port != ctx.server_port) return;

    LockGuard guard(ctx.servers_lock);
    for (ServerEntry* entry = ctx.servers; entry != nullptr; entry = entry->next) {
        if (entry->ipv6_text[0] != '\0' && std::strcmp(entry->ipv6_text, source_text) == 0) {
            on_ipv6_probe_reply_locked(ctx, *entry, payload, source, source_length, source_text,
                                       reply_age);
            break;
        }
        if (std::strcmp(entry->ipv4_text, source_text) == 0) {
            on_ipv4_probe_reply_locked(ctx, *entry, payload, source, source_length, source_text,
                                       reply_age);
            break;
        }
    }
    generate_local_id_locked(ctx, payload, reply_age);
}

void check_public_ports_locked(EngineContext& ctx) {
    uint16_t reference = 0;
    for (const ServerEntry* entry = ctx.servers; entry != nullptr; entry = entry->next) {
        if (entry->public_port == 0) continue;
        if (reference == 0) {
            reference = entry->public_port;
        } else if (entry->public_port != reference) {
            // Two servers saw two ports: the NAT maps each destination anew.
            ctx.nat_type = kNatSymmetric;
            return;
        }
    }
}

int is_local_address(const char* text) {
    char list[kLocalAddressesSize];
    if (local_addresses(list, sizeof list) == 0) return 0;
    char* addresses[kMaxLocalAddresses];
    int count = split_fields(list, addresses, kMaxLocalAddresses, ',');
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(addresses[i], text) == 0) return 1;
    }
    return 0;
}

void on_register_reply(EngineContext& ctx, const char* payload) {
    // A generated id is never registered, so no registration reply is meant for it.
    if (ctx.register_state == kRegisterGeneratedId) return;
    int result = 0;
    int limit_a = ctx.incoming_limit_a;
    int interval = ctx.register_interval;
    char unused_text[20] = {};
    int unused_4 = 0;
    int unused_5 = 0;
    int limit_b = ctx.incoming_limit_b;
    // Fields that do not read keep their previous values.
    std::sscanf(payload, "%d|%d|%d|%19[0-9,-]|%d|%d|%d", &result, &limit_a, &interval,
                unused_text, &unused_4, &unused_5, &limit_b);
    bool refused = result != 1;
    // While the server answers our keep-alives, our registration is alive whatever a
    // reply says: a refusal then is stale or forged, and would shut us out.
    if (refused && ctx.register_state == kRegisterAccepted && keepalives_answered(ctx)) return;
    ctx.register_time = wall_seconds(nullptr);
    ctx.retry_count = 0;
    ctx.incoming_limit_a = limit_a;
    ctx.register_interval = refused ? bounded_refusal_wait(interval) : interval;
    ctx.incoming_limit_b = limit_b;
    ctx.register_state = refused ? kRegisterRefused : kRegisterAccepted;
}

void on_key_challenge(EngineContext& ctx, const char* payload) {
    if (ctx.callbacks.prove_key == nullptr || ctx.register_state == kRegisterGeneratedId) return;
    char text[kSignalMaxPayload + 1];
    std::snprintf(text, sizeof text, "%s", payload);
    char* fields[2];
    if (split_fields(text, fields, 2, '|') != 2 || !seen_by_server_in_use(ctx, fields[1])) return;
    ctx.server_knows_keys = 1;
    ctx.key_hellos_unanswered = 0;
    send_key_registration(ctx, fields[0], fields[1]);
}

void on_keepalive_reply(EngineContext& ctx, const char* payload) {
    int result = 0;
    int interval = kDefaultKeepaliveInterval;
    int limit = 0;
    if (std::sscanf(payload, "%d|%d|%d", &result, &interval, &limit) < 2) return;
    if (result != 1) {
        ctx.keepalive_interval = 0;  // the next due keep-alive step backs off and resets
        return;
    }
    Timestamp now;
    clock_now(&now, nullptr);
    ctx.keepalive_reply_time = now;
    bool sane = interval >= kMinKeepaliveInterval && interval <= kMaxKeepaliveInterval;
    ctx.keepalive_interval = sane ? interval : kDefaultKeepaliveInterval;
    ctx.relay_rtt_limit = limit;
    ctx.retry_count = 0;
}

}  // namespace varaved
