// The frame path: datagrams to and from connected peers without the connection list's
// lock. Each connection publishes what a datagram needs (state, sockets, path) in a
// PathSlot; senders and the receive thread share that slot's lock, and whoever closes a
// connection's sockets first takes the slot alone. The receive thread drains each ready
// socket in batches and hands datagrams over without any lock; only peer messages (the
// stream, punches, keep-alives) take the list lock, once per batch.
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "engine/net/net.h"
#include "engine/peer/connection.h"
#include "engine/peer/stream.h"
#include "engine/wire/wire.h"
#include "log/log.h"

namespace varaved {
namespace {

static_assert(kP2pMaxDatagrams == kMaxSendBatch, "the interface's batch is the sockets' batch");
constexpr int kDatagramHeader = 8;
constexpr int32_t kDatagramMax = kP2pMaxDatagramSize;
static_assert(kDatagramMax == kSignalMaxDatagram - kDatagramHeader, "a datagram fills a packet");
constexpr int kReceiveMessages = 16;
constexpr int kReceiveBuffer = 65536;  // one message may hold a run of datagrams
constexpr int kBatchesPerTurn = 4;     // then the next ready socket has its turn
constexpr int kReadyKeys = 64;
constexpr int kIdleWaitMs = 30000;     // a stop rings the wait set; this is a backstop
constexpr uint32_t kWaitErrorPauseUs = 10000;

PathSlot& slot_of(EngineContext& ctx, int32_t id) {
    return ctx.paths[static_cast<uint32_t>(id) % kPathSlots];
}

uint64_t wait_key(int32_t id, bool ipv6) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(id)) << 1) | (ipv6 ? 1u : 0u);
}

// --- sending

// The datagrams of one batch in their wire form, one after another.
struct WireBatch {
    uint8_t bytes[kMaxSendBatch * kSignalMaxDatagram];
    uint16_t lengths[kMaxSendBatch];
    int count = 0;
    int total = 0;
};

bool batch_is_valid(const P2pDatagram* datagrams, int count) {
    if (datagrams == nullptr || count <= 0 || count > kMaxSendBatch) return false;
    for (int i = 0; i < count; ++i) {
        if (datagrams[i].data == nullptr || datagrams[i].length <= 0 ||
            datagrams[i].length > kDatagramMax) {
            return false;
        }
    }
    return true;
}

// PEER_DATAGRAM: 'P', version 1, type, payload length, CRC-16 of the payload, payload.
void build_wire_batch(const P2pDatagram* datagrams, int count, WireBatch& batch) {
    uint8_t* out = batch.bytes;
    batch.total = 0;
    for (int i = 0; i < count; ++i) {
        auto length = static_cast<uint16_t>(datagrams[i].length);
        out[0] = 'P';
        out[1] = 1;
        write_be16(out + 2, PEER_DATAGRAM);
        write_be16(out + 4, length);
        write_be16(out + 6, crc16(datagrams[i].data, length));
        std::memcpy(out + kDatagramHeader, datagrams[i].data, length);
        batch.lengths[i] = static_cast<uint16_t>(kDatagramHeader + length);
        batch.total += batch.lengths[i];
        out += batch.lengths[i];
    }
    batch.count = count;
}

int state_result(int32_t state) {
    if (state == kConnecting) return -1;
    if (state < 0) return -2;
    return 0;
}

// Sends the batch on a path and counts what the kernel took.
void send_wire_batch(int socket, const sockaddr_storage& address, socklen_t address_length,
                     StreamSender* sender, const WireBatch& batch) {
    if (socket <= 0 || address_length == 0) return;
    int sent = udp_send_batch(socket, reinterpret_cast<const sockaddr*>(&address),
                              address_length, batch.bytes, batch.lengths, batch.count);
    if (sent <= 0) return;
    int bytes = 0;
    for (int i = 0; i < sent; ++i) bytes += batch.lengths[i];
    sender_count_datagrams(sender, sent, bytes);
}

// --- receiving

// Set by p2p_confirm_source while on_datagram runs: the datagram handed over was
// authentic. The receive thread's own.
thread_local bool datagram_authentic = false;

// An authentic datagram from another address than the path: the peer moved (another
// network, a NAT that rebound), and the path follows it at once, as it never would for
// a datagram nobody vouched for. A relayed path stays with its relay.
void follow_moved_peer(EngineContext& ctx, int32_t id, const sockaddr_storage& source,
                       socklen_t source_length) {
    LockGuard guard(ctx.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx, id);
    if (connection == nullptr || connection->state != kConnected ||
        connection->path_kind == kKindRelay || source.ss_family != connection->path_addr.ss_family ||
        same_socket_address(source, connection->path_addr)) {
        return;
    }
    char text[100] = {};
    uint16_t port = 0;
    sockaddr_to_text(reinterpret_cast<const sockaddr*>(&source), source_length, text, sizeof text,
                     &port);
    log_notice("engine", "connection %d: the peer moved from %s:%u to %s:%u (an authentic "
               "datagram came from there)", id, connection->path_text,
               unsigned{connection->path_port}, text, unsigned{port});
    std::memcpy(&connection->path_addr, &source, sizeof source);
    connection->path_addr_len = static_cast<uint32_t>(source_length);
    copy_text(connection->path_text, text);
    copy_text(connection->reply_source_text, text);
    connection->path_port = connection->reply_source_port = port;
    paths_publish_locked(ctx);
    engine_note_activity(ctx);
}

bool is_datagram(const uint8_t* packet, int length) {
    return length >= 4 && packet[0] == 'P' && read_be16(packet + 2) == PEER_DATAGRAM;
}

// A piece of a received batch: a datagram's payload, or a peer message kept for the
// list lock (with the message it came in, for its source).
struct Piece {
    const uint8_t* data;
    int length;
    const ReceivedMessage* message;
    bool from_path;  // the message came from the connection's path
};

// A received batch cut into datagrams and peer messages. The kernel merges at most 64
// datagrams into one message; room for twice that many per message.
struct SortedBatch {
    static constexpr int kCapacity = kReceiveMessages * 128;
    Piece datagrams[kCapacity];
    int datagram_count = 0;
    int datagram_bytes = 0;
    Piece held[kCapacity];
    int held_count = 0;

    void clear() { datagram_count = datagram_bytes = held_count = 0; }
};

// Keep-alives and their answers alone bring the worker nothing to watch: the timers they
// move only lie further ahead.
bool only_keepalives(const SortedBatch& sorted) {
    for (int i = 0; i < sorted.held_count; ++i) {
        const Piece& piece = sorted.held[i];
        uint16_t type = piece.length >= 4 ? read_be16(piece.data + 2) : 0;
        if (type != PEER_KEEPALIVE && type != PEER_KEEPALIVE_ANSWER) return false;
    }
    return true;
}

// Valid PEER_DATAGRAMs to hand over, peer messages for the list lock, the rest dropped.
void sort_datagram(SortedBatch& sorted, const uint8_t* packet, int length,
                   const ReceivedMessage& message, bool from_path) {
    if (is_datagram(packet, length)) {
        int payload = received_datagram_payload(packet, length);
        if (payload == 0 || sorted.datagram_count == SortedBatch::kCapacity) return;
        sorted.datagrams[sorted.datagram_count++] =
            Piece{packet + kDatagramHeader, payload, &message, from_path};
        sorted.datagram_bytes += length;
    } else if ((packet[0] == 'V' || packet[0] == 'P') && sorted.held_count < SortedBatch::kCapacity) {
        sorted.held[sorted.held_count++] = Piece{packet, length, &message, from_path};
    }
}

class ReceiveThread {
public:
    ReceiveThread(EngineContext& ctx, SocketWaitSet& waits)
        : ctx_(ctx), waits_(waits), batch_(kReceiveMessages, kReceiveBuffer), sorted_(new SortedBatch) {}
    ReceiveThread(const ReceiveThread&) = delete;
    ReceiveThread& operator=(const ReceiveThread&) = delete;
    ~ReceiveThread() { delete sorted_; }
    void run();

private:
    void serve(uint64_t key);
    int read_published(int32_t id, bool ipv6, int* socket);
    // `path`: where the connection's path leads, to tell datagrams from elsewhere.
    void sort_batch(int messages, const sockaddr_storage& path);
    void hand_over_datagrams(int32_t id);
    const ReceivedMessage* hand_over_one_by_one(int32_t id);
    const ReceivedMessage* hand_over_as_batch(int32_t id);
    void dispatch_held(int32_t id, int socket);

    EngineContext& ctx_;
    SocketWaitSet& waits_;  // the sockets of this thread's connections
    ReceiveBatch batch_;
    SortedBatch* sorted_;  // large: on the heap, made once
    std::unique_ptr<P2pReceived[]> received_ = std::make_unique<P2pReceived[]>(SortedBatch::kCapacity);
};

void ReceiveThread::run() {
    uint64_t keys[kReadyKeys];
    while (ctx_.running != 0) {
        int ready = waits_.wait(keys, kReadyKeys, kIdleWaitMs);
        if (ready < 0) {
            sleep_us(kWaitErrorPauseUs);
            continue;
        }
        for (int i = 0; i < ready && ctx_.running != 0; ++i) serve(keys[i]);
    }
}

void ReceiveThread::serve(uint64_t key) {
    auto id = static_cast<int32_t>(key >> 1);
    bool ipv6 = (key & 1) != 0;
    for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
        int socket = 0;
        int messages = read_published(id, ipv6, &socket);
        if (messages <= 0) return;
        hand_over_datagrams(id);
        if (sorted_->held_count > 0) dispatch_held(id, socket);
        if (messages < batch_.capacity()) return;  // the socket is empty
    }
}

// Reads and sorts a batch from a connection's socket under its slot's shared lock. The
// number of messages; 0 when the connection has gone meanwhile.
int ReceiveThread::read_published(int32_t id, bool ipv6, int* socket) {
    PathSlot& slot = slot_of(ctx_, id);
    std::shared_lock<std::shared_mutex> guard(slot.lock);
    if (slot.id != id) return 0;
    *socket = ipv6 ? slot.socket6 : slot.socket4;
    if (*socket <= 0) return 0;
    int messages = udp_receive_batch(*socket, batch_);
    if (messages <= 0) return messages;
    sort_batch(messages, slot.path_address);
    if (sorted_->datagram_count > 0) {
        receiver_count_datagram(slot.receiver, sorted_->datagram_bytes);
        Timestamp now;
        clock_now(&now, nullptr);
        slot.heard_time.store(now);
        engine_rouse_worker(ctx_);
    }
    return messages;
}

// Cuts every message into its datagrams (a merged run has them back to back) and sorts
// them: valid PEER_DATAGRAMs to hand over, peer messages for the list lock, the rest
// dropped.
void ReceiveThread::sort_batch(int messages, const sockaddr_storage& path) {
    SortedBatch& sorted = *sorted_;
    sorted.clear();
    for (int m = 0; m < messages; ++m) {
        const ReceivedMessage& message = batch_[m];
        bool from_path = same_socket_address(message.source, path);
        for_each_received_datagram(message.data, message.length, message.segment_size,
                                   [&](const uint8_t* packet, int length) {
                                       sort_datagram(sorted, packet, length, message, from_path);
                                   });
    }
}

void ReceiveThread::hand_over_datagrams(int32_t id) {
    if (sorted_->datagram_count == 0) return;
    // The last authentic datagram from somewhere else than the path, if any.
    const ReceivedMessage* moved_to = ctx_.callbacks.on_datagram_batch != nullptr
                                          ? hand_over_as_batch(id)
                                          : hand_over_one_by_one(id);
    if (const auto on_end = ctx_.callbacks.on_datagrams_end) on_end(id);
    if (moved_to != nullptr) follow_moved_peer(ctx_, id, moved_to->source, moved_to->source_length);
}

const ReceivedMessage* ReceiveThread::hand_over_one_by_one(int32_t id) {
    const auto on_datagram = ctx_.callbacks.on_datagram;
    if (on_datagram == nullptr) return nullptr;
    const SortedBatch& sorted = *sorted_;
    const ReceivedMessage* moved_to = nullptr;
    for (int i = 0; i < sorted.datagram_count; ++i) {
        const Piece& piece = sorted.datagrams[i];
        datagram_authentic = false;
        on_datagram(id, piece.data, piece.length);
        if (datagram_authentic && !piece.from_path) moved_to = piece.message;
    }
    datagram_authentic = false;
    return moved_to;
}

const ReceivedMessage* ReceiveThread::hand_over_as_batch(int32_t id) {
    const SortedBatch& sorted = *sorted_;
    for (int i = 0; i < sorted.datagram_count; ++i) {
        received_[i] = P2pReceived{sorted.datagrams[i].data, sorted.datagrams[i].length, false};
    }
    ctx_.callbacks.on_datagram_batch(id, received_.get(), sorted.datagram_count);
    const ReceivedMessage* moved_to = nullptr;
    for (int i = 0; i < sorted.datagram_count; ++i) {
        if (received_[i].authentic && !sorted.datagrams[i].from_path) {
            moved_to = sorted.datagrams[i].message;
        }
    }
    return moved_to;
}

void ReceiveThread::dispatch_held(int32_t id, int socket) {
    LockGuard guard(ctx_.connections_lock);
    PeerConnection* connection = connection_find_locked(ctx_, id);
    // A connection that closed or changed its sockets meanwhile takes nothing more.
    if (connection == nullptr ||
        (connection->socket4 != socket && connection->socket6 != socket)) {
        return;
    }
    for (int i = 0; i < sorted_->held_count && connection->socket4 > 0; ++i) {
        const Piece& piece = sorted_->held[i];
        // The handlers get a copy of their own: a merged run has the next datagram
        // right behind this one.
        uint8_t packet[kSignalMaxDatagram];
        std::memcpy(packet, piece.data, static_cast<size_t>(piece.length));
        receive_arrival_locked(ctx_, socket, *connection, packet, piece.length,
                               piece.message->source, piece.message->source_length);
    }
    // A connect request or reply among them may have changed another connection too.
    bool moved = paths_publish_locked(ctx_);
    if (only_keepalives(*sorted_) && !moved) {
        // Nothing for the callers that wait for news, but a keep-alive carries the
        // peer's window, which may let a sender with queued segments go on.
        if (connection->sender != nullptr && connection->sender->queued_count > 0) {
            engine_note_send(ctx_);
        }
        return;
    }
    engine_note_activity(ctx_);
    engine_rouse_worker(ctx_);
}

}  // namespace

void p2p_confirm_source() { datagram_authentic = true; }

int received_datagram_payload(const uint8_t* packet, int length) {
    if (length < kDatagramHeader || length > kSignalMaxDatagram) return 0;
    int payload_length = read_be16(packet + 4);
    if (length != kDatagramHeader + payload_length || payload_length == 0) return 0;
    if (crc16(packet + kDatagramHeader, static_cast<uint32_t>(payload_length)) !=
        read_be16(packet + 6)) {
        return 0;
    }
    return payload_length;
}

// --- publishing

bool path_slot_free_locked(EngineContext& ctx, int32_t id) {
    PathSlot& slot = slot_of(ctx, id);
    std::shared_lock<std::shared_mutex> look(slot.lock);
    return slot.id == 0;
}

void path_claim_locked(EngineContext& ctx, PeerConnection& connection) {
    PathSlot& slot = slot_of(ctx, connection.id);
    {
        std::unique_lock<std::shared_mutex> guard(slot.lock);
        if (slot.id == 0) {
            slot.id = connection.id;
            slot.sender = connection.sender;
            slot.receiver = connection.receiver;
            slot.heard_time.store(Timestamp{});
            connection.published = true;
        }
    }
    if (connection.published) path_publish_locked(ctx, connection);
    // A connection is served by one receive thread, which keeps its datagrams in order.
    auto& waits = ctx.connection_waits[static_cast<uint32_t>(connection.id) %
                                       static_cast<uint32_t>(ctx.receive_lane_count)];
    if (waits != nullptr) {
        waits->add(connection.socket4, wait_key(connection.id, false));
        waits->add(connection.socket6, wait_key(connection.id, true));
    }
}

bool path_publish_locked(EngineContext& ctx, PeerConnection& connection) {
    if (!connection.published) return false;
    PathSlot& slot = slot_of(ctx, connection.id);
    int path_socket = connection.path_addr_len > 0 ? connection_path_socket(connection) : 0;
    auto same = [&] {
        return slot.state == connection.state && slot.socket4 == connection.socket4 &&
               slot.socket6 == connection.socket6 && slot.path_socket == path_socket &&
               slot.path_address_length == connection.path_addr_len &&
               std::memcmp(&slot.path_address, &connection.path_addr,
                           connection.path_addr_len) == 0;
    };
    {
        std::shared_lock<std::shared_mutex> look(slot.lock);
        if (same()) return false;
    }
    std::unique_lock<std::shared_mutex> guard(slot.lock);
    slot.state = connection.state;
    slot.socket4 = connection.socket4;
    slot.socket6 = connection.socket6;
    slot.path_socket = path_socket;
    slot.path_address = connection.path_addr;
    slot.path_address_length = connection.path_addr_len;
    return true;
}

bool paths_publish_locked(EngineContext& ctx) {
    bool changed = false;
    for (PeerConnection* c = ctx.connections; c != nullptr; c = c->next) {
        changed = path_publish_locked(ctx, *c) || changed;
    }
    return changed;
}

void path_release_locked(EngineContext& ctx, PeerConnection& connection) {
    if (!connection.published) return;
    PathSlot& slot = slot_of(ctx, connection.id);
    std::unique_lock<std::shared_mutex> guard(slot.lock);
    slot.id = 0;
    slot.state = 0;
    slot.socket4 = slot.socket6 = slot.path_socket = 0;
    slot.path_address_length = 0;
    slot.sender = nullptr;
    slot.receiver = nullptr;
    connection.published = false;
}

void connection_close_socket_pair(EngineContext& ctx, PeerConnection& connection) {
    if (connection.published) {
        PathSlot& slot = slot_of(ctx, connection.id);
        std::unique_lock<std::shared_mutex> guard(slot.lock);
        slot.socket4 = slot.socket6 = slot.path_socket = 0;
        slot.state = connection.state;
    }
    socket_close(&connection.socket4);
    socket_close(&connection.socket6);
}

// --- the interface

int engine_send_datagrams(EngineContext& ctx, int32_t id, const P2pDatagram* datagrams,
                          int count) {
    if (id < 0 || datagrams == nullptr || count <= 0 || count > kMaxSendBatch) return -3;
    bool lengths_valid = batch_is_valid(datagrams, count);
    PathSlot& slot = slot_of(ctx, id);
    std::shared_lock<std::shared_mutex> guard(slot.lock);
    if (slot.id != id) return -4;  // no such connection (any more)
    if (int refused = state_result(slot.state); refused != 0) return refused;
    if (!lengths_valid) return -3;
    thread_local WireBatch batch;
    build_wire_batch(datagrams, count, batch);
    send_wire_batch(slot.path_socket, slot.path_address, slot.path_address_length, slot.sender,
                    batch);
    engine_rouse_worker(ctx);
    return count;
}

int engine_send_datagram(EngineContext& ctx, int32_t id, const uint8_t* data, int32_t length) {
    if (id < 0 || data == nullptr || length <= 0) return -3;
    P2pDatagram datagram{data, length};
    int result = engine_send_datagrams(ctx, id, &datagram, 1);
    return result == 1 ? length : result;
}

uint32_t connection_receiver(void* context) {
    thread_set_name("vv-receive");
    auto& lane = *static_cast<EngineContext::ReceiveLane*>(context);
    random_seed();
    ReceiveThread thread(*lane.ctx, *lane.ctx->connection_waits[lane.index]);
    thread.run();
    return 0;
}

int p2p_send_datagram(int32_t id, const uint8_t* data, int32_t length) {
    return engine_send_datagram(engine_instance(), id, data, length);
}

int p2p_send_datagrams(int32_t id, const P2pDatagram* datagrams, int count) {
    return engine_send_datagrams(engine_instance(), id, datagrams, count);
}

}  // namespace varaved
