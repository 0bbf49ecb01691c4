/*
 * Gives the registry blocking, pipelined access to Redis over hiredis, to one server or to the
 * masters of a Cluster. RedisLink wraps one connection: it logs in when opened, queues commands
 * into hiredis's output buffer, flushes them and copies each reply into an owned RedisReply, or
 * waits on the socket and an optional wake descriptor for pushed replies. RedisStore keeps one
 * lazily opened link per node, keyed by address text, plus a 16384-entry slot map loaded with
 * CLUSTER SLOTS. Its run() sends each command to the node owning its key's slot and follows MOVED
 * and ASK answers once. Any transport failure drops every link, so connect() must be called again.
 */
#include "daemons/rendezvous/redis/redis_link.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cerrno>
#include <charconv>

#include "daemons/rendezvous/redis/redis_records.h"

namespace varaved::rendezvous::redis {

namespace {

constexpr size_t kClusterSlots = 16384;
constexpr uint16_t kNoNode = UINT16_MAX;

// Splits a millisecond count for hiredis; 2500 gives 2 seconds and 500000 microseconds.
timeval timeval_of(int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return tv;
}

// hiredis nests arrays at most 7 deep, so the recursion is bounded.
RedisReply copied(const redisReply& reply) {
    // Copies the hiredis reply tree so that it can be freed at once; nil and every reply type not
    // listed below become kNil.
    RedisReply out;
    switch (reply.type) {
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Type::kInteger;
            out.integer = reply.integer;
            break;
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            out.type = reply.type == REDIS_REPLY_STRING   ? RedisReply::Type::kString
                       : reply.type == REDIS_REPLY_STATUS ? RedisReply::Type::kStatus
                                                          : RedisReply::Type::kError;
            out.text.assign(reply.str, reply.len);
            break;
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Type::kArray;
            out.elements.reserve(reply.elements);
            for (size_t i = 0; i < reply.elements; ++i)
                out.elements.push_back(copied(*reply.element[i]));
            break;
        default:
            out.type = RedisReply::Type::kNil;
            break;
    }
    return out;
}

// Fills run()'s answers in advance, so a command whose reply never arrives reads as this error.
RedisReply error_reply(const std::string& text) {
    RedisReply reply;
    reply.type = RedisReply::Type::kError;
    reply.text = text;
    return reply;
}

// Takes only a whole decimal number from 1 to 65535: "6379" gives 6379, while "6379x", "0" and
// "70000" give nullopt (from_chars reports the overflow or leaves end short).
std::optional<uint16_t> port_of(const std::string& text) {
    unsigned value = 0;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381": the node to ask instead.
std::optional<RedisAddress> redirection(const std::string& error, bool& ask) {
    // The address is taken after the last space, so the slot number in the middle is ignored; any
    // other error text gives nullopt and leaves the reply as it is.
    ask = error.rfind("ASK ", 0) == 0;
    if (!ask && error.rfind("MOVED ", 0) != 0) return std::nullopt;
    size_t space = error.rfind(' ');
    if (space == std::string::npos) return std::nullopt;
    return parse_redis_address(error.substr(space + 1));
}

}  // namespace

std::string RedisAddress::text() const {
    // A host with a colon is IPv6 and gets brackets, so "::1" and 6379 give "[::1]:6379"; this
    // text is also the key of the link and batch maps.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::optional<RedisAddress> parse_redis_address(const std::string& text) {
    // Splits at the last colon, so a bracketed IPv6 address keeps its inner colons; ":6379", with
    // an empty host, is refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto port = port_of(text.substr(colon + 1));
    if (!port || host.empty()) return std::nullopt;
    return RedisAddress{host, *port};
}

std::unique_ptr<RedisLink> RedisLink::open(const RedisAddress& address, int timeout_ms,
                                           const RedisLogin& login, std::string& error,
                                           bool* refused) {
    // Cleared first, so that only a login refused by Redis reports true.
    if (refused != nullptr) *refused = false;
    redisContext* context =
        redisConnectWithTimeout(address.host.c_str(), address.port, timeval_of(timeout_ms));
    if (context == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    // The same timeout then bounds every later read and write, so a blocking reply waits at most
    // timeout_ms.
    if (context->err != 0 || redisSetTimeout(context, timeval_of(timeout_ms)) != REDIS_OK) {
        error = context->errstr;
        redisFree(context);
        return nullptr;
    }
    redisEnableKeepAlive(context);
    std::unique_ptr<RedisLink> link(new RedisLink(context, address));
    // The link now owns the context: if login fails, returning nullptr destroys the link, which
    // frees the context, so context->err must be read before that.
    std::string why = link->log_in(login);
    if (why.empty()) return link;
    // A reply that came is Redis's refusal; none, a failed connection.
    if (refused != nullptr) *refused = context->err == 0;
    error = why;
    return nullptr;
}

std::string RedisLink::log_in(const RedisLogin& login) {
    // AUTH, SELECT and PING are pipelined in one round trip; replies[i] answers commands[i], so
    // the first error names its own verb.
    std::vector<std::vector<std::string>> commands;
    if (!login.password.empty()) {
        std::vector<std::string> auth = {"AUTH"};
        if (!login.user.empty()) auth.push_back(login.user);
        auth.push_back(login.password);
        commands.push_back(std::move(auth));
    }
    // Database 0 is Redis's default, so SELECT is sent only for another one.
    if (login.database != 0) commands.push_back({"SELECT", std::to_string(login.database)});
    // Without a password Redis may still want one: its answer to PING says so.
    commands.push_back({"PING"});
    std::vector<RedisReply> replies;
    if (!run(commands, replies)) return error();
    for (size_t i = 0; i < replies.size(); ++i) {
        if (!replies[i].is_error()) continue;
        const std::string& verb = commands[i].front();
        return (verb == "AUTH" ? "authentication refused: " : verb + " refused: ") + replies[i].text;
    }
    return "";
}

RedisLink::~RedisLink() {
    redisFree(context_);
}

std::string RedisLink::error() const {
    // When hiredis reports no fault, the failure was a reply the caller could not use, such as a
    // missing one.
    return context_->err != 0 ? context_->errstr : "unexpected reply";
}

// Only appends the command to hiredis's output buffer; nothing is sent until flush() or collect().
// Passing lengths keeps arguments binary-safe, so embedded NULs survive.
bool RedisLink::queue(const std::vector<std::string>& command) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(command.size());
    lengths.reserve(command.size());
    for (const auto& arg : command) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    return redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(),
                                  lengths.data()) == REDIS_OK;
}

// Appends to `replies` without clearing it. redisGetReply first writes anything still buffered,
// then blocks, within the timeout, until each of `count` replies is read.
bool RedisLink::collect(size_t count, std::vector<RedisReply>& replies) {
    for (size_t i = 0; i < count; ++i) {
        void* raw = nullptr;
        if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) return false;
        replies.push_back(copied(*static_cast<redisReply*>(raw)));
        freeReplyObject(raw);
    }
    return true;
}

// Pipelines every command before reading any reply; on failure `replies` may hold a prefix of the
// answers.
bool RedisLink::run(const std::vector<std::vector<std::string>>& commands,
                    std::vector<RedisReply>& replies) {
    for (const auto& command : commands) {
        if (!queue(command)) return false;
    }
    return collect(commands.size(), replies);
}

bool RedisLink::run_one(const std::vector<std::string>& command, RedisReply& reply) {
    std::vector<RedisReply> replies;
    if (!run({command}, replies)) return false;
    reply = std::move(replies.front());
    return true;
}

// redisBufferWrite may write only part of the buffer, so it is called until it reports all of it
// written.
bool RedisLink::flush() {
    int done = 0;
    while (done == 0) {
        if (redisBufferWrite(context_, &done) != REDIS_OK) return false;
    }
    return true;
}

// Sends without waiting for a reply; any answer is left for receive().
bool RedisLink::send(const std::vector<std::string>& command) {
    return queue(command) && flush();
}

// Parses only bytes already read into hiredis's reader, without touching the socket; a null reply
// means no complete one is buffered yet.
bool RedisLink::take_buffered(std::vector<RedisReply>& replies) {
    while (true) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) return false;
        if (raw == nullptr) return true;
        replies.push_back(copied(*static_cast<redisReply*>(raw)));
        freeReplyObject(raw);
    }
}

// Replies already buffered are returned without polling. Otherwise it waits at most timeout_ms for
// the socket or wake_fd. A wake, a timeout or EINTR each return true with `replies` empty; wake_fd
// is only polled, never read.
bool RedisLink::receive(std::vector<RedisReply>& replies, int timeout_ms, int wake_fd) {
    if (!take_buffered(replies)) return false;
    if (!replies.empty()) return true;
    pollfd fds[2] = {{context_->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // With no wake descriptor only the socket entry is polled, so the unused second entry is
    // ignored.
    int ready = poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) return errno == EINTR;
    // A hang-up or error still goes on to a read, which then fails and returns false.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
    if (redisBufferRead(context_) != REDIS_OK) return false;
    return take_buffered(replies);
}

// Seeds are tried in order. On one server the first that opens becomes the only node; on a Cluster
// the first whose slot map loads wins. refused_ and error_ describe the last attempt that failed.
bool RedisStore::connect() {
    disconnect();
    for (const auto& seed : seeds_) {
        std::string why;
        auto link = RedisLink::open(seed, timeout_ms_, login_, why, &refused_);
        if (!link) {
            error_ = seed.text() + ": " + why;
            continue;
        }
        if (!cluster_) {
            nodes_ = {seed};
            links_[seed.text()] = std::move(link);
            return true;
        }
        links_[seed.text()] = std::move(link);
        if (load_slots()) return true;
        disconnect();
    }
    if (seeds_.empty()) error_ = "no server named";
    return false;
}

void RedisStore::disconnect() {
    links_.clear();
    nodes_.clear();
    slot_owner_.clear();
}

const RedisAddress& RedisStore::primary() const {
    // A static placeholder is needed because a reference is returned even when no node or seed is
    // known.
    static const RedisAddress none{"(none)", 0};
    if (!nodes_.empty()) return nodes_.front();
    return seeds_.empty() ? none : seeds_.front();
}

RedisLink* RedisStore::link_for(const RedisAddress& address) {
    // operator[] inserts an empty entry for a new address, which is erased again if opening fails,
    // so links_ never keeps a null link.
    auto& link = links_[address.text()];
    if (!link) {
        std::string why;
        link = RedisLink::open(address, timeout_ms_, login_, why, &refused_);
        if (!link) {
            error_ = address.text() + ": " + why;
            links_.erase(address.text());
            return nullptr;
        }
    }
    return link.get();
}

// CLUSTER SLOTS answers [[first, last, [host, port, id], replicas...], ...].
bool RedisStore::load_slots() {
    RedisLink* asked = links_.empty() ? nullptr : links_.begin()->second.get();
    RedisReply reply;
    if (asked == nullptr || !asked->run_one({"CLUSTER", "SLOTS"}, reply)) {
        error_ = asked ? asked->address().text() + ": " + asked->error() : "no node";
        return false;
    }
    if (reply.type != RedisReply::Type::kArray || reply.elements.empty()) {
        error_ = asked->address().text() + ": no cluster slots (" + reply.text + ")";
        return false;
    }
    std::vector<uint16_t> owners(kClusterSlots, kNoNode);
    std::vector<RedisAddress> nodes;
    for (const auto& range : reply.elements) {
        if (range.elements.size() < 3 || range.elements[0].type != RedisReply::Type::kInteger ||
            range.elements[1].type != RedisReply::Type::kInteger ||
            range.elements[2].elements.size() < 2) {
            continue;
        }
        int64_t first = range.elements[0].integer;
        int64_t last = range.elements[1].integer;
        const auto& master = range.elements[2];
        if (first < 0 || last >= static_cast<int64_t>(kClusterSlots) || first > last ||
            !master.elements[0].is_text() ||
            master.elements[1].type != RedisReply::Type::kInteger) {
            continue;
        }
        RedisAddress node{master.elements[0].text,
                          static_cast<uint16_t>(master.elements[1].integer)};
        if (node.host.empty())
            node.host = asked->address().host;  // a node that does not know its own address
        size_t index = 0;
        while (index < nodes.size() && nodes[index].text() != node.text()) ++index;
        if (index == nodes.size()) nodes.push_back(node);
        for (int64_t slot = first; slot <= last; ++slot)
            owners[slot] = static_cast<uint16_t>(index);
    }
    if (nodes.empty()) {
        error_ = asked->address().text() + ": no usable cluster slots";
        return false;
    }
    slot_owner_ = std::move(owners);
    nodes_ = std::move(nodes);
    return true;
}

const RedisAddress* RedisStore::node_of(const std::string& key) const {
    // Without a Cluster slot map, an empty key, or a slot no master covers, the command goes to
    // the primary node.
    if (!cluster_ || key.empty() || slot_owner_.empty()) return &primary();
    uint16_t owner = slot_owner_[key_slot(key)];
    return owner == kNoNode ? &primary() : &nodes_[owner];
}

std::optional<RedisAddress> RedisStore::address_for(const std::string& key) const {
    if (nodes_.empty()) return std::nullopt;
    return *node_of(key);
}

// Every node's commands are written before any reply is read, so that the masters of a
// Cluster work on their parts of the batch at the same time.
bool RedisStore::run(const std::vector<RedisCommand>& commands, std::vector<RedisReply>& replies) {
    // Commands are grouped by node in an ordered map, each group keeping the original order so
    // that its replies can be put back by index.
    replies.assign(commands.size(), error_reply("connection lost"));
    struct NodeBatch {
        RedisLink* link = nullptr;
        std::vector<size_t> indexes;  // into commands, in their order
    };
    std::map<std::string, NodeBatch> by_node;
    for (size_t i = 0; i < commands.size(); ++i) {
        const RedisAddress* node = node_of(commands[i].key);
        auto& batch = by_node[node->text()];
        if (batch.link == nullptr) batch.link = link_for(*node);
        batch.indexes.push_back(i);
    }
    bool ok = true;
    for (auto& [text, batch] : by_node) {
        if (batch.link == nullptr) {  // link_for() said why
            ok = false;
            break;
        }
        // Once ok is false, && skips every later queue, flush and collect.
        for (size_t index : batch.indexes) ok = ok && batch.link->queue(commands[index].args);
        ok = ok && batch.link->flush();
        if (!ok) {
            error_ = batch.link->address().text() + ": " + batch.link->error();
            break;
        }
    }
    for (auto& [text, batch] : by_node) {
        if (!ok) break;
        std::vector<RedisReply> answered;
        // Replies read before a failed collect are still stored; the rest keep the "connection
        // lost" error.
        ok = batch.link->collect(batch.indexes.size(), answered);
        for (size_t i = 0; i < answered.size(); ++i)
            replies[batch.indexes[i]] = std::move(answered[i]);
        if (!ok) error_ = batch.link->address().text() + ": " + batch.link->error();
    }
    if (!ok) {
        // A failure anywhere drops every link, and the caller must connect() again.
        disconnect();
        return false;
    }
    return cluster_ ? follow_redirections(commands, replies) : true;
}

// A slot that moved answers MOVED (the map is reloaded) or, while it migrates, ASK (the
// command goes once to the named node after ASKING). Each command is retried once.
bool RedisStore::follow_redirections(const std::vector<RedisCommand>& commands,
                                     std::vector<RedisReply>& replies) {
    bool moved = false;
    for (size_t i = 0; i < commands.size(); ++i) {
        // Only error replies naming MOVED or ASK are retried. A retry answered by another
        // redirection is kept as that error, and each retry uses its own round trip.
        if (!replies[i].is_error()) continue;
        bool ask = false;
        auto target = redirection(replies[i].text, ask);
        if (!target) continue;
        moved = moved || !ask;
        RedisLink* link = link_for(*target);
        if (link == nullptr) {
            disconnect();
            return false;
        }
        std::vector<std::vector<std::string>> batch;
        // ASKING lets the importing node take this one command; the command's own answer is the
        // last reply.
        if (ask) batch.push_back({"ASKING"});
        batch.push_back(commands[i].args);
        std::vector<RedisReply> answered;
        if (!link->run(batch, answered)) {
            error_ = link->address().text() + ": " + link->error();
            disconnect();
            return false;
        }
        replies[i] = std::move(answered.back());
    }
    // Any MOVED means the slot map is stale, so it is reloaded once after all retries; ASK alone
    // leaves it unchanged.
    if (moved && !load_slots()) {
        disconnect();
        return false;
    }
    return true;
}

// Sends the same command to each known master in turn, returning replies in nodes_ order; with no
// nodes it succeeds with none. When link_for() fails, it has already set error_.
bool RedisStore::run_everywhere(const std::vector<std::string>& args,
                                std::vector<RedisReply>& replies) {
    replies.clear();
    for (const auto& node : nodes_) {
        RedisLink* link = link_for(node);
        RedisReply reply;
        if (link == nullptr || !link->run_one(args, reply)) {
            if (link != nullptr) error_ = node.text() + ": " + link->error();
            disconnect();
            return false;
        }
        replies.push_back(std::move(reply));
    }
    return true;
}

}  // namespace varaved::rendezvous::redis
