// The signalling packet (`V` datagrams), its payload cipher, the tunnel key table,
// and the two checksums of the engine (CRC-16/XMODEM and MD5 text).
//
// SignalHeader, 20 bytes, big-endian:
//   0  marker 'V'          1  version 1          2  type (u16)
//   4  sent seconds (u32)  8  sent microseconds (u32)
//   12 sequence (u32)      16 payload length (u16)   18 reserved (0)
// The first 16 bytes key the payload, so the key travels in clear beside it. The
// payload is a text with its terminating zero, padded to a multiple of 8 and enciphered
// block by block.
//
// Errors: readers of received bytes return bool (false: not a valid packet; nothing was
// read past the length given), builders return the length they wrote. Nothing here logs.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "engine/runtime/runtime.h"

namespace varaved {

enum SignalLayout : int {
    kSignalMarker = 'V',
    kSignalVersion = 1,
    kSignalHeaderSize = 20,
    kSignalKeySize = 16,        // header bytes that key the payload
    kSignalMaxPayload = 1480,   // payload bytes, a multiple of 8
    kSignalMaxDatagram = 1500,  // header + largest payload
};

// Type codes of `V` and `P` packets. Server messages and peer messages share the field.
enum SignalType : uint16_t {
    SIG_OPENER = 0x0000,
    SRV_PROBE = 0x1000,
    SRV_PROBE_REPLY = 0x1001,
    SRV_LIST_REQUEST = 0x1002,
    SRV_LIST = 0x1003,
    SRV_NAT_TEST = 0x1004,
    SRV_NAT_TEST_REPLY = 0x1006,
    SRV_REGISTER = 0x1007,
    SRV_REGISTER_REPLY = 0x1008,
    SRV_KEEPALIVE = 0x1009,
    SRV_KEEPALIVE_REPLY = 0x1010,
    SRV_CONNECT = 0x1013,
    SRV_CONNECT_REPLY = 0x1015,
    // A gateway proving its key for its fixed id: our own servers answer the hello with
    // a challenge and the signed registration with an SRV_REGISTER_REPLY; others ignore
    // all three, and the gateway then registers as before.
    SRV_KEY_HELLO = 0x1030,      // "id"
    SRV_KEY_CHALLENGE = 0x1031,  // "challenge"
    SRV_KEY_REGISTER = 0x1032,   // "id|challenge|key|signature"
    PEER_PUNCH = 0x2000,
    PEER_PUNCH_ANSWER = 0x2001,
    PEER_KEEPALIVE = 0x2002,
    PEER_KEEPALIVE_ANSWER = 0x2003,
    PEER_CLOSE = 0x2004,
    PEER_SIZE_PROBE = 0x2005,
    PEER_SIZE_PROBE_ANSWER = 0x2006,
    PEER_DATA = 0x2007,
    PEER_ACK_REQUEST = 0x2008,
    PEER_ACK = 0x2009,
    PEER_DATAGRAM = 0x2010,
    PATH_RELEASE = 0x3005,
};

// An SRV_KEY_HELLO's payload is padded ("id|....") to at least this many bytes, as long
// as the challenge that answers it.
inline constexpr size_t kKeyHelloMinPayload = 96;

// Protocol version exchanged with servers and peers.
inline constexpr int kProtocolVersion = 23;

struct SignalHeader {
    uint8_t marker = 0;
    uint8_t version = 0;
    uint16_t type = 0;
    Timestamp sent;
    uint32_t sequence = 0;
    uint16_t payload_length = 0;
    uint16_t reserved = 0;
};

// --- big-endian helpers ------------------------------------------------------------

inline uint16_t read_be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t read_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void write_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void write_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// --- signalling packets -------------------------------------------------------------

// Reads the 20 header bytes; false when fewer than 20 bytes are given.
bool signal_header_read(const uint8_t* data, size_t length, SignalHeader* out);
void signal_header_write(const SignalHeader& header, uint8_t* out);

// Builds a complete `V` packet into `packet` (room for kSignalMaxDatagram bytes): a
// fresh header stamped with the clock and the next sequence number, and the text (cut
// to 1479 characters) enciphered as the payload. Returns the datagram length.
int signal_build(uint8_t* packet, uint16_t type, const char* text);

// Builds a packet as signal_build does and sends it; the result of udp_send_to.
int signal_send(int socket, const sockaddr* destination, socklen_t destination_length,
                uint16_t type, const char* text);

// The receive check of every `V` datagram: marker 'V', and the datagram exactly as long
// as its header says (20 + payload length). On success the payload is deciphered in
// place, the header is stored in `header`, and the result is true; otherwise the
// datagram is left alone and the result is false.
bool signal_open(uint8_t* datagram, size_t length, SignalHeader* header);

// Copies the text of an opened datagram's payload (up to its first zero byte, or the
// whole payload when it holds none) into `out`, cut to `out_size` - 1 characters and
// always terminated. Returns the number of characters copied.
size_t signal_payload_text(const uint8_t* datagram, const SignalHeader& header, char* out,
                           size_t out_size);

// The last sequence number handed out by signal_build (process-wide; the first packet
// of a run carries 1).
uint32_t signal_sequence();

// --- block cipher ---------------------------------------------------------------------

inline constexpr size_t kCipherKeySize = 16;
inline constexpr size_t kCipherBlockSize = 8;

// Enciphers one 8-byte block in place under a 16-byte key.
void cipher_encrypt_block(uint8_t block[8], const uint8_t key[16]);
void cipher_decrypt_block(uint8_t block[8], const uint8_t key[16]);

// Enciphers `length` bytes rounded up to a multiple of 8 (the caller owns the pad
// bytes) and returns the rounded length; 0 or less is returned unchanged.
int32_t cipher_encrypt(uint8_t* buffer, int32_t length, const uint8_t key[16]);
// Deciphers whole blocks until `length` is used up; a partial last block is deciphered
// as a whole block, so the caller must own it.
void cipher_decrypt(uint8_t* buffer, int32_t length, const uint8_t key[16]);

// The block-at-a-time forms of the two above, kept as the reference the fast forms
// are checked against.
int32_t cipher_encrypt_reference(uint8_t* buffer, int32_t length, const uint8_t key[16]);
void cipher_decrypt_reference(uint8_t* buffer, int32_t length, const uint8_t key[16]);

// --- tunnel keys ----------------------------------------------------------------------

inline constexpr int kKeyIndexFirst = 1;
inline constexpr int kKeyIndexLast = 17;
inline constexpr size_t kKeyTableSize = 32;

// The key table built into every program of the project (both ends must agree).
extern const uint8_t key_table[kKeyTableSize];

// The 16 key bytes of index 1 to 17 (bytes index-1 .. index+14 of key_table), or null
// for an index outside that range.
const uint8_t* key_for_index(int index);

// --- checksums --------------------------------------------------------------------------

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t crc16(const uint8_t* data, uint32_t length);
// The one-table-step-per-byte form, kept as the reference for the fast one.
uint16_t crc16_reference(const uint8_t* data, uint32_t length);

inline constexpr size_t kMd5TextSize = 33;
// Writes the MD5 digest of the data as 32 lower-case hexadecimal characters and a zero.
void md5_hex(const uint8_t* data, size_t length, char out[kMd5TextSize]);

}  // namespace varaved
