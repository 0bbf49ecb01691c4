// The adapter pump: it never spins on an adapter that fails, and it hands over what the
// kernel sends out of a TAP adapter (plain and offloading) whole, in order, in batches,
// with room before each frame, segmented sends cut into their datagrams; what the writer
// hands the adapter reaches the host's sockets whole. The TAP tests run in a network namespace of their own
// (root only), made by unsharing this test's process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pump/adapter_pump.h"

namespace varaved {
namespace {

constexpr size_t kFrameSize = 2040;
constexpr size_t kHeadroom = 8;
constexpr int kDatagrams = 100;
constexpr uint16_t kPort = 9;

// Keeps what it was handed, and writes over every frame's headroom.
class RecordingSink final : public FrameBatchSink {
  public:
    void take_frames(const FrameBatch& batch) override {
        std::lock_guard<std::mutex> guard(lock);
        largest_batch = std::max(largest_batch, batch.count);
        for (int i = 0; i < batch.count; ++i) {
            std::memset(batch.frames[i] - kHeadroom, 0xEE, kHeadroom);
            frames.emplace_back(batch.frames[i], batch.frames[i] + batch.lengths[i]);
        }
    }
    void visit_done() override { ++visits; }

    // For a test that reads while another thread pumps (frames is the one field it reads).
    std::mutex lock;
    std::vector<std::vector<uint8_t>> frames;
    int largest_batch = 0;
    int visits = 0;
};

TEST(AdapterPump, AClosedAdapterIsWaitedForLongerEachTimeNotSpunOn) {
    TapAdapter closed;
    RecordingSink sink;
    AdapterPump pump(closed, kFrameSize, kHeadroom, sink);
    auto start = std::chrono::steady_clock::now();
    const uint32_t expected[] = {10000, 20000, 40000, 80000};
    for (uint32_t backoff : expected) {
        EXPECT_FALSE(pump.visit());
        EXPECT_EQ(pump.backoff_us(), backoff);
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(150)) << "each failure waits out its back-off";
    EXPECT_EQ(pump.read_failures(), 4u);
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_EQ(sink.visits, 0);
}

// The payload of datagram `n`: its number, then filler that differs per datagram.
std::vector<uint8_t> payload_of(int n) {
    std::vector<uint8_t> payload(200 + n);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(n + i);
    payload[0] = static_cast<uint8_t>(n);
    return payload;
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The UDP payload of an IPv4 frame to kPort, or empty.
std::vector<uint8_t> udp_payload(const std::vector<uint8_t>& frame) {
    constexpr size_t kEthernet = 14;
    if (frame.size() < kEthernet + 28 || frame[12] != 0x08 || frame[13] != 0x00) return {};
    size_t ip_length = (frame[kEthernet] & 0x0F) * 4u;
    const uint8_t* udp = frame.data() + kEthernet + ip_length;
    if (frame[kEthernet + 9] != IPPROTO_UDP || ((udp[2] << 8) | udp[3]) != kPort) return {};
    return std::vector<uint8_t>(udp + 8, frame.data() + frame.size());
}

constexpr int kUdpSegment = 103;  // UDP_SEGMENT, missing from older headers

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// RFC 1071 over 16-bit big-endian words, the test's own.
uint32_t add_words(const uint8_t* data, size_t length, uint32_t sum) {
    for (size_t i = 0; i < length; i += 2) sum += uint32_t{data[i]} << 8 | (i + 1 < length ? data[i + 1] : 0);
    return sum;
}
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The UDP checksum of an IPv4 frame (no options) verifies: zero ("none") does not count.
bool udp_checksum_verifies(const std::vector<uint8_t>& frame) {
    const uint8_t* ip = frame.data() + 14;
    const size_t udp_length = frame.size() - 14 - 20;
    if (be16(ip + 20 + 6) == 0) return false;
    uint32_t sum = add_words(ip + 12, 8, 0) + IPPROTO_UDP + static_cast<uint32_t>(udp_length);
    return fold(add_words(ip + 20, udp_length, sum)) == 0xFFFF;
}

// An Ethernet frame from 10.99.0.2:5555 to the adapter's 10.99.0.1:kPort, checksums filled.
std::vector<uint8_t> udp_frame_to_host(const std::vector<uint8_t>& mac, uint16_t id,
                                       const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(14 + 20 + 8 + payload.size(), 0);
    std::copy(mac.begin(), mac.end(), f.begin());
    const uint8_t source_mac[6] = {2, 0, 0, 0, 0, 2};
    std::copy(source_mac, source_mac + 6, f.begin() + 6);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    const size_t ip_length = f.size() - 14, udp_length = ip_length - 20;
    const uint8_t header[20] = {0x45, 0, static_cast<uint8_t>(ip_length >> 8), static_cast<uint8_t>(ip_length),
                                static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 64, IPPROTO_UDP,
                                0, 0, 10, 99, 0, 2, 10, 99, 0, 1};
    std::copy(header, header + 20, ip);
    const uint16_t ip_checksum = static_cast<uint16_t>(~fold(add_words(ip, 20, 0)));
    ip[10] = static_cast<uint8_t>(ip_checksum >> 8), ip[11] = static_cast<uint8_t>(ip_checksum);
    uint8_t* udp = ip + 20;
    const uint8_t udp_header[6] = {0x15, 0xB3, 0, kPort, static_cast<uint8_t>(udp_length >> 8),
                                   static_cast<uint8_t>(udp_length)};
    std::copy(udp_header, udp_header + 6, udp);
    std::copy(payload.begin(), payload.end(), udp + 8);
    uint32_t sum = add_words(ip + 12, 8, 0) + IPPROTO_UDP + static_cast<uint32_t>(udp_length);
    uint16_t checksum = static_cast<uint16_t>(~fold(add_words(udp, udp_length, sum)));
    if (checksum == 0) checksum = 0xFFFF;
    udp[6] = static_cast<uint8_t>(checksum >> 8), udp[7] = static_cast<uint8_t>(checksum);
    return f;
}

// The adapter's hardware address (sysfs shows the namespace that mounted it, not ours).
std::vector<uint8_t> adapter_mac(const std::string& name) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    const bool known = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    if (fd >= 0) close(fd);
    if (!known) return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data);
    return std::vector<uint8_t>(bytes, bytes + 6);
}

// A TAP adapter 10.99.0.1/24 in a namespace of the test's own, 10.99.0.2 a neighbour
// behind it; plain or offloading as the parameter says.
class TapPump : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a TAP adapter needs root";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace of this test's own";
        const bool offload = GetParam();
        std::snprintf(adapter_.wanted_name, sizeof adapter_.wanted_name, "vvpump%%d");
        ASSERT_EQ(offload ? tap_open_offloaded(adapter_) : tap_open(adapter_), 0);
        if (adapter_.offload != offload) GTEST_SKIP() << "this kernel offers no offloads on a TAP adapter";
        const std::string name = adapter_.guid;
        ASSERT_TRUE(run("ip link set lo up && ip link set " + name + " up && ip addr add 10.99.0.1/24 dev " + name +
                        " && ip neigh add 10.99.0.2 lladdr 02:00:00:00:00:02 dev " + name + " nud permanent"));
    }
    void TearDown() override { tap_close(adapter_); }

    // Sends datagrams from a socket to 10.99.0.2:kPort: each payload alone, or all of them
    // in one call the kernel segments (they must share a length, the last may be shorter).
    void send_to_neighbour(const std::vector<std::vector<uint8_t>>& payloads, bool segmented) {
        int sender = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sender, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, "10.99.0.2", &to.sin_addr);
        ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        if (segmented) {
            int segment = static_cast<int>(payloads[0].size());
            ASSERT_EQ(setsockopt(sender, SOL_UDP, kUdpSegment, &segment, sizeof segment), 0);
            std::vector<uint8_t> all;
            for (const auto& payload : payloads) all.insert(all.end(), payload.begin(), payload.end());
            ASSERT_EQ(send(sender, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
        } else {
            for (const auto& payload : payloads) {
                ASSERT_EQ(send(sender, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
            }
        }
        close(sender);
    }

    // Pumps until `count` UDP payloads to kPort came, or 5 s passed (closing the adapter
    // then ends the visit that waits). Every frame's UDP checksum must verify.
    std::vector<std::vector<uint8_t>> pump_payloads(RecordingSink& sink, size_t count) {
        AdapterPump pump(adapter_, kFrameSize, kHeadroom, sink);
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> guard(lock);
            if (!finished.wait_for(guard, std::chrono::seconds(5), [&] { return done; })) tap_close(adapter_);
        });
        std::vector<std::vector<uint8_t>> received;
        while (received.size() < count && pump.visit()) {
            for (const auto& frame : sink.frames) {
                std::vector<uint8_t> payload = udp_payload(frame);
                if (payload.empty()) continue;
                EXPECT_TRUE(udp_checksum_verifies(frame)) << "datagram " << received.size();
                received.push_back(payload);
            }
            sink.frames.clear();
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        finished.notify_all();
        watchdog.join();
        EXPECT_EQ(pump.read_failures(), 0u);
        return received;
    }

    TapAdapter adapter_;
};

TEST_P(TapPump, HandsOverWhatTheKernelSentWholeInOrderWithItsHeadroom) {
    std::vector<std::vector<uint8_t>> payloads;
    for (int n = 0; n < kDatagrams; ++n) payloads.push_back(payload_of(n));
    send_to_neighbour(payloads, false);
    RecordingSink sink;
    EXPECT_EQ(pump_payloads(sink, payloads.size()), payloads);
    EXPECT_LE(sink.largest_batch, AdapterPump::kBatch);
    EXPECT_GT(sink.visits, 0);
}

// A socket's segmented send reaches an offloading adapter as one UDP super-frame where
// the kernel offers that; either way the pump hands over each datagram on its own.
TEST_P(TapPump, CutsASegmentedSendIntoItsDatagrams) {
    std::vector<std::vector<uint8_t>> payloads(40, std::vector<uint8_t>(1000));
    for (size_t n = 0; n < payloads.size(); ++n) {
        for (size_t i = 0; i < 1000; ++i) payloads[n][i] = static_cast<uint8_t>(n * 13 + i);
    }
    payloads.back().resize(333);
    send_to_neighbour(payloads, true);
    RecordingSink sink;
    EXPECT_EQ(pump_payloads(sink, payloads.size()), payloads);
}

// A thread that takes the adapter's turn hands over what waits; the reader, visiting
// meanwhile, never hands a datagram over twice or out of order.
TEST_P(TapPump, TakingTurnsWithTheReaderHandsEachDatagramOverOnceInOrder) {
    AdapterTurn turn;
    EXPECT_FALSE(turn.take_waiting()) << "no pump yet";
    RecordingSink sink;
    std::atomic<bool> stop{false};
    std::vector<std::vector<uint8_t>> payloads;
    {
        AdapterPump pump(adapter_, kFrameSize, kHeadroom, sink, &turn);
        std::thread reader([&] {
            while (!stop.load()) pump.visit();
        });
        for (int burst = 0; burst < 10; ++burst) {
            std::vector<std::vector<uint8_t>> some;
            for (int n = 0; n < 10; ++n) some.push_back(payload_of(burst * 10 + n));
            send_to_neighbour(some, false);
            payloads.insert(payloads.end(), some.begin(), some.end());
            turn.take_waiting();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<std::vector<uint8_t>> received;
        while (std::chrono::steady_clock::now() < deadline) {
            received.clear();
            {
                std::lock_guard<std::mutex> guard(sink.lock);
                for (const auto& frame : sink.frames) {
                    std::vector<uint8_t> payload = udp_payload(frame);
                    if (!payload.empty()) received.push_back(payload);
                }
            }
            if (received.size() >= payloads.size()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop = true;
        tap_close(adapter_);  // ends the reader's wait
        reader.join();
        EXPECT_EQ(received, payloads);
    }
    EXPECT_FALSE(turn.take_waiting()) << "the pump has gone";
}

// What the writer hands the adapter (datagrams merged into super-frames where the adapter
// takes them) reaches a socket on the host as the very datagrams, in order.
TEST_P(TapPump, WrittenDatagramsReachASocketWhole) {
    int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.99.0.1", &at.sin_addr);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const std::vector<uint8_t> mac = adapter_mac(adapter_.guid);
    ASSERT_EQ(mac.size(), 6u);
    std::vector<std::vector<uint8_t>> payloads;
    AdapterWriter writer(adapter_);
    for (int n = 0; n < 50; ++n) {
        payloads.push_back(std::vector<uint8_t>(n == 49 ? 77 : 1200, static_cast<uint8_t>(n)));
        const std::vector<uint8_t> frame = udp_frame_to_host(mac, static_cast<uint16_t>(n), payloads.back());
        writer.write(frame.data(), static_cast<int>(frame.size()));
    }
    writer.flush();
    std::vector<std::vector<uint8_t>> received;
    std::vector<uint8_t> buffer(2048);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received.size() < payloads.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = recv(receiver, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        received.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    close(receiver);
    EXPECT_EQ(received, payloads);
}

INSTANTIATE_TEST_SUITE_P(PlainAndOffloading, TapPump, ::testing::Values(false, true));

}  // namespace
}  // namespace varaved
