// What another rendezvous instance hands this one through the shared registry: an
// introduction for a local endpoint, or a NAT test to answer from a local address.
// Another instance is trusted no more than a datagram: its message is checked before
// anything is sent.
//
// Input: byte 0 picks the kind (bit 0: NAT test) and the local endpoint the message
// is meant for (bits 1-2, ids "e0" to "e3", else the target is read from the input);
// the rest is "target\n" (when read from the input) and then the text, or for a NAT
// test "target\nvia".
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemons/rendezvous/rendezvous_server.h"
#include "daemons/rendezvous/shared_registry.h"
#include "engine/wire/wire.h"

namespace {

using namespace varaved;
using namespace varaved::rendezvous;

class DiscardingSink : public ReplySink {
public:
    void send(int local_index, const sockaddr_storage& to, socklen_t to_length, uint16_t,
              const char* text) override {
        // Touch what a real sink would read, so a bad index, address or text shows here.
        if (local_index < 0 || local_index > 2) __builtin_trap();
        if (to_length == 0 || to_length > sizeof to) __builtin_trap();
        if (std::strlen(text) >= kSignalMaxPayload) __builtin_trap();
    }
};

// Hands over one message per take_events; everything the server asks of it is
// forgotten (nothing in these inputs waits for an answer).
class OneMessageRegistry : public SharedRegistry {
public:
    const std::string& instance() const override { return name_; }
    void publish(const SharedEndpoint&) override {}
    void withdraw(const std::string&) override {}
    void claim(uint64_t, const SharedEndpoint&) override {}
    void lookup(uint64_t, const std::string&) override {}
    void send(uint64_t, const std::string&, const InstanceMessage&) override {}
    bool connected() const override { return true; }
    int event_descriptor() const override { return -1; }
    void take_events(RegistryEvents& events) override {
        events.on_message(message);
    }

    InstanceMessage message;

private:
    std::string name_ = "fuzz";
};

OneMessageRegistry& registry() {
    static OneMessageRegistry instance;
    return instance;
}

RendezvousServer& server() {
    static RendezvousServer instance = [] {
        ServerConfig config;
        config.server_list = {"127.0.0.1,::1", "127.0.0.2"};
        return RendezvousServer(config,
                                {{"127.0.0.1", AF_INET}, {"127.0.0.2", AF_INET}, {"::1", AF_INET6}},
                                &registry());
    }();
    return instance;
}

// Four local endpoints, two over IPv4 and two over IPv6, kept alive at the same time
// as every input.
void keep_endpoints(int64_t now) {
    DiscardingSink sink;
    for (int i = 0; i < 4; ++i) {
        sockaddr_storage source{};
        socklen_t length = 0;
        if (i < 2) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&source);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(4000 + i));
            v4->sin_addr.s_addr = htonl(0x7f000105u);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&source);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(4000 + i));
            v6->sin6_addr.s6_addr[15] = 1;
            length = sizeof *v6;
        }
        char text[64];
        std::snprintf(text, sizeof text, "e%d|23|2|2|0|1", i);
        uint8_t packet[kSignalMaxDatagram];
        int size = signal_build(packet, SRV_KEEPALIVE, text);
        server().handle(i < 2 ? 0 : 2, packet, static_cast<size_t>(size), source, length, now,
                        sink);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const int64_t now = 1000;
    keep_endpoints(now);
    uint8_t choice = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    InstanceMessage& message = registry().message;
    message = InstanceMessage{};
    message.kind = (choice & 1) ? InstanceMessageKind::kNatTest : InstanceMessageKind::kIntroduction;
    int endpoint = (choice >> 1) & 0x07;
    std::string body = rest;
    if (endpoint < 4 && message.kind == InstanceMessageKind::kIntroduction) {
        message.target = "e" + std::to_string(endpoint);
    } else {
        size_t end = rest.find('\n');
        message.target = rest.substr(0, end);
        body = end == std::string::npos ? "" : rest.substr(end + 1);
    }
    (message.kind == InstanceMessageKind::kNatTest ? message.via : message.text) = body;
    DiscardingSink sink;
    server().take_registry_events(now, sink);
    if (server().table().size() > 4) __builtin_trap();
    return 0;
}
