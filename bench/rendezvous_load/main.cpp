// varaved-rendezvous-load: drives a real varaved-rendezvous on loopback with many
// simulated endpoints and reports what one daemon sustains: requests per second, reply
// latency, and the memory its table costs per 10,000 endpoints.
//
// The endpoints sit behind many source addresses (127.1.x.y), a few dozen ids each, as
// clients behind shared NATs would; every source address is one socket. Half the
// endpoints hold fixed ids (SRV_REGISTER, then fixed-id keep-alives and renewals), the
// other half generated ids (SRV_KEEPALIVE only). A bounded window of outstanding
// requests keeps the socket buffers from overflowing, so what is measured is the
// daemon's pace rather than the kernel's drops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <string>
#include <vector>

#include "engine/net/net.h"
#include "log/log.h"
#include "engine/wire/wire.h"

namespace {

using namespace varaved;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string daemon;
    uint16_t port = 28888;
    size_t endpoints = 10000;
    size_t ids_per_source = 50;
    size_t window = 64;
    double seconds = 5.0;
};

// The daemon binary built beside this tool: <build>/bench/rendezvous_load/ holds this
// program, <build>/daemons/rendezvous/ the daemon.
std::string default_daemon_path() {
    char self[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = length > 0 ? std::string(self, static_cast<size_t>(length)) : ".";
    return path.substr(0, path.rfind('/')) + "/../../daemons/rendezvous/varaved-rendezvous";
}

// --- the daemon under load ------------------------------------------------------------

class Daemon {
public:
    bool start(const Options& options) {
        std::vector<std::string> args = {
            options.daemon, "-a", "127.0.0.1", "-p", std::to_string(options.port),
            // Room for everyone, and nobody forgotten while the run lasts.
            "--max-endpoints", std::to_string(options.endpoints + 1000),
            "--max-per-address", std::to_string(std::max<size_t>(options.ids_per_source, 1)),
            "--expire", "86400", "--keepalive-interval", "60"};
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
            _exit(127);
        }
        return true;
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
        std::fprintf(stderr, "daemon ignored SIGTERM; killing it\n");
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    ~Daemon() { stop(); }

private:
    pid_t pid_ = 0;
};

// --- simulated endpoints ----------------------------------------------------------------

struct Endpoint {
    std::string id;
    bool fixed = false;
    size_t source = 0;  // index of the socket it speaks from
    unsigned sent = 0;
};

struct Outstanding {
    Clock::time_point sent_at;
    uint16_t expected_type;
};

struct Source {
    int socket = 0;
    std::deque<Outstanding> waiting;  // one UDP flow on loopback keeps its order
};

struct Tally {
    uint64_t accepted = 0;
    uint64_t refused = 0;
    uint64_t lost = 0;
    uint64_t mismatched = 0;
    std::vector<int64_t> latency_ns;
    size_t replies() const { return accepted + refused; }
};

class Load {
public:
    Load(const Options& options) : options_(options) {
        destination_.sin_family = AF_INET;
        destination_.sin_port = htons(options.port);
        inet_pton(AF_INET, "127.0.0.1", &destination_.sin_addr);
    }

    ~Load() {
        for (Source& source : sources_) socket_close(&source.socket);
    }

    bool open_sources() {
        size_t count = (options_.endpoints + options_.ids_per_source - 1) / options_.ids_per_source;
        for (size_t i = 0; i < count; ++i) {
            char address[32];
            std::snprintf(address, sizeof address, "127.1.%zu.%zu", i / 250, i % 250 + 1);
            int socket = udp_open4(0, address);
            if (socket <= 0) {
                std::fprintf(stderr, "cannot bind a socket to %s\n", address);
                return false;
            }
            socket_set_nonblocking(socket);
            sources_.push_back(Source{socket, {}});
        }
        // Neighbouring endpoints speak from different sources, so the window spreads
        // over many sockets rather than queueing behind one.
        for (size_t k = 0; k < options_.endpoints; ++k) {
            Endpoint endpoint;
            endpoint.fixed = k % 2 == 0;
            endpoint.source = k % count;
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

    // Waits for the daemon's first probe reply.
    bool wait_ready(Daemon& daemon, double seconds) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline && daemon.running()) {
            send(sources_[0], SRV_PROBE, nullptr, SRV_PROBE_REPLY);
            Tally tally;
            receive(100, tally);
            outstanding_ -= sources_[0].waiting.size();
            sources_[0].waiting.clear();
            if (tally.replies() > 0) {
                // Answers to earlier probes may still be on their way; none may be taken
                // for the answer to a measured request.
                usleep(200000);
                uint8_t stray[kSignalMaxDatagram];
                sockaddr_storage from{};
                socklen_t from_length = 0;
                while (udp_receive_from(sources_[0].socket, stray, sizeof stray, &from,
                                        &from_length) > 0) {
                }
                return true;
            }
        }
        return false;
    }

    // Every endpoint's first message, once each; the table fills up.
    Tally register_all() {
        Tally tally;
        size_t next = 0;
        while (next < endpoints_.size() || outstanding_ > 0) {
            while (outstanding_ < options_.window && next < endpoints_.size()) {
                send_next(endpoints_[next++]);
            }
            receive(100, tally);
            expire_lost(tally);
        }
        return tally;
    }

    // Keep-alives (and renewals of fixed ids) round the population, for a while.
    Tally sustain(double seconds, double* elapsed) {
        Tally tally;
        size_t next = 0;
        auto start = Clock::now();
        auto deadline = start + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            while (outstanding_ < options_.window) {
                send_next(endpoints_[next]);
                next = (next + 1) % endpoints_.size();
            }
            receive(100, tally);
            expire_lost(tally);
        }
        *elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // The stragglers still count for latency, not for the rate.
        Tally rest;
        for (int i = 0; i < 20 && outstanding_ > 0; ++i) {
            receive(100, rest);
            expire_lost(rest);
        }
        tally.latency_ns.insert(tally.latency_ns.end(), rest.latency_ns.begin(),
                                rest.latency_ns.end());
        tally.lost += rest.lost + outstanding_;
        return tally;
    }

private:
    void send(Source& source, uint16_t type, const char* text, uint16_t expected) {
        int sent = signal_send(source.socket, reinterpret_cast<const sockaddr*>(&destination_),
                               sizeof destination_, type, text);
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

    void receive(int timeout_ms, Tally& tally) {
        std::vector<pollfd> waited;
        std::vector<size_t> index;
        for (size_t i = 0; i < sources_.size(); ++i) {
            if (sources_[i].waiting.empty()) continue;
            waited.push_back(pollfd{sources_[i].socket, POLLIN, 0});
            index.push_back(i);
        }
        if (waited.empty()) return;
        if (poll(waited.data(), waited.size(), timeout_ms) <= 0) return;
        for (size_t w = 0; w < waited.size(); ++w) {
            if (waited[w].revents == 0) continue;
            Source& source = sources_[index[w]];
            for (;;) {
                uint8_t datagram[kSignalMaxDatagram];
                sockaddr_storage from{};
                socklen_t from_length = 0;
                int length = udp_receive_from(source.socket, datagram, sizeof datagram, &from,
                                              &from_length);
                if (length <= 0) break;
                auto arrived = Clock::now();
                SignalHeader header;
                if (source.waiting.empty() ||
                    !signal_open(datagram, static_cast<size_t>(length), &header)) {
                    ++tally.mismatched;
                    continue;
                }
                Outstanding request = source.waiting.front();
                source.waiting.pop_front();
                --outstanding_;
                if (header.type != request.expected_type) ++tally.mismatched;
                char text[kSignalMaxPayload + 1];
                signal_payload_text(datagram, header, text, sizeof text);
                (text[0] == '1' && text[1] == '|' ? tally.accepted : tally.refused)++;
                tally.latency_ns.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - request.sent_at)
                        .count());
            }
        }
    }

    // A request unanswered for two seconds is taken as lost, so a dropped datagram does
    // not hold a window slot for ever.
    void expire_lost(Tally& tally) {
        auto limit = Clock::now() - std::chrono::seconds(2);
        for (Source& source : sources_) {
            while (!source.waiting.empty() && source.waiting.front().sent_at < limit) {
                source.waiting.pop_front();
                --outstanding_;
                ++tally.lost;
            }
        }
    }

    const Options& options_;
    sockaddr_in destination_{};
    std::vector<Source> sources_;
    std::vector<Endpoint> endpoints_;
    size_t outstanding_ = 0;
};

double percentile_us(std::vector<int64_t>& values, double fraction) {
    if (values.empty()) return 0;
    size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(at), values.end());
    return static_cast<double>(values[at]) / 1000.0;
}

void print_latency(std::vector<int64_t>& values) {
    if (values.empty()) return;
    double p50 = percentile_us(values, 0.50);
    double p99 = percentile_us(values, 0.99);
    double max = static_cast<double>(*std::max_element(values.begin(), values.end())) / 1000.0;
    std::printf("  reply latency    p50 %.1f us, p99 %.1f us, max %.1f us (%zu replies)\n", p50,
                p99, max, values.size());
}

bool port_is_free(uint16_t port) {
    int socket = udp_open4(port, "127.0.0.1");
    if (socket <= 0) return false;
    socket_close(&socket);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.daemon = default_daemon_path();
    CLI::App app{"varaved-rendezvous-load: loads a varaved-rendezvous on loopback and reports "
                 "its request rate, reply latency and memory per endpoint"};
    int verbose = 0;
    app.set_version_flag("--version", std::string("varaved-rendezvous-load ") + VARAVED_VERSION)
        ->trigger_on_parse();  // before any check of required options
    app.add_flag("-v,--verbose", verbose, "more detail on standard error: -v info, -vv debug");
    app.add_option("--daemon", options.daemon, "the varaved-rendezvous binary to start")
        ->capture_default_str();
    app.add_option("-p,--port", options.port, "UDP port for the daemon on 127.0.0.1")
        ->capture_default_str();
    app.add_option("-n,--endpoints", options.endpoints, "simulated endpoints")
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
    CLI11_PARSE(app, argc, argv);
    varaved::log_set_verbosity(verbose);

    size_t sources = (options.endpoints + options.ids_per_source - 1) / options.ids_per_source;
    if (sources > 250 * 250) {
        std::fprintf(stderr, "too many source addresses (%zu); raise --ids-per-source\n", sources);
        return 2;
    }
    if (access(options.daemon.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no daemon at %s (use --daemon)\n", options.daemon.c_str());
        return 2;
    }
    if (!port_is_free(options.port)) {
        std::fprintf(stderr, "port %u on 127.0.0.1 is taken (use --port)\n", unsigned{options.port});
        return 2;
    }

    Load load(options);
    if (!load.open_sources()) return 1;
    Daemon daemon;
    if (!daemon.start(options)) {
        std::fprintf(stderr, "cannot start %s\n", options.daemon.c_str());
        return 1;
    }
    if (!load.wait_ready(daemon, 5.0)) {
        std::fprintf(stderr, "the daemon did not answer a probe within 5 s\n");
        return 1;
    }

    long rss_before = daemon.rss_kib();
    auto start = Clock::now();
    Tally registration = load.register_all();
    double registration_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long rss_after = daemon.rss_kib();

    double elapsed = 0;
    Tally sustained = load.sustain(options.seconds, &elapsed);
    daemon.stop();

    std::printf("\nvaraved-rendezvous under load: %zu endpoints behind %zu source addresses, "
                "window %zu\n",
                options.endpoints, sources, options.window);
    std::printf("registration (one message per endpoint, half SRV_REGISTER, half "
                "SRV_KEEPALIVE):\n");
    std::printf("  %llu accepted, %llu refused, %llu lost in %.2f s (%.0f requests/s)\n",
                static_cast<unsigned long long>(registration.accepted),
                static_cast<unsigned long long>(registration.refused),
                static_cast<unsigned long long>(registration.lost), registration_seconds,
                static_cast<double>(registration.replies()) / registration_seconds);
    print_latency(registration.latency_ns);
    std::printf("  daemon VmRSS      %ld KiB before, %ld KiB after: %.0f KiB per 10,000 "
                "endpoints\n",
                rss_before, rss_after,
                static_cast<double>(rss_after - rss_before) * 10000.0 /
                    static_cast<double>(options.endpoints));
    std::printf("sustained keep-alives and renewals for %.2f s:\n", elapsed);
    std::printf("  %.0f requests/s handled (%llu accepted, %llu refused, %llu lost, %llu "
                "mismatched)\n",
                static_cast<double>(sustained.replies()) / elapsed,
                static_cast<unsigned long long>(sustained.accepted),
                static_cast<unsigned long long>(sustained.refused),
                static_cast<unsigned long long>(sustained.lost),
                static_cast<unsigned long long>(sustained.mismatched));
    print_latency(sustained.latency_ns);
    bool clean = registration.refused == 0 && registration.lost == 0 && sustained.refused == 0 &&
                 sustained.mismatched == 0;
    return clean ? 0 : 1;
}
