// Address bytes and socket-address records through the text conversions, each buffer
// allocated at exactly its claimed size so that any write beyond it is caught.
//
// Input: byte 0 chooses the case, byte 1 the buffer size, byte 2 the claimed record
// length; the rest is address bytes or the record itself.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/net/net.h"

namespace {

// Every text produced must read back as the same address.
void check_round_trip(int family, const uint8_t* address, size_t length, const char* text) {
    uint8_t parsed[16];
    if (inet_pton(family, text, parsed) != 1) __builtin_trap();
    if (std::memcmp(parsed, address, length) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t choice = data[0];
    const size_t buffer_size = data[1] % 112;
    const uint8_t* rest = data + 3;
    const size_t rest_size = size - 3;
    std::unique_ptr<char[]> buffer(new char[buffer_size == 0 ? 1 : buffer_size]);
    std::memset(buffer.get(), '#', buffer_size == 0 ? 1 : buffer_size);

    switch (choice % 3) {
        case 0: {
            if (rest_size < 16) return 0;
            const std::unique_ptr<uint8_t[]> address(new uint8_t[16]);
            std::memcpy(address.get(), rest, 16);
            const char* text = varaved::address6_to_text(address.get(), buffer.get(), buffer_size);
            if ((text == nullptr) != (buffer_size < varaved::kAddress6TextMin)) __builtin_trap();
            if (text != nullptr) check_round_trip(AF_INET6, address.get(), 16, text);
            break;
        }
        case 1: {
            if (rest_size < 4) return 0;
            const std::unique_ptr<uint8_t[]> address(new uint8_t[4]);
            std::memcpy(address.get(), rest, 4);
            const char* text = varaved::address4_to_text(address.get(), buffer.get(), buffer_size);
            if ((text == nullptr) != (buffer_size < varaved::kAddress4TextMin)) __builtin_trap();
            if (text != nullptr) check_round_trip(AF_INET, address.get(), 4, text);
            break;
        }
        default: {
            // The record is only as long as claimed; the family is steered towards the
            // two that are read, since random bytes would rarely name them.
            const size_t length = data[2] < rest_size ? data[2] : rest_size;
            std::unique_ptr<uint8_t[]> record(new uint8_t[length == 0 ? 1 : length]);
            if (length > 0) std::memcpy(record.get(), rest, length);
            if (length >= sizeof(sa_family_t) && (choice & 0x30) != 0) {
                const sa_family_t family = (choice & 0x10) != 0 ? AF_INET : AF_INET6;
                std::memcpy(record.get(), &family, sizeof family);
            }
            uint16_t port = 0;
            varaved::sockaddr_to_text(reinterpret_cast<const sockaddr*>(record.get()),
                                      static_cast<socklen_t>(length), buffer.get(), buffer_size,
                                      (choice & 0x40) != 0 ? &port : nullptr);
            break;
        }
    }
    return 0;
}
