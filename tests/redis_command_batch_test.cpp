// How a batch gathers the script calls of many endpoints, keeps the order where an id
// comes back, and hands each endpoint its own answer.
#include <gtest/gtest.h>

#include "daemons/rendezvous/redis/command_batch.h"

namespace varaved::rendezvous::redis {
namespace {

using Type = RedisReply::Type;

// Builds fake script hashes "sha0", "sha1" and so on, one per script. For each script it also
// builds shared argument values "s<i>", as many as kScriptShapes says that script takes.
class CommandBatchTest : public ::testing::Test {
  protected:
    CommandBatchTest() {
        for (size_t i = 0; i < kScriptCount; ++i) {
            shas_.push_back("sha" + std::to_string(i));
            shared_[i] =
                std::vector<std::string>(kScriptShapes[i].shared_args, "s" + std::to_string(i));
        }
    }
    // Uses the same naming as the constructor, so expectations can name a script's hash.
    static std::string sha(Script script) {
        return "sha" + std::to_string(static_cast<size_t>(script));
    }
    // Each claim has three keys and three arguments of its own, all tagged with the id.
    void add_claim(CommandBatch& batch, const std::string& id) {
        batch.add_script(Script::kClaim, id, {"ep:" + id, "bind:" + id, "hold:" + id},
                         {"v" + id, "h" + id, "k" + id});
    }
    void add_publish(CommandBatch& batch, const std::string& id) {
        batch.add_script(Script::kPublishGenerated, id, {"ep:" + id, "bind:" + id}, {"v" + id});
    }
    // An array of integers, in the shape of a script call's answer with one value per endpoint.
    static RedisReply integers(std::vector<int64_t> values) {
        RedisReply reply{Type::kArray, 0, "", {}};
        for (int64_t value : values) reply.elements.push_back({Type::kInteger, value, "", {}});
        return reply;
    }

    std::vector<std::string> shas_;
    std::array<std::vector<std::string>, kScriptCount> shared_;
};

TEST_F(CommandBatchTest, EndpointsOfOneScriptShareACallOnOneServer) {
    CommandBatch batch(shas_, shared_, 128);
    add_claim(batch, "GW-1");
    add_publish(batch, "c-1");
    add_claim(batch, "GW-2");
    batch.add_command("GW-3", {"ep:GW-3", {"MGET", "ep:GW-3", "hold:GW-3"}});
    auto commands = batch.take_commands();
    // The two claims share one EVALSHA even though a publish came between them. Its key count is
    // 6, then come both endpoints' keys, claim's shared arguments once, and then each endpoint's
    // own arguments in order. The call's key is its first endpoint's key.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].key, "ep:GW-1");
    EXPECT_EQ(commands[0].args, (std::vector<std::string>{
                                    "EVALSHA", sha(Script::kClaim), "6", "ep:GW-1", "bind:GW-1",
                                    "hold:GW-1", "ep:GW-2", "bind:GW-2", "hold:GW-2", "s2", "s2",
                                    "s2", "vGW-1", "hGW-1", "kGW-1", "vGW-2", "hGW-2", "kGW-2"}));
    EXPECT_EQ(commands[1].args,
              (std::vector<std::string>{"EVALSHA", sha(Script::kPublishGenerated), "2", "ep:c-1",
                                        "bind:c-1", "s1", "vc-1"}));
    EXPECT_EQ(commands[2].args[0], "MGET");

    // Replies are split back in the order the items were added. The claim call's array gives 1 to
    // GW-1 and the holder string to GW-2, and the MGET's array goes to GW-3 unsplit.
    RedisReply holder{Type::kString, 0, "{\"o\":\"rdv-b\"}", {}};
    RedisReply claims = integers({1});
    claims.elements.push_back(holder);
    RedisReply looked{Type::kArray, 0, "", {{Type::kNil, 0, "", {}}, holder}};
    auto replies = batch.item_replies({claims, integers({0}), looked});
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].integer, 1);         // GW-1
    EXPECT_EQ(replies[1].integer, 0);         // c-1
    EXPECT_EQ(replies[2].text, holder.text);  // GW-2
    EXPECT_EQ(replies[3].elements.size(), 2u) << "a command's own reply, whole";
}

// A second item for an id runs after the first: the open calls close, and what follows
// starts new calls after them.
TEST_F(CommandBatchTest, AnIdThatComesBackStartsNewCallsAfterTheOpenOnes) {
    // The withdrawal for c-1 closes both open calls. c-2's publish, the id-less PUBLISH and GW-2's
    // claim then follow in order, so GW-2 cannot join GW-1's call, which carries only 3 keys.
    CommandBatch batch(shas_, shared_, 128);
    add_publish(batch, "c-1");
    add_claim(batch, "GW-1");
    batch.add_script(Script::kWithdraw, "c-1", {"ep:c-1", "hold:c-1"}, {});
    add_publish(batch, "c-2");
    batch.add_command("", {"ch", {"PUBLISH", "ch", "x"}});  // no id: never closes a call
    add_claim(batch, "GW-2");
    auto commands = batch.take_commands();
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[0].args[1], sha(Script::kPublishGenerated));
    EXPECT_EQ(commands[1].args[1], sha(Script::kClaim));
    EXPECT_EQ(commands[1].args[2], "3") << "GW-1's call closed with the withdrawal";
    EXPECT_EQ(commands[2].args[1], sha(Script::kWithdraw));
    EXPECT_EQ(commands[3].args[1], sha(Script::kPublishGenerated));
    EXPECT_EQ(commands[4].args[0], "PUBLISH");
    EXPECT_EQ(commands[5].args[1], sha(Script::kClaim));
    EXPECT_EQ(commands[5].key, "ep:GW-2");
}

TEST_F(CommandBatchTest, CallsHoldAtMostTheirBoundAndOneEndpointOnACluster) {
    // Five claims make ceil(5 / bound) calls: 5 for bound 1 and 3 for bound 2. With bound 2 the
    // calls start at GW-0, GW-2 and GW-4, and the last call holds one endpoint, so its answer has
    // a single value.
    for (size_t bound : {size_t{1}, size_t{2}}) {
        CommandBatch batch(shas_, shared_, bound);
        for (int i = 0; i < 5; ++i) add_claim(batch, "GW-" + std::to_string(i));
        auto commands = batch.take_commands();
        ASSERT_EQ(commands.size(), (5 + bound - 1) / bound) << bound;
        for (size_t c = 0; c < commands.size(); ++c) {
            EXPECT_EQ(commands[c].key, "ep:GW-" + std::to_string(c * bound))
                << "the first key routes";
        }
        std::vector<RedisReply> calls;
        for (size_t c = 0; c < commands.size(); ++c) {
            calls.push_back(c + 1 == commands.size() && bound == 2 ? integers({7})
                                                                   : integers({7, 7}));
        }
        auto replies = batch.item_replies(std::move(calls));
        ASSERT_EQ(replies.size(), 5u);
        for (const auto& reply : replies) EXPECT_EQ(reply.integer, 7);
    }
}

// A call that failed as a whole (an error, or too short an answer) fails each of its
// endpoints; the others keep theirs.
TEST_F(CommandBatchTest, ACallThatFailedFailsEachOfItsEndpoints) {
    // The first call, carrying GW-1 and GW-2, answers with an error, and each of them gets an
    // error. The publish in the second call still gets its 1.
    CommandBatch batch(shas_, shared_, 128);
    add_claim(batch, "GW-1");
    add_claim(batch, "GW-2");
    add_publish(batch, "c-1");
    batch.take_commands();
    RedisReply error{Type::kError, 0, "OOM command not allowed", {}};
    auto replies = batch.item_replies({error, integers({1})});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_TRUE(replies[0].is_error());
    EXPECT_TRUE(replies[1].is_error());
    EXPECT_EQ(replies[2].integer, 1);
    CommandBatch short_answer(shas_, shared_, 128);
    add_claim(short_answer, "GW-1");
    add_claim(short_answer, "GW-2");
    // One value comes back for a call of two claims: GW-1 takes it, and GW-2 gets no integer.
    auto missing = short_answer.item_replies({integers({1})});
    EXPECT_EQ(missing[0].integer, 1);
    EXPECT_NE(missing[1].type, Type::kInteger);
}

}  // namespace
}  // namespace varaved::rendezvous::redis
