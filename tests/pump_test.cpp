// The adapter pump: it never spins on an adapter that fails, and it hands over what the
// kernel sends out of a TAP adapter (plain and offloading) whole, in order, in batches,
// with room before each frame. The TAP tests run in a network namespace of their own
// (root only), made by unsharing this test's process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
        largest_batch = std::max(largest_batch, batch.count);
        for (int i = 0; i < batch.count; ++i) {
            std::memset(batch.frames[i] - kHeadroom, 0xEE, kHeadroom);
            frames.emplace_back(batch.frames[i], batch.frames[i] + batch.lengths[i]);
        }
    }
    void visit_done() override { ++visits; }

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

class TapPump : public ::testing::TestWithParam<bool> {};

TEST_P(TapPump, HandsOverWhatTheKernelSentWholeInOrderWithItsHeadroom) {
    if (geteuid() != 0) GTEST_SKIP() << "a TAP adapter needs root";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace of this test's own";
    const bool offload = GetParam();
    TapAdapter adapter;
    std::snprintf(adapter.wanted_name, sizeof adapter.wanted_name, "vvpump%%d");
    ASSERT_EQ(offload ? tap_open_offloaded(adapter) : tap_open(adapter), 0);
    if (adapter.offload != offload) {
        tap_close(adapter);
        GTEST_SKIP() << "this kernel offers no offloads on a TAP adapter";
    }
    std::string name = adapter.guid;
    ASSERT_TRUE(run("ip link set lo up && ip link set " + name +
                    " up && ip addr add "
                    "10.99.0.1/24 dev " +
                    name +
                    " && ip neigh add 10.99.0.2 lladdr "
                    "02:00:00:00:00:02 dev " +
                    name + " nud permanent"));
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.99.0.2", &to.sin_addr);
    for (int n = 0; n < kDatagrams; ++n) {
        std::vector<uint8_t> payload = payload_of(n);
        ASSERT_EQ(sendto(sender, payload.data(), payload.size(), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()));
    }
    close(sender);

    RecordingSink sink;
    AdapterPump pump(adapter, kFrameSize, kHeadroom, sink);
    // Nothing more comes after these: should some never come, closing the adapter ends
    // the visit that waits for them.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!finished.wait_for(guard, std::chrono::seconds(5), [&] { return done; })) {
            tap_close(adapter);
        }
    });
    std::vector<std::vector<uint8_t>> received;
    while (static_cast<int>(received.size()) < kDatagrams && pump.visit()) {
        for (const auto& frame : sink.frames) {
            std::vector<uint8_t> payload = udp_payload(frame);
            if (!payload.empty()) received.push_back(payload);
        }
        sink.frames.clear();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    tap_close(adapter);
    ASSERT_EQ(static_cast<int>(received.size()), kDatagrams);
    for (int n = 0; n < kDatagrams; ++n) EXPECT_EQ(received[n], payload_of(n)) << n;
    EXPECT_LE(sink.largest_batch, AdapterPump::kBatch);
    EXPECT_GT(sink.visits, 0);
    EXPECT_EQ(pump.read_failures(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndOffloading, TapPump, ::testing::Values(false, true));

}  // namespace
}  // namespace varaved
