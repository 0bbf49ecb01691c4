// Connections to peers: the list, opening, querying and closing, and the connect
// request that the rendezvous server passes between the two ends.
#include <cstdio>
#include <new>
#include <cstring>

#include "engine/net/net.h"
#include "engine/peer/connection.h"
#include "engine/peer/punch.h"
#include "engine/peer/stream.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/wire/wire.h"
#include "log/log.h"

namespace varaved {
namespace {

constexpr int kConnectFields = 30;
constexpr int kConnectMinFields = 9;
constexpr int kBaseIncomingLimit = 5;
constexpr uint32_t kAnswerRepeatUs = 200000;

// A connection that was made but could not be listed.
void discard_unlinked(PeerConnection* connection) {
    socket_close(&connection->socket4);
    socket_close(&connection->socket6);
    connection_free(connection);
}

// Makes a record with its sockets and stream halves; null (with `error` set) when one
// of them cannot be made, in which case nothing is left behind.
PeerConnection* connection_create(int& error) {
    auto* connection = new (std::nothrow) PeerConnection;
    if (connection == nullptr) {
        error = -2;
        return nullptr;
    }
    clock_now(&connection->created_time, nullptr);
    random_seed();
    if (!bind_connection_sockets(connection->socket4, connection->socket6,
                                 connection->local_port)) {
        delete connection;
        error = -3;
        return nullptr;
    }
    connection->sender = stream_sender_create(0);
    connection->receiver = connection->sender ? stream_receiver_create(0) : nullptr;
    if (connection->receiver == nullptr) {
        error = connection->sender == nullptr ? -4 : -5;
        discard_unlinked(connection);
        return nullptr;
    }
    return connection;
}

// A new connection's id: the next one whose path slot is free, so that its frames have
// a slot of their own. False when every slot is taken.
bool take_free_id_locked(EngineContext& ctx, int32_t& id) {
    for (int tries = 0; tries < kPathSlots; ++tries) {
        if (++ctx.next_connection_id <= 0) ctx.next_connection_id = 1;
        if (path_slot_free_locked(ctx, ctx.next_connection_id)) {
            id = ctx.next_connection_id;
            return true;
        }
    }
    return false;
}

// Lists the connection with an id of its own; false (nothing changed) when every path
// slot is taken.
bool link_locked(EngineContext& ctx, PeerConnection* connection) {
    if (!take_free_id_locked(ctx, connection->id)) return false;
    connection->next = ctx.connections;
    ctx.connections = connection;
    ++ctx.connection_count;
    path_claim_locked(ctx, *connection);
    return true;
}

// The peer's details from fields 4 to 10 of its connect request.
void take_peer_details(PeerConnection& connection, char** fields, int count) {
    connection.peer_version = text_to_int(fields[4]);
    connection.peer_nat_type = text_to_int(fields[5]);
    copy_text(connection.peer_local_addrs, fields[6]);
    connection.peer_local_port = static_cast<uint16_t>(text_to_int(fields[7]));
    copy_text(connection.peer_public_addrs, fields[8]);
    if (count > 9) copy_text(connection.peer_third_addrs, fields[9]);
    if (count > 10) copy_text(connection.peer_fourth_addrs, fields[10]);
}

void on_connect_answer_locked(EngineContext& ctx, PeerConnection& connection, char** fields,
                              int count, bool from_server) {
    // A connected peer answers our search for it (tick.cpp) with where it is now.
    if (connection.state == kConnected) {
        if (from_server) punch_announced(ctx, connection, fields[8]);
        return;
    }
    // The answer comes again for every repeat of our request; the first copy counts,
    // later ones would only overwrite the candidates learned since.
    if (connection.peer_local_port != 0 || connection.state != kConnecting) return;
    connection.peer_conn_id = text_to_int(fields[3]);
    if (connection.peer_conn_id < 0) {
        // The peer refused at its limit: no path was chosen, so nothing to tell it.
        connection.state = kPeerAtLimit;
        connection_close_socket_pair(ctx, connection);
        return;
    }
    take_peer_details(connection, fields, count);
    open_own_mappings(ctx, connection);
}

PeerConnection* answering_record_locked(EngineContext& ctx, const char* peer_id,
                                        int32_t peer_conn_id) {
    for (PeerConnection* c = ctx.connections; c != nullptr; c = c->next) {
        if (c->peer_conn_id == peer_conn_id && std::strcmp(c->peer_id, peer_id) == 0) return c;
    }
    return nullptr;
}

// The requester repeats its request until our answer reaches it, so each repeat means
// our answer (or its forwarding) may have been lost: answer again, at most once per
// kAnswerRepeatUs, so that a flood of copies makes no flood of answers.
void answer_again_locked(EngineContext& ctx, PeerConnection& connection) {
    if (connection.socket4 <= 0 || connection.state < 0) return;
    if (timestamp_is_set(connection.request_sent_time) &&
        elapsed_us(connection.request_sent_time) < kAnswerRepeatUs) {
        return;
    }
    send_connect_request(ctx, connection);
}

// Whether the requester's copy may be refused again now (and notes the refusal): once
// per kAnswerRepeatUs for each requester's connection, in a small ring.
bool refusal_due_locked(EngineContext& ctx, const char* peer_id, int32_t peer_conn_id) {
    for (EngineContext::Refusal& refusal : ctx.recent_refusals) {
        if (refusal.peer_conn_id != peer_conn_id || std::strcmp(refusal.peer_id, peer_id) != 0) {
            continue;
        }
        if (elapsed_us(refusal.sent) < kAnswerRepeatUs) return false;
        clock_now(&refusal.sent, nullptr);
        return true;
    }
    EngineContext::Refusal& place =
        ctx.recent_refusals[ctx.next_refusal++ % EngineContext::kRecentRefusals];
    copy_text(place.peer_id, peer_id);
    place.peer_conn_id = peer_conn_id;
    clock_now(&place.sent, nullptr);
    return true;
}

// At our limit we answer with connection id -1, so the requester learns why at once
// instead of waiting out its timers. The answer leaves from the engine's own socket:
// there is no connection socket to send it from. It is a whole connect request (our
// addresses and port in fields 6 and 7, the last three empty), or a server that checks
// them would drop it as malformed; a requester's repeated copies are refused once each
// kAnswerRepeatUs.
void refuse_request(EngineContext& ctx, char** fields) {
    if (!refusal_due_locked(ctx, fields[2], text_to_int(fields[3]))) return;
    char own_addresses[100];
    local_addresses(own_addresses, sizeof own_addresses);
    sockaddr_storage server{};
    socklen_t server_length = 0;
    char text[400];
    {
        LockGuard guard(ctx.servers_lock);
        server = ctx.server_address;
        server_length = static_cast<socklen_t>(ctx.server_address_len);
        std::snprintf(text, sizeof text, "%.99s|%.11s|%s|-1|%d|%d|%s|%u|||", fields[2], fields[3],
                      ctx.local_id, kProtocolVersion, ctx.nat_type.load(), own_addresses,
                      unsigned{ctx.local_port.load()});
    }
    int socket = ctx.server_over_ipv6 != 0 ? ctx.socket6.load() : ctx.socket4.load();
    if (server_length == 0) return;
    signal_send(socket, reinterpret_cast<const sockaddr*>(&server), server_length, SRV_CONNECT,
                text);
}

void on_new_request_locked(EngineContext& ctx, char** fields, int count, bool from_server) {
    int32_t peer_conn_id = text_to_int(fields[3]);
    if (PeerConnection* known = answering_record_locked(ctx, fields[2], peer_conn_id)) {
        // A connected peer that asks again searches for us: its path fell silent. Our
        // punch opens our NAT to where it is now; our answer tells it where we are.
        if (from_server && known->state == kConnected) punch_announced(ctx, *known, fields[8]);
        answer_again_locked(ctx, *known);
        return;
    }
    if (ctx.connection_count >=
        ctx.incoming_limit_a + ctx.incoming_limit_b + kBaseIncomingLimit) {
        refuse_request(ctx, fields);
        return;
    }
    int error = 0;
    PeerConnection* connection = connection_create(error);
    if (connection == nullptr) return;
    copy_text(connection->peer_id, fields[2]);
    connection->peer_conn_id = peer_conn_id;
    take_peer_details(*connection, fields, count);
    if (!link_locked(ctx, connection)) {
        log_warning("engine", "every connection slot is taken: a request from %s is refused",
                    fields[2]);
        discard_unlinked(connection);
        refuse_request(ctx, fields);
        return;
    }
    open_own_mappings(ctx, *connection);
}

void copy_status_locked(const EngineContext& ctx, const PeerConnection& connection,
                        ConnectionStatus& status) {
    status.path_kind = connection.path_kind;
    status.nat_type = ctx.nat_type;
    status.peer_nat_type = connection.peer_nat_type;
    copy_text(status.path_text, connection.path_text);
    status.path_port = connection.path_port;
    // The status keeps each half's five figures in a row, in the same order.
    auto put = [](const StreamStats& stats, float& avg, float& cur, uint32_t& packets,
                  uint32_t& retransmitted, float& percent) {
        avg = stats.avg_rate;
        cur = stats.cur_rate;
        packets = stats.packets;
        retransmitted = stats.retransmitted;
        percent = stats.retrans_percent;
    };
    if (connection.sender != nullptr) {
        put(sender_stats(connection.sender), status.send_avg_rate, status.send_cur_rate,
            status.send_packets, status.send_retransmitted, status.send_retrans_percent);
    }
    if (connection.receiver != nullptr) {
        put(receiver_stats(connection.receiver), status.recv_avg_rate, status.recv_cur_rate,
            status.peer_sent, status.peer_retransmitted, status.peer_retrans_percent);
    }
}

}  // namespace

PeerConnection* connection_find_locked(EngineContext& ctx, int32_t id) {
    for (PeerConnection* c = ctx.connections; c != nullptr; c = c->next) {
        if (c->id == id) return c;
    }
    return nullptr;
}

void connection_free(PeerConnection* connection) {
    if (connection == nullptr) return;
    stream_sender_destroy(connection->sender);
    stream_receiver_destroy(connection->receiver);
    delete connection;
}

void connection_close_sockets(EngineContext& ctx, PeerConnection& connection) {
    if (connection.socket4 <= 0) return;
    if (connection.path_kind > kKindNone) signal_on_path(connection, PEER_CLOSE, nullptr);
    // A relay (or third-list) port is held for us until we let it go; so is a relay pair
    // the server offered that we never settled on.
    if (connection.path_kind >= kKindThird) signal_on_path(connection, PATH_RELEASE, nullptr);
    if (connection.path_kind != kKindRelay) release_relay(connection);
    connection_close_socket_pair(ctx, connection);
}

void connection_fail(EngineContext& ctx, PeerConnection& connection, int32_t state) {
    connection.state = state;
    connection_close_sockets(ctx, connection);
    // The owner of a steady connection sleeps until news comes: an end is news, and its
    // next attempt should not wait for the owner's own timer.
    engine_note_activity(ctx);
}

// Closes and frees a record already taken off the list.
static void connection_destroy_locked(EngineContext& ctx, PeerConnection* connection) {
    if (connection->logged_state == kConnected) {
        log_notice("engine", "connection %d to %s: closed, state %d", connection->id,
                   connection->peer_id, connection->state);
    }
    connection_close_sockets(ctx, *connection);
    path_release_locked(ctx, *connection);
    connection_free(connection);
    --ctx.connection_count;
}

void connections_free_locked(EngineContext& ctx) {
    PeerConnection* connection = ctx.connections;
    ctx.connections = nullptr;
    while (connection != nullptr) {
        PeerConnection* next = connection->next;
        connection_destroy_locked(ctx, connection);
        connection = next;
    }
}

int engine_connect(EngineContext& ctx, const char* peer_id) {
    if (engine_server_state(ctx) <= 0) return 0;
    if (peer_id == nullptr) return -1;
    int error = 0;
    PeerConnection* connection = connection_create(error);
    if (connection == nullptr) return error;
    connection->outgoing_flags[0] = connection->outgoing_flags[1] = 1;
    copy_text(connection->peer_id, peer_id);
    int32_t id = 0;
    {
        LockGuard guard(ctx.connections_lock);
        if (!link_locked(ctx, connection)) {
            log_warning("engine", "every connection slot is taken: no connection to %s",
                        peer_id);
            discard_unlinked(connection);
            return -6;
        }
        id = connection->id;
    }
    engine_wake_worker(ctx);  // the worker sends the first connect request
    return id;
}

int engine_query(EngineContext& ctx, int32_t id, ConnectionStatus* status) {
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    if (connection == nullptr) return -1;
    if (status == nullptr) return 0;
    status->state = connection->state;
    if (connection->state == kConnected) copy_status_locked(ctx, *connection, *status);
    return 0;
}

void engine_close(EngineContext& ctx, int32_t id) {
    LockGuard guard(ctx.connections_lock);
    for (PeerConnection** link = &ctx.connections; *link != nullptr; link = &(*link)->next) {
        if ((*link)->id != id) continue;
        PeerConnection* connection = *link;
        *link = connection->next;
        connection_destroy_locked(ctx, connection);
        return;
    }
}

int engine_connections(EngineContext& ctx, int32_t* ids, int capacity) {
    LockGuard guard(ctx.connections_lock);
    int count = 0;
    for (PeerConnection* c = ctx.connections; c != nullptr && count < capacity; c = c->next) {
        ids[count++] = c->id;
    }
    return count;
}

int engine_guard_close(EngineContext& ctx, int32_t id) {
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    if (connection == nullptr) return -1;
    connection->close_guarded = true;
    return 0;
}

int64_t engine_close_claims(EngineContext& ctx, int32_t id) {
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    return connection == nullptr ? -1 : static_cast<int64_t>(connection->close_claims);
}

Timestamp connection_heard_locked(const EngineContext& ctx, const PeerConnection& connection) {
    // Datagrams are stamped in the connection's slot, everything else in the record.
    Timestamp heard = connection.heard_time;
    if (connection.published) {
        Timestamp datagram =
            ctx.paths[static_cast<uint32_t>(connection.id) % kPathSlots].heard_time.load();
        if (timestamp_before(heard, datagram)) heard = datagram;
    }
    return heard;
}

int64_t engine_silence_ms(EngineContext& ctx, int32_t id) {
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    if (connection == nullptr) return -1;
    return elapsed_us(connection_heard_locked(ctx, *connection)) / 1000;
}

int64_t engine_refound_count(EngineContext& ctx, int32_t id) {
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    return connection == nullptr ? -1 : static_cast<int64_t>(connection->refound_count);
}

int64_t engine_search_count(EngineContext& ctx, int32_t id) {
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    return connection == nullptr ? -1 : static_cast<int64_t>(connection->search_count);
}

void send_connect_request(EngineContext& ctx, PeerConnection& connection) {
    char own_addresses[100];
    local_addresses(own_addresses, sizeof own_addresses);
    sockaddr_storage server{};
    socklen_t server_length = 0;
    char local_id[100];
    {
        LockGuard guard(ctx.servers_lock);
        server = ctx.server_address;
        server_length = static_cast<socklen_t>(ctx.server_address_len);
        copy_text(local_id, ctx.local_id);
    }
    // Field 1 names the peer's connection this request answers. Our own request answers
    // nothing, also when it is repeated after a punch has told us the peer's connection:
    // the peer answers every copy of a request, never an answer.
    bool outgoing = connection.outgoing_flags[0] != 0;
    char text[1500];
    std::snprintf(text, sizeof text, "%s|%d|%s|%d|%d|%d|%s|%d||%s|%s", connection.peer_id,
                  outgoing ? 0 : connection.peer_conn_id, local_id, connection.id, kProtocolVersion,
                  ctx.nat_type.load(), own_addresses, connection.local_port,
                  connection.peer_third_addrs, connection.peer_fourth_addrs);
    // From the connection's own socket, so the server sees and passes on the public
    // address of exactly this socket.
    int socket = ctx.server_over_ipv6 != 0 ? connection.socket6 : connection.socket4;
    if (server_length == 0) return;
    clock_now(&connection.request_sent_time, nullptr);
    signal_send(socket, reinterpret_cast<const sockaddr*>(&server), server_length, SRV_CONNECT,
                text);
}

void on_connect_request(EngineContext& ctx, char* payload, bool from_server) {
    char* fields[kConnectFields];
    int count = split_fields(payload, fields, kConnectFields, '|');
    if (count < kConnectMinFields) return;
    {
        LockGuard guard(ctx.servers_lock);
        if (std::strcmp(fields[0], ctx.local_id) != 0) return;
    }
    int32_t answered = text_to_int(fields[1]);
    LockGuard guard(ctx.connections_lock);
    if (answered > 0) {
        PeerConnection* connection = connection_find_locked(ctx, answered);
        if (connection != nullptr) {
            on_connect_answer_locked(ctx, *connection, fields, count, from_server);
        }
        return;
    }
    on_new_request_locked(ctx, fields, count, from_server);
}

void on_connect_reply(EngineContext& ctx, const char* payload) {
    int result = 0;
    int id = 0;
    if (std::sscanf(payload, "%d|%d", &result, &id) != 2) return;
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    // Only a request still waiting for its answer takes one. After the acknowledgement
    // (the request is repeated, and so is the answer) and above all on a connected
    // connection, a reply changes nothing: a refusal then could only be forged.
    if (connection == nullptr || connection->request_acked != 0 ||
        connection->state != kConnecting) {
        return;
    }
    clock_now(&connection->request_time, nullptr);
    if (result == 1) {
        connection->request_acked = 1;
        return;
    }
    // A refusal closes the sockets without a word to the peer: there is no path yet.
    connection->state = result == 0 ? kPeerNotOnline : kServerRefused;
    connection_close_socket_pair(ctx, *connection);
}

int p2p_connect(const char* peer_id) { return engine_connect(engine_instance(), peer_id); }
int p2p_query(int32_t id, ConnectionStatus* status) {
    return engine_query(engine_instance(), id, status);
}
void p2p_close(int32_t id) { engine_close(engine_instance(), id); }
int p2p_connections(int32_t* ids, int capacity) {
    return engine_connections(engine_instance(), ids, capacity);
}
int64_t p2p_silence_ms(int32_t id) { return engine_silence_ms(engine_instance(), id); }
int p2p_guard_close(int32_t id) { return engine_guard_close(engine_instance(), id); }
int64_t p2p_refound_count(int32_t id) { return engine_refound_count(engine_instance(), id); }
int64_t p2p_search_count(int32_t id) { return engine_search_count(engine_instance(), id); }
int64_t p2p_close_claims(int32_t id) { return engine_close_claims(engine_instance(), id); }

int64_t p2p_rtt_us(int32_t id) {
    EngineContext& ctx = engine_instance();
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    return connection == nullptr ? -1 : static_cast<int64_t>(connection->rtt_us);
}

}  // namespace varaved
