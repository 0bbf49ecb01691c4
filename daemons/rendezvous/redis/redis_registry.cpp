// The shared registry on Redis. Two threads of its own talk to Redis:
//
//   command thread     owns the command connections (RedisStore): sends the queued work
//                      as pipelined batches, says every heartbeat_ms that this instance is
//                      alive and reads which others are, reconnects after an outage.
//   subscriber thread  owns one connection subscribed to this instance's channel and
//                      turns each message into an on_message event.
//
// The server's thread only queues work (queue_mutex_) and takes events (events_mutex_).
//
// Timers of the command thread (steady clock):
//   heartbeat   every heartbeat_ms: ZADD this instance, refresh its items, read the live
//               instances; on_instances when they changed.
//   flush       publishes and withdrawals wait at most flush_ms (or until kFlushCount of
//               them wait) so that they leave together; claims, lookups and sends go at once.
//   reconnect   kReconnectMs after a failed connection attempt.
// The subscriber thread reconnects kReconnectMs after losing its connection and, on a
// Cluster, checks every kSlotCheckMs that its channel's slot did not move.
#include "daemons/rendezvous/redis/redis_registry.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "daemons/rendezvous/redis/command_batch.h"
#include "daemons/rendezvous/redis/redis_link.h"
#include "daemons/rendezvous/redis/redis_records.h"
#include "daemons/rendezvous/redis/redis_scripts.h"
#include "log/log.h"

namespace varaved::rendezvous {

namespace {

using namespace redis;
using Clock = std::chrono::steady_clock;

constexpr const char* kLog = "rendezvous";
constexpr int kIoTimeoutMs = 2000;  // one Redis answer; longer counts as an outage
constexpr int kReconnectMs = 1000;
constexpr size_t kFlushCount = 512;  // this many queued writes leave without waiting
constexpr size_t kMaxBatch = 2048;   // operations in one pipelined batch
constexpr size_t kMaxEndpointsPerCall = 128;  // endpoints in one script call (one server)
constexpr size_t kMaxLiveInstances = 1024;
constexpr int kSlotCheckMs = 30000;  // how often a Cluster subscriber checks its channel's node

struct Op {
    enum class Kind : uint8_t { kPublish, kWithdraw, kClaim, kLookup, kSend };
    Kind kind = Kind::kPublish;
    uint64_t token = 0;
    uint64_t publish_seq = 0;  // kPublish: the pending publish this op stands for
    SharedEndpoint endpoint;   // kClaim; kPublish once taken from the pending ones
    std::string id;            // kPublish, kWithdraw, kLookup
    std::string instance;      // kSend
    InstanceMessage message;   // kSend

    bool urgent() const {
        return kind == Kind::kClaim || kind == Kind::kLookup || kind == Kind::kSend;
    }
};

struct Event {
    enum class Kind : uint8_t { kClaim, kLookup, kSent, kMessage, kLost, kInstances, kReconnected };
    Kind kind = Kind::kReconnected;
    uint64_t token = 0;
    ClaimOutcome claim = ClaimOutcome::kUnavailable;
    LookupOutcome lookup = LookupOutcome::kUnavailable;
    bool delivered = false;
    SharedEndpoint endpoint;
    InstanceMessage message;
    std::string id;
    std::vector<SharedInstance> instances;
};

struct PendingPublish {
    SharedEndpoint endpoint;
    uint64_t seq = 0;
};

// The reply to one queued operation: which op, and which command of the batch.
struct Sent {
    Op op;
    size_t command = 0;
};

std::vector<RedisAddress> addresses_of(const std::vector<std::string>& nodes) {
    std::vector<RedisAddress> addresses;
    for (const auto& node : nodes) {
        if (auto address = parse_redis_address(node)) {
            addresses.push_back(*address);
        } else {
            log_error(kLog, "Redis address %s is not HOST:PORT", node.c_str());
        }
    }
    return addresses;
}

// Redis TIME answers [seconds, microseconds] as texts.
std::optional<int64_t> time_ms(const RedisReply& reply) {
    if (reply.type != RedisReply::Type::kArray || reply.elements.size() != 2) return std::nullopt;
    try {
        return std::stoll(reply.elements[0].text) * 1000 +
               std::stoll(reply.elements[1].text) / 1000;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What the endpoints of one script call share, in the order of each script's ARGV.
std::array<std::vector<std::string>, kScriptCount> shared_script_args(const RedisSettings& settings) {
    const std::string ttl = std::to_string(settings.record_ttl_seconds * 1000);
    const std::string hold_ttl = std::to_string(kHoldTtlSeconds * 1000);
    const std::string& owner = settings.instance;
    std::array<std::vector<std::string>, kScriptCount> args;
    args[static_cast<size_t>(Script::kPublishFixed)] = {owner, ttl, hold_ttl};
    args[static_cast<size_t>(Script::kPublishGenerated)] = {ttl};
    args[static_cast<size_t>(Script::kClaim)] = {owner, ttl, hold_ttl};
    args[static_cast<size_t>(Script::kTakeover)] = {ttl, hold_ttl};
    args[static_cast<size_t>(Script::kWithdraw)] = {owner};
    return args;
}

// hiredis writes with write(2): a connection Redis closed would raise SIGPIPE, which
// ends a process that keeps the default disposition. Blocked in the registry's own
// threads, it leaves the write failing with EPIPE instead, and the thread reconnects.
void block_sigpipe_in_this_thread() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

class RedisRegistry final : public SharedRegistry {
  public:
    explicit RedisRegistry(RedisSettings settings);
    ~RedisRegistry() override;

    const std::string& instance() const override { return settings_.instance; }
    void publish(const SharedEndpoint& endpoint) override;
    void withdraw(const std::string& id) override;
    void claim(uint64_t token, const SharedEndpoint& endpoint) override;
    void lookup(uint64_t token, const std::string& id) override;
    void send(uint64_t token, const std::string& instance, const InstanceMessage& message) override;
    void gather() override { gathering_ = true; }
    void submit() override;
    bool connected() const override { return connected_.load(); }
    int event_descriptor() const override { return event_fd_; }
    void take_events(RegistryEvents& events) override;

  private:
    // Server thread side.
    bool enqueue(Op op);
    bool enqueue_locked(Op op, bool& wake);
    void wake_now_or_at_submit(bool wake);
    void withdraw_later_locked(const std::string& id);
    void withdraw_later(const std::vector<Op>& failed);
    void answer_unavailable(const Op& op);
    void push_event(Event event);

    // Command thread.
    void command_loop();
    bool connect_store();
    std::string check_eviction_policy();
    std::string judge_eviction_policy(const std::string& where, const RedisReply& reply);
    void note_emptied();
    void start_settling();
    void join_settling();
    void lose_connection(const std::string& why);
    void fail_queued();
    void queue_withdrawals_that_waited();
    std::vector<Op> take_batch_locked(Clock::time_point now);
    bool wait_for_work(std::vector<Op>& batch);
    bool heartbeat();
    bool read_instances(const std::vector<std::string>& names);
    bool run_batch(std::vector<Op>& ops);
    bool run_commands(const std::vector<RedisCommand>& commands, std::vector<RedisReply>& replies);
    bool run_calls(CommandBatch& batch, std::vector<RedisReply>& item_replies);
    bool add_to(CommandBatch& batch, const Op& op) const;
    CommandBatch new_batch() const;
    std::set<std::string> unknown_owners(const std::vector<Op*>& ops,
                                         const std::vector<RedisReply>& replies) const;
    bool alive_now(const std::set<std::string>& names, std::set<std::string>& alive);
    bool alive(const std::string& owner, const std::set<std::string>& fresh) const;
    void answer(const Op& op, const RedisReply& reply, const std::set<std::string>& fresh,
                std::vector<std::pair<Op, std::string>>& takeovers);
    bool take_over(std::vector<std::pair<Op, std::string>>& takeovers);
    void leave();

    // Subscriber thread.
    void subscriber_loop();
    void receive_messages(RedisLink& link);
    void handle_push(const RedisReply& reply);
    void count_dropped();
    std::optional<RedisAddress> channel_node() const;
    bool stopping();
    bool pause_subscriber();

    // Fixed at construction.
    const RedisSettings settings_;
    const std::vector<RedisAddress> addresses_;
    const std::string channel_;
    int event_fd_ = -1;
    int stop_fd_ = -1;  // wakes the subscriber thread for shutdown

    // Written by the command thread (connected_) and the subscriber thread
    // (dropped_messages_), read by any.
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> dropped_messages_{0};

    // The server thread's own: whether work queued now waits for submit(), and whether
    // submit() must wake the command thread.
    bool gathering_ = false;
    bool wake_at_submit_ = false;

    // Guarded by queue_mutex_: the work waiting for the command thread.
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    bool stop_ = false;
    std::deque<Op> ops_;
    std::unordered_map<std::string, PendingPublish> pending_publishes_;  // by id
    uint64_t next_publish_seq_ = 1;
    size_t urgent_ops_ = 0;
    Clock::time_point first_op_time_{};
    // Withdrawals that could not reach Redis, made again once it is back.
    std::unordered_set<std::string> withdraw_later_;
    uint64_t withdrawals_given_up_ = 0;

    // Guarded by events_mutex_: answers and news for take_events().
    std::mutex events_mutex_;
    std::vector<Event> events_;
    size_t queued_messages_ = 0;
    size_t pending_instances_ = SIZE_MAX;  // index of the kInstances event in events_

    // Owned by the command thread (its own, so no lock).
    RedisStore store_;
    std::vector<std::string> script_shas_;
    // Each script's arguments shared by its endpoints (owner, TTLs), by Script.
    const std::array<std::vector<std::string>, kScriptCount> shared_args_;
    std::map<std::string, std::vector<std::string>> live_;  // instance name -> items
    bool announced_outage_ = false;
    bool said_policy_unknown_ = false;  // the warning that maxmemory-policy could not be read
    Clock::time_point claims_open_at_{};  // claims wait for the instances to beat again
    bool beaten_since_connect_ = false;
    bool ever_connected_ = false;
    Clock::time_point next_heartbeat_{};

    std::thread command_thread_;
    std::thread subscriber_thread_;
};

RedisRegistry::RedisRegistry(RedisSettings settings)
    : settings_(std::move(settings)),
      addresses_(addresses_of(settings_.nodes)),
      channel_(channel_name(settings_.key_prefix, settings_.instance)),
      store_(addresses_, settings_.cluster, kIoTimeoutMs, settings_.login),
      shared_args_(shared_script_args(settings_)) {
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    command_thread_ = std::thread([this] {
        block_sigpipe_in_this_thread();
        command_loop();
    });
    subscriber_thread_ = std::thread([this] {
        block_sigpipe_in_this_thread();
        subscriber_loop();
    });
}

RedisRegistry::~RedisRegistry() {
    {
        std::lock_guard lock(queue_mutex_);
        stop_ = true;
    }
    queue_changed_.notify_all();
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    command_thread_.join();
    subscriber_thread_.join();
    close(stop_fd_);
    close(event_fd_);
}

// ---- server thread ----

// The server thread reads the descriptor before it takes the events, so one write for
// the first event of a run wakes it for all that follow until it takes them.
void RedisRegistry::push_event(Event event) {
    bool first = false;
    {
        std::lock_guard lock(events_mutex_);
        first = events_.empty();
        if (event.kind == Event::Kind::kMessage) {
            if (queued_messages_ >= settings_.max_queued) {
                count_dropped();
                return;
            }
            ++queued_messages_;
        }
        // Only the newest list of live instances matters.
        if (event.kind == Event::Kind::kInstances && pending_instances_ < events_.size()) {
            events_[pending_instances_] = std::move(event);
            return;
        }
        if (event.kind == Event::Kind::kInstances) pending_instances_ = events_.size();
        events_.push_back(std::move(event));
    }
    if (!first) return;
    uint64_t one = 1;
    (void)!write(event_fd_, &one, sizeof one);
}

void RedisRegistry::answer_unavailable(const Op& op) {
    Event event;
    event.token = op.token;
    switch (op.kind) {
        case Op::Kind::kClaim:
            event.kind = Event::Kind::kClaim;
            break;
        case Op::Kind::kLookup:
            event.kind = Event::Kind::kLookup;
            event.endpoint.id = op.id;
            break;
        case Op::Kind::kSend:
            event.kind = Event::Kind::kSent;
            break;
        case Op::Kind::kPublish:
        case Op::Kind::kWithdraw:
            return;  // published anew after on_reconnected
    }
    push_event(std::move(event));
}

bool RedisRegistry::enqueue_locked(Op op, bool& wake) {
    if (!connected_.load() || ops_.size() >= settings_.max_queued) return false;
    if (ops_.empty()) {
        first_op_time_ = Clock::now();
        wake = true;
    }
    if (op.urgent()) {
        ++urgent_ops_;
        wake = true;
    }
    ops_.push_back(std::move(op));
    wake = wake || ops_.size() == kFlushCount;
    return true;
}

bool RedisRegistry::enqueue(Op op) {
    bool wake = false;
    bool queued = false;
    {
        std::lock_guard lock(queue_mutex_);
        queued = enqueue_locked(std::move(op), wake);
    }
    wake_now_or_at_submit(wake);
    return queued;
}

void RedisRegistry::wake_now_or_at_submit(bool wake) {
    if (!wake) return;
    if (gathering_) {
        wake_at_submit_ = true;
        return;
    }
    queue_changed_.notify_one();
}

void RedisRegistry::submit() {
    gathering_ = false;
    if (!wake_at_submit_) return;
    wake_at_submit_ = false;
    queue_changed_.notify_one();
}

void RedisRegistry::publish(const SharedEndpoint& endpoint) {
    bool wake = false;
    {
        std::lock_guard lock(queue_mutex_);
        auto pending = pending_publishes_.find(endpoint.id);
        if (pending != pending_publishes_.end()) {
            pending->second.endpoint = endpoint;  // the queued write carries the newest
            return;
        }
        Op op;
        op.kind = Op::Kind::kPublish;
        op.id = endpoint.id;
        op.publish_seq = next_publish_seq_++;
        uint64_t seq = op.publish_seq;
        if (!enqueue_locked(std::move(op), wake)) return;
        pending_publishes_[endpoint.id] = PendingPublish{endpoint, seq};
    }
    wake_now_or_at_submit(wake);
}

void RedisRegistry::withdraw(const std::string& id) {
    bool wake = false;
    {
        std::lock_guard lock(queue_mutex_);
        pending_publishes_.erase(id);
        Op op;
        op.kind = Op::Kind::kWithdraw;
        op.id = id;
        if (!enqueue_locked(std::move(op), wake)) withdraw_later_locked(id);
    }
    wake_now_or_at_submit(wake);
}

// A withdrawal that cannot reach Redis now is made once it can: else the record's hold
// would keep the id with this instance for a day, and a holder that registers at another
// instance from another address would be refused meanwhile.
void RedisRegistry::withdraw_later_locked(const std::string& id) {
    if (withdraw_later_.size() >= settings_.max_queued) {
        ++withdrawals_given_up_;
        return;
    }
    withdraw_later_.insert(id);
}

// The withdrawals of a batch that failed may not have been made.
void RedisRegistry::withdraw_later(const std::vector<Op>& failed) {
    std::lock_guard lock(queue_mutex_);
    for (const auto& op : failed) {
        if (op.kind == Op::Kind::kWithdraw) withdraw_later_locked(op.id);
    }
}

// Queues the withdrawals that waited for Redis, before anything the server writes again.
void RedisRegistry::queue_withdrawals_that_waited() {
    std::unordered_set<std::string> ids;
    uint64_t given_up = 0;
    {
        std::lock_guard lock(queue_mutex_);
        ids.swap(withdraw_later_);
        std::swap(given_up, withdrawals_given_up_);
        for (const auto& id : ids) {
            Op op;
            op.kind = Op::Kind::kWithdraw;
            op.id = id;
            ops_.push_back(std::move(op));
        }
        if (!ops_.empty()) first_op_time_ = Clock::now();
    }
    if (given_up > 0) {
        log_warning(kLog, "%llu withdrawals made during the outage were too many to keep: their "
                    "fixed ids stay held by this instance until their holds expire",
                    static_cast<unsigned long long>(given_up));
    }
}

void RedisRegistry::claim(uint64_t token, const SharedEndpoint& endpoint) {
    Op op;
    op.kind = Op::Kind::kClaim;
    op.token = token;
    op.endpoint = endpoint;
    op.endpoint.owner = settings_.instance;
    op.endpoint.fixed = true;
    if (!enqueue(op)) answer_unavailable(op);
}

void RedisRegistry::lookup(uint64_t token, const std::string& id) {
    Op op;
    op.kind = Op::Kind::kLookup;
    op.token = token;
    op.id = id;
    if (!enqueue(op)) answer_unavailable(op);
}

void RedisRegistry::send(uint64_t token, const std::string& instance,
                         const InstanceMessage& message) {
    Op op;
    op.kind = Op::Kind::kSend;
    op.token = token;
    op.instance = instance;
    op.message = message;
    if (!enqueue(op)) answer_unavailable(op);
}

void RedisRegistry::take_events(RegistryEvents& handler) {
    uint64_t count = 0;
    (void)!read(event_fd_, &count, sizeof count);
    std::vector<Event> taken;
    {
        std::lock_guard lock(events_mutex_);
        taken.swap(events_);
        queued_messages_ = 0;
        pending_instances_ = SIZE_MAX;
    }
    for (const auto& event : taken) {
        switch (event.kind) {
            case Event::Kind::kClaim:
                handler.on_claim(event.token, event.claim);
                break;
            case Event::Kind::kLookup:
                handler.on_lookup(event.token, event.lookup, event.endpoint);
                break;
            case Event::Kind::kSent:
                handler.on_sent(event.token, event.delivered);
                break;
            case Event::Kind::kMessage:
                handler.on_message(event.message);
                break;
            case Event::Kind::kLost:
                handler.on_lost(event.id);
                break;
            case Event::Kind::kInstances:
                handler.on_instances(event.instances);
                break;
            case Event::Kind::kReconnected:
                handler.on_reconnected();
                break;
        }
    }
}

// ---- command thread ----

void RedisRegistry::command_loop() {
    while (true) {
        if (!connected_.load() && !connect_store()) {
            fail_queued();
            std::unique_lock lock(queue_mutex_);
            if (queue_changed_.wait_for(lock, std::chrono::milliseconds(kReconnectMs),
                                        [this] { return stop_; })) {
                return;
            }
            continue;
        }
        std::vector<Op> batch;
        if (!wait_for_work(batch)) {
            leave();
            return;
        }
        bool ok = Clock::now() < next_heartbeat_ || heartbeat();
        if (ok && !batch.empty()) {
            ok = run_batch(batch);
        } else if (!ok) {
            for (const auto& op : batch) answer_unavailable(op);
        }
        if (!ok) {
            withdraw_later(batch);
            lose_connection(store_.error());
        }
    }
}

bool RedisRegistry::connect_store() {
    bool ok = store_.connect();
    std::string policy_refusal;
    if (ok) policy_refusal = check_eviction_policy();
    ok = ok && policy_refusal.empty();
    script_shas_.clear();
    for (size_t i = 0; ok && i < kScriptCount; ++i) {
        std::vector<RedisReply> replies;
        ok = store_.run_everywhere({"SCRIPT", "LOAD", kScripts[i]}, replies) && !replies.empty() &&
             replies.front().is_text();
        script_shas_.push_back(ok ? replies.front().text : "");
    }
    beaten_since_connect_ = false;
    ok = ok && heartbeat();
    if (!ok) {
        if (!announced_outage_ && !policy_refusal.empty()) {
            log_error(kLog, "Redis at %s not used: %s; serving local endpoints only",
                      store_.primary().text().c_str(), policy_refusal.c_str());
        } else if (!announced_outage_ && store_.refused()) {
            log_error(kLog, "Redis at %s refuses this instance: %s; serving local endpoints only",
                      store_.primary().text().c_str(), store_.error().c_str());
        } else if (!announced_outage_) {
            log_warning(kLog, "Redis at %s unreachable: %s; serving local endpoints only",
                        store_.primary().text().c_str(), store_.error().c_str());
        }
        announced_outage_ = true;
        store_.disconnect();
        return false;
    }
    if (ever_connected_ || announced_outage_) {
        log_notice(kLog, "Redis at %s reachable again; publishing every endpoint anew",
                   store_.primary().text().c_str());
    } else {
        log_notice(kLog, "Redis at %s: sharing endpoints as instance %s",
                   store_.primary().text().c_str(), settings_.instance.c_str());
    }
    if (ever_connected_) {
        start_settling();
    } else {
        join_settling();
    }
    ever_connected_ = true;
    announced_outage_ = false;
    queue_withdrawals_that_waited();
    connected_.store(true);
    Event event;
    event.kind = Event::Kind::kReconnected;
    push_event(std::move(event));
    return true;
}

// A lookup's answer: of the record and the hold MGET read, the first that is there (nil
// when neither is); anything but an array (an error) as it came.
const RedisReply& looked_up(const RedisReply& reply) {
    static const RedisReply nil;
    if (reply.type != RedisReply::Type::kArray) return reply;
    for (const auto& element : reply.elements) {
        if (element.type == RedisReply::Type::kString) return element;
    }
    return nil;
}

// A policy that evicts keys with a TTL (all of ours have one) first or any key at all.
bool policy_evicts(const std::string& policy) {
    return policy.rfind("volatile-", 0) == 0 || policy.rfind("allkeys-", 0) == 0;
}

// "" when Redis keeps our records until they expire (or eviction was allowed: then a
// warning), else why this Redis is not used. Every master of a Cluster is asked, since
// each keeps its own settings. A Redis that does not let us read its settings (an ACL, a
// renamed CONFIG) is used, with a warning the first time.
std::string RedisRegistry::check_eviction_policy() {
    std::vector<RedisReply> replies;
    // A failure here is the connection's: the heartbeat that follows says so.
    if (!store_.run_everywhere({"CONFIG", "GET", "maxmemory-policy"}, replies)) return "";
    for (size_t i = 0; i < replies.size() && i < store_.nodes().size(); ++i) {
        std::string refusal = judge_eviction_policy(store_.nodes()[i].text(), replies[i]);
        if (!refusal.empty()) return refusal;
    }
    return "";
}

// What one node's CONFIG GET maxmemory-policy answer means for us (see above).
std::string RedisRegistry::judge_eviction_policy(const std::string& where, const RedisReply& reply) {
    if (reply.is_error() || reply.elements.size() < 2) {
        if (!said_policy_unknown_) {
            log_warning(kLog, "Redis at %s: cannot read its maxmemory-policy (%s); it must be "
                        "noeviction, or fixed ids may be claimed from elsewhere after an eviction",
                        where.c_str(), reply.is_error() ? reply.text.c_str() : "no value");
        }
        said_policy_unknown_ = true;
        return "";
    }
    const std::string& policy = reply.elements[1].text;
    if (!policy_evicts(policy)) return "";
    if (settings_.allow_eviction) {
        log_warning(kLog, "Redis at %s: maxmemory-policy %s may evict endpoint records, and a "
                    "fixed id whose record was evicted can be claimed from elsewhere "
                    "(--redis-allow-eviction)", where.c_str(), policy.c_str());
        return "";
    }
    const std::string on = store_.nodes().size() > 1 ? " (on master " + where + ")" : "";
    return "its maxmemory-policy " + policy + on + " may evict endpoint records (each has a " +
           "TTL), and a fixed id whose record was evicted can be claimed from elsewhere; set " +
           "noeviction, or start with --redis-allow-eviction";
}

// Redis lost what this instance wrote (FLUSHALL, a failover to an empty replica) while
// the connection stayed: as after an outage, claims wait and everything is written again.
void RedisRegistry::note_emptied() {
    log_warning(kLog, "Redis at %s lost this instance's entries (emptied?): writing every "
                "endpoint again", store_.primary().text().c_str());
    start_settling();
    Event event;
    event.kind = Event::Kind::kReconnected;
    push_event(std::move(event));
}

// After an outage: claims wait claim_settle_ms, and an instance that starts meanwhile
// learns it from PREFIX:settling. Failing to say so costs nothing but that warning.
void RedisRegistry::start_settling() {
    claims_open_at_ = Clock::now() + std::chrono::milliseconds(settings_.claim_settle_ms);
    if (settings_.claim_settle_ms <= 0) return;
    const std::string key = settling_key(settings_.key_prefix);
    std::vector<RedisReply> replies;
    run_commands({{key, {"SET", key, "1", "PX", std::to_string(settings_.claim_settle_ms)}}}, replies);
}

// A first connection settles only while another instance does: Redis was away for
// everyone, and the holders' records and heartbeats may not be back yet.
void RedisRegistry::join_settling() {
    const std::string key = settling_key(settings_.key_prefix);
    std::vector<RedisReply> replies;
    if (!run_commands({{key, {"PTTL", key}}}, replies)) return;
    const RedisReply& left = replies.front();
    if (left.type == RedisReply::Type::kInteger && left.integer > 0) {
        claims_open_at_ = Clock::now() + std::chrono::milliseconds(left.integer);
    }
}

void RedisRegistry::lose_connection(const std::string& why) {
    store_.disconnect();
    connected_.store(false);
    if (!announced_outage_) {
        log_warning(kLog, "Redis at %s unreachable: %s; serving local endpoints only",
                    store_.primary().text().c_str(), why.c_str());
        announced_outage_ = true;
    }
    fail_queued();
}

// Everything waiting is answered as unavailable; queued publishes are dropped, since the
// server writes everything again after on_reconnected, and withdrawals wait for Redis.
void RedisRegistry::fail_queued() {
    std::deque<Op> waiting;
    {
        std::lock_guard lock(queue_mutex_);
        waiting.swap(ops_);
        pending_publishes_.clear();
        urgent_ops_ = 0;
        for (const auto& op : waiting) {
            if (op.kind == Op::Kind::kWithdraw) withdraw_later_locked(op.id);
        }
    }
    for (const auto& op : waiting) answer_unavailable(op);
}

bool RedisRegistry::wait_for_work(std::vector<Op>& batch) {
    const auto flush_after = std::chrono::milliseconds(settings_.flush_ms);
    std::unique_lock lock(queue_mutex_);
    while (!stop_) {
        auto now = Clock::now();
        bool due = urgent_ops_ > 0 || ops_.size() >= kFlushCount ||
                   (!ops_.empty() && now >= first_op_time_ + flush_after);
        if (due) {
            batch = take_batch_locked(now);
            return true;
        }
        if (now >= next_heartbeat_) return true;
        auto deadline = next_heartbeat_;
        if (!ops_.empty()) deadline = std::min(deadline, first_op_time_ + flush_after);
        queue_changed_.wait_until(lock, deadline);
    }
    return false;
}

std::vector<Op> RedisRegistry::take_batch_locked(Clock::time_point now) {
    std::vector<Op> batch;
    while (!ops_.empty() && batch.size() < kMaxBatch) {
        Op op = std::move(ops_.front());
        ops_.pop_front();
        if (op.urgent()) --urgent_ops_;
        if (op.kind == Op::Kind::kPublish) {
            auto pending = pending_publishes_.find(op.id);
            // A withdrawal or a later publish replaced this one.
            if (pending == pending_publishes_.end() || pending->second.seq != op.publish_seq)
                continue;
            op.endpoint = std::move(pending->second.endpoint);
            pending_publishes_.erase(pending);
        }
        batch.push_back(std::move(op));
    }
    if (!ops_.empty()) first_op_time_ = std::min(first_op_time_, now);
    return batch;
}

// Adds the operation's part to the batch; false when its texts cannot be encoded.
bool RedisRegistry::add_to(CommandBatch& batch, const Op& op) const {
    const std::string& prefix = settings_.key_prefix;
    switch (op.kind) {
        case Op::Kind::kPublish: {
            SharedEndpoint endpoint = op.endpoint;
            endpoint.owner = settings_.instance;
            auto value = encode_record(endpoint);
            if (!value) return false;
            if (endpoint.fixed) {
                batch.add_script(Script::kPublishFixed, op.id,
                                 {record_key(prefix, op.id), hold_key(prefix, op.id)},
                                 {std::move(*value)});
            } else {
                batch.add_script(Script::kPublishGenerated, op.id,
                                 {record_key(prefix, op.id), binding_key(prefix, op.id)},
                                 {std::move(*value)});
            }
            return true;
        }
        case Op::Kind::kWithdraw:
            batch.add_script(Script::kWithdraw, op.id,
                             {record_key(prefix, op.id), hold_key(prefix, op.id)}, {});
            return true;
        case Op::Kind::kClaim: {
            auto value = encode_record(op.endpoint);
            if (!value) return false;
            const std::string& id = op.endpoint.id;
            batch.add_script(Script::kClaim, id,
                             {record_key(prefix, id), binding_key(prefix, id), hold_key(prefix, id)},
                             {std::move(*value), op.endpoint.host, op.endpoint.key});
            return true;
        }
        case Op::Kind::kLookup: {
            // The hold stands in for a fixed id's record deleted on its own (one slot).
            std::string key = record_key(prefix, op.id);
            batch.add_command(op.id, {key, {"MGET", key, hold_key(prefix, op.id)}});
            return true;
        }
        case Op::Kind::kSend: {
            auto payload = encode_message(op.message);
            if (!payload) return false;
            // On a Cluster the receiver subscribes on the node of its channel's slot, so that
            // PUBLISH there counts it.
            std::string channel = channel_name(settings_.key_prefix, op.instance);
            batch.add_command("", {channel, {"PUBLISH", channel, *payload}});
            return true;
        }
    }
    return false;
}

// Runs a batch; scripts that Redis forgot (a restart, SCRIPT FLUSH) are loaded again
// and their commands repeated once.
bool RedisRegistry::run_commands(const std::vector<RedisCommand>& commands,
                                 std::vector<RedisReply>& replies) {
    if (!store_.run(commands, replies)) return false;
    std::vector<size_t> forgotten;
    for (size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].is_error() && replies[i].text.rfind("NOSCRIPT", 0) == 0)
            forgotten.push_back(i);
    }
    if (forgotten.empty()) return true;
    for (size_t i = 0; i < kScriptCount; ++i) {
        std::vector<RedisReply> loaded;
        if (!store_.run_everywhere({"SCRIPT", "LOAD", kScripts[i]}, loaded)) return false;
    }
    std::vector<RedisCommand> again;
    for (size_t index : forgotten) again.push_back(commands[index]);
    std::vector<RedisReply> again_replies;
    bool ok = store_.run(again, again_replies);
    for (size_t i = 0; i < forgotten.size(); ++i)
        replies[forgotten[i]] = std::move(again_replies[i]);
    return ok;
}

// Runs the batch's calls; item_replies[i] answers the batch's item i.
bool RedisRegistry::run_calls(CommandBatch& batch, std::vector<RedisReply>& item_replies) {
    std::vector<RedisReply> call_replies;
    bool ok = run_commands(batch.take_commands(), call_replies);
    item_replies = batch.item_replies(std::move(call_replies));
    return ok;
}

CommandBatch RedisRegistry::new_batch() const {
    return CommandBatch(script_shas_, shared_args_, settings_.cluster ? 1 : kMaxEndpointsPerCall);
}

bool RedisRegistry::run_batch(std::vector<Op>& ops) {
    CommandBatch batch = new_batch();
    std::vector<Op*> op_of_item;
    op_of_item.reserve(ops.size());
    const bool settling = Clock::now() < claims_open_at_;
    for (auto& op : ops) {
        // Just after (re)connecting, the records and the instances' heartbeats may not
        // be back yet: a claim read now could find its holder absent or dead. It is
        // answered as unavailable, so that each instance keeps only the holders it knows
        // (and writes their records again) until every live instance has beaten.
        if (settling && op.kind == Op::Kind::kClaim) {
            answer_unavailable(op);
            continue;
        }
        if (!add_to(batch, op)) {
            if (op.kind != Op::Kind::kPublish) answer_unavailable(op);
            continue;
        }
        op_of_item.push_back(&op);
    }
    std::vector<RedisReply> replies;
    bool ok = run_calls(batch, replies);
    std::set<std::string> fresh;
    if (ok) ok = alive_now(unknown_owners(op_of_item, replies), fresh);
    std::vector<std::pair<Op, std::string>> takeovers;
    for (size_t i = 0; i < op_of_item.size(); ++i)
        answer(*op_of_item[i], replies[i], fresh, takeovers);
    if (takeovers.empty()) return ok;
    if (!ok) {
        for (const auto& [op, holder] : takeovers) answer_unavailable(op);
        return false;
    }
    return take_over(takeovers);
}

// The owners of the records that claims and lookups read back which the last heartbeat
// did not see alive.
std::set<std::string> RedisRegistry::unknown_owners(const std::vector<Op*>& ops,
                                                    const std::vector<RedisReply>& replies) const {
    std::set<std::string> unknown;
    for (size_t i = 0; i < ops.size() && unknown.size() < kMaxLiveInstances; ++i) {
        const RedisReply& value = ops[i]->kind == Op::Kind::kLookup ? looked_up(replies[i]) : replies[i];
        if ((ops[i]->kind != Op::Kind::kClaim && ops[i]->kind != Op::Kind::kLookup) ||
            value.type != RedisReply::Type::kString) {
            continue;
        }
        auto record = decode_record("", value.text);
        if (record && live_.count(record->owner) == 0) unknown.insert(record->owner);
    }
    return unknown;
}

// Which of `names` are alive by Redis's clock right now: an instance that started after
// the last heartbeat is not taken for dead.
bool RedisRegistry::alive_now(const std::set<std::string>& names, std::set<std::string>& alive) {
    if (names.empty()) return true;
    const std::string instances = instances_key(settings_.key_prefix);
    std::vector<RedisCommand> commands = {{instances, {"TIME"}}};
    for (const auto& name : names) commands.push_back({instances, {"ZSCORE", instances, name}});
    std::vector<RedisReply> replies;
    if (!run_commands(commands, replies)) return false;
    auto now = time_ms(replies.front());
    size_t i = 1;
    for (const auto& name : names) {
        const auto& score = replies[i++];
        if (now && score.is_text() && std::strtoll(score.text.c_str(), nullptr, 10) > *now)
            alive.insert(name);
    }
    return true;
}

bool RedisRegistry::alive(const std::string& owner, const std::set<std::string>& fresh) const {
    return live_.count(owner) != 0 || fresh.count(owner) != 0;
}

void RedisRegistry::answer(const Op& op, const RedisReply& reply,
                           const std::set<std::string>& fresh,
                           std::vector<std::pair<Op, std::string>>& takeovers) {
    Event event;
    event.token = op.token;
    switch (op.kind) {
        case Op::Kind::kPublish:
            if (reply.type == RedisReply::Type::kInteger && reply.integer == 0) {
                event.kind = Event::Kind::kLost;
                event.id = op.id;
                push_event(std::move(event));
            }
            return;
        case Op::Kind::kWithdraw:
            return;
        case Op::Kind::kClaim:
            event.kind = Event::Kind::kClaim;
            if (reply.type == RedisReply::Type::kInteger) {
                // 1 granted; 2 the id is bound to another key.
                event.claim = reply.integer == 1 ? ClaimOutcome::kGranted : ClaimOutcome::kRefused;
            } else if (reply.type == RedisReply::Type::kString) {
                auto holder = decode_record(op.endpoint.id, reply.text);
                if (!holder || !alive(holder->owner, fresh)) {
                    takeovers.emplace_back(op, reply.text);  // the holder is gone
                    return;
                }
                event.claim = ClaimOutcome::kRefused;
            }
            break;
        case Op::Kind::kLookup: {
            event.kind = Event::Kind::kLookup;
            event.endpoint.id = op.id;
            const RedisReply& value = looked_up(reply);
            if (value.type == RedisReply::Type::kNil) {
                event.lookup = LookupOutcome::kNotFound;
            } else if (value.type == RedisReply::Type::kString) {
                auto record = decode_record(op.id, value.text);
                if (record && alive(record->owner, fresh)) {
                    event.lookup = LookupOutcome::kFound;
                    event.endpoint = std::move(*record);
                } else {
                    event.lookup = LookupOutcome::kNotFound;
                }
            }
            break;
        }
        case Op::Kind::kSend:
            event.kind = Event::Kind::kSent;
            event.delivered = reply.type == RedisReply::Type::kInteger && reply.integer > 0;
            break;
    }
    push_event(std::move(event));
}

// Takes fixed ids over from holders that are no longer alive; refused when the record
// changed in between (another instance was quicker).
bool RedisRegistry::take_over(std::vector<std::pair<Op, std::string>>& takeovers) {
    CommandBatch batch = new_batch();
    std::vector<const Op*> op_of_item;
    for (const auto& [op, holder] : takeovers) {
        auto value = encode_record(op.endpoint);
        if (!value) {
            answer_unavailable(op);
            continue;
        }
        const std::string& id = op.endpoint.id;
        const std::string& prefix = settings_.key_prefix;
        batch.add_script(Script::kTakeover, id,
                         {record_key(prefix, id), binding_key(prefix, id), hold_key(prefix, id)},
                         {holder, *value, op.endpoint.key});
        op_of_item.push_back(&op);
    }
    std::vector<RedisReply> replies;
    bool ok = run_calls(batch, replies);
    for (size_t i = 0; i < op_of_item.size(); ++i) {
        Event event;
        event.kind = Event::Kind::kClaim;
        event.token = op_of_item[i]->token;
        if (replies[i].type == RedisReply::Type::kInteger) {
            event.claim = replies[i].integer == 1 ? ClaimOutcome::kGranted : ClaimOutcome::kRefused;
        }
        push_event(std::move(event));
    }
    return ok;
}

// Says this instance is alive until Redis time + instance_ttl_ms, forgets the instances
// whose time passed, and reads the live ones with their items.
bool RedisRegistry::heartbeat() {
    next_heartbeat_ = Clock::now() + std::chrono::milliseconds(settings_.heartbeat_ms);
    const std::string instances = instances_key(settings_.key_prefix);
    std::vector<RedisReply> replies;
    if (!run_commands({{instances, {"TIME"}}}, replies)) return false;
    auto now = time_ms(replies.front());
    auto items = encode_items(settings_.items);
    if (!now || !items) {
        log_error(kLog, "Redis at %s: cannot tell the time or encode this instance's items",
                  store_.primary().text().c_str());
        return true;
    }
    const std::string own_items = items_key(settings_.key_prefix, settings_.instance);
    std::vector<RedisCommand> commands = {
        {instances,
         {"ZADD", instances, std::to_string(*now + settings_.instance_ttl_ms), settings_.instance}},
        {own_items,
         {"SET", own_items, *items, "PX", std::to_string(2 * settings_.instance_ttl_ms)}},
        {instances, {"ZREMRANGEBYSCORE", instances, "-inf", std::to_string(*now)}},
        {instances,
         {"ZRANGEBYSCORE", instances, "(" + std::to_string(*now), "+inf", "LIMIT", "0",
          std::to_string(kMaxLiveInstances)}}};
    if (!run_commands(commands, replies)) return false;
    // ZADD counts a new member: this instance was missing although it beat in time.
    const bool was_missing = replies.front().type == RedisReply::Type::kInteger && replies.front().integer == 1;
    if (was_missing && beaten_since_connect_) note_emptied();
    beaten_since_connect_ = true;
    std::vector<std::string> names;
    for (const auto& element : replies.back().elements) {
        if (element.is_text() && element.text.size() <= kMaxNameBytes)
            names.push_back(element.text);
    }
    return read_instances(names);
}

bool RedisRegistry::read_instances(const std::vector<std::string>& names) {
    std::vector<RedisCommand> commands;
    for (const auto& name : names) {
        std::string key = items_key(settings_.key_prefix, name);
        commands.push_back({key, {"GET", key}});
    }
    std::vector<RedisReply> replies;
    if (!run_commands(commands, replies)) return false;
    std::map<std::string, std::vector<std::string>> live;
    for (size_t i = 0; i < names.size(); ++i) {
        auto items = replies[i].type == RedisReply::Type::kString ? decode_items(replies[i].text)
                                                                  : std::nullopt;
        live[names[i]] = items ? std::move(*items) : std::vector<std::string>{};
    }
    live[settings_.instance] = settings_.items;
    if (live == live_) return true;
    live_ = std::move(live);
    Event event;
    event.kind = Event::Kind::kInstances;
    for (const auto& [name, items] : live_) event.instances.push_back(SharedInstance{name, items});
    push_event(std::move(event));
    return true;
}

// A clean stop tells the others at once instead of after instance_ttl_ms.
void RedisRegistry::leave() {
    if (!connected_.load()) return;
    const std::string instances = instances_key(settings_.key_prefix);
    const std::string own_items = items_key(settings_.key_prefix, settings_.instance);
    std::vector<RedisReply> replies;
    store_.run(
        {{instances, {"ZREM", instances, settings_.instance}}, {own_items, {"DEL", own_items}}},
        replies);
    store_.disconnect();
    connected_.store(false);
}

// ---- subscriber thread ----

void RedisRegistry::count_dropped() {
    uint64_t dropped = ++dropped_messages_;
    if ((dropped & (dropped - 1)) == 0) {
        log_warning(kLog, "%llu messages from Redis dropped (malformed, or too many waiting)",
                    static_cast<unsigned long long>(dropped));
    }
}

void RedisRegistry::handle_push(const RedisReply& reply) {
    if (reply.type != RedisReply::Type::kArray || reply.elements.size() != 3 ||
        reply.elements[0].text != "message") {
        return;  // subscription confirmations
    }
    auto message = reply.elements[2].type == RedisReply::Type::kString
                       ? decode_message(reply.elements[2].text)
                       : std::nullopt;
    if (!message) {
        count_dropped();
        return;
    }
    Event event;
    event.kind = Event::Kind::kMessage;
    event.message = std::move(*message);
    push_event(std::move(event));
}

// Returns when the connection fails, the registry stops, or (on a Cluster) the slot of
// this instance's channel moved to another master.
void RedisRegistry::receive_messages(RedisLink& link) {
    std::vector<RedisReply> replies;
    auto next_slot_check = Clock::now() + std::chrono::milliseconds(kSlotCheckMs);
    while (!stopping()) {
        replies.clear();
        if (!link.receive(replies, kIoTimeoutMs, stop_fd_)) return;
        for (const auto& reply : replies) handle_push(reply);
        if (settings_.cluster && Clock::now() >= next_slot_check) {
            next_slot_check = Clock::now() + std::chrono::milliseconds(kSlotCheckMs);
            auto node = channel_node();
            if (node && node->text() != link.address().text()) return;
        }
    }
}

// The node whose PUBLISH counts this instance's subscription: on a Cluster, the master
// of the channel's slot (where the senders publish).
std::optional<RedisAddress> RedisRegistry::channel_node() const {
    RedisStore finder(addresses_, settings_.cluster, kIoTimeoutMs, settings_.login);
    std::optional<RedisAddress> node;
    if (finder.connect()) node = finder.address_for(channel_);
    return node;
}

bool RedisRegistry::stopping() {
    pollfd wake{stop_fd_, POLLIN, 0};
    return poll(&wake, 1, 0) > 0;
}

// Waits kReconnectMs; false when the registry stops meanwhile.
bool RedisRegistry::pause_subscriber() {
    pollfd wake{stop_fd_, POLLIN, 0};
    return poll(&wake, 1, kReconnectMs) == 0;
}

void RedisRegistry::subscriber_loop() {
    while (!stopping()) {
        auto node = channel_node();
        std::string why;
        std::unique_ptr<RedisLink> link =
            node ? RedisLink::open(*node, kIoTimeoutMs, settings_.login, why) : nullptr;
        if (link && link->send({"SUBSCRIBE", channel_})) receive_messages(*link);
        link.reset();
        if (!pause_subscriber()) return;
    }
}

}  // namespace

std::unique_ptr<SharedRegistry> make_redis_registry(RedisSettings settings) {
    return std::make_unique<RedisRegistry>(std::move(settings));
}

bool redis_forget_binding(const RedisSettings& settings, const std::string& id,
                          std::string& error) {
    RedisStore store(addresses_of(settings.nodes), settings.cluster, kIoTimeoutMs, settings.login);
    std::string key = binding_key(settings.key_prefix, id);
    std::vector<RedisReply> replies;
    if (!store.connect() || !store.run({{key, {"DEL", key}}}, replies) ||
        replies.front().is_error()) {
        error = store.error().empty() && !replies.empty() ? replies.front().text : store.error();
        return false;
    }
    return true;
}

}  // namespace varaved::rendezvous
