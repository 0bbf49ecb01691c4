// The records and messages the rendezvous instances keep in Redis: what is written reads
// back the same, anything malformed or oversized read from Redis is refused, and keys
// map to the Cluster slots Redis itself computes.
#include <gtest/gtest.h>

#include "daemons/rendezvous/redis/redis_records.h"

namespace varaved::rendezvous::redis {
namespace {

TEST(RedisRecords, RecordReadsBackAsWritten) {
    SharedEndpoint endpoint{"GW-1", "rdv-a", "2001:db8::7", 40001, -3, true};
    auto value = encode_record(endpoint);
    ASSERT_TRUE(value);
    auto decoded = decode_record("GW-1", *value);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, "GW-1");
    EXPECT_EQ(decoded->owner, "rdv-a");
    EXPECT_EQ(decoded->host, "2001:db8::7");
    EXPECT_EQ(decoded->port, 40001);
    EXPECT_EQ(decoded->nat_type, -3);
    EXPECT_TRUE(decoded->fixed);
}

TEST(RedisRecords, MalformedRecordsAreRefused) {
    const std::string long_owner(kMaxNameBytes + 1, 'a');
    const char* cases[] = {
        "",                                                            // empty
        "not json",                                                    // not JSON
        "[\"a\",\"h\",1,2,0]",                                         // an array
        "{\"h\":\"h\",\"p\":1,\"n\":2,\"f\":0}",                       // no owner
        "{\"o\":\"\",\"h\":\"h\",\"p\":1,\"n\":2,\"f\":0}",            // empty owner
        "{\"o\":\"a\",\"h\":7,\"p\":1,\"n\":2,\"f\":0}",               // host not a string
        "{\"o\":\"a\",\"h\":\"h\",\"p\":65536,\"n\":2,\"f\":0}",       // port out of range
        "{\"o\":\"a\",\"h\":\"h\",\"p\":1.5,\"n\":2,\"f\":0}",         // port not an integer
        "{\"o\":\"a\",\"h\":\"h\",\"p\":1,\"n\":2,\"f\":2}",           // fixed neither 0 nor 1
        "{\"o\":\"a\",\"h\":\"h\",\"p\":1,\"n\":4294967296,\"f\":0}",  // NAT class too wide
    };
    for (const char* value : cases) EXPECT_FALSE(decode_record("x", value)) << value;
    std::string oversized = "{\"o\":\"" + long_owner + "\",\"h\":\"h\",\"p\":1,\"n\":2,\"f\":0}";
    EXPECT_FALSE(decode_record("x", oversized));
    EXPECT_FALSE(encode_record(SharedEndpoint{"x", long_owner, "h", 1, 0, false}));
    EXPECT_FALSE(encode_record(SharedEndpoint{"x", "a", "\xff\xfe", 1, 0, false}));  // not UTF-8
}

TEST(RedisRecords, MessagesReadBackAndMalformedOnesAreRefused) {
    InstanceMessage introduction{InstanceMessageKind::kIntroduction, "GW-1", "",
                                 "a,b,198.51.100.2:4000,\"quoted\""};
    InstanceMessage nat_test{InstanceMessageKind::kNatTest, "198.51.100.2:4000", "192.0.2.2", ""};
    for (const auto& message : {introduction, nat_test}) {
        auto payload = encode_message(message);
        ASSERT_TRUE(payload);
        auto decoded = decode_message(*payload);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->kind, message.kind);
        EXPECT_EQ(decoded->target, message.target);
        EXPECT_EQ(decoded->via, message.via);
        EXPECT_EQ(decoded->text, message.text);
    }
    const char* cases[] = {
        "{}",
        "{\"k\":3,\"t\":\"a\",\"v\":\"\",\"x\":\"\"}",  // unknown kind
        "{\"k\":1,\"t\":\"\",\"v\":\"\",\"x\":\"\"}",   // no target
        "{\"k\":1,\"t\":\"a\",\"v\":\"\"}",             // no text
        "{\"k\":1,\"t\":\"a\",\"v\":\"\",\"x\":[1]}",   // text not a string
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
    };
    for (const char* payload : cases) EXPECT_FALSE(decode_message(payload)) << payload;
    EXPECT_FALSE(decode_message(std::string(kMaxMessageBytes + 1, ' ')));
    introduction.text.assign(kMaxTextBytes + 1, 'x');
    EXPECT_FALSE(encode_message(introduction));
}

TEST(RedisRecords, ItemsReadBack) {
    std::vector<std::string> items = {"192.0.2.1,2001:db8::1", "192.0.2.2"};
    auto value = encode_items(items);
    ASSERT_TRUE(value);
    EXPECT_EQ(decode_items(*value), items);
    EXPECT_FALSE(decode_items("[1]"));
    EXPECT_FALSE(decode_items("{\"a\":\"b\"}"));
    EXPECT_FALSE(encode_items(std::vector<std::string>(kMaxItems + 1, "192.0.2.1")));
}

// Slots as Redis computes them (CLUSTER KEYSLOT).
TEST(RedisRecords, KeysMapToTheSlotsOfTheirHashTags) {
    struct Case {
        const char* key;
        uint16_t slot;
    } cases[] = {
        {"123456789", 12739},  // the CRC-16/XMODEM check value 0x31c3
        {"foo", 12182},
        {"{foo}.bar", 12182},  // only the tag counts
        {"varaved:ep:{foo}", 12182},
        {"{}foo", 9500},  // an empty tag: the whole key
        {"{foo", 13308},  // no closing brace: the whole key
    };
    for (const auto& c : cases) EXPECT_EQ(key_slot(c.key), c.slot) << c.key;
    EXPECT_EQ(record_key("varaved", "GW-1"), "varaved:ep:{GW-1}");
    EXPECT_EQ(key_slot(record_key("p", "GW-1")), key_slot(record_key("q", "GW-1")));
}

}  // namespace
}  // namespace varaved::rendezvous::redis
