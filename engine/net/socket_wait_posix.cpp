// Waiting on, reading from and tuning UDP sockets (poll, so no descriptor limit).
#include <poll.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstdio>

#include "engine/net/net.h"

namespace varaved {

int sockets_wait_readable(const int* sockets, bool* readable, int count, int timeout_ms) {
    constexpr int kMaxWaited = 1024;  // the connection receiver waits on up to this many
    pollfd waited[kMaxWaited];
    int slot_of[kMaxWaited];
    nfds_t used = 0;
    for (int i = 0; i < count && used < kMaxWaited; ++i) {
        readable[i] = false;
        if (sockets[i] <= 0) continue;
        waited[used] = pollfd{sockets[i], POLLIN, 0};
        slot_of[used] = i;
        ++used;
    }
    int result = poll(waited, used, timeout_ms);
    if (result < 0) return errno == EINTR ? 0 : -1;
    int ready = 0;
    for (nfds_t j = 0; j < used; ++j) {
        // An error or hang-up also counts: the following read reports it and moves on.
        if (waited[j].revents != 0) {
            readable[slot_of[j]] = true;
            ++ready;
        }
    }
    return ready;
}

int udp_receive_from(int socket, void* buffer, int size, sockaddr_storage* source,
                     socklen_t* source_length) {
    *source_length = sizeof(sockaddr_storage);
    // MSG_TRUNC makes the kernel report the datagram's real length, so one longer than
    // the buffer is dropped whole instead of its first `size` bytes passing for a
    // complete datagram.
    ssize_t received = recvfrom(socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT | MSG_TRUNC,
                                reinterpret_cast<sockaddr*>(source), source_length);
    if (received > size) {
        errno = EMSGSIZE;
        return -1;
    }
    return static_cast<int>(received);
}

}  // namespace varaved

namespace varaved {

int socket_set_ttl4(int socket, int ttl) {
    if (socket <= 0) return -1;
    return setsockopt(socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 ? 0 : -1;
}

int default_ttl4() {
    static const int ttl = [] {
        int value = 64;
        if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_default_ttl", "r")) {
            if (std::fscanf(file, "%d", &value) != 1 || value <= 0 || value > 255) value = 64;
            std::fclose(file);
        }
        return value;
    }();
    return ttl;
}

}  // namespace varaved
