// Batches of datagrams on Linux: recvmmsg with generic receive offload, and sendmmsg
// with UDP segmentation offload, so that a busy connection costs a few system calls per
// batch instead of one or two per datagram.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/net/net.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace varaved {
namespace {

// The kernel's limits for one segmented send: 64 segments is the oldest kernels' limit,
// and the whole message must fit one UDP datagram's length field.
constexpr int kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

std::atomic<bool> segmentation_on{true};

struct ReceiveRecords {
    mmsghdr* headers;
    iovec* vectors;
    uint8_t* controls;
};
constexpr size_t kControlRoom = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint16_t)) + 64;

int segment_size_of(msghdr& header) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size;
        }
    }
    return 0;
}

}  // namespace

void socket_set_buffers(int socket, int bytes) {
    if (socket <= 0) return;
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
        if (setsockopt(socket, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
            setsockopt(socket, SOL_SOCKET, option, &bytes, sizeof bytes);
        }
    }
}

bool socket_enable_gro(int socket) {
    int on = 1;
    return socket > 0 && setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

void udp_segmentation_enable(bool enabled) { segmentation_on = enabled; }

ReceiveBatch::ReceiveBatch(int messages, int buffer_size)
    : capacity_(messages), buffer_size_(buffer_size) {
    storage_ = new uint8_t[static_cast<size_t>(messages) * static_cast<size_t>(buffer_size)];
    messages_ = new ReceivedMessage[static_cast<size_t>(messages)];
    auto* records = new ReceiveRecords;
    records->headers = new mmsghdr[static_cast<size_t>(messages)];
    records->vectors = new iovec[static_cast<size_t>(messages)];
    records->controls = new uint8_t[static_cast<size_t>(messages) * kControlRoom];
    platform_ = records;
}

ReceiveBatch::~ReceiveBatch() {
    auto* records = static_cast<ReceiveRecords*>(platform_);
    delete[] records->headers;
    delete[] records->vectors;
    delete[] records->controls;
    delete records;
    delete[] messages_;
    delete[] storage_;
}

int udp_receive_batch(int socket, ReceiveBatch& batch) {
    if (socket <= 0) {
        errno = EBADF;
        return -1;
    }
    auto* records = static_cast<ReceiveRecords*>(batch.platform());
    const int capacity = batch.capacity();
    for (int i = 0; i < capacity; ++i) {
        records->vectors[i] = iovec{batch.buffer(i), static_cast<size_t>(batch.buffer_size())};
        msghdr& header = records->headers[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &batch[i].source;
        header.msg_namelen = sizeof batch[i].source;
        header.msg_iov = &records->vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = records->controls + static_cast<size_t>(i) * kControlRoom;
        header.msg_controllen = kControlRoom;
        records->headers[i].msg_len = 0;
    }
    int received = recvmmsg(socket, records->headers, static_cast<unsigned>(capacity),
                            MSG_DONTWAIT, nullptr);
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    int kept = 0;
    for (int i = 0; i < received; ++i) {
        msghdr& header = records->headers[i].msg_hdr;
        // A datagram cut to the buffer would pass for a whole one: it is dropped.
        if ((header.msg_flags & MSG_TRUNC) != 0) continue;
        ReceivedMessage& message = batch[kept];
        if (kept != i) {
            std::memmove(batch.buffer(kept), batch.buffer(i), records->headers[i].msg_len);
            std::memcpy(&message.source, &batch[i].source, sizeof message.source);
        }
        message.data = batch.buffer(kept);
        message.length = static_cast<int>(records->headers[i].msg_len);
        message.segment_size = segment_size_of(header);
        message.source_length = header.msg_namelen;
        ++kept;
    }
    return kept;
}

namespace {

// One message of the send batch: `count` datagrams of `segment` bytes (the last may be
// shorter) starting at `data`; segmented when count is above 1.
struct SendRun {
    const uint8_t* data;
    size_t bytes;
    int count;
    uint16_t segment;
};

// Cuts the datagrams into runs: consecutive datagrams of one length, and a shorter last
// one, up to the kernel's limits; without segmentation every datagram is its own run.
int make_runs(const uint8_t* data, const uint16_t* lengths, int count, bool segmented,
              SendRun* runs) {
    int used = 0;
    size_t offset = 0;
    for (int i = 0; i < count;) {
        SendRun run{data + offset, lengths[i], 1, lengths[i]};
        offset += lengths[i];
        ++i;
        while (segmented && i < count && run.count < kMaxSegments &&
               run.bytes + lengths[i] <= kMaxSegmentedBytes && lengths[i] <= run.segment) {
            bool shorter = lengths[i] < run.segment;
            run.bytes += lengths[i];
            offset += lengths[i];
            ++run.count;
            ++i;
            if (shorter) break;  // only the last datagram of a run may be shorter
        }
        runs[used++] = run;
    }
    return used;
}

int send_runs(int socket, const sockaddr* destination, socklen_t destination_length,
              const SendRun* runs, int run_count) {
    mmsghdr headers[kMaxSendBatch];
    iovec vectors[kMaxSendBatch];
    alignas(cmsghdr) uint8_t controls[kMaxSendBatch][CMSG_SPACE(sizeof(uint16_t))];
    for (int i = 0; i < run_count; ++i) {
        vectors[i] = iovec{const_cast<uint8_t*>(runs[i].data), runs[i].bytes};
        msghdr& header = headers[i].msg_hdr;
        header = msghdr{};
        header.msg_name = const_cast<sockaddr*>(destination);
        header.msg_namelen = destination_length;
        header.msg_iov = &vectors[i];
        header.msg_iovlen = 1;
        if (runs[i].count > 1) {
            header.msg_control = controls[i];
            header.msg_controllen = sizeof controls[i];
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            std::memcpy(CMSG_DATA(c), &runs[i].segment, sizeof runs[i].segment);
        }
        headers[i].msg_len = 0;
    }
    int sent = 0;
    while (sent < run_count) {
        int n = sendmmsg(socket, headers + sent, static_cast<unsigned>(run_count - sent), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 && sent == 0 ? -1 : sent;
        sent += n;
    }
    return sent;
}

}  // namespace

int udp_send_batch(int socket, const sockaddr* destination, socklen_t destination_length,
                   const uint8_t* data, const uint16_t* lengths, int count) {
    if (socket <= 0 || count <= 0 || count > kMaxSendBatch) {
        errno = socket <= 0 ? EBADF : EINVAL;
        return -1;
    }
    SendRun runs[kMaxSendBatch];
    bool segmented = segmentation_on.load(std::memory_order_relaxed);
    int run_count = make_runs(data, lengths, count, segmented, runs);
    int sent = send_runs(socket, destination, destination_length, runs, run_count);
    if (sent < 0 && segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        // The path cannot take segmented sends (no checksum offload, an old kernel): the
        // process sends datagram by datagram from now on.
        segmentation_on = false;
        run_count = make_runs(data, lengths, count, false, runs);
        sent = send_runs(socket, destination, destination_length, runs, run_count);
    }
    if (sent <= 0) return sent;
    int datagrams = 0;
    for (int i = 0; i < sent; ++i) datagrams += runs[i].count;
    return datagrams;
}

}  // namespace varaved
