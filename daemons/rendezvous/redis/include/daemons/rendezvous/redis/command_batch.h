// One pipelined batch of the registry's commands, with the script calls of many
// endpoints gathered into one call per script. Redis spends more on starting a script
// than on the few commands it runs, so on one server a call carries up to
// `max_per_call` endpoints; on a Cluster every call carries one (its keys must share a
// slot). Calls for different ids may run in any order, so a batch keeps the order only
// where it matters: an item for an id already in the open calls closes them, and the
// item starts new ones after them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "daemons/rendezvous/redis/redis_link.h"
#include "daemons/rendezvous/redis/redis_scripts.h"

namespace varaved::rendezvous::redis {

class CommandBatch {
  public:
    // `shas[s]` names script s in Redis; `shared_args[s]` are the arguments its
    // endpoints share (ScriptShape::shared_args of them).
    CommandBatch(const std::vector<std::string>& shas,
                 const std::array<std::vector<std::string>, kScriptCount>& shared_args,
                 size_t max_per_call);

    // The next item: one endpoint's part of a script call (its keys and own arguments,
    // as the script's shape says), or a command of its own. `id` is the endpoint id the
    // item touches ("" for none: it runs in any order).
    void add_script(Script script, std::string_view id, std::vector<std::string> keys,
                    std::vector<std::string> args);
    void add_command(std::string_view id, RedisCommand command);
    size_t items() const { return items_.size(); }

    // The commands to run, in order (once: their texts move out); then each item's reply from
    // theirs: its element of its call's array, or the call's own reply when that is not an array
    // long enough (an error).
    std::vector<RedisCommand> take_commands();
    std::vector<RedisReply> item_replies(std::vector<RedisReply>&& replies) const;

  private:
    struct Call {
        Script script = Script::kClaim;
        bool scripted = false;
        RedisCommand command;           // !scripted
        std::vector<std::string> keys;  // scripted: every endpoint's in turn
        std::vector<std::string> args;  // scripted: shared, then every endpoint's
        size_t endpoints = 0;
    };
    struct Item {
        size_t call = 0;
        size_t position = 0;  // in the call's answer
    };
    static constexpr size_t kNone = static_cast<size_t>(-1);

    void note_id(std::string_view id);

    const std::vector<std::string>& shas_;
    const std::array<std::vector<std::string>, kScriptCount>& shared_args_;
    const size_t max_per_call_;
    std::vector<Call> calls_;
    std::vector<Item> items_;
    // The calls still open for more endpoints, by script, and the ids they touch.
    std::array<size_t, kScriptCount> open_{};
    std::unordered_set<std::string> open_ids_;
};

}  // namespace varaved::rendezvous::redis
