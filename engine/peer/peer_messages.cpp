// What peers send to a connection's own sockets. Every handler runs on the connection
// receive thread (frame_path.cpp) with the connection list locked.
#include <cstdio>
#include <cstring>

#include "engine/net/net.h"
#include "engine/peer/connection.h"
#include "engine/peer/punch.h"
#include "engine/peer/stream.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

constexpr int kMaxPeerFields = 20;
constexpr int kSizeProbeHeader = 16;
constexpr int kDatagramHeader = 8;
constexpr int kPeerTypeEnd = 4;  // 'P', version, type
constexpr uint16_t kLargestPathSize = 1500;
constexpr int32_t kRelayRttMinimumVersion = 17;
constexpr uint32_t kRefoundRepeatUs = 500000;

// One received packet, as every handler sees it.
struct Arrival {
    int socket;
    const sockaddr_storage& source;
    socklen_t source_length;
    char source_text[100] = {};
    uint16_t source_port = 0;

    Arrival(int s, const sockaddr_storage& from, socklen_t from_length)
        : socket(s), source(from), source_length(from_length) {
        sockaddr_to_text(reinterpret_cast<const sockaddr*>(&from), from_length, source_text,
                         sizeof source_text, &source_port);
    }
    int reply_signal(uint16_t type, const char* text) const {
        return signal_send(socket, reinterpret_cast<const sockaddr*>(&source), source_length,
                           type, text);
    }
    int reply_bytes(const void* data, int length) const {
        return udp_send_to(socket, data, length, reinterpret_cast<const sockaddr*>(&source),
                           source_length);
    }
};

// The fields of a peer message text, with absent ones reading as empty.
struct PeerText {
    char* fields[kMaxPeerFields] = {};
    int count = 0;

    explicit PeerText(char* text) { count = split_fields(text, fields, kMaxPeerFields, '|'); }
    const char* at(int i) const { return i < count ? fields[i] : ""; }
    int32_t number(int i) const { return text_to_int(at(i)); }
};

bool local_id_is(EngineContext& ctx, const char* id) {
    LockGuard guard(ctx.servers_lock);
    return std::strcmp(ctx.local_id, id) == 0;
}

// A peer message is for this connection when it names us, the peer we expect, and
// this connection's id.
bool addressed_here(EngineContext& ctx, const PeerConnection& connection, const PeerText& text) {
    return local_id_is(ctx, text.at(0)) && std::strcmp(text.at(2), connection.peer_id) == 0 &&
           text.number(1) == connection.id;
}

// A punch on a connected connection whose path is in doubt: the peer found us again
// through the server, from where it is now. The owner is woken to send something
// authentic, which moves the peer's path (or ours, with its answer) there.
void note_refound(EngineContext& ctx, PeerConnection& connection) {
    if (!connection.path_doubted) return;
    if (timestamp_is_set(connection.refound_time) &&
        elapsed_us(connection.refound_time) < kRefoundRepeatUs) {
        return;
    }
    clock_now(&connection.refound_time, nullptr);
    ++connection.refound_count;
    engine_note_activity(ctx);
}

void on_punch(EngineContext& ctx, PeerConnection& connection, const SignalHeader& header,
              char* payload, const Arrival& arrival) {
    PeerText text(payload);
    if (text.count < 5 || !addressed_here(ctx, connection, text)) return;
    connection.peer_heard = true;
    if (connection.peer_conn_id == 0) connection.peer_conn_id = text.number(3);
    char target[100];
    std::snprintf(target, sizeof target, "%s", text.at(6));
    learn_candidate(connection, arrival.source_text, arrival.source_port);
    char answer[200];
    std::snprintf(answer, sizeof answer, "%s|%s|%s|%s|%s|%d|%d|%d|%s|%d", text.at(2), text.at(3),
                  text.at(0), text.at(1), text.at(4), header.sent.seconds,
                  header.sent.microseconds, text.number(5), target, text.number(7));
    // Answering never connects us: only the answer to our own punch does.
    if (connection.state == kConnected) {
        release_sends(connection);  // the peer found us: what we send must reach it now
        signal_on_path(connection, PEER_PUNCH_ANSWER, answer);
        note_refound(ctx, connection);
    } else {
        arrival.reply_signal(PEER_PUNCH_ANSWER, answer);
    }
}

bool ignore_answer(EngineContext& ctx, const PeerConnection& connection, int32_t kind,
                   uint32_t rtt) {
    int32_t rtt_limit_ms = ctx.relay_rtt_limit;
    if (kind == kKindRelay && connection.peer_version >= kRelayRttMinimumVersion &&
        rtt_limit_ms > 0 && rtt > static_cast<uint32_t>(rtt_limit_ms) * 1000u) {
        return true;
    }
    if (connection.rtt_us != 0 && rtt >= connection.rtt_us) return true;
    // A better kind is a lower one, except that a relay path gives way to any faster one.
    return connection.path_kind != kKindNone && connection.path_kind != kKindRelay &&
           kind >= connection.path_kind;
}

void resolve_target(PeerConnection& connection, bool over_ipv6, const char* target,
                    uint16_t port) {
    sockaddr_in6 address6{};
    if (over_ipv6 && (resolve6(target, port, &address6) || nat64_address(target, port, &address6))) {
        std::memcpy(&connection.path_addr, &address6, sizeof address6);
        connection.path_addr_len = sizeof address6;
        return;
    }
    sockaddr_in address4{};
    if (resolve4(target, port, &address4)) {
        std::memcpy(&connection.path_addr, &address4, sizeof address4);
        connection.path_addr_len = sizeof address4;
    }
}

void on_punch_answer(EngineContext& ctx, PeerConnection& connection, char* payload,
                     const Arrival& arrival) {
    PeerText text(payload);
    if (text.count < 7 || !addressed_here(ctx, connection, text)) return;
    connection.peer_heard = true;
    Timestamp echoed{text.number(5), text.number(6)};
    uint32_t rtt = elapsed_us(echoed);
    int32_t kind = text.number(7);
    char target[100];
    std::snprintf(target, sizeof target, "%s", text.at(8));
    uint16_t target_port = static_cast<uint16_t>(text.number(9));
    if (ignore_answer(ctx, connection, kind, rtt)) return;

    bool target_differs = target_port > 0 && (std::strcmp(target, arrival.source_text) != 0 ||
                                              target_port != arrival.source_port);
    if (target_differs) {
        std::snprintf(connection.path_text, sizeof connection.path_text, "%s", target);
        connection.path_port = target_port;
        std::snprintf(connection.reply_source_text, sizeof connection.reply_source_text, "%s",
                      arrival.source_text);
        connection.reply_source_port = arrival.source_port;
        resolve_target(connection, arrival.socket == connection.socket6, target, target_port);
    } else {
        std::snprintf(connection.path_text, sizeof connection.path_text, "%s", arrival.source_text);
        std::snprintf(connection.reply_source_text, sizeof connection.reply_source_text, "%s",
                      arrival.source_text);
        connection.path_port = connection.reply_source_port = arrival.source_port;
        std::memcpy(&connection.path_addr, &arrival.source, arrival.source_length);
        connection.path_addr_len = arrival.source_length;
    }
    connection.path_uses_ipv6 = arrival.socket == connection.socket6 ? 1 : 0;
    connection.path_kind = kind == kKindNone ? kKindPublic : kind;
    connection.rtt_us = rtt;
    connection.state = kConnected;
}

// A better path than the relay is never given up for it again (ignore_answer), but the
// peer chooses its own path and may still send through the relay: the pair goes back to
// the server only once the peer's keep-alives come along our path too.
void release_relay_once_moved(PeerConnection& connection, const Arrival& arrival) {
    if (connection.relay_released || connection.path_kind == kKindNone ||
        connection.path_kind == kKindRelay) {
        return;
    }
    bool on_our_path = (arrival.source_port == connection.path_port &&
                        std::strcmp(arrival.source_text, connection.path_text) == 0) ||
                       (arrival.source_port == connection.reply_source_port &&
                        std::strcmp(arrival.source_text, connection.reply_source_text) == 0);
    if (on_our_path) release_relay(connection);
}

// True when `entry` is one of the comma-separated entries of `list`, exactly.
bool list_has_entry(const char* list, const char* entry) {
    size_t length = std::strlen(entry);
    const char* at = list;
    while (true) {
        const char* end = std::strchr(at, ',');
        size_t entry_length = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
        if (entry_length == length && std::strncmp(at, entry, length) == 0) return true;
        if (end == nullptr) return false;
        at = end + 1;
    }
}

// True when the address and port are one of the peer's candidates: a local address at
// the peer's local port, or an entry of the other lists (learned sources included).
bool is_peer_candidate(const PeerConnection& connection, const char* address, uint16_t port) {
    if (port == connection.peer_local_port &&
        list_has_entry(connection.peer_local_addrs, address)) {
        return true;
    }
    char candidate[120];
    std::snprintf(candidate, sizeof candidate, std::strchr(address, ':') ? "%s-%u" : "%s:%u",
                  address, unsigned{port});
    return list_has_entry(connection.peer_public_addrs, candidate) ||
           list_has_entry(connection.peer_third_addrs, candidate) ||
           list_has_entry(connection.peer_fourth_addrs, candidate);
}

// PEER_CLOSE proves nothing about its sender, so it is believed only from where the
// peer's packets come from: the chosen path (its address or the address its answer came
// from) or one of the peer's candidates, address and port. Each end chooses its own
// path, so the peer may well send from a candidate other than our path.
bool from_the_peer(const PeerConnection& connection, const Arrival& arrival) {
    bool from_path = connection.path_kind != kKindNone &&
                     arrival.source_port == connection.path_port &&
                     std::strcmp(arrival.source_text, connection.path_text) == 0;
    bool from_reply_source = connection.path_kind != kKindNone &&
                             arrival.source_port == connection.reply_source_port &&
                             std::strcmp(arrival.source_text, connection.reply_source_text) == 0;
    return from_path || from_reply_source ||
           is_peer_candidate(connection, arrival.source_text, arrival.source_port);
}

void on_peer_close(EngineContext& ctx, PeerConnection& connection, const Arrival& arrival) {
    if (!from_the_peer(connection, arrival)) return;
    if (!connection.close_guarded) return connection_fail(ctx, connection, kPeerClosed);
    ++connection.close_claims;
    engine_note_activity(ctx);
}

void on_keepalive(EngineContext& ctx, PeerConnection& connection, const uint8_t* packet,
                  const char* payload, const Arrival& arrival) {
    short window = 0;
    unsigned sent = 0;
    unsigned retransmitted = 0;
    if (std::sscanf(payload, "%hd|%u|%u", &window, &sent, &retransmitted) != 3) return;
    receiver_set_peer_counts(connection.receiver, sent, retransmitted);
    connection.keepalive_unanswered = 0;
    // The answer is the keep-alive's own header, retyped: its time comes back to the
    // sender as the round trip's start.
    uint8_t answer[kSignalHeaderSize];
    std::memcpy(answer, packet, sizeof answer);
    write_be16(answer + 2, PEER_KEEPALIVE_ANSWER);
    write_be16(answer + 16, 0);
    if (connection.state == kConnected) send_on_path(connection, answer, sizeof answer);
    sender_take_peer_window(connection.sender, static_cast<uint16_t>(window));
    release_relay_once_moved(connection, arrival);
    if (arrival.socket == connection.socket6) return;
    if (connection.path_kind == kKindRelay &&
        std::strcmp(arrival.source_text, connection.path_text) != 0) {
        // The peer reaches us around the relay now: try to move the path there.
        probe_source(ctx, arrival.socket, connection, arrival.source, arrival.source_length);
        return;
    }
    if (std::strcmp(arrival.source_text, connection.path_text) == 0 ||
        std::strcmp(arrival.source_text, connection.reply_source_text) == 0) {
        return;
    }
    arrival.reply_bytes(answer, sizeof answer);
}

void on_keepalive_answer(PeerConnection& connection, const SignalHeader& header) {
    clock_now(&connection.keepalive_answer_time, nullptr);
    connection.rtt_us = elapsed_us(header.sent);
    connection.keepalive_unanswered = 0;
}

void on_size_probe(PeerConnection& connection, const uint8_t* packet, int length,
                   const Arrival& arrival) {
    if (length < kSizeProbeHeader) return;
    uint16_t probe_length = read_be16(packet + 4);
    if (length != kSizeProbeHeader + probe_length) return;
    uint8_t answer[kSizeProbeHeader] = {'P', 1};
    write_be16(answer + 2, PEER_SIZE_PROBE_ANSWER);
    write_be16(answer + 4, probe_length);
    write_be16(answer + 6, static_cast<uint16_t>(random_between(0, 65536)));
    if (connection.state == kConnected) {
        send_on_path(connection, answer, sizeof answer);
    } else {
        arrival.reply_bytes(answer, sizeof answer);
    }
}

void on_size_probe_answer(PeerConnection& connection, const uint8_t* packet, int length) {
    if (length < kSizeProbeHeader) return;
    uint16_t size = read_be16(packet + 4);
    if (size > connection.sender->path_size && size < kLargestPathSize) {
        connection.sender->path_size = size;
    }
}

void on_peer_datagram(EngineContext& ctx, PeerConnection& connection, const uint8_t* packet,
                      int length) {
    if (length < kDatagramHeader) return;
    uint16_t payload_length = read_be16(packet + 4);
    // The datagram must hold exactly what its header announces.
    if (length != kDatagramHeader + payload_length) return;
    const uint8_t* payload = packet + kDatagramHeader;
    if (crc16(payload, payload_length) != read_be16(packet + 6)) return;
    receiver_count_datagram(connection.receiver, length);
    if (ctx.callbacks.on_datagram != nullptr) {
        ctx.callbacks.on_datagram(connection.id, payload, payload_length);
    }
}

}  // namespace

void dispatch_signal(EngineContext& ctx, int socket, PeerConnection& connection, uint8_t* packet,
                     int length, const sockaddr_storage& source, socklen_t source_length) {
    SignalHeader header;
    if (!signal_open(packet, static_cast<size_t>(length), &header)) return;
    char payload[kSignalMaxPayload + 1];
    signal_payload_text(packet, header, payload, sizeof payload);
    Arrival arrival(socket, source, source_length);
    switch (header.type) {
        case SRV_CONNECT: on_connect_request(ctx, payload, false); break;
        case SRV_CONNECT_REPLY: on_connect_reply(ctx, payload); break;
        case PEER_PUNCH: on_punch(ctx, connection, header, payload, arrival); break;
        case PEER_PUNCH_ANSWER: on_punch_answer(ctx, connection, payload, arrival); break;
        case PEER_KEEPALIVE: on_keepalive(ctx, connection, packet, payload, arrival); break;
        case PEER_KEEPALIVE_ANSWER: on_keepalive_answer(connection, header); break;
        case PEER_CLOSE: on_peer_close(ctx, connection, arrival); break;
        default: break;
    }
}

void dispatch_peer(EngineContext& ctx, int socket, PeerConnection& connection, uint8_t* packet,
                   int length, const sockaddr_storage& source, socklen_t source_length) {
    if (length < kPeerTypeEnd) return;
    const sockaddr* from = reinterpret_cast<const sockaddr*>(&source);
    switch (read_be16(packet + 2)) {
        case PEER_SIZE_PROBE:
            on_size_probe(connection, packet, length, Arrival(socket, source, source_length));
            break;
        case PEER_SIZE_PROBE_ANSWER: on_size_probe_answer(connection, packet, length); break;
        case PEER_DATA:
            stream_on_data(connection.receiver, socket, packet, length, from, source_length);
            break;
        case PEER_ACK_REQUEST:
            stream_on_ack_request(connection.receiver, socket, packet, length, from, source_length);
            break;
        case PEER_ACK: apply_ack(connection.sender, packet, length); break;
        case PEER_DATAGRAM: on_peer_datagram(ctx, connection, packet, length); break;
        default: break;
    }
}

int candidate_kind(const PeerConnection& connection, const char* address) {
    if (std::strstr(connection.peer_fourth_addrs, address) != nullptr) return kKindRelay;
    if (std::strstr(connection.peer_third_addrs, address) != nullptr) return kKindThird;
    if (std::strstr(connection.peer_public_addrs, address) != nullptr) return kKindPublic;
    if (std::strstr(connection.peer_local_addrs, address) != nullptr) return kKindLocal;
    return kKindNone;
}

void learn_candidate(PeerConnection& connection, const char* address, uint16_t port) {
    if (std::strstr(connection.peer_local_addrs, address) != nullptr ||
        std::strstr(connection.peer_third_addrs, address) != nullptr ||
        std::strstr(connection.peer_fourth_addrs, address) != nullptr) {
        return;
    }
    char candidate[100];
    std::snprintf(candidate, sizeof candidate, std::strchr(address, ':') ? "%s-%u" : "%s:%u",
                  address, unsigned{port});
    if (std::strstr(connection.peer_public_addrs, candidate) != nullptr) return;
    size_t used = std::strlen(connection.peer_public_addrs);
    if (used + std::strlen(candidate) + 2 >= sizeof connection.peer_public_addrs) return;
    std::strcat(connection.peer_public_addrs, ",");
    std::strcat(connection.peer_public_addrs, candidate);
}

void receive_arrival_locked(EngineContext& ctx, int socket, PeerConnection& connection,
                            uint8_t* packet, int length, const sockaddr_storage& source,
                            socklen_t source_length) {
    if (length <= 0) return;
    // The rendezvous server's replies to the connection's own requests come to its
    // sockets too; they tell nothing of the peer or the path.
    bool from_server =
        length >= 4 && packet[0] == 'V' && (read_be16(packet + 2) & 0xF000) == 0x1000;
    if (!from_server) {
        clock_now(&connection.heard_time, nullptr);
        uint16_t type = length >= 4 ? read_be16(packet + 2) : 0;
        if (type == PEER_KEEPALIVE || type == PEER_KEEPALIVE_ANSWER) {
            connection.upkeep_heard_time = connection.heard_time;
        }
    }
    if (packet[0] == 'V') {
        dispatch_signal(ctx, socket, connection, packet, length, source, source_length);
    } else if (packet[0] == 'P') {
        dispatch_peer(ctx, socket, connection, packet, length, source, source_length);
    }
}

}  // namespace varaved
