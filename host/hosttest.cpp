// varaved-hosttest: drives the virtual adapter and the host configuration inside a
// network namespace for the laboratory tests (tests/lab/host_*.sh). Needs root.
//
//   varaved-hosttest tap                 the adapter checks; PASS/FAIL lines, exit 0 or 1
//   varaved-hosttest serve KEY=VALUE...  claims the host (host_recover, as tunnel_init
//                                        does), opens an adapter, prints "adapter NAME", then
//                                        runs commands from standard input, one a line:
//                                        apply, tick (moves the clock 5 s first),
//                                        tick-now (does not), restore, state, quit;
//                                        each answers "ok COMMAND"
//   varaved-hosttest recover             host_recover(): "ok recover", or "refused PID"
//                                        and exit 3 while another process owns the host
//
// serve keys: mtu client client_mask gateway gateway_mask next_hop default_route server
// peer, and route=NETWORK/MASK (repeatable). Texts are taken as they are, bad ones too.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/runtime.h"
#include "host/host.h"
#include "log/log.h"

namespace varaved {
namespace {

using Frame = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kTestEtherType = 0x88B5;  // IEEE "local experimental"
// The limit for every wait_until and for the reader in check_frames.
constexpr auto kDeadline = std::chrono::seconds(5);

// Counted by report; tap_checks exits 1 when any check failed.
int failures = 0;

// Flushes after each line so the laboratory sees each result at once, even if a later check hangs.
void report(bool passed, const std::string& what) {
    std::printf("%s  %s\n", passed ? "PASS" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!passed) ++failures;
}

// Polls every 10 ms; returns false once a check after the 5 s deadline still finds the condition
// false.
bool wait_until(const std::function<bool()>& condition) {
    auto deadline = Clock::now() + kDeadline;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// std::system returns 0 only when the shell ran and the command exited with 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Interface flags and hardware address as the kernel lists them (not through the
// adapter's own descriptor, which is what is being checked).
struct LinkView {
    bool found = false;
    unsigned flags = 0;
    uint8_t mac[6] = {};
};

// The AF_PACKET entry of an interface carries its flags and hardware address; found stays false
// when the name is absent or getifaddrs fails.
LinkView link_view(const char* name) {
    LinkView view;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return view;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (std::strcmp(entry->ifa_name, name) != 0 || entry->ifa_addr == nullptr ||
            entry->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        view.found = true;
        view.flags = entry->ifa_flags;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        std::memcpy(view.mac, link->sll_addr, 6);
    }
    freeifaddrs(list);
    return view;
}

// Scans interface indexes 1 to 4095 and counts names beginning with "varaved", so the capability
// check can see whether an interface appeared.
int count_our_links() {
    int count = 0;
    for (unsigned i = 1; i < 4096; ++i) {
        char name[IF_NAMESIZE];
        if (if_indextoname(i, name) != nullptr && std::strncmp(name, "varaved", 7) == 0) ++count;
    }
    return count;
}

// 64 bytes: 14 of Ethernet header with the EtherType in bytes 12 and 13, high byte first, then the
// text from byte 14, at most 49 characters plus a terminator, the rest zero.
Frame test_frame(const uint8_t source[6], const char* text) {
    Frame frame(64, 0);
    std::memset(frame.data(), 0xFF, 6);  // broadcast, so the stack takes it in
    std::memcpy(frame.data() + 6, source, 6);
    frame[12] = kTestEtherType >> 8;
    frame[13] = kTestEtherType & 0xFF;
    std::snprintf(reinterpret_cast<char*>(frame.data() + 14), 50, "%s", text);
    return frame;
}

bool is_test_frame(const Frame& frame) {
    return frame.size() >= 14 && frame[12] == (kTestEtherType >> 8) &&
           frame[13] == (kTestEtherType & 0xFF);
}

// Reads frames until one of ours arrives; other traffic (none is expected) is skipped.
Frame read_test_frame(TapAdapter& adapter) {
    for (;;) {
        Frame frame(2048);
        int length = tap_read(adapter, frame.data(), static_cast<int>(frame.size()));
        if (length <= 0) return {};
        frame.resize(static_cast<size_t>(length));
        if (is_test_frame(frame)) return frame;
    }
}

// The system call a thread waits in, from /proc; -1 when it cannot be read.
long waiting_syscall(pid_t thread) {
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    file >> number;
    return number;
}

void check_open(TapAdapter& adapter) {
    // The adapter passed in stays open for the later checks; the second, reopened and named
    // adapters are closed here.
    report(tap_open(adapter) == 0 && adapter.handle != nullptr, "tap_open makes an adapter");
    report(std::strncmp(adapter.guid, "varaved", 7) == 0 &&
               std::strcmp(adapter.guid, adapter.connection_name) == 0 &&
               adapter.if_index == if_nametoindex(adapter.guid),
           std::string("name, connection name and index agree: ") + adapter.guid);

    TapAdapter second;
    bool opened = tap_open(second) == 0;
    std::string name = second.guid;
    report(opened && name != adapter.guid && second.if_index != adapter.if_index,
           "a second adapter is another interface: " + name);
    uint8_t first_mac[6] = {};
    uint8_t second_mac[6] = {};
    tap_get_mac(adapter, first_mac);
    tap_get_mac(second, second_mac);
    // Bit 0 of the first byte clear means unicast and bit 1 set means locally administered, so
    // masking with 0x03 must give 0x02.
    report(std::memcmp(first_mac, second_mac, 6) != 0 && (second_mac[0] & 0x03) == 0x02,
           "each adapter has a unicast, locally administered address of its own");
    tap_close(second);
    report(wait_until([&] { return !link_view(name.c_str()).found; }), "the second adapter is gone");
    TapAdapter again;
    uint8_t again_mac[6] = {};
    // The name freed by the close is expected to be given out again, and with it the same hardware
    // address the second adapter had.
    report(tap_open(again) == 0 && std::string(again.guid) == name &&
               tap_get_mac(again, again_mac) == 0 && std::memcmp(again_mac, second_mac, 6) == 0,
           "an adapter made again under the same name has the same hardware address");
    tap_close(again);
    report(second.handle == nullptr && wait_until([&] { return !link_view(name.c_str()).found; }),
           "closing an adapter removes its interface");
    uint8_t mac[6];
    // second was closed above, so its handle is null and tap_get_mac must fail.
    report(tap_get_mac(second, mac) == -1, "tap_get_mac on a closed adapter is -1");
    tap_close(second);  // a second close does nothing

    TapAdapter named;
    // The doubled percent writes "vvtest%d", a name pattern whose %d the kernel replaces with a
    // number.
    std::snprintf(named.wanted_name, sizeof named.wanted_name, "vvtest%%d");
    report(tap_open(named) == 0 && std::strncmp(named.guid, "vvtest", 6) == 0 &&
               named.if_index == if_nametoindex(named.guid),
           std::string("an adapter takes the name asked for: ") + named.guid);
    tap_close(named);
}

void check_mac_and_media(TapAdapter& adapter) {
    uint8_t mac[6] = {};
    LinkView view = link_view(adapter.guid);
    report(tap_get_mac(adapter, mac) == 0 && view.found && std::memcmp(mac, view.mac, 6) == 0,
           "tap_get_mac is the interface's address");

    struct Step {
        int connected;
        bool up;
    };
    // Up, down, then up again, so coming back after a disconnect is checked too; connected 1 must
    // set both IFF_UP and IFF_RUNNING, 0 must clear both.
    for (Step step : {Step{1, true}, Step{0, false}, Step{1, true}}) {
        tap_set_media_status(adapter, step.connected);
        unsigned want = step.up ? (IFF_UP | IFF_RUNNING) : 0;
        bool as_wanted = wait_until([&] {
            return (link_view(adapter.guid).flags & (IFF_UP | IFF_RUNNING)) == want;
        });
        report(as_wanted, "media status " + std::to_string(step.connected) + ": link and carrier " +
                              (step.up ? "up" : "down"));
    }
}

void check_frames(TapAdapter& adapter) {
    // The packet socket is bound to the adapter's index and the test EtherType, so it sees only
    // the test frames on that interface.
    int packet = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kTestEtherType));
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(kTestEtherType);
    link.sll_ifindex = static_cast<int>(adapter.if_index);
    if (packet < 0 || bind(packet, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
        report(false, "packet socket on the adapter");
        return;
    }
    // The reader waits inside tap_read while the write below goes out: one read and
    // one write outstanding at once.
    auto reader = std::async(std::launch::async, [&adapter] { return read_test_frame(adapter); });

    // A locally administered source other than the adapter's own, as for a frame from outside.
    const uint8_t outside[6] = {0x02, 0x56, 0x56, 0x00, 0x00, 0x01};
    Frame written = test_frame(outside, "tap_write reaches the interface");
    report(tap_write(adapter, written.data(), static_cast<int>(written.size())) ==
               static_cast<int>(written.size()),
           "tap_write takes the whole frame");
    Frame seen(2048);
    pollfd wait{packet, POLLIN, 0};
    // Waits up to 5 s; on a timeout or error the frame is emptied, so the comparison below fails.
    ssize_t length = poll(&wait, 1, 5000) == 1 ? recv(packet, seen.data(), seen.size(), 0) : -1;
    seen.resize(length > 0 ? static_cast<size_t>(length) : 0);
    report(seen == written, "a frame written with tap_write is seen on the interface");

    uint8_t mac[6] = {};
    tap_get_mac(adapter, mac);
    // With the adapter's own address as source, the frame sent into the interface is the one the
    // waiting reader started above must return.
    Frame sent = test_frame(mac, "sent into the interface, read back by tap_read");
    ssize_t out = sendto(packet, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&link),
                         sizeof link);
    bool returned = out == static_cast<ssize_t>(sent.size()) &&
                    reader.wait_for(kDeadline) == std::future_status::ready;
    report(returned && reader.get() == sent, "a frame sent into the interface is read whole");
    // Leaving normally would run the future's destructor, which waits for the reader that may
    // never return; _Exit ends the process without it.
    if (!returned) std::_Exit(1);  // the reader still uses the adapter
    close(packet);
}

void check_address(TapAdapter& adapter) {
    std::string dev = std::string(" dev ") + adapter.guid;
    struct Step {
        const char* command;  // run before the look; null for none
        const char* address;
        int expected;
    };
    // Each command runs with " dev NAME" appended before tap_has_address is asked; the steps
    // expect 1 only when the address is the interface's first IPv4 address and matches as text
    // exactly.
    const Step steps[] = {
        {nullptr, "10.8.0.2", 0},                            // no address yet
        {"ip addr add 10.9.0.1/24", "10.8.0.2", 0},          // another address first
        {"ip addr add 10.8.0.2/24", "10.8.0.2", 0},          // ours, second
        {nullptr, "10.9.0.1", 1},                            // the first one counts
        {"ip addr del 10.9.0.1/24", "10.8.0.2", 1},          // now ours is first
        {nullptr, "10.8.0.20", 0},                           // exact text only
        {"ip addr del 10.8.0.2/24", "10.8.0.2", 0},
    };
    for (const Step& step : steps) {
        // A command that fails is reported and its look skipped, since the expectation assumed it
        // ran.
        if (step.command != nullptr && !run(std::string(step.command) + dev)) {
            report(false, std::string("ran: ") + step.command);
            continue;
        }
        int got = tap_has_address(adapter, step.address);
        report(got == step.expected, std::string("tap_has_address ") + step.address + " after " +
                                         (step.command ? step.command : "nothing") + ": " +
                                         std::to_string(got));
    }
}

void check_close_wakes_reader(TapAdapter& adapter) {
    std::string name = adapter.guid;
    // The reader must block, so the close below is what ends the read; the adapter is closed here
    // and serves no later check.
    tap_set_media_status(adapter, 0);  // nothing arrives to end the read early
    std::atomic<pid_t> reader_id{0};
    auto reader = std::async(std::launch::async, [&adapter, &reader_id] {
        reader_id = static_cast<pid_t>(syscall(SYS_gettid));
        uint8_t frame[2048];
        return tap_read(adapter, frame, sizeof frame);
    });
    // Closing before the reader reaches poll would test nothing, so the check waits until /proc
    // shows the thread in poll or ppoll.
    bool waiting = wait_until([&] {
        long call = reader_id != 0 ? waiting_syscall(reader_id) : -1;
        return call == SYS_poll || call == SYS_ppoll;
    });
    report(waiting, "the reader waits inside tap_read");
    tap_close(adapter);
    bool ended = reader.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    report(ended && reader.get() <= 0, "tap_close ends a waiting tap_read with 0 or less");
    // As in check_frames: the future's destructor would wait for a reader that did not end.
    if (!ended) std::_Exit(1);
    uint8_t frame[64];
    report(adapter.handle == nullptr && tap_read(adapter, frame, sizeof frame) <= 0,
           "tap_read on a closed adapter fails at once");
    report(wait_until([&] { return if_nametoindex(name.c_str()) == 0; }),
           "the interface is gone with the adapter");
}

// A child that gave up CAP_NET_ADMIN (root otherwise) cannot make an adapter.
void check_without_capability() {
    // The child drops CAP_NET_ADMIN from its effective, permitted and inheritable sets and from
    // the bounding set, then must fail to open an adapter. Exit 2 means the capabilities could not
    // be changed, 1 that tap_open did not fail cleanly.
    int before = count_our_links();
    pid_t child = fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) _exit(2);
        constexpr unsigned kNetAdmin = 1u << CAP_NET_ADMIN;  // among the first 32
        data[0].effective &= ~kNetAdmin;
        data[0].permitted &= ~kNetAdmin;
        data[0].inheritable &= ~kNetAdmin;
        if (syscall(SYS_capset, &header, data) != 0) _exit(2);
        prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0);
        TapAdapter adapter;
        int result = tap_open(adapter);
        _exit(result == -1 && adapter.handle == nullptr ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    report(WIFEXITED(status) && WEXITSTATUS(status) == 0,
           "tap_open without CAP_NET_ADMIN is -1");
    report(count_our_links() == before, "and no interface was made");
}

// Order matters: check_open fills the adapter, and check_close_wakes_reader closes it, so it runs
// last among the checks that use it.
int tap_checks() {
    TapAdapter adapter;
    check_open(adapter);
    if (adapter.handle == nullptr) return 1;
    check_mac_and_media(adapter);
    check_frames(adapter);
    check_address(adapter);
    check_close_wakes_reader(adapter);
    check_without_capability();
    return failures == 0 ? 0 : 1;
}

// --- serve ---------------------------------------------------------------------------

std::atomic<int64_t> fake_now_us{0};
// Installed as the clock source, so time in serve moves only when a tick command moves it.
int64_t fake_clock() { return fake_now_us.load(); }

// Copies at most N - 1 characters and always terminates; longer text is cut to fit.
template <size_t N>
void put(char (&out)[N], const std::string& text) {
    std::snprintf(out, N, "%s", text.c_str());
}

// Any argument without '=' or with an unknown key fails the whole set. A route beyond kMaxRoutes
// also fails, since it falls to the last branch; numbers go through atoi, so bad text gives 0.
bool configure(HostNetConfig& config, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        size_t equals = argument.find('=');
        if (equals == std::string::npos) return false;
        std::string key = argument.substr(0, equals);
        std::string value = argument.substr(equals + 1);
        if (key == "mtu") config.mtu = std::atoi(value.c_str());
        else if (key == "client") put(config.client_address, value);
        else if (key == "client_mask") put(config.client_mask, value);
        else if (key == "gateway") put(config.gateway_address, value);
        else if (key == "gateway_mask") put(config.gateway_mask, value);
        else if (key == "next_hop") put(config.next_hop, value);
        else if (key == "default_route") config.default_route = std::atoi(value.c_str());
        else if (key == "server") put(config.pinned_server_text, value);
        else if (key == "peer") put(config.pinned_peer_text, value);
        else if (key == "route" && config.route_count < kMaxRoutes) {
            size_t slash = value.find('/');
            RouteEntry& entry = config.routes[config.route_count++];
            put(entry.network, value.substr(0, slash));
            put(entry.mask, slash == std::string::npos ? "" : value.substr(slash + 1));
        } else {
            return false;
        }
    }
    return true;
}

// Exit codes: 2 for bad arguments, 3 when another process owns the host, 1 when no adapter opens,
// 0 after quit or the end of input.
int serve(int argc, char** argv) {
    TapAdapter adapter;
    HostNetConfig config;
    HostNetState state;
    Lock lock;
    if (!configure(config, argc, argv)) {
        std::fprintf(stderr, "serve: bad argument\n");
        return 2;
    }
    // The fake clock starts at the wall time in microseconds, e.g. 1000 s gives 1000000000.
    fake_now_us = static_cast<int64_t>(wall_seconds(nullptr)) * 1000000;
    clock_set_source(fake_clock);
    // As tunnel_init does: own the host's configuration first.
    int32_t owner = 0;
    if (host_recover(&owner) != 0) {
        std::fprintf(stderr, "serve: process %d owns the host configuration\n", owner);
        return 3;
    }
    if (tap_open(adapter) != 0) {
        std::fprintf(stderr, "serve: no adapter\n");
        return 1;
    }
    HostContext host{adapter, config, state, lock};
    std::printf("adapter %s\n", adapter.guid);
    std::fflush(stdout);
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "apply") {
            host_apply(host);
        } else if (command == "tick") {
            // Five seconds are 5000000 microseconds, added before the tick sees the clock.
            fake_now_us += 5 * 1000000;
            host_tick(host);
        } else if (command == "tick-now") {
            host_tick(host);
        } else if (command == "restore") {
            host_restore(host);
        } else if (command == "state") {
            std::printf("state configured=%d redirected=%d metric=%d gateway=%s routes_added=%d\n",
                        config.host_configured, state.default_route_redirected,
                        state.adapter_metric, state.saved_gateway, config.routes_added);
        } else if (command == "quit") {
            break;
        } else {
            // An unknown command answers "unknown" and no "ok" line, so the laboratory can tell it
            // apart.
            std::printf("unknown %s\n", command.c_str());
            std::fflush(stdout);
            continue;
        }
        std::printf("ok %s\n", command.c_str());
        std::fflush(stdout);
    }
    // Reached on quit or at the end of standard input.
    tap_close(adapter);
    return 0;
}

}  // namespace
}  // namespace varaved

constexpr const char* kUsage =
    "usage: varaved-hosttest tap | serve KEY=VALUE... | recover  (root, in a laboratory namespace)\n"
    "  tap        the adapter checks: PASS/FAIL lines, exit 0 or 1\n"
    "  serve      claims the host, opens an adapter, prints \"adapter NAME\", then runs\n"
    "             commands from standard input, one a line: apply, tick, tick-now,\n"
    "             restore, state, quit; keys: mtu client client_mask gateway gateway_mask\n"
    "             next_hop default_route server peer route=NETWORK/MASK\n"
    "  recover    undoes what a crashed client left on this host: \"ok recover\", or\n"
    "             \"refused PID\" and exit 3 while another process owns the host\n"
    "  -v, -vv    before the mode: notices and info, or debug lines too, on standard\n"
    "             error (else only warnings and errors); --version prints the version\n";

int main(int argc, char** argv) {
    // Leading -v flags raise the level of the host layer's lines.
    int verbose = 0;
    while (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "-vv") == 0 ||
                        std::strcmp(argv[1], "--verbose") == 0)) {
        // "-vv" counts 2 and "-v" or "--verbose" 1 each, so "-v -v" gives the same level as "-vv".
        verbose += std::strcmp(argv[1], "-vv") == 0 ? 2 : 1;
        --argc;
        ++argv;
    }
    // The laboratory reads this driver's standard output and error as one stream whose
    // first line is "adapter NAME": only warnings and errors unless -v is given.
    varaved::log_set_verbosity(verbose);
    // With no flag, only warnings and errors reach standard error.
    if (verbose == 0) varaved::log_set_level(varaved::LogLevel::warning);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--version") {
        std::printf("varaved-hosttest %s\n", VARAVED_VERSION);
        return 0;
    }
    if (mode == "--help" || mode == "-h") {
        std::printf("%s", kUsage);
        return 0;
    }
    if (mode == "tap") {
        alarm(60);  // a check that hangs fails the run instead of holding it
        return varaved::tap_checks();
    }
    // serve gets the arguments after the mode word, so argc drops by 2.
    if (mode == "serve") return varaved::serve(argc - 2, argv + 2);
    if (mode == "recover") {
        int32_t owner = 0;
        // Exit 3 with the owning process id, as the usage text states.
        if (varaved::host_recover(&owner) != 0) {
            std::printf("refused %d\n", owner);
            return 3;
        }
        std::printf("ok recover\n");
        return 0;
    }
    // A missing or unknown mode prints the usage to standard error and exits 2.
    std::fprintf(stderr, "%s", kUsage);
    return 2;
}
