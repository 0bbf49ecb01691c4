// The tunnel client's state, shared by its modules (controller, gateway conversation,
// data path). Callers outside the tunnel use tunnel.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/rendezvous/p2p.h"
#include "engine/runtime/runtime.h"
#include "host/host.h"
#include "host/network_watch.h"
#include "pump/adapter_pump.h"
#include "secure/secure.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_wire.h"

namespace varaved {

// The engine operations the tunnel client uses. A table rather than direct calls, so
// that tests can drive the controller, the conversation and the data path against a
// stand-in engine; the defaults are the engine's own.
struct TunnelEngine {
    int (*start)(const char*, uint16_t, const char*, const EngineCallbacks*) = p2p_start;
    void (*stop)() = p2p_stop;
    int (*server_state)() = p2p_server_state;
    int (*server_text)(char*, int) = p2p_server_text;
    int (*connect)(const char*) = p2p_connect;
    int (*query)(int32_t, ConnectionStatus*) = p2p_query;
    void (*close)(int32_t) = p2p_close;
    int (*write)(int32_t, const uint8_t*, int32_t) = p2p_write;
    int (*read)(int32_t, uint8_t*, int32_t) = p2p_read;
    int (*send_datagrams)(int32_t, const P2pDatagram*, int) = p2p_send_datagrams;
    bool (*wait_activity)(uint64_t*, int) = p2p_wait_activity;
    int64_t (*rtt_us)(int32_t) = p2p_rtt_us;
    int (*guard_close)(int32_t) = p2p_guard_close;
    int64_t (*close_claims)(int32_t) = p2p_close_claims;
    int64_t (*refound_count)(int32_t) = p2p_refound_count;
    int64_t (*search_count)(int32_t) = p2p_search_count;
    void (*confirm_source)() = p2p_confirm_source;
    void (*network_changed)() = p2p_network_changed;
    void (*wake_waiters)() = p2p_wake_waiters;
};

// Seconds a login waits for the gateway's TUNNEL_CONFIG before the attempt ends.
inline constexpr int64_t kLoginAnswerWait = 20;
// How long the client waits for TUNNEL_HELLO_REPLY before it refuses the gateway (-14).
// Only a refusal follows the wait, never the legacy login: the stream resends the hello
// however lossy the path, so a slow answer costs time, never the password.
inline constexpr int64_t kHandshakeWaitUs = kLoginAnswerWait * 1000000;
// The connection's states when the peer stopped answering and when it closed (p2p.h).
inline constexpr int32_t kConnectionPeerSilent = -3;
inline constexpr int32_t kConnectionPeerClosed = -4;
// A PEER_CLOSE in the gateway's name during an encrypted session is checked with a
// sealed probe: the session ends when no answer came within this wait; the probe is sent
// again this often meanwhile (a datagram may be lost).
inline constexpr int64_t kProbeWaitUs = 2000000;
inline constexpr int64_t kProbeResendUs = 500000;
// A session with renewals gets fresh keys from a new handshake this often (seconds);
// VARAVED_RENEW_SECONDS shortens it (10 s at least) to watch renewals in the laboratory.
inline constexpr int64_t kRenewSeconds = 600;
int64_t renew_seconds();

// Where an attempt stands with the encrypted channel.
enum SecureStage : int32_t {
    kSecureNone = 0,       // nothing sent yet
    kSecureHelloSent = 1,  // waiting for TUNNEL_HELLO_REPLY
    kSecureChannel = 2,    // the login and what follows travel in TUNNEL_SECURE
    kSecureLegacy = 3,     // the user allowed this gateway's legacy login: no handshake
};

struct TunnelState {
    // --- kept across tunnel_init
    std::atomic<int32_t> initialised{0};
    TunnelEngine engine;                // set before tunnel_init (tests only)
    HostSystem* host_system = nullptr;  // null: this host; tests pass a stand-in

    // --- cleared by tunnel_init
    std::atomic<int32_t> running{0};
    TapAdapter adapter;
    HostNetConfig host_config;  // the gateway's configuration and the user's choices
    HostNetState host_state;
    Lock host_lock;  // host_apply, host_tick and host_restore never overlap

    std::atomic<int32_t> connection_id{0};
    std::atomic<int32_t> status{0};
    std::atomic<int64_t> event_time{0};  // the reconnect gate, wall seconds
    int32_t login_stage = 0;             // control thread only
    int64_t login_sent_at = 0;           // wall seconds; control thread only

    // Written by tunnel_connect / tunnel_disconnect under `request_lock`, read by the
    // control thread under it: the serial is only seen together with its account.
    Lock request_lock;
    char gateway_serial[36] = {};
    char account[32] = {};
    char password[32] = {};
    std::atomic<int32_t> default_route{0};
    // Frame bytes each way since tunnel_init: the adapter reader and the engine's
    // receive thread add, tunnel_snapshot reads.
    std::atomic<uint64_t> bytes_sent{0};
    std::atomic<uint64_t> bytes_received{0};

    // --- the encrypted channel
    // Kept across tunnel_init; written by tunnel_set_security and read by the control
    // thread, under `request_lock`.
    std::string known_gateways_path;  // empty: the default
    char pinned_key_text[48] = {};
    int32_t require_encryption = 0;
    // The key the gateway showed last and whether the session is encrypted: written by
    // the control thread and read by tunnel_security, under `request_lock`.
    char shown_key_text[48] = {};
    char shown_fingerprint[64] = {};
    // With kTunnelGatewayKeyChanged: the pinned key's fingerprint, and the key last
    // warned about in the log (once per key offered).
    char pinned_fingerprint[64] = {};
    char warned_key_text[48] = {};
    int32_t session_encrypted = 0;
    FrameCipher session_cipher = FrameCipher::kChaCha20Poly1305;  // when encrypted
    // Control thread only.
    int32_t secure_stage = kSecureNone;
    Timestamp hello_sent_at;
    std::unique_ptr<HandshakeInitiator> handshake;
    StreamSealer stream_out;
    StreamOpener stream_in;
    // Frames to the gateway: the adapter reader seals, under `frame_out_lock` (the control
    // thread sets them up and takes them down under it too).
    Lock frame_out_lock;
    bool frames_sealed = false;
    FrameSealer frame_sealer;
    // Frames from the gateway: the engine's datagram callback opens, under `frame_in_lock`.
    Lock frame_in_lock;
    bool frames_opened = false;
    FrameOpener frame_opener;
    // The gateway's sealed control messages: written by the engine's receive thread,
    // read by the control thread (cleared by it when the channel is taken down).
    std::atomic<bool> goodbye_received{false};
    std::atomic<uint64_t> probe_answered{0};
    // Set by the adapter reader when the frame sealer's keys are used up.
    std::atomic<bool> sealing_used_up{false};
    // Session renewals (the control thread only): whether the gateway renews, when the
    // next renewal is due (wall seconds), the one under way and its session bit, and how
    // many were made.
    bool renewals = false;
    // The gateway may announce its next key inside this channel (both offered it).
    bool key_announcements = false;
    int64_t renew_due = 0;
    std::unique_ptr<HandshakeInitiator> renewal;
    int64_t renewal_sent = 0;
    uint16_t session_bit = 0;
    uint32_t renewals_done = 0;
    // The control thread only: the PEER_CLOSE claims looked into, the gateway's punches
    // after a silence answered (p2p_refound_count), and the probe waiting for its answer
    // (nonce 0: none).
    int64_t close_claims_seen = 0;
    int64_t refound_seen = 0;
    uint64_t probe_nonce = 0;
    uint64_t probes_sent = 0;
    Timestamp probe_started;
    Timestamp probe_sent;
    // The control thread only: the probe waiting is the check after a wake-up, and the
    // next failure is tried again at once (once: a network that is not back yet is not
    // hammered, the usual wait follows).
    bool probe_after_wake = false;
    bool retry_at_once = false;
    WakeDetector wake_detector;
    // The host's network watched from tunnel_init to tunnel_shutdown; its thread sets the
    // flag, the control thread takes it.
    std::unique_ptr<NetworkWatch> network_watch;
    std::atomic<bool> network_changed{false};
    // Frames from the gateway into the adapter: the engine's receive thread alone
    // (tunnel_receive and tunnel_datagrams_end).
    AdapterWriter adapter_writer{adapter};
    // The reader thread's pump, for the receive thread to send what the host answered at
    // once to the frames it wrote.
    AdapterTurn adapter_turn;

    uint8_t reply_tail[6] = {};
    char server_host[512] = {};  // one host, or several separated by commas
    uint16_t server_port = 0;
    std::atomic<bool> engine_started{false};  // written by the control thread once running
    int64_t engine_start_tried = 0;

    ThreadHandle control_thread = nullptr;
    ThreadHandle reader_thread = nullptr;
    // An eventfd from tunnel_init to tunnel_shutdown, rung by the control thread when
    // what it last told (`told`, the control thread's) changed.
    int change_fd = -1;
    TunnelWatched told;

    HostContext host() {
        return HostContext{adapter, host_config, host_state, host_lock, host_system};
    }
};

TunnelState& tunnel_instance();
// The known-gateways file in use. Called under `request_lock`.
std::string known_gateways_path_of(const TunnelState& tunnel);
// Clears what tunnel_init starts from (everything but `initialised`, `engine`,
// `host_system` and the host tick's stamp).
void tunnel_clear(TunnelState& tunnel);

// Gateway conversation, on the control thread.
// The conversation's first message, as this gateway's entry in the known-gateways file
// decides: the legacy login where the user allowed it, else the handshake's hello.
void begin_conversation(TunnelState& tunnel);
// While the hello waits: takes the gateway's reply (then sends the login in the
// channel), or refuses the gateway (-14) after kHandshakeWaitUs.
void follow_hello(TunnelState& tunnel);
// A connection that failed while the hello waited for its answer: a gateway that closes
// on the hello offers no encryption (-14); any other failure is retried.
void end_failed_connection(TunnelState& tunnel, int32_t state);
// Ends the attempt with `status` and waits as after a refused login.
void refuse_attempt(TunnelState& tunnel, int32_t status);
// Takes the channel down (frames go back to the legacy format for the next attempt).
void end_channel(TunnelState& tunnel);
// While the session runs in the channel with renewals: starts the renewal when it is due
// and gives up on one that went unanswered; and starts a new connection when the frame
// keys are used up.
void follow_renewal(TunnelState& tunnel);
// While the channel stands: ends the attempt when the gateway said goodbye, or when a
// PEER_CLOSE came in its name and the sealed probe it brings went unanswered (-4).
void follow_liveness(TunnelState& tunnel);
// Sends the first probe inside the channel and starts its wait (follow_liveness follows).
void start_probe(TunnelState& tunnel, bool after_wake);
// Closes the connection `id`, saying goodbye inside the channel first while it stands:
// the gateway then ends the session at once, not after its own probe. Any thread.
void close_connection(TunnelState& tunnel, int32_t id);
void send_login(TunnelState& tunnel);
void send_route_request(TunnelState& tunnel);
void handle_gateway_message(TunnelState& tunnel, uint8_t* message, int length);
void apply_config_reply(TunnelState& tunnel, const uint8_t* payload, int plain_length);
void parse_route_list(TunnelState& tunnel, const uint8_t* payload, int plain_length);

// Data path.
uint32_t adapter_reader(void* tunnel);
int send_frame(TunnelState& tunnel, uint8_t* buffer, int frame_length);
int tunnel_receive(int32_t connection_id, const uint8_t* data, int32_t length);
// A sealed control message to the gateway (the frame sealer's lock taken here); false
// when no channel stands.
bool send_channel_control(TunnelState& tunnel, int32_t id, const ChannelMessage& message);
// The engine's batch of datagrams has been handed over: merged frames go to the adapter.
void tunnel_datagrams_end(int32_t connection_id);

// The control thread.
uint32_t control_loop(void* tunnel);
// One pass of control_loop, without its sleep.
void control_pass(TunnelState& tunnel);
// Ends the current attempt as a failure with `status`: the host is restored, the
// connection closed, and the next attempt follows 30 s later (at once for the first
// failure after a wake-up).
void end_attempt(TunnelState& tunnel, int32_t status);
// The machine slept or the process was held: an encrypted session checks its path with
// a probe inside the channel (and reconnects at once if it goes unanswered), a legacy one
// reconnects at once, and a failed attempt is tried again at once.
void on_wake_up(TunnelState& tunnel);
// The host's network changed: the rendezvous server hears from us at once, and the path
// is checked as after a wake-up (the probe, an authentic datagram, also shows the gateway
// where we are now).
void on_network_change(TunnelState& tunnel);

}  // namespace varaved
