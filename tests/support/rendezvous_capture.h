// What a rendezvous server sends, captured in place of its sockets: tests compare the
// sent messages as (local address index, destination, type, payload text).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "daemons/rendezvous/rendezvous_server.h"

namespace varaved::rendezvous::testing {

// An IPv4 socket address from its text; a text that is not one fails the test.
inline sockaddr_storage ipv4_address(const char* text, uint16_t port) {
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET, text, &v4->sin_addr) != 1) ADD_FAILURE() << "not IPv4: " << text;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return address;
}

struct Sent {
    int local_index;
    std::string to;  // as public_address_text writes it
    uint16_t type;
    std::string text;
    bool operator==(const Sent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    return out << "{" << sent.local_index << " -> " << sent.to << " type " << sent.type << " \""
               << sent.text << "\"}";
}

class CapturingSink : public ReplySink {
public:
    void send(int local_index, const sockaddr_storage& to, socklen_t, uint16_t type,
              const char* text) override {
        sent.push_back(Sent{local_index, public_address_text(to), type, text});
    }
    std::vector<Sent> sent;
};

}  // namespace varaved::rendezvous::testing
