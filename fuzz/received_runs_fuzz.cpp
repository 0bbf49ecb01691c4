// What a socket hands over in one receive when the kernel merges a run of datagrams:
// the engine cuts the message into datagrams and checks each PEER_DATAGRAM, and the
// relay passes a run on in pieces, stopping at a PATH_RELEASE. The run's segment size
// comes from the kernel, the bytes from anyone.
//
// Input: bytes 0-1 the segment size (big-endian, 0 for one datagram), byte 2 which relay
// side it arrives on, then the message. The relay's pair lives on 127.0.0.1 and the far
// side has learned the discard port there, so what it passes on goes nowhere.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "daemons/rendezvous/relay.h"
#include "engine/peer/connection.h"
#include "engine/wire/wire.h"

namespace {

using namespace varaved;
using namespace varaved::rendezvous;

sockaddr_storage loopback(uint16_t port) {
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return storage;
}

struct Relay {
    Relay() : table(RelayLimits{}, "127.0.0.1") {
        pair = table.find_or_allocate(RelayKey{"A", 1, "B"}, "127.0.0.1", "127.0.0.1", 1);
    }
    // The pair again when a PATH_RELEASE took it.
    RelayPair* current() {
        if (table.find(RelayKey{"A", 1, "B"}) == nullptr) {
            pair = table.find_or_allocate(RelayKey{"A", 1, "B"}, "127.0.0.1", "127.0.0.1", 1);
        }
        return pair;
    }
    RelayTable table;
    RelayPair* pair = nullptr;
};

void check_engine_cut(const uint8_t* data, int length, int segment_size) {
    int covered = 0;
    for_each_received_datagram(data, length, segment_size, [&](const uint8_t* packet, int piece) {
        if (packet < data || piece <= 0 || packet + piece > data + length) __builtin_trap();
        if (piece > kSignalMaxDatagram) __builtin_trap();
        int payload = received_datagram_payload(packet, piece);
        // A payload is exactly what the datagram holds behind its 8-byte header.
        if (payload < 0 || (payload > 0 && payload + 8 != piece)) __builtin_trap();
        covered += piece;
    });
    if (covered > length) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 65535 + 3) return 0;
    static Relay relay;
    int segment_size = (data[0] << 8) | data[1];
    int side = data[2] & 1;
    const uint8_t* message = data + 3;
    int length = static_cast<int>(size - 3);
    // A copy of exactly the message, so that reading past it is caught.
    auto copy = std::make_unique<uint8_t[]>(static_cast<size_t>(length) + 1);
    std::memcpy(copy.get(), message, static_cast<size_t>(length));
    check_engine_cut(copy.get(), length, segment_size);

    RelayPair* pair = relay.current();
    if (pair == nullptr) return 0;
    sockaddr_storage discard = loopback(9);
    // The far side speaks first (an empty run learns nothing), so what arrives is passed on.
    relay.table.on_message(pair->sides[1 - side].socket, copy.get(), 0, 0, discard,
                           sizeof(sockaddr_in), 2);
    RelaySide& far = pair->sides[1 - side];
    far.learned = discard;
    far.learned_length = sizeof(sockaddr_in);
    sockaddr_storage source = loopback(40000);
    relay.table.on_message(pair->sides[side].socket, copy.get(), static_cast<size_t>(length),
                           static_cast<size_t>(segment_size), source, sizeof(sockaddr_in), 2);
    return 0;
}
