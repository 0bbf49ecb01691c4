// The registration steps the worker runs, one per pass, and the reset that starts the
// registration over.
//
// Timers of this file (checked by the worker every 50 ms while registering; once
// registered, it rests until keepalive_rest_us says the next keep-alive is due):
//   resolve_sent_at    5 s   the configured hosts (every address of each) and the servers
//                            of the last list are asked again for the server list
//   probe_sent_at      5 s   every listed server is probed again
//   register_sent_at   5 s   SRV_REGISTER again (fixed id), until a reply comes; with
//                            a key to prove, SRV_KEY_HELLO instead, and the plain
//                            SRV_REGISTER beside it from the third unanswered hello on
//                            (a server that never challenges does not know keys)
//   keepalive_sent_at  5 s   at most one SRV_KEEPALIVE per 5 s; one is due once no
//                            accepted reply came for keepalive_interval seconds
//   retry_count        10 sends without any answer (about 50 s) reset everything
//   refused keep-alive 5..59 s pause, then reset (at once for a key prover)
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/net/net.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

constexpr int64_t kSendGateSeconds = 5;
constexpr int32_t kRetriesBeforeReset = 10;
constexpr uint32_t kAfterIpv6RequestUs = 100000;
constexpr uint32_t kProbeBatchPauseUs = 20000;
constexpr int kProbeBatch = 5;
constexpr int32_t kDefaultKeepaliveInterval = 30;
constexpr int32_t kHellosBeforePlainRegister = 2;

// What the sends to the server in use need, copied out under the list's lock.
struct ServerInUse {
    sockaddr_storage address{};
    socklen_t length = 0;
    char local_id[100] = {};
};

ServerInUse server_in_use(EngineContext& ctx) {
    ServerInUse copy;
    LockGuard guard(ctx.servers_lock);
    copy.address = ctx.server_address;
    copy.length = static_cast<socklen_t>(ctx.server_address_len);
    std::memcpy(copy.local_id, ctx.local_id, sizeof copy.local_id);
    return copy;
}

int socket_to_server(const EngineContext& ctx) {
    return ctx.server_over_ipv6 != 0 ? ctx.socket6.load() : ctx.socket4.load();
}

int send_to_server(EngineContext& ctx, const ServerInUse& server, uint16_t type,
                   const char* payload) {
    if (server.length == 0) return -1;
    return signal_send(socket_to_server(ctx), reinterpret_cast<const sockaddr*>(&server.address),
                       server.length, type, payload);
}

// The gate every sending step passes first. After it, ten unanswered sends in a row
// start the registration over instead of sending an eleventh.
bool pass_gate(EngineContext& ctx, int64_t sent_at, bool check_retries = true) {
    if (!send_due(sent_at, wall_seconds(nullptr))) return false;
    if (check_retries && ctx.retry_count >= kRetriesBeforeReset) {
        server_reset(ctx);
        return false;
    }
    return true;
}

void note_send(EngineContext& ctx, int64_t& sent_at) {
    ctx.retry_count.fetch_add(1);
    sent_at = wall_seconds(nullptr);
}

// A plain registration goes out without a key to prove, and beside the key hello once
// the server in use has let two hellos go unanswered and never challenged us: such a
// server takes ids as it always did. A server that binds ids answers the hello, and
// would refuse the plain registration of a bound id anyway.
bool plain_register_due(EngineContext& ctx) {
    if (ctx.callbacks.prove_key == nullptr) return true;
    if (ctx.server_knows_keys != 0) return false;
    return ctx.key_hellos_unanswered.fetch_add(1) >= kHellosBeforePlainRegister;
}

// "id|...." padded as long as the challenge that answers it: our servers ignore shorter
// hellos, so that nobody gets more sent to a forged address than they sent.
void send_key_hello(EngineContext& ctx, const ServerInUse& server) {
    char hello[kSignalMaxPayload];
    int length = std::snprintf(hello, sizeof hello, "%s|", server.local_id);
    if (length <= 0) return;
    size_t padded = static_cast<size_t>(length);
    while (padded < kKeyHelloMinPayload) hello[padded++] = '.';
    hello[padded] = '\0';
    send_to_server(ctx, server, SRV_KEY_HELLO, hello);
}

}  // namespace

bool send_due(int64_t sent_at, int64_t now_seconds) {
    // A clock set back also opens the gate, or the step would wait for the old time.
    return now_seconds >= sent_at + kSendGateSeconds || now_seconds < sent_at;
}

namespace {

// Calls `visit` with each configured host of "a,b,c" (blanks around a name ignored).
template <typename Visit>
void for_each_configured_host(const EngineContext& ctx, Visit visit) {
    char hosts[kServerHostsTextMax];
    std::snprintf(hosts, sizeof hosts, "%s", ctx.server_host);
    char* fields[kMaxLearnedServers];
    int count = split_fields(hosts, fields, kMaxLearnedServers, ',');
    for (int i = 0; i < count; ++i) {
        char* host = fields[i];
        while (*host == ' ') ++host;
        size_t length = std::strlen(host);
        while (length > 0 && host[length - 1] == ' ') host[--length] = '\0';
        if (length > 0) visit(host);
    }
}

// A list request over IPv6 to every configured host that has an IPv6 address: whether
// one went out.
bool request_lists_v6(EngineContext& ctx) {
    if (ctx.socket6 <= 0) return false;
    bool sent = false;
    for_each_configured_host(ctx, [&](const char* host) {
        sockaddr_in6 address6{};
        if (!resolve6(host, ctx.server_port, &address6)) return;
        char text6[100] = {};
        sockaddr_to_text(reinterpret_cast<sockaddr*>(&address6), sizeof address6, text6,
                         sizeof text6, nullptr);
        signal_send_v6(ctx.socket6, text6, ctx.server_port, SRV_LIST_REQUEST, "1");
        sent = true;
    });
    return sent;
}

// A list request over IPv4 to every address of every configured host, and to every
// server of the last list (a name that resolves to several addresses counts as several).
void request_lists_v4(EngineContext& ctx) {
    constexpr int kAddressesPerHost = 8;
    for_each_configured_host(ctx, [&](const char* host) {
        sockaddr_in addresses[kAddressesPerHost];
        int count = resolve4_all(host, ctx.server_port, addresses, kAddressesPerHost);
        for (int i = 0; i < count; ++i) {
            char text4[20] = {};
            sockaddr_to_text(reinterpret_cast<sockaddr*>(&addresses[i]), sizeof addresses[i], text4,
                             sizeof text4, nullptr);
            signal_send_v4(ctx.socket4, text4, ctx.server_port, SRV_LIST_REQUEST, "1");
        }
    });
    char learned[kMaxLearnedServers][16];
    int learned_count = 0;
    {
        LockGuard guard(ctx.servers_lock);
        learned_count = ctx.learned_count;
        std::memcpy(learned, ctx.learned_servers, sizeof learned);
    }
    for (int i = 0; i < learned_count; ++i) {
        signal_send_v4(ctx.socket4, learned[i], ctx.server_port, SRV_LIST_REQUEST, "1");
    }
}

}  // namespace

void step_resolve(EngineContext& ctx) {
    if (!pass_gate(ctx, ctx.resolve_sent_at)) return;
    if (request_lists_v6(ctx)) engine_pause(ctx, kAfterIpv6RequestUs);
    // An IPv6 answer that came during the pause spares the IPv4 requests.
    if (servers_count(ctx) == 0) request_lists_v4(ctx);
    note_send(ctx, ctx.resolve_sent_at);
}

void step_probe(EngineContext& ctx) {
    if (!pass_gate(ctx, ctx.probe_sent_at)) return;
    // The list is walked under its lock, so the receiver's reset cannot free an entry
    // in the middle; the pauses are short enough to hold it through.
    LockGuard guard(ctx.servers_lock);
    int probed = 0;
    for (const ServerEntry* entry = ctx.servers; entry != nullptr; entry = entry->next) {
        if (ctx.socket6 > 0 && entry->ipv6_text[0] != '\0') {
            signal_send_v6(ctx.socket6, entry->ipv6_text, ctx.server_port, SRV_PROBE, nullptr);
        }
        signal_send_v4(ctx.socket4, entry->ipv4_text, ctx.server_port, SRV_PROBE, nullptr);
        if (++probed % kProbeBatch == 0) sleep_us(kProbeBatchPauseUs);
    }
    note_send(ctx, ctx.probe_sent_at);
}

void step_register(EngineContext& ctx) {
    if (!pass_gate(ctx, ctx.register_sent_at)) return;
    ServerInUse server = server_in_use(ctx);
    if (ctx.callbacks.prove_key != nullptr) send_key_hello(ctx, server);
    if (plain_register_due(ctx)) send_to_server(ctx, server, SRV_REGISTER, server.local_id);
    note_send(ctx, ctx.register_sent_at);
}

void send_key_registration(EngineContext& ctx, const char* challenge, const char* seen_address) {
    ServerInUse server = server_in_use(ctx);
    char proof[kSignalMaxPayload] = {};
    if (server.local_id[0] == '\0' ||
        !ctx.callbacks.prove_key(server.local_id, challenge, seen_address, proof,
                                 static_cast<int>(sizeof proof))) {
        return;
    }
    char payload[kSignalMaxPayload];
    int length = std::snprintf(payload, sizeof payload, "%s|%s|%s", server.local_id, challenge,
                               proof);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof payload) return;
    send_to_server(ctx, server, SRV_KEY_REGISTER, payload);
}

void step_keepalive(EngineContext& ctx) {
    if (!pass_gate(ctx, ctx.keepalive_sent_at, false)) return;
    if (ctx.keepalive_interval == 0) {
        // The server refused our keep-alive: wait a while before starting over, so a
        // crowd of refused clients does not return at once. An endpoint that proves its
        // key to this server starts over at once: the refusal means our NAT moved us
        // (the server keeps a fixed id alive only from the socket it registered from),
        // and the key takes the id back from where we are now. Meanwhile nobody could
        // reach us.
        ctx.keepalive_interval = kDefaultKeepaliveInterval;
        bool proving = ctx.callbacks.prove_key != nullptr && ctx.server_knows_keys != 0;
        if (!proving) engine_pause(ctx, uint64_t{random_between(5, 60)} * 1000000u);
        server_reset(ctx);
        return;
    }
    if (ctx.retry_count >= kRetriesBeforeReset) {
        server_reset(ctx);
        return;
    }
    uint32_t since_reply = elapsed_us(ctx.keepalive_reply_time.load());
    uint32_t interval_us = static_cast<uint32_t>(ctx.keepalive_interval) * 1000000u;
    if (since_reply != 0 && since_reply <= interval_us && !ctx.keepalive_now) return;
    ctx.keepalive_now = false;

    ServerInUse server = server_in_use(ctx);
    char payload[100];
    std::snprintf(payload, sizeof payload, "%s|%d|%d|%d|%d|%d", server.local_id,
                  kProtocolVersion, ctx.nat_type.load(), 2, 0,
                  ctx.register_state == kRegisterGeneratedId ? 1 : 0);
    send_to_server(ctx, server, SRV_KEEPALIVE, payload);
    note_send(ctx, ctx.keepalive_sent_at);
}

uint64_t keepalive_rest_us(EngineContext& ctx) {
    Timestamp now;
    clock_now(&now, nullptr);
    const int64_t now_us = timestamp_us(now);
    const int64_t gate_at_us = (ctx.keepalive_sent_at + kSendGateSeconds) * 1000000;
    const uint64_t gate_us =
        ctx.keepalive_sent_at > now.seconds || gate_at_us <= now_us ? 0 : gate_at_us - now_us;
    if (ctx.keepalive_interval == 0 || ctx.retry_count >= kRetriesBeforeReset ||
        ctx.keepalive_now) {
        return gate_us;
    }
    // The same test as step_keepalive's: due once the last reply is older than the interval.
    const uint64_t since_reply = elapsed_us(ctx.keepalive_reply_time.load());
    const uint64_t interval_us = static_cast<uint64_t>(ctx.keepalive_interval) * 1000000u;
    if (since_reply == 0 || since_reply > interval_us) return gate_us;
    return std::max(gate_us, interval_us - since_reply + 1);
}

void server_reset(EngineContext& ctx) {
    {
        LockGuard guard(ctx.servers_lock);
        keep_learned_servers_locked(ctx);
        servers_free_locked(ctx);
    }
    ctx.server_over_ipv6 = 0;
    ctx.servers_answered = 0;
    ctx.nat_type = kNatUnknown;
    ctx.retry_count = 0;
    ctx.key_hellos_unanswered = 0;
    ctx.server_knows_keys = 0;
    if (ctx.register_state < kRegisterGeneratedId) {
        ctx.register_state = kRegisterNone;
        ctx.register_time = 0;
    }
    ctx.keepalive_reply_time = Timestamp{};
    int socket4 = ctx.socket4.exchange(0);
    int socket6 = ctx.socket6.exchange(0);
    socket_close(&socket4);
    socket_close(&socket6);
    // A new port: the NAT may have lost or spoiled the old mapping.
    engine_bind_sockets(ctx);
    if (ctx.server_wakeup != nullptr) ctx.server_wakeup->ring();  // it waits on the old ones
}

}  // namespace varaved
