// Tunnel messages between a client and its gateway, on the connection's stream and as
// its datagrams. Every message starts with the 8-byte TunnelHeader, big-endian:
//   0 type   2 key index (1..17; 0 = not enciphered)   4 plain length
//   6 enciphered length (plain rounded up to 8)        8 payload
// The payload is enciphered with the block cipher under key_for_index(key index).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

namespace varaved {

enum TunnelType : uint16_t {
    TUNNEL_LOGIN = 0x1010,
    TUNNEL_CONFIG = 0x1011,
    TUNNEL_FRAME = 0x1012,
    TUNNEL_ROUTE_REQUEST = 0x1013,
    TUNNEL_ROUTE_LIST = 0x1014,
    // The encrypted channel (see secure/secure.h). The first three carry their body with
    // key index 0, padded with zeros to whole blocks; the sealed frame is a datagram of
    // its own layout, not behind a TunnelHeader.
    TUNNEL_HELLO = 0x1020,         // client -> gateway: the handshake's first message
    TUNNEL_HELLO_REPLY = 0x1021,   // gateway -> client: the handshake's second message
    TUNNEL_SECURE = 0x1022,        // both ways: one whole inner tunnel message, sealed
    TUNNEL_SEALED_FRAME = 0x1023,  // datagrams both ways: one sealed Ethernet frame
    // Inside TUNNEL_SECURE only, between sides that both offered renewals: a fresh
    // handshake on the live connection. Payload: the session bit the new keys' frames
    // will carry (u16), then the hello or the reply.
    TUNNEL_RENEW = 0x1024,        // client -> gateway
    TUNNEL_RENEW_REPLY = 0x1025,  // gateway -> client
    // Inside TUNNEL_SECURE only, to a client that offered key announcements: the key the
    // gateway holds from a time on (its channel, under the current key, vouches for it).
    // Payload: the key (32 bytes), then that time (u64, wall seconds).
    TUNNEL_NEXT_KEY = 0x1026,  // gateway -> client
};

enum TunnelLayout : int {
    kTunnelHeaderSize = 8,
    kLoginPayload = 72,       // account 32, password 32, MAC 6, zero 2
    kLoginFieldSize = 32,
    kConfigPayload = 94,      // result 4, MTU 4, five texts of 16, six spare bytes
    kConfigTextSize = 16,
    kConfigTailSize = 6,
    kMaxStreamMessage = 10240,  // one read of the stream
    kMaxAdapterFrame = 2040,    // the reader's room for one Ethernet frame
    kMaxRouteLines = 1024,
};

// The largest Ethernet frame a sealed datagram carries: the engine's 1492-byte datagram
// less the sealed frame's header and tag (28). The MTU a gateway tells an encrypted
// client is at most that less the Ethernet header and a VLAN tag.
inline constexpr int kMaxSealedFrame = 1464;
inline constexpr int32_t kEncryptedMtu = kMaxSealedFrame - 14 - 4;  // 1446
inline constexpr int kMaxSealedDatagram = 1492;
// With padded frames (renewed sessions) the largest frame whose padded plaintext (whole
// blocks of 16 with the count byte) fits a datagram, and the MTU a gateway tells.
inline constexpr int kMaxPaddedFrame = 1455;
inline constexpr int32_t kEncryptedPaddedMtu = kMaxPaddedFrame - 14 - 4;  // 1437

struct TunnelHeader {
    uint16_t type = 0;
    uint16_t key_index = 0;
    uint16_t plain_length = 0;
    uint16_t enciphered_length = 0;
};

// Fills the header in front of `plain_length` payload bytes at message + 8 and enciphers
// them under a freshly drawn key index. The caller owns the payload rounded up to a
// multiple of 8. Returns the message's whole length (8 + enciphered length).
int tunnel_seal(uint8_t* message, uint16_t type, int plain_length);

// A header with no payload and no key (TUNNEL_ROUTE_REQUEST). Returns 8.
int tunnel_seal_empty(uint8_t* message, uint16_t type);

// Checks and deciphers a received message in place. False, with nothing changed, when
// it is shorter than a header, its length is not exactly 8 + enciphered length, the
// enciphered length is not whole blocks or is shorter than the plain length, or its
// key index is 18 (which has no key); key index 0 and those above 18 leave the payload
// as it is.
bool tunnel_open(uint8_t* message, int length, TunnelHeader* header);

// Writes a TunnelHeader with key index 0 and `body` after it, zero-padded to whole
// blocks (what tunnel_open takes as it is). The message's whole length, or -1 when
// `room` is short or the body is longer than a header can say.
int tunnel_wrap(uint8_t* message, int room, uint16_t type, const uint8_t* body, int body_length);
// The room tunnel_wrap needs for a body of `body_length` bytes.
constexpr int tunnel_wrapped_size(int body_length) {
    return kTunnelHeaderSize + (body_length + 7) / 8 * 8;
}

// Reads a message written by tunnel_wrap: false unless tunnel_open accepts it, its key
// index is 0 and its type is `type`; else `body` points into `message` and
// `body_length` is its plain length.
bool tunnel_unwrap(const uint8_t* message, int length, uint16_t type, const uint8_t** body,
                   int* body_length);

// --- the gateway conversation's payloads --------------------------------------------

// TUNNEL_LOGIN payload: texts cut to 31 bytes, zero-filled.
void login_payload_write(uint8_t* payload, const char* account, const char* password,
                         const uint8_t mac[6]);
struct LoginRequest {
    char account[kLoginFieldSize] = {};
    char password[kLoginFieldSize] = {};
    uint8_t mac[6] = {};
};
// False when the payload is shorter than a login's.
bool login_payload_read(const uint8_t* payload, int plain_length, LoginRequest* out);

struct ConfigReply {
    int32_t result = 0;  // above 0 accepted; 0 wrong account or password; -1 logged in
                         // already; below -1 no free address or connection
    int32_t mtu = 0;
    char client_address[kConfigTextSize] = {};
    char client_mask[kConfigTextSize] = {};
    char gateway_address[kConfigTextSize] = {};
    char gateway_mask[kConfigTextSize] = {};
    char next_hop[kConfigTextSize] = {};
    uint8_t tail[kConfigTailSize] = {};
};
// Writes the 94-byte TUNNEL_CONFIG payload.
void config_payload_write(uint8_t* payload, const ConfigReply& reply);
// Reads a TUNNEL_CONFIG payload of `plain_length` bytes. A refusal needs only its 4
// result bytes; an acceptance needs all 94 (a short one is read as not accepted: false).
// Texts are cut to 15 characters.
bool config_payload_read(const uint8_t* payload, int plain_length, ConfigReply* out);

// A TUNNEL_NEXT_KEY payload.
inline constexpr int kNextKeyPayload = 40;
struct NextKeyAnnouncement {
    uint8_t key[32] = {};
    int64_t switch_at = 0;  // wall seconds
};
void next_key_payload_write(uint8_t* payload, const NextKeyAnnouncement& announcement);
// Exactly kNextKeyPayload bytes with a time after 1970; false for anything else.
bool next_key_payload_read(const uint8_t* payload, int length, NextKeyAnnouncement* out);

// Reads TUNNEL_ROUTE_LIST text (ending at its first zero or after `length` bytes) into
// at most `capacity` routes: lines of "network|mask" whose fields are dotted texts;
// other lines, and fields longer than 15 characters, are skipped. Returns the count.
int route_list_parse(const uint8_t* text, int length, RouteEntry* routes, int capacity);

// Control messages of an encrypted session, sealed as TUNNEL_SEALED_FRAME datagrams like
// the frames: a sealed payload shorter than an Ethernet header is never a frame (a
// receiver that does not know them drops it). Being sealed they prove their sender, which
// PEER_CLOSE does not; being datagrams they go out at once, even as the connection is
// closed behind them. Layout: kind 1 byte, then for a probe and its answer an 8-byte
// nonce.
enum class ChannelControl : uint8_t {
    kGoodbye = 1,      // the sender ends the session (before its PEER_CLOSE)
    kProbe = 2,        // are you there? (a PEER_CLOSE arrived in the peer's name)
    kProbeAnswer = 3,  // yes: the probe's nonce
    kRenewed = 4,      // the first message under a renewed session's keys
};
inline constexpr int kChannelControlMax = 9;
inline constexpr int kEthernetHeaderSize = 14;

struct ChannelMessage {
    ChannelControl kind = ChannelControl::kGoodbye;
    uint64_t nonce = 0;
};
// Writes the message into `out` (room for kChannelControlMax); its length.
int channel_control_write(uint8_t* out, const ChannelMessage& message);
// Reads an opened payload of `length` bytes; false for a frame or anything unknown.
bool channel_control_read(const uint8_t* payload, int length, ChannelMessage* out);

}  // namespace varaved
