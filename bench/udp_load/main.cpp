// varaved-udp-load: a UDP load generator for the tunnel benchmarks, run by hand or by
// scripts/bench-tunnel.
//
//   varaved-udp-load receive --port P --seconds S     counts numbered datagrams
//   varaved-udp-load send --to ADDR --port P --rate MBIT --seconds S [--size N]
//
// iperf3 sends UDP one datagram per system call from one thread; on a two-core machine
// that tops out near 1 Gbit/s, below what the paths under test carry. The sender here
// hands the kernel up to 32 datagrams per call (UDP segmentation, or sendmmsg where the
// kernel refuses it) and paces them on a 1 ms schedule; the receiver takes batches with
// recvmmsg and GRO. Every datagram carries a sequence number, so the receiver counts
// distinct ones.
//
// Each side prints one line of "key=value" fields: the sender "sent=N bytes=B
// seconds=T", the receiver "received=N duplicates=D bytes=B" once the sender has been
// silent for a second after its first datagram (or at the deadline).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

constexpr size_t kBatch = 32;           // datagrams per system call
constexpr int64_t kTickNs = 1'000'000;  // the sender's pacing step
constexpr int kSocketBuffer = 4 << 20;  // both ends: bursts of a tick fit
constexpr size_t kMaxDatagram = 9000;
constexpr size_t kGroBuffer = 65536;

struct SendOptions {
    std::string to;
    uint16_t port = 5202;
    double mbit = 100;
    double seconds = 3;
    size_t size = 1300;
};

struct ReceiveOptions {
    uint16_t port = 5202;
    double seconds = 10;
};

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t deadline) {
    timespec ts{time_t(deadline / 1'000'000'000), long(deadline % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        exit(1);
    }
    return fd;
}

// Writes sequence numbers FIRST.. into COUNT consecutive datagrams of SIZE bytes.
void number_datagrams(std::vector<uint8_t>& buffer, size_t size, uint64_t first, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint64_t sequence = first + i;
        std::memcpy(buffer.data() + i * size, &sequence, sizeof sequence);
    }
}

// Sends COUNT datagrams of SIZE bytes in one call; false when the call failed.
bool send_segmented(int fd, const std::vector<uint8_t>& buffer, size_t size, size_t count) {
    ssize_t sent = send(fd, buffer.data(), size * count, 0);
    return sent == ssize_t(size * count);
}

bool send_each(int fd, const std::vector<uint8_t>& buffer, size_t size, size_t count) {
    mmsghdr messages[kBatch]{};
    iovec parts[kBatch]{};
    for (size_t i = 0; i < count; ++i) {
        parts[i] = {const_cast<uint8_t*>(buffer.data() + i * size), size};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < count) {
        int n = sendmmsg(fd, messages + done, unsigned(count - done), 0);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

int run_sender(const SendOptions& options) {
    if (options.size < sizeof(uint64_t) || options.size > kMaxDatagram) {
        fprintf(stderr, "--size must lie between 8 and %zu\n", kMaxDatagram);
        return 2;
    }
    int fd = udp_socket();
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.to.c_str(), &to.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        fprintf(stderr, "cannot send to %s\n", options.to.c_str());
        return 2;
    }
    int segment = int(options.size);
    bool segmented = setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;

    std::vector<uint8_t> buffer(options.size * kBatch, 0xA5);
    const double datagrams_per_ns = options.mbit * 1e6 / 8 / double(options.size) / 1e9;
    const int64_t start = now_ns();
    const int64_t end = start + int64_t(options.seconds * 1e9);
    uint64_t sent = 0, failed = 0;
    for (int64_t tick = start; tick < end; tick += kTickNs) {
        auto due = uint64_t(double(tick + kTickNs - start) * datagrams_per_ns);
        while (sent + failed < due) {
            size_t count = std::min<uint64_t>(kBatch, due - sent - failed);
            number_datagrams(buffer, options.size, sent, count);
            bool ok = segmented ? send_segmented(fd, buffer, options.size, count)
                                : send_each(fd, buffer, options.size, count);
            // A full socket buffer loses the batch here, as a sender's would; count it
            // apart so that the loss is not charged to the path.
            if (ok)
                sent += count;
            else
                failed += count;
        }
        sleep_until_ns(tick + kTickNs);
    }
    double seconds = double(now_ns() - start) / 1e9;
    printf("sent=%llu bytes=%llu seconds=%.3f send_failures=%llu segmented=%d\n",
           (unsigned long long)sent, (unsigned long long)(sent * options.size), seconds,
           (unsigned long long)failed, segmented ? 1 : 0);
    return 0;
}

// Which sequence numbers arrived: a bit per number, grown as they come.
struct Arrivals {
    std::vector<uint64_t> bits;
    uint64_t received = 0, duplicates = 0, bytes = 0;

    void note(uint64_t sequence, size_t length) {
        // A stray datagram from elsewhere with a huge number must not take the memory.
        if (sequence > (uint64_t(1) << 36)) return;
        size_t word = size_t(sequence / 64);
        if (word >= bits.size()) bits.resize(std::max(word + 1, bits.size() * 2));
        uint64_t mask = uint64_t(1) << (sequence % 64);
        if (bits[word] & mask) {
            ++duplicates;
            return;
        }
        bits[word] |= mask;
        ++received;
        bytes += length;
    }
};

// One received buffer: LENGTH bytes that GRO may have merged from datagrams of SEGMENT.
void note_buffer(Arrivals& arrivals, const uint8_t* data, size_t length, size_t segment) {
    if (segment == 0) segment = length;
    for (size_t offset = 0; offset < length; offset += segment) {
        size_t piece = std::min(segment, length - offset);
        if (piece < sizeof(uint64_t)) continue;
        uint64_t sequence;
        std::memcpy(&sequence, data + offset, sizeof sequence);
        arrivals.note(sequence, piece);
    }
}

size_t gro_segment(const msghdr& header) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            return size_t(segment);
        }
    }
    return 0;
}

int run_receiver(const ReceiveOptions& options) {
    int fd = udp_socket();
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    int on = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(options.port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        perror("bind");
        return 2;
    }
    constexpr size_t kMessages = 16;
    std::vector<uint8_t> storage(kMessages * kGroBuffer);
    mmsghdr messages[kMessages]{};
    iovec parts[kMessages]{};
    alignas(cmsghdr) char controls[kMessages][CMSG_SPACE(sizeof(int))];

    Arrivals arrivals;
    const int64_t deadline = now_ns() + int64_t(options.seconds * 1e9);
    for (;;) {
        int64_t now = now_ns();
        if (now >= deadline) break;
        // Quiet for a second once traffic came: the sender is done.
        int wait_ms = arrivals.received ? 1000 : int((deadline - now) / 1'000'000) + 1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) == 0 && arrivals.received) break;
        for (size_t i = 0; i < kMessages; ++i) {
            parts[i] = {storage.data() + i * kGroBuffer, kGroBuffer};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i];
            messages[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        int n = recvmmsg(fd, messages, kMessages, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i) {
            note_buffer(arrivals, storage.data() + size_t(i) * kGroBuffer, messages[i].msg_len,
                        gro_segment(messages[i].msg_hdr));
        }
    }
    printf("received=%llu duplicates=%llu bytes=%llu\n", (unsigned long long)arrivals.received,
           (unsigned long long)arrivals.duplicates, (unsigned long long)arrivals.bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"UDP load for the tunnel benchmarks"};
    app.require_subcommand(1);
    SendOptions send_options;
    auto* send = app.add_subcommand("send", "send numbered datagrams at a rate");
    send->add_option("--to", send_options.to, "IPv4 address")->required();
    send->add_option("--port", send_options.port);
    send->add_option("--rate", send_options.mbit, "Mbit/s of UDP payload")->required();
    send->add_option("--seconds", send_options.seconds);
    send->add_option("--size", send_options.size, "payload bytes per datagram");
    ReceiveOptions receive_options;
    auto* receive = app.add_subcommand("receive", "count numbered datagrams");
    receive->add_option("--port", receive_options.port);
    receive->add_option("--seconds", receive_options.seconds, "longest wait");
    CLI11_PARSE(app, argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return send->parsed() ? run_sender(send_options) : run_receiver(receive_options);
}
