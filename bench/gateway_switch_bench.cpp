// The gateway's frame switch under many clients: every client sends frames from its own
// thread for the network behind the gateway (into the adapter), while the adapter's reader
// sends frames to each client in turn. Each run lasts kRunSeconds and reports frames/s in
// total, from the clients and to them, and per client the smallest and largest share and
// their ratio (1 is perfectly fair). Legacy sessions take the same plain frame over and
// over; an encrypted client seals each frame anew on its own thread, as a real one would.
// The ports count and drop: what is measured is the gateway.
//
//   varaved-bench --benchmark_filter=GatewaySwitch
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemons/gateway/gateway.h"
#include "engine/wire/wire.h"
#include "secure/secure.h"
#include "tunnel/tunnel_wire.h"

namespace varaved::gateway {
namespace {

constexpr double kRunSeconds = 1.0;
constexpr int kFrameSize = 64;
constexpr int kMaxClients = 64;
const uint8_t kLan[6] = {2, 0, 0, 0, 0, 0x77};  // a host behind the gateway

struct alignas(64) PaddedCount {
    std::atomic<uint64_t> value{0};
};

// Frames to the clients are counted per connection (only the adapter's reader sends
// them here); frames into the adapter are counted by the clients' threads themselves,
// so that the ports add no shared counter of their own.
class CountingPorts : public GatewayPorts {
public:
    void write_stream(int32_t, const uint8_t* message, int length) override {
        last_stream.assign(message, message + length);
    }
    void send_datagram(int32_t connection, const uint8_t*, int) override {
        if (connection > 0 && connection <= kMaxClients) {
            to_client[connection - 1].value.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void write_adapter(const uint8_t*, int) override {}
    int64_t silence_ms(int32_t) override { return 0; }
    void close_connection(int32_t) override {}
    void guard_close(int32_t) override {}
    int64_t close_claims(int32_t) override { return 0; }
    std::vector<uint8_t> last_stream;  // the logins' thread only
    PaddedCount to_client[kMaxClients];
};

// "c0", "c1", ...; every account's password is "pw".
std::string account_name(int client) {
    std::string name(1, 'c');
    name += std::to_string(client);
    return name;
}

GatewayConfig config_for_clients(int clients, Encryption encryption) {
    GatewayConfig config;
    config.mtu = 1400;
    config.address = "10.8.0.1";
    config.netmask = "255.255.255.0";
    config.next_hop = "10.8.0.1";
    config.pool_first = 0x0A08000A;  // 10.8.0.10
    config.pool_last = config.pool_first + static_cast<uint32_t>(clients);
    config.encryption = encryption;
    for (int i = 0; i < clients; ++i) config.accounts.push_back({account_name(i), "pw", {}});
    return config;
}

// A fake client: its login (plain, or inside the channel after the handshake) and its
// frames for the network behind the gateway.
struct Client {
    int32_t connection = 0;
    bool encrypted = false;
    uint8_t mac[6] = {2, 0, 0, 0, 1, 0};
    StreamSealer stream_out;
    FrameSealer frames_out;
    std::vector<uint8_t> datagram;

    bool log_in(Gateway& gateway, CountingPorts& ports) {
        std::string account = account_name(connection - 1);
        uint8_t inner[8 + kLoginPayload] = {};
        login_payload_write(inner + 8, account.c_str(), "pw", mac);
        if (!encrypted) {
            gateway.on_stream_message(connection, inner,
                                      tunnel_seal(inner, TUNNEL_LOGIN, kLoginPayload));
            return true;
        }
        HandshakeInitiator handshake;
        uint8_t hello[kHelloSize];
        uint8_t message[8 + 160];
        int hello_length = handshake.write_hello(hello, sizeof hello);
        gateway.on_stream_message(
            connection, message,
            tunnel_wrap(message, sizeof message, TUNNEL_HELLO, hello, hello_length));
        const uint8_t* body = nullptr;
        int body_length = 0;
        SessionKeys keys;
        if (!tunnel_unwrap(ports.last_stream.data(), static_cast<int>(ports.last_stream.size()),
                           TUNNEL_HELLO_REPLY, &body, &body_length) ||
            !handshake.read_reply(body, static_cast<size_t>(body_length)) ||
            !handshake.split(&keys)) {
            return false;
        }
        stream_out.init(keys);
        frames_out.init(keys, 0);
        int inner_length = tunnel_wrap(inner, sizeof inner, TUNNEL_LOGIN, inner + 8, kLoginPayload);
        uint8_t sealed[160];
        int sealed_length =
            stream_out.seal(inner, static_cast<size_t>(inner_length), sealed, sizeof sealed);
        gateway.on_stream_message(
            connection, message,
            tunnel_wrap(message, sizeof message, TUNNEL_SECURE, sealed, sealed_length));
        return true;
    }

    // The datagram carrying the next frame to the network behind the gateway.
    const std::vector<uint8_t>& next_datagram() {
        uint8_t frame[kFrameSize] = {};
        std::memcpy(frame, kLan, 6);
        std::memcpy(frame + 6, mac, 6);
        if (!encrypted) {
            if (datagram.empty()) {
                datagram.resize(8 + kFrameSize + 8);
                std::memcpy(datagram.data() + 8, frame, kFrameSize);
                datagram.resize(static_cast<size_t>(
                    tunnel_seal(datagram.data(), TUNNEL_FRAME, kFrameSize)));
            }
            return datagram;
        }
        datagram.resize(frames_out.sealed_size(kFrameSize));
        int length = frames_out.seal(frame, kFrameSize, datagram.data(), datagram.size(), 0);
        datagram.resize(static_cast<size_t>(std::max(length, 0)));
        return datagram;
    }
};

struct Shares {
    double total = 0, smallest = 0, largest = 0;
};

Shares shares_of(const std::vector<uint64_t>& counts, double seconds) {
    Shares shares;
    shares.smallest = static_cast<double>(*std::min_element(counts.begin(), counts.end()));
    shares.largest = static_cast<double>(*std::max_element(counts.begin(), counts.end()));
    for (uint64_t count : counts) shares.total += static_cast<double>(count);
    shares.total /= seconds;
    shares.smallest /= seconds;
    shares.largest /= seconds;
    return shares;
}

// Arguments: the number of clients, and 1 for encrypted sessions.
void BM_GatewaySwitch(benchmark::State& state) {
    secure_init();
    int clients = static_cast<int>(state.range(0));
    bool encrypted = state.range(1) != 0;
    for (auto _ : state) {
        CountingPorts ports;
        Gateway gateway(
            config_for_clients(clients, encrypted ? Encryption::kPreferred : Encryption::kOff),
            ports);
        std::vector<Client> fakes(static_cast<size_t>(clients));
        for (int i = 0; i < clients; ++i) {
            Client& client = fakes[static_cast<size_t>(i)];
            client.connection = i + 1;
            client.encrypted = encrypted;
            client.mac[5] = static_cast<uint8_t>(i);
            if (!client.log_in(gateway, ports)) {
                state.SkipWithError("a fake client could not log in");
                return;
            }
            const auto& first = client.next_datagram();  // the gateway learns the client
            gateway.on_datagram(client.connection, first.data(), static_cast<int>(first.size()));
        }
        if (gateway.sessions() != static_cast<size_t>(clients)) {
            state.SkipWithError("not every fake client got a session");
            return;
        }
        std::atomic<bool> running{true};
        std::vector<PaddedCount> from_client(static_cast<size_t>(clients));
        std::vector<std::thread> threads;
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                Client& client = fakes[static_cast<size_t>(i)];
                uint64_t sent = 0;
                while (running.load(std::memory_order_relaxed)) {
                    const auto& datagram = client.next_datagram();
                    gateway.on_datagram(client.connection, datagram.data(),
                                        static_cast<int>(datagram.size()));
                    ++sent;
                }
                from_client[static_cast<size_t>(i)].value = sent;
            });
        }
        threads.emplace_back([&] {
            uint8_t frame[kFrameSize] = {};
            std::memcpy(frame + 6, kLan, 6);
            for (int next = 0; running.load(std::memory_order_relaxed);
                 next = (next + 1) % clients) {
                std::memcpy(frame, fakes[static_cast<size_t>(next)].mac, 6);
                gateway.on_adapter_frame(frame, kFrameSize);
            }
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
        running = false;
        for (std::thread& thread : threads) thread.join();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        std::vector<uint64_t> sent(static_cast<size_t>(clients)), received(sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            sent[i] = from_client[i].value.load();
            received[i] = ports.to_client[i].value.load();
        }
        Shares up = shares_of(sent, seconds);
        Shares down = shares_of(received, seconds);
        state.counters["frames/s"] = up.total + down.total;
        state.counters["from_clients/s"] = up.total;
        state.counters["from_min/s"] = up.smallest;
        state.counters["from_max/s"] = up.largest;
        state.counters["from_min/max"] = up.largest > 0 ? up.smallest / up.largest : 0;
        state.counters["to_clients/s"] = down.total;
        state.counters["to_min/max"] = down.largest > 0 ? down.smallest / down.largest : 0;
    }
}
BENCHMARK(BM_GatewaySwitch)
    ->ArgNames({"clients", "encrypted"})
    ->Args({1, 0})
    ->Args({20, 0})
    ->Args({1, 1})
    ->Args({20, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varaved::gateway
