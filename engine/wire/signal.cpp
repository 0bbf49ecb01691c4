// Building, sending and opening `V` packets.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/net/net.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

// Every packet of the process takes the next value, whichever thread builds it, so
// that no two headers of a run are alike.
std::atomic<uint32_t> sequence_counter{0};

// A text is cut to leave room for its terminating zero inside the largest payload.
constexpr size_t kMaxTextLength = kSignalMaxPayload - 1;

}  // namespace

uint32_t signal_sequence() { return sequence_counter.load(std::memory_order_relaxed); }

bool signal_header_read(const uint8_t* data, size_t length, SignalHeader* out) {
    if (data == nullptr || length < kSignalHeaderSize) return false;
    out->marker = data[0];
    out->version = data[1];
    out->type = read_be16(data + 2);
    out->sent.seconds = static_cast<int32_t>(read_be32(data + 4));
    out->sent.microseconds = static_cast<int32_t>(read_be32(data + 8));
    out->sequence = read_be32(data + 12);
    out->payload_length = read_be16(data + 16);
    out->reserved = read_be16(data + 18);
    return true;
}

void signal_header_write(const SignalHeader& header, uint8_t* out) {
    out[0] = header.marker;
    out[1] = header.version;
    write_be16(out + 2, header.type);
    write_be32(out + 4, static_cast<uint32_t>(header.sent.seconds));
    write_be32(out + 8, static_cast<uint32_t>(header.sent.microseconds));
    write_be32(out + 12, header.sequence);
    write_be16(out + 16, header.payload_length);
    write_be16(out + 18, header.reserved);
}

int signal_build(uint8_t* packet, uint16_t type, const char* text) {
    SignalHeader header;
    header.marker = kSignalMarker;
    header.version = kSignalVersion;
    header.type = type;
    clock_now(&header.sent, nullptr);
    header.sequence = sequence_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    // The key fields must be final before the payload is enciphered under them; the
    // payload length lies outside the key and is filled in afterwards.
    signal_header_write(header, packet);

    uint8_t* payload = packet + kSignalHeaderSize;
    int32_t payload_length = 0;
    if (text != nullptr) {
        size_t length = strnlen(text, kMaxTextLength);
        std::memcpy(payload, text, length);
        // Zero the terminator and the pad so no stale stack bytes leave the host.
        size_t padded = (length + 1 + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize;
        std::memset(payload + length, 0, padded - length);
        payload_length = cipher_encrypt(payload, static_cast<int32_t>(length + 1), packet);
    }
    write_be16(packet + 16, static_cast<uint16_t>(payload_length));
    return kSignalHeaderSize + payload_length;
}

int signal_send(int socket, const sockaddr* destination, socklen_t destination_length,
                uint16_t type, const char* text) {
    uint8_t packet[kSignalMaxDatagram];
    int length = signal_build(packet, type, text);
    return udp_send_to(socket, packet, length, destination, destination_length);
}

bool signal_open(uint8_t* datagram, size_t length, SignalHeader* header) {
    SignalHeader parsed;
    if (!signal_header_read(datagram, length, &parsed)) return false;
    if (parsed.marker != kSignalMarker) return false;
    if (length != kSignalHeaderSize + size_t{parsed.payload_length}) return false;
    // The length rule already keeps the payload inside the datagram; a payload that is
    // not whole blocks would make the decipher touch bytes past it, so it is refused.
    if (parsed.payload_length % kCipherBlockSize != 0) return false;
    if (parsed.payload_length > 0) {
        cipher_decrypt(datagram + kSignalHeaderSize, parsed.payload_length, datagram);
    }
    *header = parsed;
    return true;
}

size_t signal_payload_text(const uint8_t* datagram, const SignalHeader& header, char* out,
                           size_t out_size) {
    if (out_size == 0) return 0;
    const uint8_t* payload = datagram + kSignalHeaderSize;
    const void* zero = std::memchr(payload, 0, header.payload_length);
    size_t text_length =
        zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - payload)
                        : header.payload_length;
    size_t copied = std::min(text_length, out_size - 1);
    std::memcpy(out, payload, copied);
    out[copied] = '\0';
    return copied;
}

}  // namespace varaved
