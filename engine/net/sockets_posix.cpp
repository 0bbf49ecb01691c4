#include "engine/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varaved {

namespace {

// Callers read 0 as "no socket", but the kernel hands out the lowest free descriptor,
// which is 0 whenever standard input is closed (daemons, CI runners). Such a socket
// is moved up so that a valid socket never looks like an empty variable.
int keep_off_zero(int descriptor) {
    if (descriptor != 0) return descriptor;
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 1);
    const int saved_errno = errno;
    close(descriptor);
    errno = saved_errno;
    return moved;  // -1 when no higher descriptor was free
}

int socket_open(int family, int type) {
    return keep_off_zero(socket(family, type | SOCK_CLOEXEC, 0));
}

}  // namespace

int socket_open4(int type) { return socket_open(AF_INET, type); }

int socket_open6(int type) { return socket_open(AF_INET6, type); }

int socket_bind4(int socket, uint16_t port, const char* local_address) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (local_address == nullptr) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, local_address, &address.sin_addr) != 1) {
        return 0;  // binding to some other address than the one asked for helps nobody
    }
    return bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 1
                                                                                          : 0;
}

int socket_bind6(int socket, uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    return bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 1
                                                                                          : 0;
}

int udp_open4(uint16_t port, const char* local_address) {
    int socket = socket_open4(SOCK_DGRAM);
    if (socket <= 0) return 0;
    if (socket_bind4(socket, port, local_address) == 0) {
        socket_close(&socket);
        return 0;
    }
    return socket;
}

int udp_open6(uint16_t port) {
    int socket = socket_open6(SOCK_DGRAM);
    if (socket <= 0) return -1;
    // IPv4 traffic has its own socket on the same port number; without this option the
    // IPv6 bind would claim the IPv4 port as well (or fail against the IPv4 socket).
    const int only = 1;
    if (setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
        socket_close(&socket);
        return -2;
    }
    if (socket_bind6(socket, port) == 0) {
        socket_close(&socket);
        return 0;
    }
    return socket;
}

int socket_set_nonblocking(int socket) {
    if (socket <= 0) return -1;  // 0 is "no socket", never standard input
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

void socket_close(int* socket) {
    if (socket == nullptr) return;
    if (*socket > 0) close(*socket);
    *socket = 0;
}

int udp_send_to(int socket, const void* data, int length, const sockaddr* destination,
                socklen_t destination_length) {
    // Socket 0 means "none" here, never standard input.
    if (length < 0 || socket <= 0) {
        errno = socket <= 0 ? EBADF : EINVAL;
        return -1;
    }
    return static_cast<int>(sendto(socket, data, static_cast<size_t>(length), 0, destination,
                                   destination_length));
}

}  // namespace varaved
