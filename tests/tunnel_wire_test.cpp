// The tunnel's messages: header, cipher keys, login, configuration and route list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/wire/wire.h"
#include "tunnel/status_text.h"
#include "tunnel/tunnel_wire.h"

namespace varaved {
namespace {

std::vector<uint8_t> sealed(uint16_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> message(kTunnelHeaderSize + payload.size() + 8, 0xCC);
    std::memcpy(message.data() + kTunnelHeaderSize, payload.data(), payload.size());
    message.resize(static_cast<size_t>(tunnel_seal(message.data(), type, static_cast<int>(payload.size()))));
    return message;
}

TEST(TunnelWire, SealedFramesOpenToTheirPlainBytes) {
    struct Case {
        size_t plain;
        size_t whole;
    } cases[] = {{60, 72}, {1, 16}, {8, 16}, {1480, 1488}, {2040, 2048}};
    for (const Case& c : cases) {
        std::vector<uint8_t> frame(c.plain);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + 1);
        std::vector<uint8_t> message = sealed(TUNNEL_FRAME, frame);
        ASSERT_EQ(message.size(), c.whole) << c.plain;
        uint16_t key = read_be16(message.data() + 2);
        EXPECT_GE(key, 1);
        EXPECT_LE(key, 17);
        EXPECT_NE(std::memcmp(message.data() + 8, frame.data(), std::min<size_t>(8, c.plain)), 0)
            << "enciphered on the wire";
        TunnelHeader header;
        ASSERT_TRUE(tunnel_open(message.data(), static_cast<int>(message.size()), &header));
        EXPECT_EQ(header.type, TUNNEL_FRAME);
        EXPECT_EQ(header.plain_length, c.plain);
        EXPECT_EQ(std::memcmp(message.data() + 8, frame.data(), c.plain), 0);
    }
}

TEST(TunnelWire, MalformedMessagesAreRefusedUntouched) {
    std::vector<uint8_t> good = sealed(TUNNEL_FRAME, std::vector<uint8_t>(60, 7));
    struct Case {
        const char* what;
        void (*spoil)(std::vector<uint8_t>&);
    } cases[] = {
        {"one byte more than the header says", [](std::vector<uint8_t>& m) { m.push_back(0); }},
        {"shorter than a header", [](std::vector<uint8_t>& m) { m.resize(7); }},
        {"key index 18 has no key", [](std::vector<uint8_t>& m) { write_be16(&m[2], 18); }},
        {"enciphered length not whole blocks",
         [](std::vector<uint8_t>& m) {
             write_be16(&m[6], 60);
             m.resize(68);
         }},
        {"plain length beyond the enciphered bytes",
         [](std::vector<uint8_t>& m) { write_be16(&m[4], 65); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> message = good;
        c.spoil(message);
        std::vector<uint8_t> before = message;
        TunnelHeader header;
        EXPECT_FALSE(tunnel_open(message.data(), static_cast<int>(message.size()), &header)) << c.what;
        EXPECT_EQ(message, before) << c.what;
    }
}

TEST(TunnelWire, KeyIndexZeroAndAboveEighteenAreTakenAsTheyStand) {
    const uint16_t keys[] = {0, 19, 255, 0xFFFF};
    for (uint16_t key : keys) {
        std::vector<uint8_t> plain = {0x10, 0x12, 0, 0, 0, 3, 0, 8, 'a', 'b', 'c', 0, 0, 0, 0, 0};
        write_be16(&plain[2], key);
        TunnelHeader header;
        ASSERT_TRUE(tunnel_open(plain.data(), static_cast<int>(plain.size()), &header)) << key;
        EXPECT_EQ(header.key_index, key);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data() + 8), 3), "abc") << key;
    }
}

TEST(TunnelWire, LoginCutsItsTextsAndKeepsPercentSigns) {
    std::string long_account(40, 'a');
    uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
    uint8_t payload[kLoginPayload];
    login_payload_write(payload, long_account.c_str(), "100%sure", mac);
    LoginRequest login;
    ASSERT_TRUE(login_payload_read(payload, kLoginPayload, &login));
    EXPECT_EQ(std::string(login.account), long_account.substr(0, 31));
    EXPECT_STREQ(login.password, "100%sure");
    EXPECT_EQ(std::memcmp(login.mac, mac, 6), 0);
    EXPECT_EQ(payload[31], 0);
    EXPECT_FALSE(login_payload_read(payload, kLoginPayload - 1, &login));
}

TEST(TunnelWire, ConfigurationRoundTripAndShortReplies) {
    ConfigReply reply;
    reply.result = 1;
    reply.mtu = 1400;
    std::strcpy(reply.client_address, "10.8.0.10");
    std::strcpy(reply.client_mask, "255.255.255.0");
    std::strcpy(reply.gateway_address, "10.8.0.1");
    std::strcpy(reply.gateway_mask, "255.255.255.0");
    std::strcpy(reply.next_hop, "10.8.0.1");
    uint8_t payload[kConfigPayload];
    config_payload_write(payload, reply);
    ConfigReply read;
    ASSERT_TRUE(config_payload_read(payload, kConfigPayload, &read));
    EXPECT_EQ(read.mtu, 1400);
    EXPECT_STREQ(read.client_address, "10.8.0.10");
    EXPECT_STREQ(read.next_hop, "10.8.0.1");
    // An accepting reply too short for its fields is not taken; a refusal needs 4 bytes.
    EXPECT_FALSE(config_payload_read(payload, 93, &read));
    write_be32(payload, static_cast<uint32_t>(-1));
    ASSERT_TRUE(config_payload_read(payload, 4, &read));
    EXPECT_EQ(read.result, -1);
    // Sixteen characters without a terminator come out as fifteen.
    write_be32(payload, 1);
    std::memset(payload + 8, '1', 16);
    ASSERT_TRUE(config_payload_read(payload, kConfigPayload, &read));
    EXPECT_EQ(std::strlen(read.client_address), 15u);
}

TEST(TunnelWire, RouteListTakesOnlyWellFormedLines) {
    std::string text =
        "10.0.0.0|255.0.0.0\n"
        "192.168.1.0 255.255.255.0\n"          // no bar
        "172.16.0.0|255.240.0.0\n"
        "1234567890123456789|255.0.0.0\n"      // longer than 15
        "host.example|255.255.255.255\n"
        "\n";
    RouteEntry routes[kMaxRoutes];
    int count = route_list_parse(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<int>(text.size()), routes, kMaxRoutes);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(routes[0].network, "10.0.0.0");
    EXPECT_STREQ(routes[1].mask, "255.240.0.0");

    // 600 short lines still fit one stream message (at most 10240 bytes).
    std::string many;
    for (int i = 0; i < 600; ++i) {
        many += "1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "|8.0.0.0\n";  // about 17 bytes a line
    }
    ASSERT_LE(many.size(), 10240u);
    count = route_list_parse(reinterpret_cast<const uint8_t*>(many.data()),
                             static_cast<int>(many.size()), routes, kMaxRoutes);
    EXPECT_EQ(count, 512);
    EXPECT_STREQ(routes[511].network, "1.2.11");
}

// The encrypted channel's messages travel behind key index 0, padded to whole blocks, so
// that a legacy peer's tunnel_open takes them (and ignores their unknown types).
TEST(TunnelWire, WrappedBodiesArePaddedUnderKeyIndexZeroAndReadBack) {
    struct Case {
        uint16_t type;
        int body;
        int whole;
    } cases[] = {{TUNNEL_HELLO, 32, 40}, {TUNNEL_HELLO_REPLY, 96, 104},
                 {TUNNEL_SECURE, 88, 96}, {TUNNEL_SECURE, 17, 32}, {TUNNEL_SECURE, 0, 8}};
    for (const Case& c : cases) {
        std::vector<uint8_t> body(static_cast<size_t>(c.body));
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i + 1);
        std::vector<uint8_t> message(200, 0xCC);
        int length = tunnel_wrap(message.data(), static_cast<int>(message.size()), c.type,
                                 body.data(), c.body);
        ASSERT_EQ(length, c.whole) << c.body;
        EXPECT_EQ(read_be16(message.data()), c.type);
        EXPECT_EQ(read_be16(message.data() + 2), 0) << "key index 0";
        EXPECT_EQ(read_be16(message.data() + 4), c.body);
        EXPECT_EQ(read_be16(message.data() + 6), c.whole - 8);
        for (int i = 8 + c.body; i < c.whole; ++i) EXPECT_EQ(message[size_t(i)], 0) << "padding";
        TunnelHeader header;
        std::vector<uint8_t> copy(message.begin(), message.begin() + length);
        ASSERT_TRUE(tunnel_open(copy.data(), length, &header)) << "a legacy reader takes it";
        const uint8_t* read = nullptr;
        int read_length = -1;
        ASSERT_TRUE(tunnel_unwrap(message.data(), length, c.type, &read, &read_length));
        EXPECT_EQ(read_length, c.body);
        EXPECT_EQ(std::vector<uint8_t>(read, read + read_length), body);
        EXPECT_FALSE(tunnel_unwrap(message.data(), length, TUNNEL_LOGIN, &read, &read_length))
            << "another type";
        EXPECT_FALSE(tunnel_unwrap(message.data(), length - 1, c.type, &read, &read_length))
            << "a length the header does not say";
    }
    uint8_t small[39];
    uint8_t body[32] = {};
    EXPECT_EQ(tunnel_wrap(small, sizeof small, TUNNEL_HELLO, body, 32), -1) << "no room";
    std::vector<uint8_t> keyed = sealed(TUNNEL_SECURE, std::vector<uint8_t>(16, 1));
    const uint8_t* read = nullptr;
    int read_length = 0;
    EXPECT_FALSE(tunnel_unwrap(keyed.data(), static_cast<int>(keyed.size()), TUNNEL_SECURE, &read,
                               &read_length))
        << "under a key of the legacy cipher";
}

// Control messages ride in sealed payloads shorter than an Ethernet header: each kind at
// its exact length, anything else (a frame among them) is not one.
TEST(ChannelControl, OnlyExactMessagesAreRead) {
    const struct {
        std::vector<uint8_t> payload;
        bool read;
        ChannelControl kind;
        uint64_t nonce;
    } cases[] = {
        {{1}, true, ChannelControl::kGoodbye, 0},
        {{4}, true, ChannelControl::kRenewed, 0},
        {{4, 0}, false, ChannelControl::kGoodbye, 0},
        {{2, 1, 2, 3, 4, 5, 6, 7, 8}, true, ChannelControl::kProbe, 0x0102030405060708u},
        {{3, 0xff, 0, 0, 0, 0, 0, 0, 1}, true, ChannelControl::kProbeAnswer, 0xff00000000000001u},
        {{}, false, ChannelControl::kGoodbye, 0},
        {{1, 0}, false, ChannelControl::kGoodbye, 0},
        {{2, 1, 2, 3, 4, 5, 6, 7}, false, ChannelControl::kGoodbye, 0},
        {{2, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, ChannelControl::kGoodbye, 0},
        {{5, 1, 2, 3, 4, 5, 6, 7, 8}, false, ChannelControl::kGoodbye, 0},
        {{0}, false, ChannelControl::kGoodbye, 0},
        {std::vector<uint8_t>(14, 1), false, ChannelControl::kGoodbye, 0},
    };
    for (const auto& c : cases) {
        ChannelMessage message;
        bool read = channel_control_read(c.payload.data(), static_cast<int>(c.payload.size()),
                                         &message);
        EXPECT_EQ(read, c.read) << c.payload.size();
        if (!read) continue;
        EXPECT_EQ(message.kind, c.kind);
        EXPECT_EQ(message.nonce, c.nonce);
        uint8_t written[kChannelControlMax];
        int length = channel_control_write(written, message);
        EXPECT_EQ(std::vector<uint8_t>(written, written + length), c.payload);
    }
}

TEST(StatusText, ChineseOnlyForAZhLocale) {
    struct Case {
        const char* locale;
        Language language;
    } cases[] = {
        {"zh_CN.UTF-8", Language::kChinese}, {"zh_TW", Language::kChinese},
        {"zh", Language::kChinese},          {"en_US.UTF-8", Language::kEnglish},
        {"C", Language::kEnglish},           {"", Language::kEnglish},
        {nullptr, Language::kEnglish},       {"de_DE@euro", Language::kEnglish},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(language_of_locale(c.locale), c.language) << (c.locale ? c.locale : "null");
    }
}

TEST(StatusText, TheLocaleVariablesInTheirOrder) {
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        Language language;
    } cases[] = {
        {nullptr, nullptr, "zh_CN.UTF-8", Language::kChinese},
        {nullptr, "en_GB.UTF-8", "zh_CN.UTF-8", Language::kEnglish},
        {"zh_CN.UTF-8", "en_GB.UTF-8", "en_US.UTF-8", Language::kChinese},
        {"", "zh_TW.UTF-8", "en_US.UTF-8", Language::kChinese},  // empty counts as unset
        {nullptr, nullptr, nullptr, Language::kEnglish},
    };
    auto put = [](const char* name, const char* value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    for (const Case& c : cases) {
        put("LC_ALL", c.all);
        put("LC_MESSAGES", c.messages);
        put("LANG", c.lang);
        EXPECT_EQ(user_language(), c.language) << (c.lang ? c.lang : "no LANG");
    }
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
}

TEST(StatusText, EveryFailureHasWordsInBothLanguages) {
    EXPECT_STREQ(tunnel_failure_text(-10, Language::kChinese), "认证失败！帐号或密码错误！");
    EXPECT_STREQ(tunnel_failure_text(-10, Language::kEnglish),
                 "Login refused: wrong account or password.");
    EXPECT_STREQ(tunnel_connecting_text(Language::kChinese), "正在连接……");
    EXPECT_STREQ(tunnel_connected_format(Language::kChinese), "IP:%s 网关:%s");
    EXPECT_STREQ(tunnel_connected_format(Language::kEnglish), "IP:%s Gateway:%s");
    for (int32_t status : {-1, -3, -4, -6, -8, -9, -10, -11, -13, -14, -99}) {
        std::string english = tunnel_failure_text(status, Language::kEnglish);
        std::string chinese = tunnel_failure_text(status, Language::kChinese);
        EXPECT_NE(english, chinese) << status;
        EXPECT_TRUE(std::all_of(english.begin(), english.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            << status << ": " << english;
    }
}

}  // namespace
}  // namespace varaved
