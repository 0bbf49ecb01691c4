// Every packet a connection socket can receive, 'V' and 'P', through the peer message
// dispatchers, including SRV_CONNECT texts. Nothing leaves the process: the connection
// has no sockets, names are not resolved, and early mapping openers are off.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/net/net.h"
#include "engine/peer/connection.h"
#include "engine/peer/stream.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/wire/wire.h"

namespace {

using namespace varaved;

struct World {
    World() {
        resolve_numeric_only(true);
        ctx.open_mappings_early = false;
        std::strcpy(ctx.local_id, "me");
        ctx.server_port = 8888;
    }
    EngineContext ctx;
};

PeerConnection* fresh_connection(EngineContext& ctx) {
    auto* connection = new PeerConnection;
    connection->id = 1;
    std::strcpy(connection->peer_id, "peer");
    connection->peer_version = 23;
    connection->sender = stream_sender_create(0);
    connection->receiver = stream_receiver_create(0);
    return connection;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 2 || size > kSignalMaxDatagram) return 0;
    EngineContext& ctx = world.ctx;
    PeerConnection* connection = fresh_connection(ctx);
    // The first byte chooses how the rest arrives: raw, or wrapped as a valid 'V'
    // packet of a chosen type (so the cipher is passed and the texts are reached).
    std::vector<uint8_t> packet(kSignalMaxDatagram);
    size_t length;
    if (data[0] & 1) {
        static const uint16_t types[] = {PEER_PUNCH,  PEER_PUNCH_ANSWER, PEER_KEEPALIVE,
                                         PEER_KEEPALIVE_ANSWER, PEER_CLOSE, SRV_CONNECT,
                                         SRV_CONNECT_REPLY};
        std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
        length = static_cast<size_t>(
            signal_build(packet.data(), types[data[1] % 7], text.c_str()));
    } else {
        length = size - 1;
        std::memcpy(packet.data(), data + 1, length);
        packet.resize(length);  // exact size, so ASan sees any read past it
    }
    connection->state = (data[0] & 2) ? kConnected : kConnecting;
    sockaddr_storage source{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&source);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(4000);
    inet_pton(AF_INET, "127.0.0.1", &v4->sin_addr);
    {
        LockGuard guard(ctx.connections_lock);
        if (packet[0] == 'V') {
            dispatch_signal(ctx, 0, *connection, packet.data(), static_cast<int>(length), source,
                            sizeof(sockaddr_in));
        } else {
            dispatch_peer(ctx, 0, *connection, packet.data(), static_cast<int>(length), source,
                          sizeof(sockaddr_in));
        }
        // Records that SRV_CONNECT requests made along the way.
        connections_free_locked(ctx);
    }
    connection_free(connection);
    return 0;
}
