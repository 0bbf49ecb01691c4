// The rendezvous server's handling of whatever reaches its sockets. Raw bytes mostly die
// at the receive check, so most inputs are wrapped as a valid `V` packet first, which
// lets the fuzzer work on the message texts behind the cipher.
//
// Input: byte 0 picks the form and the source; the rest is either the datagram itself,
// or a type (2 bytes, big-endian) and the text of a packet built around it.
//
// One server lives across inputs, with small limits and a table kept full, so that
// admissions evict, meet full addresses and expire as they would after weeks of traffic.
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemons/rendezvous/rendezvous_server.h"
#include "engine/wire/wire.h"

namespace {

using namespace varaved;
using namespace varaved::rendezvous;

class DiscardingSink : public ReplySink {
public:
    void send(int local_index, const sockaddr_storage&, socklen_t, uint16_t,
              const char* text) override {
        // Touch what a real sink would read, so a bad index or text shows up here.
        if (local_index < 0 || local_index > 2) __builtin_trap();
        total_ += std::strlen(text);
    }

private:
    size_t total_ = 0;
};

RendezvousServer& server() {
    static RendezvousServer instance = [] {
        ServerConfig config;
        config.port = 8888;
        config.server_list = {"127.0.0.1,::1", "127.0.0.2"};
        config.limits.max_endpoints = 64;
        config.limits.max_per_address = 8;
        config.limits.expire_seconds = 10;
        return RendezvousServer(config, {{"127.0.0.1", AF_INET},
                                         {"127.0.0.2", AF_INET},
                                         {"::1", AF_INET6}});
    }();
    return instance;
}

// A few public IPs and ports, so that ids collide across hosts and per-address shares
// fill up.
sockaddr_storage source_from(uint8_t choice, socklen_t* length) {
    sockaddr_storage address{};
    uint16_t port = static_cast<uint16_t>(4000 + (choice & 0x03));
    if (choice & 0x40) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr.s6_addr[15] = static_cast<uint8_t>(1 + ((choice >> 2) & 0x03));
        *length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(0x7f000100u + ((choice >> 2) & 0x07));
        *length = sizeof *v4;
    }
    return address;
}

// Keeps the table full, spread over the same sources the inputs use, so that a new id
// from an input usually evicts someone and often meets a full address.
void top_up(int64_t now) {
    static unsigned filler = 0;
    DiscardingSink sink;
    for (int tries = 0; tries < 64 && server().table().size() < 64; ++tries) {
        ++filler;
        socklen_t length = 0;
        sockaddr_storage source = source_from(static_cast<uint8_t>(filler & 0x7f), &length);
        char text[64];
        std::snprintf(text, sizeof text, "fill-%u|23|2|2|0|1", filler);
        uint8_t packet[kSignalMaxDatagram];
        int size = signal_build(packet, SRV_KEEPALIVE, text);
        server().handle(0, packet, static_cast<size_t>(size), source, length, now, sink);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kSignalMaxDatagram + 1) return 0;
    static int64_t now = 1000;
    static unsigned inputs = 0;
    uint8_t choice = data[0];
    socklen_t source_length = 0;
    sockaddr_storage source = source_from(choice, &source_length);
    int local_index = (choice >> 5) % 3;

    std::vector<uint8_t> datagram;
    if ((choice & 0x80) == 0 && size >= 3) {
        uint16_t type = static_cast<uint16_t>((data[1] << 8) | data[2]);
        std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
        datagram.resize(kSignalMaxDatagram);
        datagram.resize(static_cast<size_t>(signal_build(datagram.data(), type, text.c_str())));
    } else {
        datagram.assign(data + 1, data + size);  // exact size: ASan sees any overrun
    }
    DiscardingSink sink;
    server().handle(local_index, datagram.data(), datagram.size(), source, source_length, now,
                    sink);

    // Time moves on, slowly enough for the table to stay full between expiries, and the
    // sweep runs as the daemon's would.
    if (++inputs % 64 == 0) {
        now += 1;
        server().sweep(now);
        top_up(now);
    }
    const EndpointTable& table = server().table();
    if (table.size() > 64) __builtin_trap();
    return 0;
}
