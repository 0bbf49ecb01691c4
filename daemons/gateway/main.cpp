// varaved-gateway: the remote end of VaraVED tunnels.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "settings/private_files.h"
#include "daemons/gateway/gateway.h"
#include "daemons/gateway/key_rotation.h"
#include "engine/rendezvous/p2p.h"
#include "engine/runtime/runtime.h"
#include "host/host.h"
#include "host/host_routes.h"
#include "host/host_system.h"
#include "log/log.h"
#include "notify/notify.h"
#include "pump/adapter_pump.h"
#include "secure/server_proof.h"
#include "tunnel/tunnel_wire.h"

namespace varaved::gateway {
namespace {

constexpr const char* kComponent = "gateway";
constexpr int kMaxConnections = 1024;
// The main loop waits for the engine's news (stream data, a connection that changed, a
// signal, a sealed control message) or its next deadline (Gateway::rest_ms), looking at
// least this often all the same.
constexpr int kLongestRestMs = 30000;

volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }
// SIGUSR1 asks for the security line; the main loop prints it (not the handler).
volatile std::sig_atomic_t totals_requested = 0;
void request_totals(int) { totals_requested = 1; }
// SIGHUP asks for the file to be read again; the main loop does it.
volatile std::sig_atomic_t reload_requested = 0;
void request_reload(int) { reload_requested = 1; }

// Frames leave in batches: each thread that switches frames (the adapter reader, the
// engine's receive thread) gathers the datagrams for one connection and sends them
// together when the connection changes, the batch is full, or its own batch of input
// ends.
struct SendBatch {
    int32_t connection = 0;
    int count = 0;
    int lengths[kP2pMaxDatagrams] = {};
    uint8_t datagrams[kP2pMaxDatagrams][kP2pMaxDatagramSize] = {};

    void flush() {
        if (count == 0) return;
        P2pDatagram items[kP2pMaxDatagrams];
        for (int i = 0; i < count; ++i) items[i] = P2pDatagram{datagrams[i], lengths[i]};
        p2p_send_datagrams(connection, items, count);
        count = 0;
    }
    void add(int32_t to, const uint8_t* message, int length) {
        if (length <= 0 || length > kP2pMaxDatagramSize) return;
        if (count > 0 && (to != connection || count == kP2pMaxDatagrams)) flush();
        connection = to;
        std::memcpy(datagrams[count], message, static_cast<size_t>(length));
        lengths[count++] = length;
    }
};

SendBatch& thread_send_batch() {
    thread_local std::unique_ptr<SendBatch> batch = std::make_unique<SendBatch>();
    return *batch;
}

class EnginePorts : public GatewayPorts {
public:
    explicit EnginePorts(TapAdapter& adapter) : adapter_(adapter) {}
    void write_stream(int32_t connection, const uint8_t* message, int length) override {
        // A reply waits for buffers for a short while; a client that stops reading its
        // stream loses it rather than stalling every other client.
        int offset = 0;
        for (int tries = 0; tries < 400 && offset < length; ++tries) {
            int accepted = p2p_write(connection, message + offset, length - offset);
            if (accepted < 0) return;
            offset += accepted;
            if (offset < length) sleep_us(5000);
        }
    }
    void send_datagram(int32_t connection, const uint8_t* message, int length) override {
        thread_send_batch().add(connection, message, length);
    }
    // Frames into the adapter come from the engine's receive threads: merged into
    // super-frames when the adapter takes them, by each thread for its connections.
    void write_adapter(const uint8_t* frame, int length) override { writer().write(frame, length); }
    int64_t silence_ms(int32_t connection) override { return p2p_silence_ms(connection); }
    void close_connection(int32_t connection) override { p2p_close(connection); }
    void guard_close(int32_t connection) override { p2p_guard_close(connection); }
    int64_t close_claims(int32_t connection) override { return p2p_close_claims(connection); }
    int64_t refound_count(int32_t connection) override { return p2p_refound_count(connection); }
    void datagram_authentic(int32_t) override { p2p_confirm_source(); }
    void wake_main_loop() override { p2p_wake_waiters(); }

    // The end of a batch of input on the engine's receive thread. What the host answered
    // at once (an echo reply, an acknowledgement) leaves from here, unless the adapter's
    // reader is busy with it already.
    void end_of_received_batch() {
        writer().flush();
        adapter_turn.take_waiting();
        thread_send_batch().flush();
    }

    AdapterTurn adapter_turn;  // the adapter reader's pump and the receive threads

private:
    // Each receive thread merges its own connections' frames: a writer of its own.
    AdapterWriter& writer() {
        thread_local std::unique_ptr<AdapterWriter> writer = std::make_unique<AdapterWriter>(adapter_);
        return *writer;
    }

    TapAdapter& adapter_;
};

Gateway* the_gateway = nullptr;
EnginePorts* the_ports = nullptr;
// Set while the engine runs: our serial stays bound to this key at our rendezvous server.
const ServerProofKey* the_proof_key = nullptr;

bool prove_key(const char* id, const char* challenge, const char* seen_address, char* out,
               int size) {
    if (the_proof_key == nullptr || size <= 0) return false;
    std::string answer = the_proof_key->answer(id, challenge, seen_address);
    if (answer.empty() || answer.size() >= static_cast<size_t>(size)) return false;
    std::memcpy(out, answer.c_str(), answer.size() + 1);
    return true;
}

void on_engine_datagrams(int32_t connection, P2pReceived* datagrams, int count) {
    if (the_gateway != nullptr) the_gateway->on_datagrams(connection, datagrams, count);
}

void on_engine_datagrams_end(int32_t) {
    if (the_ports != nullptr) the_ports->end_of_received_batch();
}

struct AdapterReader {
    TapAdapter* adapter;
    Gateway* gateway;
    AdapterTurn* turn;
    std::atomic<bool>* running;
};

// The adapter pump's sink in the gateway: each frame is switched to its client; the
// datagrams gathered for one client leave together.
class FrameSwitch final : public FrameBatchSink {
public:
    explicit FrameSwitch(Gateway& gateway) : gateway_(gateway) {}
    void take_frames(const FrameBatch& batch) override {
        for (int i = 0; i < batch.count; ++i) {
            gateway_.on_adapter_frame(batch.frames[i], batch.lengths[i]);
        }
    }
    void visit_done() override { thread_send_batch().flush(); }

private:
    Gateway& gateway_;
};

uint32_t read_adapter(void* context) {
    thread_set_name("vv-tap-read");
    auto& reader = *static_cast<AdapterReader*>(context);
    FrameSwitch frame_switch(*reader.gateway);
    AdapterPump pump(*reader.adapter, kMaxAdapterFrame, 0, frame_switch, reader.turn);
    while (reader.running->load()) pump.visit();
    return 0;
}

// Reads every connection's stream and lets go of the ones that ended.
bool serve_connections(Gateway& gateway, std::vector<uint8_t>& buffer) {
    int32_t ids[kMaxConnections];
    int count = p2p_connections(ids, kMaxConnections);
    bool busy = false;
    for (int i = 0; i < count; ++i) {
        ConnectionStatus status;
        if (p2p_query(ids[i], &status) != 0) continue;
        if (status.state < 0 || gateway.channel_ended(ids[i])) {
            gateway.on_connection_gone(ids[i]);
            p2p_close(ids[i]);
            continue;
        }
        gateway.show_client_where_we_are(ids[i]);
        int length = p2p_read(ids[i], buffer.data(), kMaxStreamMessage);
        if (length <= 0) continue;
        busy = true;
        gateway.on_stream_message(ids[i], buffer.data(), length);
    }
    return busy;
}

// The gateway's own address on its adapter, so that the host answers clients on the
// tunnel network and routes for them. A fault is logged: the tunnel still switches frames.
void put_own_address(TapAdapter& adapter, const GatewayConfig& config) {
    if (!config.assign_address) return;
    int prefix = mask_prefix_length(config.netmask.c_str(), config.netmask.size() + 1);
    if (!host_system_default().set_address(adapter.if_index, config.address.c_str(), prefix)) {
        log_error(kComponent, "cannot put %s/%d on %s", config.address.c_str(), prefix,
                  adapter.guid);
        return;
    }
    log_info(kComponent, "%s has address %s/%d", adapter.guid, config.address.c_str(), prefix);
}

// A readable password is anyone's who reads the file or a backup of it.
void warn_readable_passwords(const std::string& config_path, const GatewayConfig& config) {
    for (const std::string& name : accounts_with_readable_passwords(config)) {
        log_warning(kComponent,
                    "%s: account \"%s\" stores its password readable: replace it with a "
                    "password_hash (varaved-gateway --hash-password)",
                    config_path.c_str(), name.c_str());
    }
}

std::optional<GatewayConfig> read_config(const std::string& config_path) {
    std::ifstream file(config_path);
    if (!file) {
        log_errno(LogLevel::error, errno, kComponent, "cannot read %s", config_path.c_str());
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    auto config = parse_gateway_config(text.str(), error);
    if (config) {
        const char* strict = std::getenv("VARAVED_GATEWAY_CLOSE_ON_UNKNOWN");
        config->close_on_unknown_types = strict != nullptr && std::strcmp(strict, "1") == 0;
    }
    if (!config) {
        log_error(kComponent, "%s: %s", config_path.c_str(), error.c_str());
    } else {
        log_info(kComponent, "%s: serial %s, %zu accounts, mtu %d", config_path.c_str(),
                 config->serial.c_str(), config->accounts.size(), config->mtu);
        warn_readable_passwords(config_path, *config);
    }
    return config;
}

// The long-term key, made on first start. Even with encryption "off" the key is kept, so
// that turning encryption on later does not change what clients pinned.
bool load_key(const GatewayConfig& config, const std::string& config_path, KeyPair* key) {
    std::string path = key_file_path(config, config_path);
    std::string error;
    // On a fresh host /var/lib/varaved does not exist yet: it is made (0700) for the key.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_folders(path.substr(0, slash));
    if (!secure_init() || !key_pair_load_or_create(path, key, &error)) {
        log_error(kComponent, "key file %s: %s", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// "2026-12-20 09:00:00 UTC"
std::string utc_text(int64_t seconds) {
    std::time_t at = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[40] = "?";
    if (gmtime_r(&at, &parts) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    }
    return text;
}

// What a running gateway proves at the rendezvous server (see key_rotation.h).
bool load_rendezvous_identity(const std::string& key_path, const KeyPair& key, KeyPair* out) {
    std::string error;
    if (rendezvous_identity(key_path, key, out, &error)) return true;
    log_error(kComponent, "rendezvous key: %s", error.c_str());
    return false;
}

void print_rotation(const PendingRotation& rotation) {
    std::printf("next key: %s\nnext fingerprint: %s\nswitch at: %lld (%s)\n",
                key_to_text(rotation.next.public_key).c_str(),
                key_fingerprint(rotation.next.public_key).c_str(),
                static_cast<long long>(rotation.switch_at),
                utc_text(rotation.switch_at).c_str());
}

int show_key(const std::string& config_path) {
    auto config = read_config(config_path);
    if (!config) return 2;
    KeyPair key;
    if (!load_key(*config, config_path, &key)) return 2;
    std::printf("public key: %s\nfingerprint: %s\nshort fingerprint: %s\n",
                key_to_text(key.public_key).c_str(), key_fingerprint(key.public_key).c_str(),
                key_fingerprint_short(key.public_key).c_str());
    // What a rendezvous server's bindings file shows for this gateway's serial.
    std::string path = key_file_path(*config, config_path);
    KeyPair identity;
    if (!load_rendezvous_identity(path, key, &identity)) return 2;
    ServerProofKey proof_key(identity);
    std::printf("rendezvous key: %s\n", proof_key_to_text(proof_key.public_key()).c_str());
    PendingRotation rotation;
    std::string error;
    if (rotation_read(path, &rotation, &error)) print_rotation(rotation);
    if (!error.empty()) log_error(kComponent, "key rotation: %s", error.c_str());
    return 0;
}

// The account password limits of a login, which a hash must not promise beyond.
std::string check_new_password(const std::string& password) {
    if (password.size() > kMaxLoginText) {
        return "a login carries at most 31 characters of password";
    }
    if (password == kExamplePassword) return "that is the example file's password";
    return {};
}

// Twice on a terminal, where a typing error goes unseen; once from a pipe.
std::optional<std::string> read_password_twice() {
    std::string password = read_secret_line("password: ");
    if (stdin_is_terminal()) {
        std::string again = read_secret_line("again: ");
        bool same = again == password;
        explicit_bzero(again.data(), again.size());
        if (!same) {
            explicit_bzero(password.data(), password.size());
            log_error(kComponent, "the two passwords differ");
            return std::nullopt;
        }
    }
    return password;
}

// --hash-password: a password read from the terminal (not echoed) or standard input,
// printed as the password_hash of an [[account]] entry. Never from the command line,
// where other users and the shell's history would see it.
int hash_password() {
    std::optional<std::string> password = read_password_twice();
    if (!password) return 2;
    std::string error = check_new_password(*password);
    if (!error.empty()) {
        explicit_bzero(password->data(), password->size());
        log_error(kComponent, "%s", error.c_str());
        return 2;
    }
    std::string hash = password_hash_make(*password);
    explicit_bzero(password->data(), password->size());
    if (hash.empty()) {
        log_error(kComponent, "hashing the password failed: out of memory");
        return 1;
    }
    std::printf("password_hash = \"%s\"\n", hash.c_str());
    return 0;
}

// --check-config: the file as a start would read it, without starting; 0 when it reads.
int check_config(const std::string& config_path) {
    auto config = read_config(config_path);  // a fault is logged with its line
    if (!config) return 2;
    std::printf("%s: fine: serial %s, %zu accounts, %zu routes\n", config_path.c_str(),
                config->serial.c_str(), config->accounts.size(), config->routes.size());
    return 0;
}

// --rotate-key: the next key and its time; the running gateway announces it once it
// reads it (at a reload or its next start).
int rotate_key(const std::string& config_path, int64_t grace_seconds) {
    auto config = read_config(config_path);
    if (!config) return 2;
    KeyPair key;
    if (!load_key(*config, config_path, &key)) return 2;
    PendingRotation rotation;
    std::string error = rotation_begin(key_file_path(*config, config_path),
                                       wall_seconds(nullptr), grace_seconds, &rotation);
    if (!error.empty()) {
        log_error(kComponent, "key rotation: %s", error.c_str());
        return 1;
    }
    print_rotation(rotation);
    std::printf("Reload the running gateway (systemctl reload varaved-gateway): it announces "
                "the next key to its clients, which pin it ahead, and switches at that time.\n");
    return 0;
}

// The rotation under way, if any, announced to the clients (at the start and at reloads).
void take_rotation(const std::string& key_path, Gateway& gateway) {
    PendingRotation rotation;
    std::string error;
    if (!rotation_read(key_path, &rotation, &error)) {
        if (!error.empty()) log_error(kComponent, "key rotation: %s", error.c_str());
        return;
    }
    gateway.set_next_key(rotation.next, rotation.switch_at);
    log_notice(kComponent, "key rotation: the next key %s is announced to clients; the switch "
               "is at %s", key_fingerprint(rotation.next.public_key).c_str(),
               utc_text(rotation.switch_at).c_str());
}

// The rotation's time has come: new handshakes use the next key, the files follow.
void switch_key_when_due(const std::string& key_path, Gateway& gateway) {
    if (!gateway.switch_key_if_due(wall_seconds(nullptr))) return;
    std::string failed = rotation_finish(key_path);
    if (!failed.empty()) {
        log_error(kComponent, "key rotation: %s (the new key is in use until the next start)",
                  failed.c_str());
    }
    log_notice(kComponent, "key rotation: switched to the key %s; live sessions stay, clients "
               "that did not pin it ahead are refused until they accept it",
               key_fingerprint(gateway.public_key()).c_str());
}

// The fields the running engine and handshake hold: a change waits for a restart.
void warn_fixed_fields(const GatewayConfig& running, const GatewayConfig& next) {
    const struct {
        const char* key;
        bool changed;
    } fields[] = {
        {"serial", running.serial != next.serial},
        {"rendezvous", running.rendezvous_host != next.rendezvous_host ||
                           running.rendezvous_port != next.rendezvous_port},
        {"key_file", running.key_file != next.key_file},
        {"interface", running.interface != next.interface},
    };
    for (const auto& field : fields) {
        if (field.changed) {
            log_warning(kComponent, "reload: a changed %s takes effect at the next start",
                        field.key);
        }
    }
}

// SIGHUP: the file again. A file that does not read keeps the configuration running
// (read_config has logged the fault with its line); the sessions of removed accounts end.
void reload_config(const std::string& config_path, GatewayConfig& running, Gateway& gateway,
                   TapAdapter& adapter) {
    std::optional<GatewayConfig> next = read_config(config_path);
    if (!next) {
        log_error(kComponent, "reload: %s is refused; the configuration running stays",
                  config_path.c_str());
        return;
    }
    warn_fixed_fields(running, *next);
    take_rotation(key_file_path(running, config_path), gateway);
    size_t accounts = next->accounts.size();
    std::vector<int32_t> ended = gateway.reload(*next);
    thread_send_batch().flush();  // the goodbyes
    for (int32_t connection : ended) {
        gateway.on_connection_gone(connection);
        p2p_close(connection);
    }
    next->serial = running.serial;
    next->rendezvous_host = running.rendezvous_host;
    next->rendezvous_port = running.rendezvous_port;
    next->key_file = running.key_file;
    next->interface = running.interface;
    if (next->address != running.address || next->netmask != running.netmask ||
        next->assign_address != running.assign_address) {
        put_own_address(adapter, *next);
    }
    running = std::move(*next);
    log_notice(kComponent, "reloaded %s: %zu accounts; %zu sessions of removed accounts ended",
               config_path.c_str(), accounts, ended.size());
}

// What an operator must know when the rendezvous server turns our serial down.
void log_refused_serial(const std::string& serial) {
    log_warning(kComponent,
                "the rendezvous server refused serial %s: another gateway holds it, or it is "
                "bound to another gateway key (when this gateway's key was replaced on purpose, "
                "free it there: varaved-rendezvous --forget-binding %s); trying again",
                serial.c_str(), serial.c_str());
}

// The line `systemctl status` shows.
std::string gateway_status(const GatewayConfig& config, int rendezvous_state) {
    return "serial " + config.serial + ", rendezvous " + config.rendezvous_host + " state " +
           std::to_string(rendezvous_state);
}

int run(const std::string& config_path) {
    auto config = read_config(config_path);
    if (!config) return 2;
    KeyPair key;
    if (!load_key(*config, config_path, &key)) return 2;
    catch_signal(SIGUSR1, request_totals);
    TapAdapter adapter;
    std::snprintf(adapter.wanted_name, sizeof adapter.wanted_name, "%s",
                  config->interface.c_str());
    if (tap_open_offloaded(adapter) != 0) {
        log_error(kComponent, "cannot open TAP adapter %s (needs CAP_NET_ADMIN; a name in "
                  "use by another program is refused)", config->interface.c_str());
        return 1;
    }
    tap_set_media_status(adapter, 1);
    put_own_address(adapter, *config);
    EnginePorts ports(adapter);
    Gateway gateway(*config, ports, &key);
    the_gateway = &gateway;
    the_ports = &ports;
    std::string key_path = key_file_path(*config, config_path);
    KeyPair identity;
    if (!load_rendezvous_identity(key_path, key, &identity)) return 2;
    take_rotation(key_path, gateway);
    ServerProofKey proof_key(identity);
    the_proof_key = &proof_key;
    EngineCallbacks callbacks;
    callbacks.on_datagram_batch = on_engine_datagrams;
    callbacks.on_datagrams_end = on_engine_datagrams_end;
    callbacks.prove_key = prove_key;
    // Each core receives and opens the frames of its share of the clients.
    p2p_set_receive_threads(static_cast<int>(std::thread::hardware_concurrency()));
    if (p2p_start(config->rendezvous_host.c_str(), config->rendezvous_port, config->serial.c_str(),
                  &callbacks) != 0) {
        log_error(kComponent, "the engine did not start");
        tap_close(adapter);
        return 1;
    }
    std::printf("varaved-gateway: serial %s, adapter %s, rendezvous %s port %u, offloads %s\n",
                config->serial.c_str(), adapter.guid, config->rendezvous_host.c_str(),
                unsigned{config->rendezvous_port}, adapter.offload ? "on" : "off");
    static const char* const kModes[] = {"preferred", "required", "off"};
    std::printf("varaved-gateway: encryption %s, gateway key %s\n",
                kModes[static_cast<int>(config->encryption)],
                key_fingerprint(key.public_key).c_str());
    std::fflush(stdout);
    std::atomic<bool> running{true};
    AdapterReader reader{&adapter, &gateway, &ports.adapter_turn, &running};
    ThreadHandle reader_thread = thread_start(nullptr, nullptr, read_adapter, &reader);
    relay_signals(p2p_wake_waiters);  // the main loop sleeps until news or a deadline
    catch_stop_signals(request_stop);
    catch_reload_signal(request_reload);
    // The adapter is open and the engine runs: clients can be served as soon as the
    // rendezvous server answers, which is not waited for (it may be away for long).
    notify_ready();
    std::vector<uint8_t> buffer(kMaxStreamMessage + 1);
    int shown_state = -100;
    uint64_t seen = 0;
    while (stop_requested == 0) {
        int state = p2p_server_state();
        if (state != shown_state) {
            std::printf("varaved-gateway: rendezvous state %d\n", state);
            std::fflush(stdout);
            if (state == -2) log_refused_serial(config->serial);
            shown_state = state;
            notify_status(gateway_status(*config, state).c_str());
        }
        if (reload_requested != 0) {
            reload_requested = 0;
            reload_config(config_path, *config, gateway, adapter);
        }
        if (totals_requested != 0) {
            totals_requested = 0;
            std::fprintf(stderr, "%s\n", gateway.security_line().c_str());
        }
        switch_key_when_due(key_path, gateway);
        bool busy = serve_connections(gateway, buffer);
        thread_send_batch().flush();  // the channels' probes and their answers
        if (!busy) p2p_wait_activity(&seen, gateway.rest_ms(kLongestRestMs));
    }
    notify_stopping();
    // Every client learns inside its channel that the gateway ends, not from a PEER_CLOSE
    // anyone could forge.
    gateway.say_goodbye_to_all();
    thread_send_batch().flush();
    running = false;
    tap_close(adapter);
    thread_stop(reader_thread, nullptr);
    p2p_stop();
    the_gateway = nullptr;
    the_ports = nullptr;
    the_proof_key = nullptr;
    std::printf("varaved-gateway: stopped\n");
    return 0;
}

}  // namespace
}  // namespace varaved::gateway

int main(int argc, char** argv) {
    CLI::App app{"varaved-gateway: the remote end of VaraVED tunnels"};
    int verbose = 0;
    app.set_version_flag("--version", std::string("varaved-gateway ") + VARAVED_VERSION)
        ->trigger_on_parse();  // before any check of required options
    app.add_flag("-v,--verbose", verbose, "more detail on standard error: -v info, -vv debug");
    std::string config = "/etc/varaved/gateway.toml";
    app.add_option("-c,--config", config, "configuration file (TOML)")->capture_default_str();
    bool show_key = false;
    app.add_flag("--show-key", show_key,
                 "print the gateway's public key and its fingerprint (making the key file "
                 "when it is missing) and exit");
    bool check = false;
    app.add_flag("--check-config", check,
                 "read the configuration file as a start would, report a fault with its line, "
                 "and exit (0 when it reads)");
    bool hash = false;
    app.add_flag("--hash-password", hash,
                 "read a password (twice from a terminal, once from standard input), print "
                 "its argon2id hash as an account's password_hash line, and exit");
    bool rotate_key = false;
    app.add_flag("--rotate-key", rotate_key,
                 "make the next key, which the gateway announces to its clients when it reads "
                 "it (reload) and switches to after the grace period, and exit");
    int64_t grace = 7 * 24 * 3600;
    app.add_option("--grace", grace, "seconds from --rotate-key to the switch")
        ->check(CLI::Range(int64_t{1}, int64_t{366} * 24 * 3600))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    varaved::log_set_verbosity(verbose);
    if (hash) return varaved::gateway::hash_password();
    if (check) return varaved::gateway::check_config(config);
    if (show_key) return varaved::gateway::show_key(config);
    if (rotate_key) return varaved::gateway::rotate_key(config, grace);
    return varaved::gateway::run(config);
}
