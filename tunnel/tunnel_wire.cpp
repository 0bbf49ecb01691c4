/*
 * Builds and reads the tunnel's wire messages: a header of four big-endian 16-bit fields (type,
 * key index, plain length, enciphered length) followed by a body padded to the cipher block.
 * tunnel_seal enciphers the body under a randomly drawn key index and tunnel_open checks the
 * header and deciphers in place, while tunnel_wrap and tunnel_unwrap carry the body as it is under
 * key index 0. The payload helpers lay out the fixed login and configuration records, the next-key
 * announcement, the route list text and the channel control messages, and their readers refuse
 * lengths that do not fit.
 */
#include "tunnel/tunnel_wire.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/runtime/runtime.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

// An int copy keeps the padding arithmetic signed, like the body lengths it is mixed with.
constexpr int kBlock = static_cast<int>(kCipherBlockSize);

void header_write(uint8_t* message, const TunnelHeader& header) {
    write_be16(message, header.type);
    write_be16(message + 2, header.key_index);
    write_be16(message + 4, header.plain_length);
    write_be16(message + 6, header.enciphered_length);
}

// A field that fills all `size` bytes with no zero byte loses its last byte, and `destination`
// must hold `size` bytes.
void copy_field(char* destination, const uint8_t* source, size_t size) {
    // Fixed-size text fields need not hold a terminator on the wire.
    size_t length = strnlen(reinterpret_cast<const char*>(source), size - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

// The whole field is zeroed and at most size - 1 characters copied, so the wire field always ends
// in a zero byte and longer text is cut.
void write_field(uint8_t* destination, const char* text, size_t size) {
    std::memset(destination, 0, size);
    std::memcpy(destination, text, strnlen(text, size - 1));
}

bool dotted_field(const char* text) {
    size_t length = std::strlen(text);
    return length > 0 && length < kConfigTextSize &&
           std::strspn(text, "0123456789.,") == length;
}

}  // namespace

// The plain payload must already sit right after the header, with room for the enciphered length
// that cipher_encrypt returns; the returned total is what tunnel_open on the receiver requires the
// length to equal exactly.
int tunnel_seal(uint8_t* message, uint16_t type, int plain_length) {
    TunnelHeader header;
    header.type = type;
    header.plain_length = static_cast<uint16_t>(plain_length);
    header.key_index = static_cast<uint16_t>(random_between(kKeyIndexFirst, kKeyIndexLast + 1));
    header.enciphered_length = static_cast<uint16_t>(cipher_encrypt(
        message + kTunnelHeaderSize, plain_length, key_for_index(header.key_index)));
    header_write(message, header);
    return kTunnelHeaderSize + header.enciphered_length;
}

// Only the header is written, with all fields but the type left at TunnelHeader's defaults, so the
// message has no body.
int tunnel_seal_empty(uint8_t* message, uint16_t type) {
    TunnelHeader header;
    header.type = type;
    header_write(message, header);
    return kTunnelHeaderSize;
}

// The body may already sit at message + header (memmove allows the overlap); it is zero-padded to
// the block, so with a 16-byte block a 20-byte body gives 32 body bytes, 12 of them zero. Returns
// -1, writing nothing, on a bad length, a null message or too little room.
int tunnel_wrap(uint8_t* message, int room, uint16_t type, const uint8_t* body, int body_length) {
    if (body_length < 0 || body_length > 0xFFF0) return -1;
    int padded = (body_length + kBlock - 1) / kBlock * kBlock;
    if (message == nullptr || room < kTunnelHeaderSize + padded) return -1;
    TunnelHeader header;
    header.type = type;
    header.plain_length = static_cast<uint16_t>(body_length);
    header.enciphered_length = static_cast<uint16_t>(padded);
    header_write(message, header);
    if (body_length > 0) std::memmove(message + kTunnelHeaderSize, body, static_cast<size_t>(body_length));
    std::memset(message + kTunnelHeaderSize + body_length, 0,
                static_cast<size_t>(padded - body_length));
    return kTunnelHeaderSize + padded;
}

// On success `body` points into `message`; nothing is copied, and the padding past plain_length is
// ignored.
bool tunnel_unwrap(const uint8_t* message, int length, uint16_t type, const uint8_t** body,
                   int* body_length) {
    if (message == nullptr || length < kTunnelHeaderSize) return false;
    TunnelHeader header;
    header.type = read_be16(message);
    header.key_index = read_be16(message + 2);
    header.plain_length = read_be16(message + 4);
    header.enciphered_length = read_be16(message + 6);
    // The checks tunnel_open makes, without its deciphering (key index 0 has none).
    if (header.type != type || header.key_index != 0) return false;
    if (length != kTunnelHeaderSize + int{header.enciphered_length}) return false;
    if (header.enciphered_length % kBlock != 0) return false;
    if (header.plain_length > header.enciphered_length) return false;
    *body = message + kTunnelHeaderSize;
    *body_length = header.plain_length;
    return true;
}

// All checks run before anything is deciphered, so on false the message is left untouched.
bool tunnel_open(uint8_t* message, int length, TunnelHeader* header) {
    if (message == nullptr || length < kTunnelHeaderSize) return false;
    TunnelHeader read;
    read.type = read_be16(message);
    read.key_index = read_be16(message + 2);
    read.plain_length = read_be16(message + 4);
    read.enciphered_length = read_be16(message + 6);
    if (length != kTunnelHeaderSize + int{read.enciphered_length}) return false;
    if (read.enciphered_length % kCipherBlockSize != 0) return false;
    if (read.plain_length > read.enciphered_length) return false;
    // Index 18 is the one a receiver would decipher without a key (its 16 bytes would
    // end past the key table); 0 and anything above 18 mark a payload sent as it is.
    if (read.key_index == kKeyIndexLast + 1) return false;
    // A key index outside the key range is not an error here: the body passes through unchanged
    // and the caller sees that index in `header`.
    if (read.key_index >= kKeyIndexFirst && read.key_index <= kKeyIndexLast &&
        read.enciphered_length > 0) {
        cipher_decrypt(message + kTunnelHeaderSize, read.enciphered_length,
                       key_for_index(read.key_index));
    }
    *header = read;
    return true;
}

// Layout: account in the first field, password in the second, then the 6-byte MAC; the memset
// zeroes any bytes after the MAC.
void login_payload_write(uint8_t* payload, const char* account, const char* password,
                         const uint8_t mac[6]) {
    std::memset(payload, 0, kLoginPayload);
    write_field(payload, account, kLoginFieldSize);
    write_field(payload + kLoginFieldSize, password, kLoginFieldSize);
    std::memcpy(payload + 2 * kLoginFieldSize, mac, 6);
}

// A longer payload is accepted with its extra bytes ignored; only a shorter one is refused, before
// `out` is touched.
bool login_payload_read(const uint8_t* payload, int plain_length, LoginRequest* out) {
    if (plain_length < kLoginPayload) return false;
    copy_field(out->account, payload, kLoginFieldSize);
    copy_field(out->password, payload + kLoginFieldSize, kLoginFieldSize);
    std::memcpy(out->mac, payload + 2 * kLoginFieldSize, 6);
    return true;
}

// Layout: result at 0 and MTU at 4, both big-endian, then five text fields at 16-byte steps from
// offset 8 (client address, client mask, gateway address, gateway mask, next hop), and the tail at
// 88.
void config_payload_write(uint8_t* payload, const ConfigReply& reply) {
    std::memset(payload, 0, kConfigPayload);
    write_be32(payload, static_cast<uint32_t>(reply.result));
    write_be32(payload + 4, static_cast<uint32_t>(reply.mtu));
    const char* texts[] = {reply.client_address, reply.client_mask, reply.gateway_address,
                           reply.gateway_mask, reply.next_hop};
    for (int i = 0; i < 5; ++i) write_field(payload + 8 + 16 * i, texts[i], kConfigTextSize);
    std::memcpy(payload + 88, reply.tail, kConfigTailSize);
}

// The key bytes lead, and switch_at follows at offset 32 as a big-endian 64-bit value written as
// two 32-bit halves.
void next_key_payload_write(uint8_t* payload, const NextKeyAnnouncement& announcement) {
    std::memcpy(payload, announcement.key, sizeof announcement.key);
    auto at = static_cast<uint64_t>(announcement.switch_at);
    write_be32(payload + 32, static_cast<uint32_t>(at >> 32));
    write_be32(payload + 36, static_cast<uint32_t>(at));
}

// The length must match exactly; a switch time of 0 or one above INT64_MAX, which would be
// negative as int64_t, is refused before `out` is written.
bool next_key_payload_read(const uint8_t* payload, int length, NextKeyAnnouncement* out) {
    if (length != kNextKeyPayload) return false;
    uint64_t at = (uint64_t{read_be32(payload + 32)} << 32) | read_be32(payload + 36);
    if (at == 0 || at > uint64_t{INT64_MAX}) return false;
    std::memcpy(out->key, payload, sizeof out->key);
    out->switch_at = static_cast<int64_t>(at);
    return true;
}

// A result of zero or below is a refusal that carries no configuration: it is returned with only
// `result` set and no length check beyond the first 4 bytes.
bool config_payload_read(const uint8_t* payload, int plain_length, ConfigReply* out) {
    if (plain_length < 4) return false;
    out->result = static_cast<int32_t>(read_be32(payload));
    if (out->result <= 0) return true;
    if (plain_length < kConfigPayload) return false;
    out->mtu = static_cast<int32_t>(read_be32(payload + 4));
    char* texts[] = {out->client_address, out->client_mask, out->gateway_address,
                     out->gateway_mask, out->next_hop};
    for (int i = 0; i < 5; ++i) copy_field(texts[i], payload + 8 + 16 * i, kConfigTextSize);
    std::memcpy(out->tail, payload + 88, kConfigTailSize);
    return true;
}

int route_list_parse(const uint8_t* text, int length, RouteEntry* routes, int capacity) {
    if (length <= 0) return 0;
    char copy[kMaxStreamMessage + 1];
    int used = length < kMaxStreamMessage ? length : kMaxStreamMessage;
    std::memcpy(copy, text, static_cast<size_t>(used));
    copy[used] = '\0';
    char* lines[kMaxRouteLines];
    int line_count = split_fields(copy, lines, kMaxRouteLines, '\n');
    int count = 0;
    for (int i = 0; i < line_count && count < capacity; ++i) {
        char network[32] = {};
        char mask[32] = {};
        if (std::sscanf(lines[i], "%31[0-9,.]|%31[0-9,.]", network, mask) != 2) continue;
        if (!dotted_field(network) || !dotted_field(mask)) continue;
        std::snprintf(routes[count].network, sizeof routes[count].network, "%s", network);
        std::snprintf(routes[count].mask, sizeof routes[count].mask, "%s", mask);
        ++count;
    }
    return count;
}

// `out` must hold kChannelControlMax bytes: goodbye and renewed are the kind byte alone, while
// probes carry the 8-byte nonce big-endian after it.
int channel_control_write(uint8_t* out, const ChannelMessage& message) {
    out[0] = static_cast<uint8_t>(message.kind);
    if (message.kind == ChannelControl::kGoodbye || message.kind == ChannelControl::kRenewed) {
        return 1;
    }
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(message.nonce >> (56 - 8 * i));
    return kChannelControlMax;
}

// Lengths of an Ethernet header or more are refused outright. A goodbye or renewed kind fills
// `out` even when the length then makes the call return false.
bool channel_control_read(const uint8_t* payload, int length, ChannelMessage* out) {
    if (length < 1 || length >= kEthernetHeaderSize) return false;
    auto kind = static_cast<ChannelControl>(payload[0]);
    if (kind == ChannelControl::kGoodbye || kind == ChannelControl::kRenewed) {
        *out = ChannelMessage{kind, 0};
        return length == 1;
    }
    // Any kind other than the four known ones is refused, as is a probe of any length other than
    // kChannelControlMax.
    if ((kind != ChannelControl::kProbe && kind != ChannelControl::kProbeAnswer) ||
        length != kChannelControlMax) {
        return false;
    }
    uint64_t nonce = 0;
    for (int i = 0; i < 8; ++i) nonce = nonce << 8 | payload[1 + i];
    *out = ChannelMessage{kind, nonce};
    return true;
}

}  // namespace varaved
