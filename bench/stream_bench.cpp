// Throughput of the reliable stream over loopback without loss, in one thread: the
// write, the sender's pass, the data and acknowledgement handlers and the read, as the
// application and the connection threads would run them. Each iteration moves one
// message of the given size end to end.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "engine/net/net.h"
#include "engine/peer/stream.h"
#include "engine/wire/wire.h"

namespace varaved {
namespace {

// Two UDP sockets on loopback ports chosen by the system, one for the stream sender and one for
// the receiver; pass() carries packets between them by hand in the calling thread.
class Loopback {
public:
    // The sender and receiver already exist here, made by the member initializers; the sender is
    // handed the receiver's buffer count as the peer's window before any packet moves.
    Loopback() {
        sender_socket_ = open(sender_address_);
        receiver_socket_ = open(receiver_address_);
        sender_take_peer_window(sender, static_cast<uint16_t>(receiver->buffer_count));
    }
    ~Loopback() {
        stream_sender_destroy(sender);
        stream_receiver_destroy(receiver);
        socket_close(&sender_socket_);
        socket_close(&receiver_socket_);
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    bool ready() const {
        return sender != nullptr && receiver != nullptr && sender_socket_ > 0 &&
               receiver_socket_ > 0;
    }

    // One pass of the sender, then everything waiting on either socket.
    void pass() {
        // receiver_address_ holds the port getsockname reported in open(), so the sender reaches
        // the real bound port.
        sender_step(sender, sender_socket_, as_sockaddr(receiver_address_),
                    sizeof receiver_address_, 0);
        // Drains the receiver socket until receive() returns 0 or less; the packet type is the
        // big-endian field at bytes 2 and 3, and types other than data and acknowledgement
        // requests are dropped.
        for (int n; (n = receive(receiver_socket_)) > 0;) {
            const uint16_t type = read_be16(packet_ + 2);
            const auto* source = reinterpret_cast<const sockaddr*>(&source_);
            if (type == PEER_DATA) {
                stream_on_data(receiver, receiver_socket_, packet_, n, source, source_length_);
            } else if (type == PEER_ACK_REQUEST) {
                stream_on_ack_request(receiver, receiver_socket_, packet_, n, source,
                                      source_length_);
            }
        }
        // Acknowledgements the receiver just sent are read in the same pass, so one pass closes a
        // send and its acknowledgement.
        for (int n; (n = receive(sender_socket_)) > 0;) {
            if (read_be16(packet_ + 2) == PEER_ACK) apply_ack(sender, packet_, n);
        }
    }

    StreamSender* sender = stream_sender_create(0);
    StreamReceiver* receiver = stream_receiver_create(0);

private:
    // Binding port 0 lets the system pick one; getsockname writes it into address, which stays
    // zeroed when the socket fails to open.
    static int open(sockaddr_in& address) {
        int socket = udp_open4(0, "127.0.0.1");
        socklen_t length = sizeof address;
        if (socket > 0) getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        return socket;
    }
    static const sockaddr* as_sockaddr(const sockaddr_in& address) {
        return reinterpret_cast<const sockaddr*>(&address);
    }
    int receive(int socket) {
        return udp_receive_from(socket, packet_, sizeof packet_, &source_, &source_length_);
    }

    int sender_socket_ = 0;
    int receiver_socket_ = 0;
    sockaddr_in sender_address_{};
    sockaddr_in receiver_address_{};
    // One buffer for both drains; each receive also overwrites source_ and source_length_.
    uint8_t packet_[2048] = {};
    sockaddr_storage source_{};
    socklen_t source_length_ = 0;
};

void BM_StreamLoopback(benchmark::State& state) {
    Loopback loop;
    if (!loop.ready()) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    const auto size = static_cast<int>(state.range(0));
    std::vector<uint8_t> message(static_cast<size_t>(size));
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> buffer(65536);
    for (auto _ : state) {
        int written = 0;
        int read = 0;
        // stream_write returns how many bytes it took, so written advances by that and the rest is
        // offered again after the next pass.
        while (read < size) {
            if (written < size) {
                written += stream_write(loop.sender, 0, message.data() + written, size - written);
            }
            loop.pass();
            // Reads until nothing is waiting; the 65536-byte buffer matches the largest message
            // size benchmarked.
            for (int n; (n = stream_read(loop.receiver, nullptr, buffer.data(),
                                         static_cast<int>(buffer.size()))) > 0;) {
                read += n;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    // Counts only message bytes, not headers or acknowledgements.
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_StreamLoopback)->Arg(1000)->Arg(10240)->Arg(65536);

}  // namespace
}  // namespace varaved
