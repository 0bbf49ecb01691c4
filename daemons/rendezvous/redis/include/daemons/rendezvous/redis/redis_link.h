// Connections to Redis through hiredis, for the registry's own threads (never the
// server's). A RedisLink is one connection used by one thread; RedisStore sends
// pipelined batches of commands to one server or across the masters of a Cluster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct redisContext;

namespace varaved::rendezvous::redis {

// One reply, copied out of hiredis so that nothing of it outlives the connection.
struct RedisReply {
    enum class Type : uint8_t { kNil, kInteger, kString, kStatus, kError, kArray };
    Type type = Type::kNil;
    int64_t integer = 0;
    std::string text;  // string, status or error
    std::vector<RedisReply> elements;

    bool is_error() const { return type == Type::kError; }
    bool is_text() const { return type == Type::kString || type == Type::kStatus; }
};

struct RedisAddress {
    std::string host;
    uint16_t port = 0;
    std::string text() const;
};

// "host:port", "[v6]:port"; nullopt when the port is missing or not a number.
std::optional<RedisAddress> parse_redis_address(const std::string& text);

// Who we are to Redis: an ACL user (empty: the default user) and its password (empty: no
// AUTH), and the database (not 0: SELECT; a Cluster has only 0).
struct RedisLogin {
    std::string user;
    std::string password;
    int database = 0;
};

class RedisLink {
  public:
    // Connects within `timeout_ms` (also the limit of every later read and write), logs
    // in and checks that Redis answers; nullptr with `error` set when it cannot (with
    // Redis's own reason when it refused), and `refused` set when Redis answered but
    // refused (a password, a database): a fault of the settings, not of the network.
    static std::unique_ptr<RedisLink> open(const RedisAddress& address, int timeout_ms,
                                           const RedisLogin& login, std::string& error,
                                           bool* refused = nullptr);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    const RedisAddress& address() const { return address_; }
    // Sends every command in one write and reads one reply for each. False when the
    // connection failed (error() says why; the link is unusable from then on).
    bool run(const std::vector<std::vector<std::string>>& commands,
             std::vector<RedisReply>& replies);
    bool run_one(const std::vector<std::string>& command, RedisReply& reply);

    // Pipelining by hand: queue() adds a command to the output, flush() writes it all,
    // collect() reads `count` replies (writing what is still queued first).
    bool queue(const std::vector<std::string>& command);
    bool flush();
    bool collect(size_t count, std::vector<RedisReply>& replies);
    // For a subscriber: writes a command without waiting for its reply.
    bool send(const std::vector<std::string>& command);
    // Waits up to `timeout_ms` (or until `wake_fd` turns readable, when not -1) for
    // data, then hands over every complete reply. False when the connection failed.
    bool receive(std::vector<RedisReply>& replies, int timeout_ms, int wake_fd);

    std::string error() const;

  private:
    RedisLink(redisContext* context, RedisAddress address)
        : context_(context), address_(std::move(address)) {}
    bool take_buffered(std::vector<RedisReply>& replies);
    // AUTH, SELECT and a PING: "" when Redis took them, else what it said.
    std::string log_in(const RedisLogin& login);

    redisContext* context_;
    RedisAddress address_;
};

// One command of a batch and the key that decides its Cluster node ("" for any node).
struct RedisCommand {
    std::string key;
    std::vector<std::string> args;
};

// Where commands go: one server, or the masters of a Cluster by the slots of their
// keys (following MOVED and ASK). Used by one thread.
class RedisStore {
  public:
    RedisStore(std::vector<RedisAddress> seeds, bool cluster, int timeout_ms, RedisLogin login)
        : seeds_(std::move(seeds)), cluster_(cluster), timeout_ms_(timeout_ms), login_(std::move(login)) {}

    // Connects to the server (or learns a Cluster's slots); false with error() set.
    bool connect();
    void disconnect();
    bool connected() const { return !links_.empty(); }
    // Runs the batch; replies[i] answers commands[i]. False when a connection failed
    // (every reply not received is then an error reply).
    bool run(const std::vector<RedisCommand>& commands, std::vector<RedisReply>& replies);
    // Runs one command on every node (SCRIPT LOAD, CONFIG GET): replies[i] comes from
    // nodes()[i]; false when one failed.
    bool run_everywhere(const std::vector<std::string>& args, std::vector<RedisReply>& replies);
    // The server, or the masters of a Cluster; empty before connect().
    const std::vector<RedisAddress>& nodes() const { return nodes_; }
    // The node the store talks to first (for messages and logs).
    const RedisAddress& primary() const;
    // The node serving `key` (a Cluster's master of its slot); nullopt before connect().
    std::optional<RedisAddress> address_for(const std::string& key) const;
    const std::string& error() const { return error_; }
    // The last failure was Redis refusing us (see RedisLink::open), not an outage.
    bool refused() const { return refused_; }

  private:
    RedisLink* link_for(const RedisAddress& address);
    bool load_slots();
    const RedisAddress* node_of(const std::string& key) const;
    bool follow_redirections(const std::vector<RedisCommand>& commands,
                             std::vector<RedisReply>& replies);

    std::vector<RedisAddress> seeds_;
    bool cluster_;
    int timeout_ms_;
    RedisLogin login_;
    bool refused_ = false;
    std::map<std::string, std::unique_ptr<RedisLink>> links_;  // by address text
    std::vector<uint16_t> slot_owner_;                         // slot -> index in nodes_
    std::vector<RedisAddress> nodes_;
    std::string error_;
};

}  // namespace varaved::rendezvous::redis
