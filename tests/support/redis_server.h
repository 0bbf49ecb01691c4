// A real redis-server for the tests of the shared registry: started on a free loopback
// port in a temporary folder with nothing saved to disk, killed when the object goes
// (and by the kernel when the test process dies first).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemons/rendezvous/redis/redis_link.h"

namespace varaved::testing {

inline bool loopback_port_free(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

// A TCP port nobody listens on at the moment of asking, and neither on the port 10000
// above it (a Cluster node's bus).
inline uint16_t free_loopback_port() {
    std::random_device random;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto port = static_cast<uint16_t>(20000 + random() % 25000);
        if (loopback_port_free(port) && loopback_port_free(static_cast<uint16_t>(port + 10000)))
            return port;
    }
    return 0;
}

class RedisServer {
  public:
    // `extra` adds options ("--cluster-enabled", "yes", ...).
    explicit RedisServer(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
        char pattern[] = "/tmp/varaved-redis-XXXXXX";
        folder_ = mkdtemp(pattern) != nullptr ? pattern : "";
        port_ = free_loopback_port();
        start();
    }
    ~RedisServer() {
        stop();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Started and answering.
    bool running() const { return pid_ > 0 && answering_; }

    // Starts the server (again, on the same port) and waits until it answers PING.
    bool start() {
        if (pid_ > 0 || folder_.empty()) return pid_ > 0;
        std::vector<std::string> args = {VARAVED_REDIS_SERVER,
                                         "--port",
                                         std::to_string(port_),
                                         "--bind",
                                         "127.0.0.1",
                                         "--save",
                                         "",
                                         "--appendonly",
                                         "no",
                                         "--dir",
                                         folder_,
                                         "--logfile",
                                         folder_ + "/redis.log"};
        args.insert(args.end(), extra_.begin(), extra_.end());
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        answering_ = wait_until_answering();
        return answering_;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        answering_ = false;
    }

    // Stops and resumes the server without losing what it holds: an outage to its
    // clients, whose connections time out meanwhile.
    void freeze() const {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    void thaw() const {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }

    // One command on a fresh connection; an error reply when it cannot connect.
    rendezvous::redis::RedisReply command(const std::vector<std::string>& args) const {
        std::string why;
        rendezvous::redis::RedisReply reply;
        auto link = rendezvous::redis::RedisLink::open({"127.0.0.1", port_}, 5000, {}, why);
        if (!link || !link->run_one(args, reply)) {
            reply.type = rendezvous::redis::RedisReply::Type::kError;
            reply.text = "unreachable: " + why;
        }
        return reply;
    }

  private:
    bool wait_until_answering() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (command({"PING"}).text == "PONG") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::vector<std::string> extra_;
    std::string folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool answering_ = false;
};

}  // namespace varaved::testing
