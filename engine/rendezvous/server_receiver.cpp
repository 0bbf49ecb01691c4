// The server receiver thread: reads the engine's two sockets and hands every datagram
// to the server message dispatch.
#include "engine/net/net.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

// A server reset and a stop ring the engine's server wake-up; the wait is a backstop,
// long enough that an idle engine does not wake for it.
constexpr int kWaitMs = 30000;
constexpr uint32_t kWaitErrorPauseUs = 10000;

void receive_one(EngineContext& ctx, int socket) {
    uint8_t datagram[kSignalMaxDatagram];
    sockaddr_storage source{};
    socklen_t source_length = 0;
    int length = udp_receive_from(socket, datagram, sizeof datagram, &source, &source_length);
    if (length <= 0) return;
    server_dispatch(ctx, socket, datagram, length, source, source_length);
    // A reply, a refusal or a peer's request: the worker acts on it now, not when its
    // rest ends.
    engine_wake_worker(ctx);
}

}  // namespace

uint32_t server_receiver(void* context) {
    thread_set_name("vv-server");
    auto& ctx = *static_cast<EngineContext*>(context);
    random_seed();
    while (ctx.running != 0) {
        // Read anew every pass: a server reset replaces both sockets.
        int sockets[3] = {ctx.socket4, ctx.socket6, ctx.server_wakeup->descriptor()};
        bool readable[3] = {false, false, false};
        int ready = sockets_wait_readable(sockets, readable, 3, kWaitMs);
        if (ready < 0) {
            sleep_us(kWaitErrorPauseUs);
            continue;
        }
        if (readable[2]) ctx.server_wakeup->clear();
        for (int i = 0; i < 2; ++i) {
            if (readable[i]) receive_one(ctx, sockets[i]);
        }
    }
    return 0;
}

}  // namespace varaved
