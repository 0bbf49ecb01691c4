// varaved-rendezvous-load: drives real varaved-rendezvous daemons on loopback with many
// simulated endpoints and reports what they sustain: requests per second, reply
// latency, and the memory their tables cost.
//
// One daemon (the default): its memory per 10,000 endpoints. Several instances sharing
// one Redis (--instances 3): a redis-server and the instances on 127.0.0.1, .2, .3 are
// started (or, with --running and --redis, the ones already there are used); the
// endpoints are spread over the instances, and besides the rates the tool measures
// introductions ACROSS instances (an endpoint at one instance asks it for an endpoint
// at the next: from that SRV_CONNECT until the forwarded SRV_CONNECT reaches the
// addressee's socket) and Redis's used_memory per endpoint recorded.
//
// The endpoints sit behind many source addresses (127.1.x.y), a few dozen ids each, as
// clients behind shared NATs would; every source address is one socket and speaks to
// one instance. Half the endpoints hold fixed ids (SRV_REGISTER, then fixed-id
// keep-alives and renewals), the other half generated ids (SRV_KEEPALIVE only). A
// bounded window of outstanding requests keeps the socket buffers from overflowing, so
// what is measured is the daemons' pace rather than the kernel's drops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/net/net.h"
#include "engine/runtime/runtime.h"
#include "engine/wire/wire.h"
#include "log/log.h"

namespace {

using namespace varaved;
using Clock = std::chrono::steady_clock;

constexpr int kConnectFields = 11;
// A request (or an introduction) unanswered this long counts as lost.
constexpr auto kLostAfter = std::chrono::seconds(2);

struct Options {
    std::string daemon;
    uint16_t port = 28888;
    size_t endpoints = 10000;
    size_t ids_per_source = 50;
    size_t window = 64;
    double seconds = 5.0;
    // Several instances on one Redis.
    size_t instances = 1;
    std::vector<std::string> addresses;  // default 127.0.0.1 ... 127.0.0.N
    std::string redis;                   // "host:port" of a running Redis; empty: start one
    uint16_t redis_port = 26379;
    std::string redis_server = "redis-server";
    std::string redis_cli = "redis-cli";
    bool running = false;  // the instances already run at `addresses`
    bool start_redis = false;  // no --redis given: the tool runs its own
    double register_seconds = 300;
    size_t introductions = 20000;

    bool scaled() const { return instances > 1 || !redis.empty() || running; }
};

// The daemon binary built beside this tool: <build>/bench/rendezvous_load/ holds this
// program, <build>/daemons/rendezvous/ the daemon.
std::string default_daemon_path() {
    char self[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = length > 0 ? std::string(self, static_cast<size_t>(length)) : ".";
    return path.substr(0, path.rfind('/')) + "/../../daemons/rendezvous/varaved-rendezvous";
}

// --- processes under load ---------------------------------------------------------------

class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Runs `args` (looked up in PATH when it names no folder); with `quiet` its output
    // goes to /dev/null.
    bool start(std::vector<std::string> args, bool quiet = false) {
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            if (quiet) {
                int null = open("/dev/null", O_WRONLY);
                if (null >= 0) {
                    dup2(null, STDOUT_FILENO);
                    dup2(null, STDERR_FILENO);
                }
            }
            std::vector<char*> argv;
            for (std::string& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
            _exit(127);
        }
        return true;
    }

    // User and system CPU seconds so far, or 0 when the process is gone.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t paren = text.rfind(')');
        if (paren == std::string::npos) return 0;
        std::istringstream fields(text.substr(paren + 2));
        std::string field;
        double ticks = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number >= 14) ticks += std::atof(field.c_str());
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // Resident memory in KiB, or -1 when the process is gone.
    long rss_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
        }
        return true;
    }

    // SIGTERM, then up to five seconds for it to finish its last words.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int wait = 0; wait < 500; ++wait) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            usleep(10000);
        }
        std::fprintf(stderr, "process %d ignored SIGTERM; killing it\n", static_cast<int>(pid_));
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    ~Process() { stop(); }

private:
    pid_t pid_ = 0;
};

// The daemon's command line for one instance of the run.
std::vector<std::string> daemon_args(const Options& options, const std::string& address,
                                     size_t index) {
    std::vector<std::string> args = {
        options.daemon, "-a", address, "-p", std::to_string(options.port),
        // Room for everyone, and nobody forgotten while the run lasts.
        "--max-endpoints", std::to_string(options.endpoints + 1000),
        "--max-per-address", std::to_string(std::max<size_t>(options.ids_per_source, 1)),
        "--expire", "86400", "--keepalive-interval", "60"};
    if (options.scaled()) {
        // Introductions are measured up to the addressee; a relay pair per introduction
        // would only measure how fast sockets are bound.
        for (const char* arg : {"--redis", options.redis.c_str(), "--no-relay", "--instance"}) {
            args.emplace_back(arg);
        }
        args.push_back("load-" + std::to_string(index + 1));
    }
    return args;
}

// --- Redis, through redis-cli -------------------------------------------------------------

class RedisProbe {
public:
    RedisProbe(std::string cli, const std::string& host_port) : cli_(std::move(cli)) {
        size_t colon = host_port.rfind(':');
        host_ = host_port.substr(0, colon);
        port_ = colon == std::string::npos ? "6379" : host_port.substr(colon + 1);
    }

    // The command's answer, or "" when redis-cli could not run or reach the server.
    std::string command(const std::string& words) const {
        std::string line = cli_ + " -h " + host_ + " -p " + port_ + " " + words + " 2>/dev/null";
        FILE* pipe = popen(line.c_str(), "r");
        if (pipe == nullptr) return "";
        std::string out;
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
        return out;
    }

    bool answers() const { return command("PING").rfind("PONG", 0) == 0; }

    // INFO cpu's used_cpu_sys + used_cpu_user in seconds (0 when it cannot be read).
    double cpu_seconds() const {
        std::string info = command("INFO cpu");
        double total = 0;
        for (const char* field : {"used_cpu_sys:", "used_cpu_user:"}) {
            size_t at = info.find(field);
            if (at != std::string::npos) total += std::atof(info.c_str() + at + std::strlen(field));
        }
        return total;
    }

    // INFO memory's used_memory in bytes, or -1.
    long long used_memory() const {
        std::string info = command("INFO memory");
        size_t at = info.find("used_memory:");
        return at == std::string::npos ? -1 : std::atoll(info.c_str() + at + 12);
    }

    long long keys() const {
        std::string answer = command("DBSIZE");
        return answer.empty() ? -1 : std::atoll(answer.c_str());
    }

    // Waits until the key count stops changing for a second (the instances send their
    // writes in batches), at most `seconds`.
    void settle(double seconds) const {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        long long last = -2;
        int same = 0;
        while (Clock::now() < deadline && same < 2) {
            long long now = keys();
            same = now == last ? same + 1 : 0;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

private:
    std::string cli_;
    std::string host_;
    std::string port_;
};

// --- simulated endpoints ----------------------------------------------------------------

struct Endpoint {
    std::string id;
    bool fixed = false;
    size_t instance = 0;
    size_t source = 0;  // index of the socket it speaks from
    unsigned sent = 0;
};

struct Outstanding {
    Clock::time_point sent_at;
    uint16_t expected_type;
};

struct Source {
    int socket = 0;
    size_t instance = 0;
    std::deque<Outstanding> waiting;  // oldest first
    size_t arrivals_expected = 0;     // forwarded introductions on their way here
};

struct Tally {
    uint64_t accepted = 0;
    uint64_t refused = 0;
    uint64_t lost = 0;
    uint64_t mismatched = 0;
    std::vector<int64_t> latency_ns;
    size_t replies() const { return accepted + refused; }

    void add(const Tally& other) {
        accepted += other.accepted;
        refused += other.refused;
        lost += other.lost;
        mismatched += other.mismatched;
        latency_ns.insert(latency_ns.end(), other.latency_ns.begin(), other.latency_ns.end());
    }
};

// One tally per instance.
using Tallies = std::vector<Tally>;

Tally total_of(const Tallies& tallies) {
    Tally total;
    for (const Tally& tally : tallies) total.add(tally);
    return total;
}

// Introductions across instances: forwarded SRV_CONNECTs that reached their addressee.
struct IntroductionTally {
    uint64_t asked = 0;
    uint64_t forwarded = 0;
    uint64_t lost = 0;
    uint64_t stray = 0;  // a forwarded SRV_CONNECT nobody waited for, or for another id
    std::vector<int64_t> latency_ns;
};

struct PendingIntroduction {
    Clock::time_point sent_at;
    size_t target_source;
    std::string target_id;
};

class Load {
public:
    explicit Load(const Options& options) : options_(options) {
        for (const std::string& address : options.addresses) {
            sockaddr_in destination{};
            destination.sin_family = AF_INET;
            destination.sin_port = htons(options.port);
            inet_pton(AF_INET, address.c_str(), &destination.sin_addr);
            destinations_.push_back(destination);
        }
    }

    ~Load() {
        for (Source& source : sources_) socket_close(&source.socket);
    }

    // Endpoint k speaks to instance k % N; each instance's endpoints share its sources.
    bool open_sources() {
        size_t instances = destinations_.size();
        std::vector<size_t> first_source(instances), source_count(instances);
        for (size_t i = 0; i < instances; ++i) {
            size_t members = options_.endpoints / instances + (i < options_.endpoints % instances);
            first_source[i] = sources_.size();
            source_count[i] = (members + options_.ids_per_source - 1) / options_.ids_per_source;
            for (size_t s = 0; s < source_count[i]; ++s) {
                size_t n = sources_.size();
                char address[32];
                std::snprintf(address, sizeof address, "127.1.%zu.%zu", n / 250, n % 250 + 1);
                int socket = udp_open4(0, address);
                if (socket <= 0) {
                    std::fprintf(stderr, "cannot bind a socket to %s\n", address);
                    return false;
                }
                socket_set_nonblocking(socket);
                sources_.push_back(Source{socket, i, {}, 0});
            }
        }
        // Neighbouring endpoints speak from different sources, so the window spreads
        // over many sockets rather than queueing behind one.
        for (size_t k = 0; k < options_.endpoints; ++k) {
            Endpoint endpoint;
            endpoint.fixed = k % 2 == 0;
            endpoint.instance = k % instances;
            size_t rank = k / instances;
            endpoint.source = first_source[endpoint.instance] + rank % source_count[endpoint.instance];
            if (endpoint.fixed) {
                endpoint.id = "gw-load-" + std::to_string(k);
            } else {
                std::string seed = "load:" + std::to_string(k);
                char hex[kMd5TextSize];
                md5_hex(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), hex);
                endpoint.id = hex;
            }
            endpoints_.push_back(std::move(endpoint));
        }
        return true;
    }

    size_t source_count() const { return sources_.size(); }

    // Waits for every instance's first probe reply; `alive` tells whether the daemons
    // still run.
    bool wait_ready(const std::function<bool()>& alive, double seconds) {
        for (size_t instance = 0; instance < destinations_.size(); ++instance) {
            if (!wait_ready_one(first_source_of(instance), alive, seconds)) return false;
        }
        return true;
    }

    // Asks instance 0 for its server list until it names `expected` instances: the
    // instances have seen each other.
    bool wait_listed(size_t expected, double seconds) {
        Source& source = sources_[0];
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            signal_send(source.socket, destination_of(source), sizeof(sockaddr_in),
                        SRV_LIST_REQUEST, "1");
            pollfd waited{source.socket, POLLIN, 0};
            if (poll(&waited, 1, 200) > 0) {
                uint8_t datagram[kSignalMaxDatagram];
                sockaddr_storage from{};
                socklen_t from_length = 0;
                int length = udp_receive_from(source.socket, datagram, sizeof datagram, &from,
                                              &from_length);
                SignalHeader header;
                if (length > 0 && signal_open(datagram, static_cast<size_t>(length), &header) &&
                    header.type == SRV_LIST) {
                    char text[kSignalMaxPayload + 1];
                    signal_payload_text(datagram, header, text, sizeof text);
                    size_t items = text[0] == '\0' ? 0 : 1 + std::count(text, text + std::strlen(text), '|');
                    if (items >= expected) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    }

    // Every endpoint's first message, once each, until `seconds` have passed; the tables
    // fill up. `registered` tells how many endpoints were asked.
    Tallies register_all(double seconds, size_t* registered) {
        Tallies tallies(destinations_.size());
        size_t next = 0;
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while ((next < endpoints_.size() && Clock::now() < deadline) || outstanding_ > 0) {
            while (outstanding_ < options_.window && next < endpoints_.size() &&
                   Clock::now() < deadline) {
                send_next(endpoints_[next++]);
            }
            receive(100, tallies);
            expire_lost(tallies);
        }
        registered_ = next;
        *registered = next;
        return tallies;
    }

    // Keep-alives (and renewals of fixed ids) round the registered population, for a
    // while.
    Tallies sustain(double seconds, double* elapsed) {
        Tallies tallies(destinations_.size());
        size_t next = 0;
        auto start = Clock::now();
        auto deadline = start + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline && registered_ > 0) {
            while (outstanding_ < options_.window) {
                send_next(endpoints_[next]);
                next = (next + 1) % registered_;
            }
            receive(100, tallies);
            expire_lost(tallies);
        }
        *elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // The stragglers still count for latency, not for the rate.
        Tallies rest(destinations_.size());
        drain(rest);
        abandon_outstanding(rest);
        for (size_t i = 0; i < tallies.size(); ++i) {
            tallies[i].latency_ns.insert(tallies[i].latency_ns.end(), rest[i].latency_ns.begin(),
                                         rest[i].latency_ns.end());
            tallies[i].lost += rest[i].lost;
        }
        return tallies;
    }

    // `count` introductions: a generated-id endpoint at instance i asks it for a
    // fixed-id endpoint at instance i + 1. The SRV_CONNECT_REPLYs count as the
    // instances' requests; the forwarded SRV_CONNECTs as introductions.
    Tallies introduce(size_t count, double* elapsed, IntroductionTally& introductions) {
        Tallies tallies(destinations_.size());
        sort_population();
        auto start = Clock::now();
        for (size_t n = 0; n < count; ++n) {
            while (outstanding_ >= options_.window || pending_.size() >= options_.window) {
                receive(100, tallies, &introductions);
                expire_lost(tallies, &introductions);
            }
            if (!send_introduction(n, introductions)) break;
        }
        *elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        drain(tallies, &introductions);
        abandon_outstanding(tallies);
        introductions.lost += pending_.size();
        for (const auto& [connection, pending] : pending_) {
            --sources_[pending.target_source].arrivals_expected;
        }
        pending_.clear();
        return tallies;
    }

private:
    size_t first_source_of(size_t instance) const {
        for (size_t i = 0; i < sources_.size(); ++i) {
            if (sources_[i].instance == instance) return i;
        }
        return 0;
    }

    const sockaddr* destination_of(const Source& source) const {
        return reinterpret_cast<const sockaddr*>(&destinations_[source.instance]);
    }

    bool wait_ready_one(size_t index, const std::function<bool()>& alive, double seconds) {
        Source& source = sources_[index];
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline && alive()) {
            send(source, SRV_PROBE, nullptr, SRV_PROBE_REPLY);
            Tallies tallies(destinations_.size());
            receive(100, tallies);
            outstanding_ -= source.waiting.size();
            source.waiting.clear();
            if (tallies[source.instance].replies() > 0) {
                // Answers to earlier probes may still be on their way; none may be taken
                // for the answer to a measured request.
                usleep(200000);
                uint8_t stray[kSignalMaxDatagram];
                sockaddr_storage from{};
                socklen_t from_length = 0;
                while (udp_receive_from(source.socket, stray, sizeof stray, &from,
                                        &from_length) > 0) {
                }
                return true;
            }
        }
        return false;
    }

    // Waits for what is still on its way, as long as a request may take before it counts
    // as lost: bounded by time, since while answers stream in every wait returns at once.
    void drain(Tallies& tallies, IntroductionTally* introductions = nullptr) {
        auto deadline = Clock::now() + kLostAfter + std::chrono::milliseconds(100);
        while ((outstanding_ > 0 || !pending_.empty()) && Clock::now() < deadline) {
            receive(100, tallies, introductions);
            expire_lost(tallies, introductions);
        }
    }

    // Requests still unanswered at the end of a phase count as lost.
    void abandon_outstanding(Tallies& tallies) {
        for (Source& source : sources_) {
            tallies[source.instance].lost += source.waiting.size();
            outstanding_ -= source.waiting.size();
            source.waiting.clear();
        }
    }

    void send(Source& source, uint16_t type, const char* text, uint16_t expected) {
        int sent = signal_send(source.socket, destination_of(source), sizeof(sockaddr_in), type,
                               text);
        if (sent <= 0) return;
        source.waiting.push_back(Outstanding{Clock::now(), expected});
        ++outstanding_;
    }

    // A fixed id registers first and every tenth time after; in between, and always for
    // a generated id, it keeps alive.
    void send_next(Endpoint& endpoint) {
        Source& source = sources_[endpoint.source];
        if (endpoint.fixed && endpoint.sent % 10 == 0) {
            send(source, SRV_REGISTER, endpoint.id.c_str(), SRV_REGISTER_REPLY);
        } else {
            std::string text = endpoint.id + "|" + std::to_string(kProtocolVersion) + "|4|2|0|" +
                               (endpoint.fixed ? "0" : "1");
            send(source, SRV_KEEPALIVE, text.c_str(), SRV_KEEPALIVE_REPLY);
        }
        ++endpoint.sent;
    }

    // The registered endpoints by instance: who asks (generated ids) and who is asked
    // for (fixed ids).
    void sort_population() {
        requesters_.assign(destinations_.size(), {});
        addressees_.assign(destinations_.size(), {});
        for (size_t k = 0; k < registered_; ++k) {
            const Endpoint& endpoint = endpoints_[k];
            (endpoint.fixed ? addressees_ : requesters_)[endpoint.instance].push_back(k);
        }
    }

    bool send_introduction(size_t n, IntroductionTally& introductions) {
        size_t instances = destinations_.size();
        size_t from = n % instances;
        size_t to = (from + 1) % instances;
        if (requesters_[from].empty() || addressees_[to].empty()) return false;
        const Endpoint& requester = endpoints_[requesters_[from][(n / instances) % requesters_[from].size()]];
        const Endpoint& addressee = endpoints_[addressees_[to][(n * 7 + 3) % addressees_[to].size()]];
        auto connection = static_cast<int32_t>(n + 1);
        // addressee|0 (a new request)|sender|sender's connection|version|NAT type|local
        // addresses|local port|public candidates|third list|relay
        std::string text = addressee.id + "|0|" + requester.id + "|" + std::to_string(connection) +
                           "|" + std::to_string(kProtocolVersion) + "|4|10.0.0.2|40000|||";
        pending_[connection] = PendingIntroduction{Clock::now(), addressee.source, addressee.id};
        ++sources_[addressee.source].arrivals_expected;
        send(sources_[requester.source], SRV_CONNECT, text.c_str(), SRV_CONNECT_REPLY);
        ++introductions.asked;
        return true;
    }

    // A forwarded SRV_CONNECT: "addressee|0|sender|sender's connection|...".
    void on_introduction(char* text, Clock::time_point arrived, IntroductionTally* introductions) {
        char* fields[kConnectFields];
        int count = split_fields(text, fields, kConnectFields, '|');
        auto found = count >= 4 ? pending_.find(text_to_int(fields[3])) : pending_.end();
        if (introductions == nullptr) return;
        if (found == pending_.end() || found->second.target_id != fields[0]) {
            ++introductions->stray;
            return;
        }
        --sources_[found->second.target_source].arrivals_expected;
        introductions->latency_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - found->second.sent_at)
                .count());
        ++introductions->forwarded;
        pending_.erase(found);
    }

    void receive(int timeout_ms, Tallies& tallies, IntroductionTally* introductions = nullptr) {
        std::vector<pollfd> waited;
        std::vector<size_t> index;
        for (size_t i = 0; i < sources_.size(); ++i) {
            if (sources_[i].waiting.empty() && sources_[i].arrivals_expected == 0) continue;
            waited.push_back(pollfd{sources_[i].socket, POLLIN, 0});
            index.push_back(i);
        }
        if (waited.empty()) return;
        if (poll(waited.data(), waited.size(), timeout_ms) <= 0) return;
        for (size_t w = 0; w < waited.size(); ++w) {
            if (waited[w].revents == 0) continue;
            Source& source = sources_[index[w]];
            Tally& tally = tallies[source.instance];
            for (;;) {
                uint8_t datagram[kSignalMaxDatagram];
                sockaddr_storage from{};
                socklen_t from_length = 0;
                int length = udp_receive_from(source.socket, datagram, sizeof datagram, &from,
                                              &from_length);
                if (length <= 0) break;
                auto arrived = Clock::now();
                SignalHeader header;
                if (!signal_open(datagram, static_cast<size_t>(length), &header)) {
                    ++tally.mismatched;
                    continue;
                }
                char text[kSignalMaxPayload + 1];
                signal_payload_text(datagram, header, text, sizeof text);
                if (header.type == SRV_CONNECT) {
                    on_introduction(text, arrived, introductions);
                    continue;
                }
                // An instance answers a renewal of a fixed id only once Redis has, so a
                // keep-alive's reply may overtake it: a reply answers the oldest request
                // of its own kind.
                auto match = std::find_if(source.waiting.begin(), source.waiting.end(),
                                          [&](const Outstanding& waiting) {
                                              return waiting.expected_type == header.type;
                                          });
                if (match == source.waiting.end()) {
                    ++tally.mismatched;
                    continue;
                }
                Outstanding request = *match;
                source.waiting.erase(match);
                --outstanding_;
                (text[0] == '1' && text[1] == '|' ? tally.accepted : tally.refused)++;
                tally.latency_ns.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - request.sent_at)
                        .count());
            }
        }
    }

    // A request unanswered for two seconds is taken as lost, so a dropped datagram does
    // not hold a window slot for ever; the same for an introduction never forwarded.
    void expire_lost(Tallies& tallies, IntroductionTally* introductions = nullptr) {
        auto limit = Clock::now() - kLostAfter;
        for (Source& source : sources_) {
            while (!source.waiting.empty() && source.waiting.front().sent_at < limit) {
                source.waiting.pop_front();
                --outstanding_;
                ++tallies[source.instance].lost;
            }
        }
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.sent_at >= limit) {
                ++it;
                continue;
            }
            --sources_[it->second.target_source].arrivals_expected;
            if (introductions != nullptr) ++introductions->lost;
            it = pending_.erase(it);
        }
    }

    const Options& options_;
    std::vector<sockaddr_in> destinations_;
    std::vector<Source> sources_;
    std::vector<Endpoint> endpoints_;
    size_t outstanding_ = 0;
    size_t registered_ = 0;
    std::vector<std::vector<size_t>> requesters_;
    std::vector<std::vector<size_t>> addressees_;
    std::unordered_map<int32_t, PendingIntroduction> pending_;
};

double percentile_us(std::vector<int64_t>& values, double fraction) {
    if (values.empty()) return 0;
    size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(at), values.end());
    return static_cast<double>(values[at]) / 1000.0;
}

void print_latency(std::vector<int64_t>& values, const char* what = "reply latency   ",
                   const char* counted = "replies") {
    if (values.empty()) return;
    double p50 = percentile_us(values, 0.50);
    double p99 = percentile_us(values, 0.99);
    double max = static_cast<double>(*std::max_element(values.begin(), values.end())) / 1000.0;
    std::printf("  %s p50 %.1f us, p99 %.1f us, max %.1f us (%zu %s)\n", what, p50, p99, max,
                values.size(), counted);
}

bool port_is_free(const std::string& address, uint16_t port) {
    int socket = udp_open4(port, address.c_str());
    if (socket <= 0) return false;
    socket_close(&socket);
    return true;
}

unsigned long long as_count(uint64_t value) { return static_cast<unsigned long long>(value); }

// CPU microseconds per request handled, of the daemons (and of Redis, when it is asked).
struct CpuUse {
    double daemons = 0;
    double redis = -1;  // -1: no Redis
};

void print_cpu(const CpuUse& before, const CpuUse& after, uint64_t requests) {
    if (requests == 0) return;
    const double per = 1e6 / static_cast<double>(requests);
    std::printf("  CPU per request: daemons %.1f us", (after.daemons - before.daemons) * per);
    if (before.redis >= 0) {
        const double redis = (after.redis - before.redis) * per;
        std::printf(", Redis %.1f us, together %.1f us", redis,
                    (after.daemons - before.daemons) * per + redis);
    }
    std::printf("\n");
}

// --- one daemon ---------------------------------------------------------------------------

int run_single(const Options& options, size_t sources) {
    Load load(options);
    if (!load.open_sources()) return 1;
    Process daemon;
    if (!daemon.start(daemon_args(options, options.addresses[0], 0))) {
        std::fprintf(stderr, "cannot start %s\n", options.daemon.c_str());
        return 1;
    }
    if (!load.wait_ready([&] { return daemon.running(); }, 5.0)) {
        std::fprintf(stderr, "the daemon did not answer a probe within 5 s\n");
        return 1;
    }

    long rss_before = daemon.rss_kib();
    const CpuUse cpu_start{daemon.cpu_seconds()};
    auto start = Clock::now();
    size_t registered = 0;
    Tally registration = total_of(load.register_all(options.register_seconds, &registered));
    double registration_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long rss_after = daemon.rss_kib();
    const CpuUse cpu_registered{daemon.cpu_seconds()};

    double elapsed = 0;
    Tally sustained = total_of(load.sustain(options.seconds, &elapsed));
    const CpuUse cpu_sustained{daemon.cpu_seconds()};
    daemon.stop();

    std::printf("\nvaraved-rendezvous under load: %zu endpoints behind %zu source addresses, "
                "window %zu\n",
                options.endpoints, sources, options.window);
    std::printf("registration (one message per endpoint, half SRV_REGISTER, half "
                "SRV_KEEPALIVE):\n");
    std::printf("  %llu accepted, %llu refused, %llu lost in %.2f s (%.0f requests/s)\n",
                as_count(registration.accepted), as_count(registration.refused),
                as_count(registration.lost), registration_seconds,
                static_cast<double>(registration.replies()) / registration_seconds);
    print_latency(registration.latency_ns);
    print_cpu(cpu_start, cpu_registered, registration.replies());
    std::printf("  daemon VmRSS      %ld KiB before, %ld KiB after: %.0f KiB per 10,000 "
                "endpoints\n",
                rss_before, rss_after,
                static_cast<double>(rss_after - rss_before) * 10000.0 /
                    static_cast<double>(registered));
    std::printf("sustained keep-alives and renewals for %.2f s:\n", elapsed);
    std::printf("  %.0f requests/s handled (%llu accepted, %llu refused, %llu lost, %llu "
                "mismatched)\n",
                static_cast<double>(sustained.replies()) / elapsed, as_count(sustained.accepted),
                as_count(sustained.refused), as_count(sustained.lost),
                as_count(sustained.mismatched));
    print_latency(sustained.latency_ns);
    print_cpu(cpu_registered, cpu_sustained, sustained.replies());
    bool clean = registered == options.endpoints && registration.refused == 0 &&
                 registration.lost == 0 && sustained.refused == 0 && sustained.mismatched == 0;
    return clean ? 0 : 1;
}

// --- several instances on one Redis -------------------------------------------------------

// One line per instance and one for all: replies per second and what became of them.
void print_rates(const Options& options, Tallies& tallies, double seconds) {
    for (size_t i = 0; i < tallies.size(); ++i) {
        const Tally& tally = tallies[i];
        std::printf("  instance %-10s %9.0f requests/s (%llu accepted, %llu refused, %llu lost, "
                    "%llu mismatched)\n",
                    options.addresses[i].c_str(), static_cast<double>(tally.replies()) / seconds,
                    as_count(tally.accepted), as_count(tally.refused), as_count(tally.lost),
                    as_count(tally.mismatched));
    }
    Tally total = total_of(tallies);
    std::printf("  all %zu instances   %9.0f requests/s (%llu replies in %.2f s)\n", tallies.size(),
                static_cast<double>(total.replies()) / seconds, as_count(total.replies()),
                seconds);
    print_latency(total.latency_ns);
}

bool clean_tallies(const Tallies& tallies) {
    Tally total = total_of(tallies);
    return total.refused == 0 && total.lost == 0 && total.mismatched == 0;
}

int run_scaled(const Options& options, size_t sources) {
    RedisProbe redis(options.redis_cli, options.redis);
    Process redis_server;
    if (options.start_redis) {
        if (redis.answers()) {
            std::fprintf(stderr, "a Redis already answers on %s (use --redis-port)\n",
                         options.redis.c_str());
            return 2;
        }
        redis_server.start({options.redis_server, "--bind", "127.0.0.1", "--port",
                            std::to_string(options.redis_port), "--save", "", "--appendonly",
                            "no"},
                           true);
    }
    for (int wait = 0; wait < 50 && !redis.answers(); ++wait) usleep(100000);
    if (!redis.answers()) {
        std::fprintf(stderr, "no Redis answers on %s through %s\n", options.redis.c_str(),
                     options.redis_cli.c_str());
        return 1;
    }

    Load load(options);
    if (!load.open_sources()) return 1;
    std::vector<Process> instances(options.running ? 0 : options.addresses.size());
    for (size_t i = 0; i < instances.size(); ++i) {
        if (!instances[i].start(daemon_args(options, options.addresses[i], i))) {
            std::fprintf(stderr, "cannot start %s\n", options.daemon.c_str());
            return 1;
        }
    }
    auto alive = [&] {
        for (Process& instance : instances) {
            if (!instance.running()) return false;
        }
        return true;
    };
    if (!load.wait_ready(alive, 10.0)) {
        std::fprintf(stderr, "an instance did not answer a probe within 10 s\n");
        return 1;
    }
    if (!load.wait_listed(options.addresses.size(), 10.0)) {
        std::fprintf(stderr, "the instances did not list each other within 10 s\n");
        return 1;
    }

    auto cpu_now = [&] {
        CpuUse use;
        for (const Process& instance : instances) use.daemons += instance.cpu_seconds();
        use.redis = redis.cpu_seconds();
        return use;
    };
    redis.settle(10.0);
    long long memory_before = redis.used_memory();
    long long keys_before = redis.keys();
    const CpuUse cpu_start = cpu_now();
    auto start = Clock::now();
    size_t registered = 0;
    Tallies registration = load.register_all(options.register_seconds, &registered);
    double registration_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Writes still on their way to Redis belong to the registration's cost.
    redis.settle(60.0);
    const CpuUse cpu_registered = cpu_now();
    long long memory_after = redis.used_memory();
    long long keys_after = redis.keys();

    double sustained_seconds = 0;
    Tallies sustained = load.sustain(options.seconds, &sustained_seconds);
    const CpuUse cpu_sustained = cpu_now();
    double introduction_seconds = 0;
    IntroductionTally introductions;
    Tallies asked = load.introduce(options.introductions, &introduction_seconds, introductions);
    for (Process& instance : instances) instance.stop();
    redis_server.stop();

    Tally registration_total = total_of(registration);
    std::printf("\n%zu varaved-rendezvous instances on Redis %s: %zu endpoints behind %zu "
                "source addresses, window %zu\n",
                options.addresses.size(), options.redis.c_str(), options.endpoints, sources,
                options.window);
    std::printf("registration (one message per endpoint, half SRV_REGISTER, half "
                "SRV_KEEPALIVE): %zu of %zu endpoints asked%s\n",
                registered, options.endpoints,
                registered < options.endpoints ? " (the --register-seconds cap)" : "");
    print_rates(options, registration, registration_seconds);
    print_cpu(cpu_start, cpu_registered, total_of(registration).replies());
    std::printf("  Redis used_memory %.1f MiB before, %.1f MiB after (%lld keys before, %lld "
                "after): %.0f bytes per endpoint recorded (%llu accepted)\n",
                static_cast<double>(memory_before) / 1048576.0,
                static_cast<double>(memory_after) / 1048576.0, keys_before, keys_after,
                registration_total.accepted > 0
                    ? static_cast<double>(memory_after - memory_before) /
                          static_cast<double>(registration_total.accepted)
                    : 0.0,
                as_count(registration_total.accepted));
    std::printf("sustained keep-alives and renewals for %.2f s:\n", sustained_seconds);
    print_rates(options, sustained, sustained_seconds);
    print_cpu(cpu_registered, cpu_sustained, total_of(sustained).replies());
    std::printf("introductions across instances (SRV_CONNECT at one instance for an id at the "
                "next) for %.2f s:\n",
                introduction_seconds);
    print_rates(options, asked, introduction_seconds);
    std::printf("  %llu asked, %llu forwarded to the addressee, %llu lost, %llu stray\n",
                as_count(introductions.asked), as_count(introductions.forwarded),
                as_count(introductions.lost), as_count(introductions.stray));
    print_latency(introductions.latency_ns, "SRV_CONNECT to its forward",
                  "introductions across instances");
    bool clean = registered == options.endpoints && clean_tallies(registration) &&
                 clean_tallies(sustained) && clean_tallies(asked) && introductions.lost == 0 &&
                 introductions.stray == 0 && introductions.forwarded > 0;
    return clean ? 0 : 1;
}

// Room for a socket per source address besides the few the tool needs itself.
bool raise_descriptor_limit(size_t sources) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    rlim_t needed = static_cast<rlim_t>(sources) + 64;
    if (limit.rlim_cur >= needed) return true;
    limit.rlim_cur = std::min(limit.rlim_max, needed);
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur >= needed;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.daemon = default_daemon_path();
    CLI::App app{"varaved-rendezvous-load: loads varaved-rendezvous daemons on loopback (one, or "
                 "several instances on one Redis) and reports their request rates, latencies "
                 "and memory per endpoint"};
    int verbose = 0;
    app.set_version_flag("--version", std::string("varaved-rendezvous-load ") + VARAVED_VERSION)
        ->trigger_on_parse();  // before any check of required options
    app.add_flag("-v,--verbose", verbose, "more detail on standard error: -v info, -vv debug");
    app.add_option("--daemon", options.daemon, "the varaved-rendezvous binary to start")
        ->capture_default_str();
    app.add_option("-p,--port", options.port, "UDP port of the daemons")->capture_default_str();
    app.add_option("-n,--endpoints", options.endpoints, "simulated endpoints, over all instances")
        ->check(CLI::Range(size_t{1}, size_t{1000000}))
        ->capture_default_str();
    app.add_option("--ids-per-source", options.ids_per_source,
                   "endpoint ids behind each source address 127.1.x.y")
        ->check(CLI::Range(size_t{1}, size_t{10000}))
        ->capture_default_str();
    app.add_option("-w,--window", options.window, "requests outstanding at most")
        ->check(CLI::Range(size_t{1}, size_t{4096}))
        ->capture_default_str();
    app.add_option("-t,--seconds", options.seconds, "length of the sustained phase")
        ->check(CLI::Range(0.5, 600.0))
        ->capture_default_str();
    app.add_option("--register-seconds", options.register_seconds,
                   "the registration phase stops asking after this long")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    app.add_option("--instances", options.instances,
                   "instances sharing one Redis, on 127.0.0.1, 127.0.0.2, ... (1: one daemon "
                   "without Redis)")
        ->check(CLI::Range(size_t{1}, size_t{16}))
        ->capture_default_str();
    app.add_option("--address", options.addresses,
                   "the instances' IPv4 addresses instead (repeat for each)");
    app.add_option("--redis", options.redis,
                   "HOST:PORT of a running Redis for the instances (else one is started)");
    app.add_option("--redis-port", options.redis_port, "port of the Redis started on 127.0.0.1")
        ->capture_default_str();
    app.add_option("--redis-server", options.redis_server, "the redis-server binary to start")
        ->capture_default_str();
    app.add_option("--redis-cli", options.redis_cli, "the redis-cli binary for INFO memory")
        ->capture_default_str();
    app.add_flag("--running", options.running,
                 "the instances already run on the --address list with --redis (nothing is "
                 "started)");
    app.add_option("--introductions", options.introductions,
                   "introductions across instances to measure (several instances only)")
        ->check(CLI::Range(size_t{1}, size_t{10000000}))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    varaved::log_set_verbosity(verbose);

    if (options.addresses.empty()) {
        for (size_t i = 1; i <= options.instances; ++i) {
            options.addresses.push_back("127.0.0." + std::to_string(i));
        }
    }
    if (options.running && options.redis.empty()) {
        std::fprintf(stderr, "--running needs --redis (the instances' Redis, for its memory)\n");
        return 2;
    }
    if (options.scaled() && options.redis.empty()) {
        options.start_redis = true;
        options.redis = "127.0.0.1:" + std::to_string(options.redis_port);
    }
    size_t sources = 0;
    for (size_t i = 0; i < options.addresses.size(); ++i) {
        size_t members = options.endpoints / options.addresses.size() +
                         (i < options.endpoints % options.addresses.size());
        sources += (members + options.ids_per_source - 1) / options.ids_per_source;
    }
    if (sources > 250 * 250) {
        std::fprintf(stderr, "too many source addresses (%zu); raise --ids-per-source\n", sources);
        return 2;
    }
    if (!raise_descriptor_limit(sources)) {
        std::fprintf(stderr, "%zu source sockets exceed the open-file limit; raise "
                     "--ids-per-source or the limit\n",
                     sources);
        return 2;
    }
    if (!options.running) {
        if (access(options.daemon.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "no daemon at %s (use --daemon)\n", options.daemon.c_str());
            return 2;
        }
        for (const std::string& address : options.addresses) {
            if (!port_is_free(address, options.port)) {
                std::fprintf(stderr, "port %u on %s is taken (use --port)\n",
                             unsigned{options.port}, address.c_str());
                return 2;
            }
        }
    }
    return options.scaled() ? run_scaled(options, sources) : run_single(options, sources);
}
