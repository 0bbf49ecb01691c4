// Tunnel messages from a gateway or a client: the header check and decipher, then the
// login, configuration, route-list and next-key readers on whatever the payload holds
// (a next key read writes back the same bytes); and an
// opened sealed payload as a channel control message (a written one reads back).
#include <cstring>
#include <vector>

#include "tunnel/tunnel_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varaved;
    if (size > kMaxStreamMessage) return 0;
    std::vector<uint8_t> message(data, data + size);  // exact size: ASan sees overruns
    TunnelHeader header;
    if (tunnel_open(message.data(), static_cast<int>(message.size()), &header)) {
        const uint8_t* payload = message.data() + kTunnelHeaderSize;
        LoginRequest login;
        login_payload_read(payload, header.plain_length, &login);
        ConfigReply reply;
        config_payload_read(payload, header.plain_length, &reply);
        RouteEntry routes[kMaxRoutes];
        route_list_parse(payload, header.plain_length, routes, kMaxRoutes);
        NextKeyAnnouncement next;
        if (next_key_payload_read(payload, header.plain_length, &next)) {
            uint8_t again[kNextKeyPayload];
            next_key_payload_write(again, next);
            if (std::memcmp(again, payload, kNextKeyPayload) != 0) __builtin_trap();
        }
    }
    // The readers also on the raw bytes, as a payload of their own length.
    RouteEntry routes[16];
    route_list_parse(message.data(), static_cast<int>(message.size()), routes, 16);
    ChannelMessage control;
    if (channel_control_read(message.data(), static_cast<int>(message.size()), &control)) {
        uint8_t again[kChannelControlMax];
        ChannelMessage read_back;
        int length = channel_control_write(again, control);
        if (!channel_control_read(again, length, &read_back) || read_back.kind != control.kind ||
            read_back.nonce != control.nonce || length != static_cast<int>(size)) {
            __builtin_trap();
        }
    }
    return 0;
}
