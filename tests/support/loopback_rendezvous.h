// A rendezvous server on two loopback addresses, run on a thread of the test process,
// so that whole engines can register, meet and connect without any other host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemons/rendezvous/rendezvous_server.h"
#include "engine/net/net.h"
#include "engine/runtime/runtime.h"
#include "engine/wire/wire.h"

namespace varaved::testing {

class LoopbackRendezvous : public rendezvous::ReplySink {
public:
    // Binds 127.0.0.1 and 127.0.0.2 on one free port (tried from `first_port` up).
    explicit LoopbackRendezvous(rendezvous::ServerConfig config = {}, uint16_t first_port = 18000) {
        // Ports are tried in steps of 7 (18000, 18007, and so on), stopping at the first port
        // where both binds succeed. If none works, sockets_ stays empty and port_ stays 0, which
        // ready() reports.
        for (uint16_t port = first_port; port < first_port + 2000 && sockets_.empty(); port += 7) {
            int a = udp_open4(port, "127.0.0.1");
            int b = a > 0 ? udp_open4(port, "127.0.0.2") : 0;
            if (a > 0 && b > 0) {
                sockets_ = {a, b};
                port_ = port;
            } else {
                socket_close(&a);
                socket_close(&b);
            }
        }
        // Any port in the passed config is replaced by the bound one.
        config.port = port_;
        config.keepalive_interval = 6;
        if (config.server_list.empty()) config.server_list = {"127.0.0.1", "127.0.0.2"};
        server_ = std::make_unique<rendezvous::RendezvousServer>(
            config, std::vector<rendezvous::LocalAddress>{{"127.0.0.1", AF_INET},
                                                          {"127.0.0.2", AF_INET}});
        running_ = true;
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackRendezvous() override {
        // The loop sees this within one 20 ms poll timeout, so the join finishes before the
        // sockets it polls are closed.
        running_ = false;
        thread_.join();
        for (int& socket : sockets_) socket_close(&socket);
    }

    uint16_t port() const { return port_; }
    bool ready() const { return !sockets_.empty(); }

    // Silences the server: datagrams are read and dropped.
    void set_silent(bool silent) { silent_ = silent; }

    // Runs `work` on the server with its loop paused.
    template <typename Work>
    void with_server(Work work) {
        std::lock_guard<std::mutex> guard(mutex_);
        work(*server_);
    }

    void send(int local_index, const sockaddr_storage& to, socklen_t to_length, uint16_t type,
              const char* text) override {
        signal_send(sockets_[static_cast<size_t>(local_index)],
                    reinterpret_cast<const sockaddr*>(&to), to_length, type, text);
    }

private:
    void serve() {
        std::vector<int> relays;
        std::vector<pollfd> waited;
        while (running_) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                relays.clear();
                // The relay list is re-read each round because handling datagrams can change it.
                server_->relay_sockets(relays);
            }
            waited.clear();
            for (int s : sockets_) waited.push_back(pollfd{s, POLLIN, 0});
            for (int s : relays) waited.push_back(pollfd{s, POLLIN, 0});
            // On a timeout the round restarts, checking running_ again; sweep runs only when
            // something is readable.
            if (poll(waited.data(), waited.size(), 20) <= 0) continue;
            std::lock_guard<std::mutex> guard(mutex_);
            int64_t now = wall_seconds(nullptr);
            server_->sweep(now);
            // The first sockets_.size() entries are the listening sockets in order, so i serves as
            // the local index; the rest are relays.
            for (size_t i = 0; i < waited.size(); ++i) {
                if (waited[i].revents == 0) continue;
                uint8_t datagram[kSignalMaxDatagram];
                sockaddr_storage source{};
                socklen_t length = 0;
                int received = udp_receive_from(waited[i].fd, datagram, sizeof datagram, &source,
                                                &length);
                // Silent mode still reads each datagram, so none stay queued.
                if (received <= 0 || silent_) continue;
                if (i < sockets_.size()) {
                    server_->handle(static_cast<int>(i), datagram, static_cast<size_t>(received),
                                    source, length, now, *this);
                } else {
                    server_->relay_datagram(waited[i].fd, datagram, static_cast<size_t>(received),
                                            source, length, now);
                }
            }
        }
    }

    std::vector<int> sockets_;
    uint16_t port_ = 0;
    std::unique_ptr<rendezvous::RendezvousServer> server_;
    std::mutex mutex_;
    std::atomic<bool> running_{false};
    std::atomic<bool> silent_{false};
    std::thread thread_;
};

// Polls `condition` every 10 ms until it holds or `seconds` pass.
template <typename Condition>
bool wait_until(Condition condition, double seconds) {
    // seconds * 100 is truncated, so 1.5 s gives 150 checks, plus one final check after the loop.
    for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
        if (condition()) return true;
        sleep_us(10000);
    }
    return condition();
}

}  // namespace varaved::testing
