// varaved-rendezvous: the rendezvous server daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemons/rendezvous/options.h"
#include "daemons/rendezvous/redis/redis_registry.h"
#include "daemons/rendezvous/rendezvous_server.h"
#include "engine/net/net.h"
#include "engine/runtime/runtime.h"
#include "engine/wire/wire.h"
#include "log/log.h"
#include "notify/notify.h"

namespace varaved::rendezvous {
namespace {

// Set only by the signal handlers and read by serve's loop between polls, so no real work runs in
// signal context.
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reload_requested = 0;

void request_stop(int) { stop_requested = 1; }
void request_reload(int) { reload_requested = 1; }

// One UDP socket bound to exactly this address, so replies leave from it.
int open_bound_socket(const std::string& text, uint16_t port, int& family) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // The text is tried as IPv4 first, then IPv6. `family` tells the caller which one matched, and
    // run passes it on to engine_text.
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        family = v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        family = v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        log_error("rendezvous", "%s is not an IPv4 or IPv6 address", text.c_str());
        return -1;
    }
    int socket = family == AF_INET ? socket_open4(SOCK_DGRAM) : socket_open6(SOCK_DGRAM);
    if (socket <= 0) {
        log_errno(LogLevel::error, errno, "rendezvous", "socket for %s", text.c_str());
        return -1;
    }
    int one = 1;
    // An IPv6 socket then takes no IPv4-mapped traffic, so a separate IPv4 socket can bind the
    // same port.
    if (family == AF_INET6) setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        log_errno(LogLevel::error, errno, "rendezvous", "bind %s port %u", text.c_str(),
                  unsigned{port});
        socket_close(&socket);
        return -1;
    }
    // Non-blocking, so drain stops once the queue is empty instead of waiting in a receive.
    socket_set_nonblocking(socket);
    return socket;
}

// The address text as the engine writes it, which is what clients compare.
std::string engine_text(const std::string& text, int family) {
    // The text goes to bytes and back out through the engine's formatter. Two spellings of one
    // address then give one text.
    uint8_t bytes[16] = {};
    char out[kAddressTextSize] = {};
    inet_pton(family, text.c_str(), bytes);
    address_to_text(family == AF_INET ? kFamilyIPv4 : kFamilyIPv6, bytes, out, sizeof out);
    return out;
}

// Without --list: every served IPv4 address, paired in order with the served IPv6
// addresses.
std::vector<std::string> default_list(const std::vector<LocalAddress>& locals) {
    std::vector<std::string> v4, v6, items;
    for (const LocalAddress& local : locals) {
        (local.family == AF_INET ? v4 : v6).push_back(local.text);
    }
    // Example: IPv4 {A, B} and IPv6 {X} give the items "A,X" and "B". IPv6 addresses beyond the
    // IPv4 count are left out.
    for (size_t i = 0; i < v4.size(); ++i) items.push_back(i < v6.size() ? v4[i] + "," + v6[i] : v4[i]);
    return items;
}

// Sends from the socket at local_index. run pushes sockets and locals together, so the index names
// the same address in both.
class SocketSink : public ReplySink {
public:
    explicit SocketSink(const std::vector<int>& sockets) : sockets_(sockets) {}
    void send(int local_index, const sockaddr_storage& to, socklen_t to_length, uint16_t type,
              const char* text) override {
        signal_send(sockets_[static_cast<size_t>(local_index)],
                    reinterpret_cast<const sockaddr*>(&to), to_length, type, text);
    }

private:
    // Held by reference: the vector must outlive the sink, as serve's sockets parameter does.
    const std::vector<int>& sockets_;
};

// Per ready relay socket per turn: at most kRelayBursts batches of kRelayBatchMessages each, so
// one busy tunnel cannot hold the loop.
constexpr int kRelayBursts = 4;
constexpr int kRelayBatchMessages = 16;
constexpr int kRelayMessageRoom = 65536;

void drain(int socket, const std::function<void(uint8_t*, size_t, const sockaddr_storage&,
                                                socklen_t)>& handle) {
    // Drain a burst, but give every socket its turn.
    for (int burst = 0; burst < 64; ++burst) {
        uint8_t datagram[kSignalMaxDatagram];
        sockaddr_storage source{};
        socklen_t source_length = 0;
        int length = udp_receive_from(socket, datagram, sizeof datagram, &source, &source_length);
        // A length of zero or less ends the burst, which is how the empty non-blocking queue shows
        // up.
        if (length <= 0) return;
        handle(datagram, static_cast<size_t>(length), source, source_length);
    }
}

// A relay socket carries a tunnel's frames: it is read in batches, and each run of
// datagrams the kernel merged leaves again in one send.
void drain_relay(RendezvousServer& server, int socket, ReceiveBatch& batch, int64_t now) {
    for (int burst = 0; burst < kRelayBursts; ++burst) {
        int messages = udp_receive_batch(socket, batch);
        for (int i = 0; i < messages; ++i) {
            const ReceivedMessage& message = batch[i];
            // A pair released by an earlier message took its socket with it.
            if (!server.relay_message(socket, message.data, static_cast<size_t>(message.length),
                                      static_cast<size_t>(message.segment_size), message.source,
                                      message.source_length, now)) {
                // Stop reading this socket at once: later messages in the batch would go to a
                // socket that no longer belongs to a pair.
                return;
            }
        }
        // A batch that was not full means the queue is drained, so no further batch is read.
        if (messages < batch.capacity()) return;
    }
}

// The command line, kept to read the options (and their --config file) again on SIGHUP.
struct CommandLine {
    int argc = 0;
    const char* const* argv = nullptr;
};
// Set in main just before run; reload parses the same argv again.
CommandLine command_line;

// What a reload cannot change while the sockets and the registry stay.
void warn_fixed_options(const DaemonOptions& running, const DaemonOptions& next) {
    // Each entry compares the running options with the newly read ones. A change only produces a
    // warning, because the sockets, registry and bindings path opened at start are kept.
    const struct {
        const char* what;
        bool changed;
    } fixed[] = {
        {"addresses", running.addresses != next.addresses},
        {"port", running.config.port != next.config.port},
        {"relay on or off", running.config.relay != next.config.relay},
        {"Redis nodes", running.redis != next.redis || running.redis_cluster != next.redis_cluster},
        {"Redis login, database or prefix",
         running.redis_user != next.redis_user || running.redis_password_file != next.redis_password_file ||
             running.redis_db != next.redis_db || running.redis_prefix != next.redis_prefix ||
             running.redis_allow_eviction != next.redis_allow_eviction},
        {"instance name", running.instance != next.instance},
        {"bindings file", running.config.bindings_path != next.config.bindings_path},
        {"server list (with Redis)", !running.redis.empty() &&
                                         running.config.server_list != next.config.server_list},
    };
    for (const auto& option : fixed) {
        if (option.changed) {
            log_warning("rendezvous", "reload: changed %s take effect at the next start",
                        option.what);
        }
    }
}

// SIGHUP: the options and their file again (limits, intervals, the list), and the
// bindings file (an operator freed or changed a binding). Options that do not read keep
// everything as it runs.
void reload(RendezvousServer& server, DaemonOptions& running,
            const std::vector<LocalAddress>& locals) {
    // Cleared before the work, so a SIGHUP that arrives during the reload triggers another reload
    // on the next turn.
    reload_requested = 0;
    DaemonOptions next;
    std::string message;
    // main shows that a negative result means usable options, 0 means help or version, and a
    // positive value means an error; anything not negative is refused here.
    if (parse_daemon_options(command_line.argc, command_line.argv, next, message) >= 0) {
        log_error("rendezvous", "reload refused, the configuration running stays: %s",
                  message.c_str());
        return;
    }
    // The same default run computes. Without it, an unset --list would clear the running list.
    if (next.config.server_list.empty()) next.config.server_list = default_list(locals);
    // Kept from the running options so reload_bindings reads the same file as before; a changed
    // path is only warned about.
    next.config.bindings_path = running.config.bindings_path;
    warn_fixed_options(running, next);
    // The new configuration is applied before the bindings are read, so it stays even when the
    // bindings fail.
    server.reconfigure(next.config);
    running.config = next.config;
    std::string error;
    if (!server.reload_bindings(error)) {
        log_error("rendezvous", "reload: the bindings stay as they were: %s", error.c_str());
        return;
    }
    log_notice("rendezvous", "reloaded: list \"%s\", %zu fixed ids bound to keys",
               server.list_text().c_str(), server.bindings().size());
}

// Each turn waits up to one second on the listening sockets, the relay sockets and the registry
// descriptor. It then gathers registry work, sweeps once per new second, and dispatches ready
// descriptors. The stop and reload flags are checked at the top of every turn.
void serve(RendezvousServer& server, const std::vector<int>& sockets,
           SharedRegistry* registry, DaemonOptions& options,
           const std::vector<LocalAddress>& locals) {
    SocketSink sink(sockets);
    ReceiveBatch relay_batch(kRelayBatchMessages, kRelayMessageRoom);
    std::vector<pollfd> waited;
    std::vector<int> relays;
    int64_t last_sweep = wall_seconds(nullptr);
    // The registry's answers wake the loop like a datagram does; one without a
    // descriptor is asked at every turn.
    int registry_events = registry != nullptr ? registry->event_descriptor() : -1;
    while (stop_requested == 0) {
        if (reload_requested != 0) reload(server, options, locals);
        // Relay pairs come and go, so the set is rebuilt for every wait.
        relays.clear();
        server.relay_sockets(relays);
        waited.clear();
        for (int socket : sockets) waited.push_back(pollfd{socket, POLLIN, 0});
        for (int socket : relays) waited.push_back(pollfd{socket, POLLIN, 0});
        // Without a registry descriptor this equals waited.size(), which the dispatch loop never
        // reaches.
        size_t registry_slot = waited.size();
        if (registry_events >= 0) waited.push_back(pollfd{registry_events, POLLIN, 0});
        // The 1000 ms timeout bounds how late a flag or a sweep is noticed when nothing arrives. A
        // result of 0 (timeout) or below skips the dispatch loop.
        int ready = poll(waited.data(), waited.size(), 1000);
        int64_t now = wall_seconds(nullptr);
        // Opened before any handling, so every claim, lookup and send this turn's datagrams cause
        // leaves together at submit below.
        if (registry != nullptr) registry->gather();
        // now has one-second resolution, so sweep runs at most once per second, however many turns
        // there are.
        if (now != last_sweep) {
            server.sweep(now);
            last_sweep = now;
        }
        if (registry != nullptr && registry_events < 0) server.take_registry_events(now, sink);
        // The slot order is listening sockets first (index i is the local_index handle expects),
        // then relay sockets, then the registry slot last.
        for (size_t i = 0; ready > 0 && i < waited.size(); ++i) {
            if (waited[i].revents == 0) continue;
            int socket = waited[i].fd;
            if (i == registry_slot) {
                server.take_registry_events(now, sink);
            } else if (i < sockets.size()) {
                drain(socket, [&](uint8_t* data, size_t length, const sockaddr_storage& source,
                                  socklen_t source_length) {
                    server.handle(static_cast<int>(i), data, length, source, source_length, now,
                                  sink);
                });
            } else {
                drain_relay(server, socket, relay_batch, now);
            }
        }
        // Closes the gather opened above; the batched registry requests leave here.
        if (registry != nullptr) registry->submit();
    }
}

// The Redis password: the first line of --redis-password-file, else the environment's
// VARAVED_REDIS_PASSWORD, else none. False, with `error` set, when the file fails.
bool read_redis_password(const DaemonOptions& options, std::string& password, std::string& error) {
    password.clear();
    if (options.redis_password_file.empty()) {
        const char* from_environment = std::getenv("VARAVED_REDIS_PASSWORD");
        // No file and no variable leave the password empty, which is not an error.
        if (from_environment != nullptr) password = from_environment;
        return true;
    }
    std::ifstream file(options.redis_password_file);
    // Only the first line is read; anything after it is ignored.
    if (!file || !std::getline(file, password)) {
        error = "cannot read " + options.redis_password_file;
        return false;
    }
    // Drops the carriage return a file with CRLF line ends leaves on the line.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    // A file that reads but has an empty first line is still an error.
    if (password.empty()) error = options.redis_password_file + " holds no password on its first line";
    return !password.empty();
}

// With --redis: the registry the instances share, on the Redis nodes given. It hands
// out this instance's own list items to the others.
std::optional<RedisSettings> redis_settings(const DaemonOptions& options, std::string& error) {
    RedisSettings settings;
    settings.nodes = options.redis;
    settings.cluster = options.redis_cluster;
    settings.instance = options.instance;
    // This instance's own list as it stands after run filled in the default, which the registry
    // hands to the other instances.
    settings.items = options.config.server_list;
    settings.key_prefix = options.redis_prefix;
    settings.login.user = options.redis_user;
    settings.login.database = options.redis_db;
    settings.allow_eviction = options.redis_allow_eviction;
    if (!read_redis_password(options, settings.login.password, error)) return std::nullopt;
    return settings;
}

std::unique_ptr<SharedRegistry> open_registry(const DaemonOptions& options) {
    // Without --redis a null result is normal. run tells this apart from a failure by checking
    // options.redis itself.
    if (options.redis.empty()) return nullptr;
    std::string error;
    std::optional<RedisSettings> settings = redis_settings(options, error);
    if (!settings) {
        log_error("rendezvous", "Redis: %s", error.c_str());
        return nullptr;
    }
    // The registry tells in the log where it shares what, and every outage.
    return make_redis_registry(std::move(*settings));
}

// --forget-binding: where the bindings are kept, the id is freed.
int forget_binding(const DaemonOptions& options) {
    const std::string& id = options.forget_binding;
    std::string error;
    // With --redis the bindings file is not consulted; the id is freed only in Redis.
    if (!options.redis.empty()) {
        std::optional<RedisSettings> settings = redis_settings(options, error);
        if (!settings || !redis_forget_binding(*settings, id, error)) {
            log_error("rendezvous", "cannot free %s in Redis: %s", id.c_str(), error.c_str());
            return 1;
        }
        std::printf("%s is no longer bound to a key in Redis\n", id.c_str());
        return 0;
    }
    if (options.config.bindings_path.empty()) {
        log_error("rendezvous", "no bindings file (--bindings) and no --redis: nothing keeps %s",
                  id.c_str());
        return 1;
    }
    // Only the file changes; a running server keeps its own copy until a SIGHUP reload reads the
    // file again.
    if (!forget_binding_in_file(options.config.bindings_path, id, error)) {
        log_error("rendezvous", "cannot free %s: %s", id.c_str(), error.c_str());
        return 1;
    }
    std::printf("%s is no longer bound to a key in %s; reload the running server (SIGHUP, "
                "systemctl reload varaved-rendezvous)\n",
                id.c_str(), options.config.bindings_path.c_str());
    return 0;
}

int run(DaemonOptions& options) {
    std::vector<LocalAddress> locals;
    std::vector<int> sockets;
    // Sockets and locals are filled in the same order, so a socket's index matches its local
    // address entry.
    for (const std::string& text : options.addresses) {
        int family = 0;
        int socket = open_bound_socket(text, options.config.port, family);
        // Any address that cannot be bound stops startup with status 1.
        if (socket <= 0) {
            log_error("rendezvous", "cannot listen on %s port %u", text.c_str(),
                      unsigned{options.config.port});
            return 1;
        }
        sockets.push_back(socket);
        locals.push_back(LocalAddress{engine_text(text, family), family});
    }
    // The default list is computed once here, from the engine-formatted address texts.
    if (options.config.server_list.empty()) options.config.server_list = default_list(locals);
    if (!options.redis.empty() && !options.config.bindings_path.empty()) {
        log_notice("rendezvous", "with --redis the key bindings live in Redis; %s is not used",
                   options.config.bindings_path.c_str());
    }
    std::unique_ptr<SharedRegistry> registry = open_registry(options);
    // Once --redis is given, a registry that cannot be set up is fatal; the server does not fall
    // back to running alone.
    if (!options.redis.empty() && !registry) {
        log_error("rendezvous", "cannot set up the shared registry on Redis");
        return 1;
    }
    // The server gets a raw pointer. registry is declared first, so it is destroyed after the
    // server.
    RendezvousServer server(options.config, locals, registry.get());
    std::string bindings_error;
    // Bindings load before any socket is read, so a bound id is guarded from the first datagram
    // on.
    if (!server.reload_bindings(bindings_error)) {
        // Starting without them would hand bound ids to the first comer.
        log_error("rendezvous", "cannot read the bindings: %s", bindings_error.c_str());
        return 1;
    }
    std::printf("varaved-rendezvous: port %u, %zu addresses, list \"%s\"\n",
                unsigned{options.config.port}, locals.size(), server.list_text().c_str());
    std::fflush(stdout);
    // Handlers are installed only after setup, so a stop signal during setup gets the default
    // handling. SIGUSR1 also stops the server.
    catch_stop_signals(request_stop);
    std::signal(SIGUSR1, request_stop);
    catch_reload_signal(request_reload);
    // Every socket is bound: what arrives from now on is answered.
    notify_status(("port " + std::to_string(options.config.port) + ", " +
                   std::to_string(locals.size()) + " addresses").c_str());
    notify_ready();
    serve(server, sockets, registry.get(), options, locals);
    notify_stopping();
    // By this point serve has returned on the stop flag, and no more datagrams are handled.
    for (int& socket : sockets) socket_close(&socket);
    std::printf("varaved-rendezvous: stopped, %zu endpoints known, %llu handled, %llu dropped\n",
                server.table().size(),
                static_cast<unsigned long long>(server.counters().handled),
                static_cast<unsigned long long>(server.counters().dropped));
    return 0;
}

}  // namespace
}  // namespace varaved::rendezvous

int main(int argc, char** argv) {
    using namespace varaved::rendezvous;
    DaemonOptions options;
    std::string message;
    // A result of 0 means text to print and exit (help, version), a positive value means an error
    // whose lines are in `message`, and a negative value means run.
    int status = parse_daemon_options(argc, argv, options, message);
    if (status == 0) {  // --help, --version
        std::fputs(message.c_str(), stdout);
        // Adds a final newline when the text lacks one.
        if (!message.empty() && message.back() != '\n') std::fputc('\n', stdout);
        return status;
    }
    if (status > 0) {
        // A file or options that do not read: at error level, where journald files it.
        std::istringstream lines(message);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) varaved::log_error("rendezvous", "%s", line.c_str());
        }
        return status;
    }
    varaved::log_set_verbosity(options.verbose);
    // --forget-binding edits the bindings and exits without opening any socket.
    if (!options.forget_binding.empty()) return forget_binding(options);
    // Stored only now; the forget-binding path never reloads.
    command_line = CommandLine{argc, argv};
    return run(options);
}
