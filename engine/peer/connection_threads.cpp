// The two connection threads of the engine: the receiver, which reads every
// connection's sockets, and the sender, which sends and resends stream segments.
#include "engine/peer/peer.h"
#include "engine/rendezvous/engine_context.h"

namespace varaved {
namespace {

constexpr uint32_t kReceiverIdleUs = 20000;
constexpr uint32_t kSenderIdleUs = 1000;

}  // namespace

void connections_free_locked(EngineContext& ctx) {
    PeerConnection* connection = ctx.connections;
    ctx.connections = nullptr;
    ctx.connection_count = 0;
    while (connection != nullptr) {
        PeerConnection* next = connection->next;
        delete connection;
        connection = next;
    }
}

// With no connection sockets to wait on yet, each pass is the receiver's 20 ms wait.
uint32_t connection_receiver(void* context) {
    auto& ctx = *static_cast<EngineContext*>(context);
    while (ctx.running != 0) sleep_us(kReceiverIdleUs);
    return 0;
}

// Nothing is queued for sending until connections carry streams; the sender idles at
// its 1 ms pace.
uint32_t connection_sender(void* context) {
    auto& ctx = *static_cast<EngineContext*>(context);
    while (ctx.running != 0) sleep_us(kSenderIdleUs);
    return 0;
}

}  // namespace varaved
