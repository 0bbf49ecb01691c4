// Classifying the NAT in front of this host with a second rendezvous server.
//
// Three fresh sockets each ask the server in use for a test reply, which the second
// server sends back to the public address the server in use saw. What each socket sent
// before decides which NAT lets that reply in:
//   socket 0  nothing to the second server           reply in: full cone (2)
//   socket 1  an opener to its address, port + 1     reply in: address-restricted (3)
//   socket 2  an opener to its exact address, port   reply in: port-restricted (4)
#include <cstdio>
#include <cstring>

#include "engine/net/net.h"
#include "engine/rendezvous/engine_context.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

constexpr int kTestSockets = 3;
constexpr int kAnswerWaits = 10;
constexpr uint32_t kAnswerWaitUs = 100000;
constexpr int kReplyWaits = 10;
constexpr int kReplyWaitMs = 100;
constexpr uint32_t kWaitErrorPauseUs = 10000;
// Any valid `V` datagram: a longer reply than we need is still a reply, not a cut one.
constexpr int kTestReplySize = kSignalMaxDatagram;

struct NatTestPlan {
    char second_ipv4[16] = {};
    sockaddr_storage server{};
    socklen_t server_length = 0;
};

// Returns false (with nat_type set) when the test cannot run.
bool plan_nat_test(EngineContext& ctx, NatTestPlan& plan) {
    if (servers_count(ctx) < 2) {
        ctx.nat_type = kNatTooFewServers;
        return false;
    }
    for (int wait = 0; wait < kAnswerWaits && ctx.servers_answered < 2; ++wait) {
        engine_pause(ctx, kAnswerWaitUs);
    }
    if (ctx.servers_answered < 2) {
        ctx.nat_type = kNatTooFewAnswers;
        return false;
    }
    LockGuard guard(ctx.servers_lock);
    ServerEntry* second = server_pick_second_locked(ctx);
    if (second == nullptr) {
        ctx.nat_type = kNatNoSecondServer;
        return false;
    }
    std::memcpy(plan.second_ipv4, second->ipv4_text, sizeof plan.second_ipv4);
    plan.server = ctx.server_address;
    plan.server_length = static_cast<socklen_t>(ctx.server_address_len);
    return true;
}

void send_test_requests(const EngineContext& ctx, const NatTestPlan& plan,
                        const int (&sockets)[kTestSockets]) {
    uint16_t port = ctx.server_port;
    for (int number = 0; number < kTestSockets; ++number) {
        if (sockets[number] <= 0) continue;
        if (number == 1) {
            signal_send_v4(sockets[1], plan.second_ipv4, static_cast<uint16_t>(port + 1),
                           SIG_OPENER, nullptr);
        } else if (number == 2) {
            signal_send_v4(sockets[2], plan.second_ipv4, port, SIG_OPENER, nullptr);
        }
        char payload[100];
        std::snprintf(payload, sizeof payload, "%s|%d|%d", plan.second_ipv4, port, number + 1);
        signal_send(sockets[number], reinterpret_cast<const sockaddr*>(&plan.server),
                    plan.server_length, SRV_NAT_TEST, payload);
    }
}

void collect_test_replies(EngineContext& ctx, const int (&sockets)[kTestSockets]) {
    for (int wait = 0; wait < kReplyWaits && ctx.running != 0; ++wait) {
        bool readable[kTestSockets] = {};
        int ready = sockets_wait_readable(sockets, readable, kTestSockets, kReplyWaitMs);
        if (ready < 0) {
            sleep_us(kWaitErrorPauseUs);
            continue;
        }
        if (ready == 0) continue;
        for (int number = 0; number < kTestSockets; ++number) {
            if (!readable[number]) continue;
            uint8_t reply[kTestReplySize];
            sockaddr_storage source{};
            socklen_t source_length = 0;
            int length = udp_receive_from(sockets[number], reply, sizeof reply, &source,
                                          &source_length);
            if (length > 0) on_nat_test_reply(ctx, reply, length, number);
        }
        // Nothing can beat a full cone: no need to wait for the others.
        if (ctx.nat_type == kNatFullCone) break;
    }
}

}  // namespace

void step_nat_test(EngineContext& ctx) {
    NatTestPlan plan;
    if (!plan_nat_test(ctx, plan)) return;
    int sockets[kTestSockets];
    // Left unbound: the system picks each socket's port at its first send.
    for (int& socket : sockets) {
        socket = socket_open4(SOCK_DGRAM);
        if (socket < 0) socket = 0;
    }
    send_test_requests(ctx, plan, sockets);
    collect_test_replies(ctx, sockets);
    for (int& socket : sockets) socket_close(&socket);
    if (ctx.nat_type == kNatUnknown) ctx.nat_type = kNatNoTestReply;
}

void on_nat_test_reply(EngineContext& ctx, uint8_t* datagram, int length, int number) {
    if (length < kSignalHeaderSize || number < 0 || number >= kTestSockets) return;
    uint16_t type = read_be16(datagram + 2);
    uint16_t payload_length = read_be16(datagram + 16);
    if (type != SRV_NAT_TEST_REPLY || payload_length == 0) return;
    if (kSignalHeaderSize + int{payload_length} > length) return;
    // Only the arrival counts: the reply's content is never read, so it is not
    // deciphered either.
    int32_t verdict = kNatFullCone + number;
    int32_t current = ctx.nat_type;
    if (current <= 0 || verdict < current) ctx.nat_type = verdict;
}

}  // namespace varaved
