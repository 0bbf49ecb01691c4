// varaved-peertest: drives two engines against each other for the laboratory.
//
//   serve    registers (a fixed id with --fixed-id) and answers every incoming
//            connection: messages and datagrams that begin with 'E' are echoed, 'D' are
//            counted and dropped, 'S' asks for the counts, 'C' makes it close.
//   connect  connects to --peer and runs the checks and measurements asked for,
//            printing one "key value" line per result; with --setups N it only counts
//            how many of N connection set-ups, one after another, end connected
//            (each "setup_state" line also tells the wall clock time it ended, and
//            --setup-pause spaces them out);
//            --send writes given raw bytes on the stream (the laboratory's stranger
//            talking to a gateway).
#include <CLI/CLI.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "engine/rendezvous/p2p.h"
#include "engine/runtime/runtime.h"
#include "log/log.h"
#include "secure/secure.h"
#include "secure/server_proof.h"

namespace varaved::peertest {
namespace {

constexpr int kMaxMessage = 10240;
constexpr int kReadBuffer = 16384;
constexpr uint32_t kPollUs = 2000;

volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

double seconds_since(const Timestamp& start) { return elapsed_us(start) / 1e6; }

bool wait_for(const std::function<bool()>& condition, double seconds) {
    Timestamp start;
    clock_now(&start, nullptr);
    while (stop_requested == 0 && seconds_since(start) < seconds) {
        if (condition()) return true;
        sleep_us(kPollUs);
    }
    return condition();
}

bool wait_registered(double seconds) {
    return wait_for([] { return p2p_server_state() == 1; }, seconds);
}

// --- serve -----------------------------------------------------------------------------

std::atomic<uint64_t> dropped_bytes{0};
std::atomic<uint64_t> dropped_datagrams{0};

int echo_datagram(int32_t id, const uint8_t* data, int32_t length) {
    if (length > 0 && data[0] == 'E') {
        p2p_send_datagram(id, data, length);
    } else if (length > 0 && data[0] == 'D') {
        dropped_datagrams.fetch_add(1);
    }
    return 0;
}

// Writes all of a message, waiting for buffers; false when the connection failed.
bool write_all(int32_t id, const uint8_t* data, int length, double seconds = 30) {
    int offset = 0;
    return wait_for(
        [&] {
            int accepted = p2p_write(id, data + offset, length - offset);
            if (accepted < 0) return true;
            offset += accepted;
            return offset == length;
        },
        seconds) &&
           offset == length;
}

void answer_message(int32_t id, std::vector<uint8_t>& message, int length) {
    switch (message[0]) {
        case 'E': write_all(id, message.data(), length); break;
        case 'D': dropped_bytes.fetch_add(static_cast<uint64_t>(length)); break;
        case 'S': {
            char counts[64];
            int n = std::snprintf(counts, sizeof counts, "S%llu %llu",
                                  static_cast<unsigned long long>(dropped_bytes.load()),
                                  static_cast<unsigned long long>(dropped_datagrams.load()));
            write_all(id, reinterpret_cast<uint8_t*>(counts), n + 1);
            dropped_bytes = 0;
            dropped_datagrams = 0;
            break;
        }
        case 'C': p2p_close(id); break;
        default: break;
    }
}

// --prove-key: the fixed id is registered with this key's proof, as a gateway does.
std::unique_ptr<ServerProofKey> proof_key;

bool prove_key(const char* id, const char* challenge, const char* seen, char* out, int size) {
    std::string answer = proof_key->answer(id, challenge, seen);
    if (answer.empty() || answer.size() >= static_cast<size_t>(size)) return false;
    std::memcpy(out, answer.c_str(), answer.size() + 1);
    return true;
}

bool load_proof_key(const std::string& path) {
    KeyPair key;
    std::string error;
    if (!secure_init() || !key_pair_load_or_create(path, &key, &error)) {
        std::fprintf(stderr, "varaved-peertest: key file %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    proof_key = std::make_unique<ServerProofKey>(key);
    return true;
}

int run_serve(const std::string& server, uint16_t port, const std::string& fixed_id,
              const std::string& key_file) {
    EngineCallbacks callbacks;
    callbacks.on_datagram = echo_datagram;
    if (!key_file.empty()) {
        if (!load_proof_key(key_file)) return 2;
        callbacks.prove_key = prove_key;
    }
    if (p2p_start(server.c_str(), port, fixed_id.c_str(), &callbacks) != 0) return 3;
    bool settled = wait_for([] { return p2p_server_state() == 1 || p2p_server_state() == -2; }, 60);
    if (!settled || p2p_server_state() != 1) {
        // "refused": the server turned the registration down (the id is someone else's).
        std::printf("registered %s\n", settled ? "refused" : "no");
        p2p_stop();
        return 1;
    }
    P2pRegistrationInfo info;
    p2p_registration_info(&info);
    std::printf("registered yes\nid %s\n", info.local_id);
    std::fflush(stdout);
    std::vector<uint8_t> message(kReadBuffer);
    int32_t highest_seen = 0;
    int server_state = 1;
    while (stop_requested == 0) {
        bool busy = false;
        // Every change of the registration, so the laboratory sees an endpoint shut out.
        if (int now = p2p_server_state(); now != server_state) {
            server_state = now;
            std::printf("server_state %d\n", server_state);
            std::fflush(stdout);
        }
        // Incoming connections get the ids after the last one handed out.
        for (int32_t id = 1; id <= highest_seen + 8; ++id) {
            ConnectionStatus status;
            if (p2p_query(id, &status) != 0) continue;
            if (id > highest_seen) highest_seen = id;
            int length = p2p_read(id, message.data(), static_cast<int>(message.size()));
            if (length == -2) p2p_close(id);  // failed and drained
            if (length <= 0) continue;
            busy = true;
            answer_message(id, message, length);
        }
        if (!busy) sleep_us(kPollUs);
    }
    p2p_stop();
    return 0;
}

// --- connect ---------------------------------------------------------------------------

struct ConnectOptions {
    std::string peer;
    double connect_timeout = 15;
    int messages = 0;
    bool datagrams = false;
    double bench_seconds = 0;
    int connections = 1;
    bool close_after = false;
    double hold_seconds = 0;
    int setups = 0;
    double setup_pause = 0;
    std::vector<std::string> send_hex;  // stream messages written as they are
};

int32_t open_connection(const ConnectOptions& options, int32_t& state, double& seconds) {
    Timestamp start;
    clock_now(&start, nullptr);
    int32_t id = p2p_connect(options.peer.c_str());
    if (id <= 0) return id;
    ConnectionStatus status;
    wait_for(
        [&] {
            p2p_query(id, &status);
            return status.state != 0;
        },
        options.connect_timeout);
    state = status.state;
    seconds = seconds_since(start);
    std::printf("state %d\nseconds_to_state %.3f\n", state, seconds);
    if (state == 1) std::printf("path_kind %d\npath %s:%d\n", status.path_kind, status.path_text, status.path_port);
    std::fflush(stdout);
    return id;
}

bool read_one(int32_t id, std::vector<uint8_t>& buffer, int& length, double seconds) {
    return wait_for(
        [&] {
            length = p2p_read(id, buffer.data(), static_cast<int>(buffer.size()));
            return length != 0;
        },
        seconds) &&
           length > 0;
}

// Echoed messages of random sizes: every one back whole, in order, in one read.
bool check_messages(int32_t id, int count) {
    std::mt19937 random(12345);
    std::vector<uint8_t> buffer(kReadBuffer);
    int good = 0;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> message(1 + random() % kMaxMessage);
        message[0] = 'E';
        for (size_t j = 1; j < message.size(); ++j) message[j] = static_cast<uint8_t>(random());
        if (!write_all(id, message.data(), static_cast<int>(message.size()))) break;
        int length = 0;
        if (!read_one(id, buffer, length, 30)) break;
        if (length != static_cast<int>(message.size()) ||
            std::memcmp(buffer.data(), message.data(), message.size()) != 0) {
            std::printf("message_mismatch %d (sent %zu, read %d)\n", i, message.size(), length);
            break;
        }
        ++good;
    }
    std::printf("messages_ok %d of %d\n", good, count);
    return good == count;
}

// Writes each hex message on the stream, then prints what comes back within 3 s, a
// "received HEX" line per read: how a stranger who opened a connection of his own talks
// to a gateway in raw tunnel messages.
bool send_raw_messages(int32_t id, const std::vector<std::string>& messages) {
    for (const std::string& hex : messages) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        if (bytes.empty() || !write_all(id, bytes.data(), static_cast<int>(bytes.size()))) return false;
    }
    std::vector<uint8_t> buffer(kReadBuffer);
    int length = 0;
    while (read_one(id, buffer, length, 3)) {
        std::printf("received ");
        for (int i = 0; i < length; ++i) std::printf("%02x", buffer[static_cast<size_t>(i)]);
        std::printf("\n");
    }
    return true;
}

std::atomic<int> datagram_echoes{0};
std::atomic<int> datagram_bad{0};

int count_echo(int32_t, const uint8_t* data, int32_t length) {
    // Every echoed datagram carries its own length in bytes 1-2 and a fill pattern.
    if (length < 3) {  // too short to carry its length
        if (length < 1 || data[0] != 'E') datagram_bad.fetch_add(1);
        datagram_echoes.fetch_add(1);
        return 0;
    }
    int claimed = (data[1] << 8) | data[2];
    bool intact = claimed == length;
    for (int i = 3; i < length && intact; ++i) intact = data[i] == static_cast<uint8_t>(i * 31);
    if (!intact) datagram_bad.fetch_add(1);
    datagram_echoes.fetch_add(1);
    return 0;
}

bool check_datagrams(int32_t id) {
    std::vector<uint8_t> datagram(1500);
    int refused = p2p_send_datagram(id, datagram.data(), 1493);
    std::printf("datagram_1493 %d\n", refused);
    int sent = 0;
    for (int size = 1; size <= 1492; size += (size < 64 ? 1 : 37)) {
        datagram[0] = 'E';
        datagram[1] = static_cast<uint8_t>(size >> 8);
        datagram[2] = static_cast<uint8_t>(size);
        for (int i = 3; i < size; ++i) datagram[i] = static_cast<uint8_t>(i * 31);
        if (p2p_send_datagram(id, datagram.data(), size) == size) ++sent;
        sleep_us(1000);
    }
    datagram[1] = 0x05;
    datagram[2] = 0xD4;  // 1492
    for (int i = 3; i < 1492; ++i) datagram[i] = static_cast<uint8_t>(i * 31);
    if (p2p_send_datagram(id, datagram.data(), 1492) == 1492) ++sent;
    wait_for([&] { return datagram_echoes.load() >= sent; }, 3);
    std::printf("datagrams_sent %d\ndatagrams_echoed %d\ndatagrams_corrupt %d\n", sent,
                datagram_echoes.load(), datagram_bad.load());
    return refused == -3 && datagram_bad.load() == 0;
}

// Asks the peer for its counts of dropped ('D') bytes and datagrams.
bool peer_counts(int32_t id, unsigned long long& bytes, unsigned long long& datagrams) {
    uint8_t request[2] = {'S', 0};
    if (!write_all(id, request, sizeof request)) return false;
    std::vector<uint8_t> buffer(kReadBuffer);
    int length = 0;
    if (!read_one(id, buffer, length, 30)) return false;
    return std::sscanf(reinterpret_cast<char*>(buffer.data()), "S%llu %llu", &bytes, &datagrams) == 2;
}

void bench_stream(int32_t id, double seconds) {
    unsigned long long bytes = 0, datagrams = 0;
    peer_counts(id, bytes, datagrams);  // starts the peer's counts afresh
    std::vector<uint8_t> message(kMaxMessage, 0x5A);
    message[0] = 'D';
    Timestamp start;
    clock_now(&start, nullptr);
    while (stop_requested == 0 && seconds_since(start) < seconds) {
        if (!write_all(id, message.data(), static_cast<int>(message.size()), seconds)) break;
    }
    if (!peer_counts(id, bytes, datagrams)) return;
    double elapsed = seconds_since(start);
    std::printf("stream_mbytes_per_s %.3f\n", static_cast<double>(bytes) / elapsed / 1e6);
}

void bench_datagrams(int32_t id, double seconds) {
    unsigned long long bytes = 0, datagrams = 0;
    peer_counts(id, bytes, datagrams);
    std::vector<uint8_t> datagram(1400, 0x5A);
    datagram[0] = 'D';
    Timestamp start;
    clock_now(&start, nullptr);
    unsigned long long sent = 0;
    // Paced at about 20,000 per second so the sender does not just fill its own queue.
    while (stop_requested == 0 && seconds_since(start) < seconds) {
        for (int burst = 0; burst < 20; ++burst) {
            if (p2p_send_datagram(id, datagram.data(), static_cast<int>(datagram.size())) > 0) ++sent;
        }
        sleep_us(1000);
    }
    double elapsed = seconds_since(start);
    sleep_us(200000);
    if (!peer_counts(id, bytes, datagrams)) return;
    std::printf("datagrams_per_s_sent %.0f\ndatagrams_per_s_received %.0f\n",
                static_cast<double>(sent) / elapsed, static_cast<double>(datagrams) / elapsed);
}

// Seconds since the epoch, to the millisecond: the laboratory compares the end of a
// set-up with the moments it changed something elsewhere.
double wall_clock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Set-ups one after another, each closed once it has connected or failed: one
// "setup_state STATE WALL-CLOCK" line per attempt, then "setups_connected K of N".
int count_setups(const ConnectOptions& options) {
    int connected = 0;
    for (int i = 0; i < options.setups && stop_requested == 0; ++i) {
        // Under loss the registration may lapse for a moment: wait for it again.
        wait_registered(60);
        int32_t state = 0;
        double seconds = 0;
        int32_t id = open_connection(options, state, seconds);
        std::printf("setup_state %d %.3f\n", id > 0 ? state : id, wall_clock());
        std::fflush(stdout);
        if (id > 0 && state == 1) ++connected;
        if (id > 0) p2p_close(id);
        if (options.setup_pause > 0) {
            wait_for([] { return false; }, options.setup_pause);
        }
    }
    std::printf("setups_connected %d of %d\n", connected, options.setups);
    std::fflush(stdout);
    return connected;
}

int run_connect(const std::string& server, uint16_t port, const ConnectOptions& options) {
    EngineCallbacks callbacks;
    callbacks.on_datagram = count_echo;
    if (p2p_start(server.c_str(), port, nullptr, &callbacks) != 0) return 3;
    if (!wait_registered(60)) {
        std::printf("registered no\n");
        p2p_stop();
        return 1;
    }
    if (options.setups > 0) {
        int connected = count_setups(options);
        p2p_stop();
        return connected == options.setups ? 0 : 1;
    }
    bool ok = true;
    int32_t id = 0;
    int32_t state = 0;
    for (int i = 0; i < options.connections; ++i) {
        double seconds = 0;
        id = open_connection(options, state, seconds);
    }
    if (state == 1) {
        if (options.messages > 0) ok = check_messages(id, options.messages) && ok;
        if (!options.send_hex.empty()) ok = send_raw_messages(id, options.send_hex) && ok;
        if (options.datagrams) ok = check_datagrams(id) && ok;
        if (options.bench_seconds > 0) {
            bench_stream(id, options.bench_seconds);
            bench_datagrams(id, options.bench_seconds);
        }
        if (options.close_after) {
            uint8_t close_request[1] = {'C'};
            write_all(id, close_request, 1);
        }
        if (options.hold_seconds > 0) {
            ConnectionStatus status;
            wait_for(
                [&] {
                    p2p_query(id, &status);
                    return status.state < 0;
                },
                options.hold_seconds);
            std::printf("final_state %d\n", status.state);
        }
        ConnectionStatus status;
        p2p_query(id, &status);
        std::printf("send_packets %u\nsend_avg_kib_s %.1f\nsend_retrans_percent %.1f\n",
                    status.send_packets, status.send_avg_rate, status.send_retrans_percent);
    }
    std::fflush(stdout);
    p2p_stop();
    return state == 1 && ok ? 0 : 1;
}

}  // namespace
}  // namespace varaved::peertest

int main(int argc, char** argv) {
    using namespace varaved::peertest;
    CLI::App app{"varaved-peertest: two engines against each other, for the laboratory"};
    int verbose = 0;
    app.set_version_flag("--version", std::string("varaved-peertest ") + VARAVED_VERSION)
        ->trigger_on_parse();  // before any check of required options
    app.add_flag("-v,--verbose", verbose, "more detail on standard error: -v info, -vv debug");
    app.require_subcommand(1);
    app.fallthrough();  // -v and --version also after the subcommand
    std::string server;
    uint16_t port = 8888;
    app.add_option("-s,--server", server, "rendezvous server address")->required();
    app.add_option("-p,--port", port, "rendezvous server port")->capture_default_str();

    std::string fixed_id;
    CLI::App* serve = app.add_subcommand("serve", "register and answer incoming connections");
    serve->add_option("--fixed-id", fixed_id, "register this id (else a generated one)");
    std::string key_file;
    serve->add_option("--prove-key", key_file,
                      "prove this key file's key with the fixed id (made when missing)");

    ConnectOptions options;
    CLI::App* connect = app.add_subcommand("connect", "connect to a peer and check the link");
    connect->add_option("--peer", options.peer, "the peer's id")->required();
    connect->add_option("--timeout", options.connect_timeout, "seconds to wait for a state");
    connect->add_option("--messages", options.messages, "echoed messages to check");
    connect->add_flag("--datagrams", options.datagrams, "check datagrams of 1 to 1492 bytes");
    connect->add_option("--bench", options.bench_seconds, "seconds of stream and datagram load");
    connect->add_option("--connections", options.connections, "connections to open, one after another");
    connect->add_flag("--close", options.close_after, "ask the peer to close the connection");
    connect->add_option("--send", options.send_hex, "hex stream messages to write as they are")
        ->check([](const std::string& hex) {
            const bool is_hex = hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            return is_hex && !hex.empty() && hex.size() % 2 == 0 ? std::string() : "not hex bytes";
        });
    connect->add_option("--hold", options.hold_seconds, "seconds to wait for the connection to fail");
    connect->add_option("--setups", options.setups,
                        "set-ups to count, one after another, each closed");
    connect->add_option("--setup-pause", options.setup_pause, "seconds between two set-ups")
        ->check(CLI::Range(0.0, 3600.0));
    CLI11_PARSE(app, argc, argv);
    varaved::log_set_verbosity(verbose);

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    if (serve->parsed()) return run_serve(server, port, fixed_id, key_file);
    return run_connect(server, port, options);
}
