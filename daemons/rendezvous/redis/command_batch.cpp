#include "daemons/rendezvous/redis/command_batch.h"

#include <utility>

namespace varaved::rendezvous::redis {

CommandBatch::CommandBatch(const std::vector<std::string>& shas,
                           const std::array<std::vector<std::string>, kScriptCount>& shared_args,
                           size_t max_per_call)
    : shas_(shas), shared_args_(shared_args), max_per_call_(max_per_call == 0 ? 1 : max_per_call) {
    open_.fill(kNone);
}

// An id already in an open call: what came before for it must run first, so every open
// call is closed and later items start new ones.
void CommandBatch::note_id(std::string_view id) {
    if (id.empty() || open_ids_.emplace(id).second) return;
    open_.fill(kNone);
    open_ids_.clear();
    open_ids_.emplace(id);
}

void CommandBatch::add_script(Script script, std::string_view id, std::vector<std::string> keys,
                              std::vector<std::string> args) {
    note_id(id);
    const auto index = static_cast<size_t>(script);
    size_t& open = open_[index];
    if (open == kNone || calls_[open].endpoints >= max_per_call_) {
        Call call;
        call.script = script;
        call.scripted = true;
        call.args = shared_args_[index];
        calls_.push_back(std::move(call));
        open = calls_.size() - 1;
    }
    Call& call = calls_[open];
    for (auto& key : keys) call.keys.push_back(std::move(key));
    for (auto& arg : args) call.args.push_back(std::move(arg));
    items_.push_back(Item{open, call.endpoints++});
}

void CommandBatch::add_command(std::string_view id, RedisCommand command) {
    note_id(id);
    Call call;
    call.command = std::move(command);
    calls_.push_back(std::move(call));
    items_.push_back(Item{calls_.size() - 1, kNone});
}

std::vector<RedisCommand> CommandBatch::take_commands() {
    std::vector<RedisCommand> commands;
    commands.reserve(calls_.size());
    for (Call& call : calls_) {
        if (!call.scripted) {
            commands.push_back(std::move(call.command));
            continue;
        }
        // The first key decides the node; on a Cluster a call has one endpoint's keys.
        RedisCommand command{
            call.keys.front(),
            {"EVALSHA", shas_[static_cast<size_t>(call.script)], std::to_string(call.keys.size())}};
        command.args.reserve(3 + call.keys.size() + call.args.size());
        for (auto& key : call.keys) command.args.push_back(std::move(key));
        for (auto& arg : call.args) command.args.push_back(std::move(arg));
        commands.push_back(std::move(command));
    }
    return commands;
}

// Each element belongs to one item and moves there; a call's own reply (an error) is
// copied to each of its items.
std::vector<RedisReply> CommandBatch::item_replies(std::vector<RedisReply>&& replies) const {
    static const RedisReply missing{RedisReply::Type::kError, 0, "no reply", {}};
    std::vector<RedisReply> answers;
    answers.reserve(items_.size());
    for (const Item& item : items_) {
        RedisReply* reply = item.call < replies.size() ? &replies[item.call] : nullptr;
        if (reply == nullptr) {
            answers.push_back(missing);
        } else if (item.position == kNone) {
            answers.push_back(std::move(*reply));  // a command of its own
        } else if (reply->type == RedisReply::Type::kArray &&
                   item.position < reply->elements.size()) {
            answers.push_back(std::move(reply->elements[item.position]));
        } else {
            answers.push_back(*reply);
        }
    }
    return answers;
}

}  // namespace varaved::rendezvous::redis
