// The P2pEngine's function interface: start the process-wide engine against a
// rendezvous server, follow its registration, and stop it.
#pragma once

#include <cstdint>

namespace varaved {

struct EngineCallbacks {
    // Called on the engine's connection receive thread for every datagram that arrives
    // on a connection, with the connection list locked: it must return quickly and must
    // not wait for another thread that needs the engine. Its result is ignored.
    int (*on_datagram)(int32_t connection_id, const uint8_t* data, int32_t length) = nullptr;
    // Kept with the callback and never passed on; callers set 0.
    uint32_t user_value = 0;
};

// Results of p2p_start.
enum P2pStartResult : int {
    kP2pStarted = 0,
    kP2pBadArguments = -1,    // no host, or port 0
    kP2pNoSocket = -2,        // no IPv4 socket could be bound on 1024 random ports
    kP2pAlreadyRunning = -3,  // the engine runs; stop it first
};

// Starts the engine. `local_id` null or empty selects the generated-id mode (the tunnel
// client's); a text registers that fixed id (the gateway's).
int p2p_start(const char* server_host, uint16_t server_port, const char* local_id,
              const EngineCallbacks* callbacks);

// Stops the threads and frees everything the engine holds. Safe on an engine that never
// started or whose start failed.
void p2p_stop();

// 1 registered and heard from recently; 0 not (yet or any more); -1 no IPv4 socket;
// -2 the server refused the registration.
int p2p_server_state();

// Copies the address text of the rendezvous server in use (empty before the first
// probe reply), cut to size - 1 characters. Returns the number of characters copied.
int p2p_server_text(char* buffer, int size);

// What the engine has learned about its registration, for diagnostics.
struct P2pRegistrationInfo {
    int32_t server_state = 0;      // as p2p_server_state
    int32_t register_state = 0;    // 0 none, 1 registered, -1 refused, 2 generated id
    int32_t nat_type = 0;          // NAT classification code
    uint16_t local_port = 0;       // port of the engine's sockets
    int32_t servers_listed = 0;    // servers in the list the configured host handed out
    int32_t servers_answered = 0;  // of those, how many answered a probe
    char local_id[100] = {};       // this endpoint's id
    char server_text[100] = {};    // the rendezvous server in use
    char public_text[100] = {};    // our public address as the server in use saw it
    uint16_t public_port = 0;
};

// Fills `out`; returns 0, or -1 when `out` is null.
int p2p_registration_info(P2pRegistrationInfo* out);

}  // namespace varaved
