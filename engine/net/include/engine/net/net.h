// UDP sockets, address texts, name resolution and the host's own addresses.
//
// Socket values: positive is a valid socket, 0 means none; a variable holding a
// socket is cleared to 0 when it is closed. Socket addresses are the platform's
// records with port and address in network byte order inside them.
//
// Errors: a socket is positive, 0 for none (see above); counts and lengths are 0 or more,
// -1 on a failure with errno kept for the caller's log line. Nothing here logs.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varaved {

enum AddressFamily : int {
    kFamilyIPv4 = 2,   // family code of IPv4 addresses on the wire and in texts
    kFamilyIPv6 = 23,  // family code of IPv6 addresses on the wire and in texts
};

enum AddressTextSize : size_t {
    kAddress4TextMin = 16,  // smallest buffer address4_to_text accepts
    kAddress6TextMin = 40,  // smallest buffer address6_to_text accepts
    kAddressTextSize = 100, // what the engine uses for any address text
};

// Error numbers left in errno by the text conversions.
enum AddressTextError : int {
    kErrorNoSpace = 28,                   // buffer too small
    kErrorFamilyNotSupported = 10047,     // family neither 2 nor 23
};

// --- sockets ---------------------------------------------------------------------

int socket_open4(int type);
int socket_open6(int type);
int socket_bind4(int socket, uint16_t port, const char* local_address);  // 1 bound, 0 failed
int socket_bind6(int socket, uint16_t port);                             // 1 bound, 0 failed
int udp_open4(uint16_t port, const char* local_address);  // bound socket, or 0
int udp_open6(uint16_t port);  // IPv6-only bound socket; -1 no socket, -2 option failed, 0 bind failed
int socket_set_nonblocking(int socket);  // 0 or -1
// Sets the IPv4 time-to-live of what the socket sends next; 0 or -1.
int socket_set_ttl4(int socket, int ttl);
// The system's default time-to-live for IPv4 packets (64 when it cannot be read).
int default_ttl4();
void socket_close(int* socket);
int udp_send_to(int socket, const void* data, int length, const sockaddr* destination,
                socklen_t destination_length);

// Waits up to `timeout_ms` until one of `count` sockets is readable; sockets of 0 or
// less are skipped. Marks each readable socket in `readable`. Returns the number of
// readable sockets, 0 on time-out, -1 on a wait error.
int sockets_wait_readable(const int* sockets, bool* readable, int count, int timeout_ms);

// Receives one datagram of at most `size` bytes with its source address. Returns the
// length, or a negative value when nothing could be read. A longer datagram is taken
// from the socket and dropped: -1 with errno EMSGSIZE.
int udp_receive_from(int socket, void* buffer, int size, sockaddr_storage* source,
                     socklen_t* source_length);

// --- batches of datagrams (the frame path) -----------------------------------------

// Asks for `bytes` of receive and send buffer: forced beyond the system's maximum where
// the process may (CAP_NET_ADMIN), else as much as the maximum allows.
void socket_set_buffers(int socket, int bytes);

// Lets the kernel hand over runs of equal-sized datagrams from one source as one message
// (UDP generic receive offload). False where the kernel does not offer it.
bool socket_enable_gro(int socket);

// One received message: a single datagram, or with `segment_size` above 0 a run of
// datagrams of that size (the last one may be shorter) that arrived back to back.
struct ReceivedMessage {
    uint8_t* data = nullptr;
    int length = 0;
    int segment_size = 0;
    sockaddr_storage source = {};
    socklen_t source_length = 0;
};

// Buffers for udp_receive_batch: `messages` of `buffer_size` bytes each, made once.
class ReceiveBatch {
public:
    ReceiveBatch(int messages, int buffer_size);
    ~ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;
    int capacity() const { return capacity_; }
    int buffer_size() const { return buffer_size_; }
    ReceivedMessage& operator[](int i) { return messages_[i]; }
    uint8_t* buffer(int i) { return storage_ + static_cast<size_t>(i) * buffer_size_; }
    // Everything the system call needs, kept with the buffers (platform records).
    void* platform() { return platform_; }

private:
    int capacity_;
    int buffer_size_;
    uint8_t* storage_;
    ReceivedMessage* messages_;
    void* platform_;
};

// Takes what is waiting on the socket, up to the batch's capacity, without waiting. The
// number of messages (0 when nothing waits, -1 on an error). A message longer than its
// buffer is dropped whole.
int udp_receive_batch(int socket, ReceiveBatch& batch);

// Sends `count` datagrams that lie one after another in `data` (datagram i has
// lengths[i] bytes) to one address in as few system calls as possible: runs of equal
// length go as one segmentation-offloaded message where the kernel takes it. Returns the
// number of datagrams handed to the kernel (a full socket buffer stops the batch).
int udp_send_batch(int socket, const sockaddr* destination, socklen_t destination_length,
                   const uint8_t* data, const uint16_t* lengths, int count);

// Datagrams the frame path sends in one batch, at most.
inline constexpr int kMaxSendBatch = 64;

// Off turns off segmentation-offloaded sends for the whole process (measurements, and
// hosts whose path cannot take them); they also turn themselves off after a refusal.
void udp_segmentation_enable(bool enabled);

// A wake-up that any thread may ring to end another thread's wait at once (an event
// descriptor that the waiting thread adds to what it waits on).
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool valid() const { return descriptor_ > 0; }
    int descriptor() const { return descriptor_; }
    void ring();
    void clear();  // by the waiting thread, once it has woken

private:
    int descriptor_ = 0;
};

// Sockets waited on together (level-triggered: a socket stays ready until it is empty),
// each with a key of the caller's choosing, and a wake-up. A closed socket leaves the
// set by itself.
class SocketWaitSet {
public:
    SocketWaitSet();
    ~SocketWaitSet();
    SocketWaitSet(const SocketWaitSet&) = delete;
    SocketWaitSet& operator=(const SocketWaitSet&) = delete;
    bool valid() const { return descriptor_ > 0 && wakeup_.valid(); }
    bool add(int socket, uint64_t key);
    void ring() { wakeup_.ring(); }
    // Waits up to `timeout_ms` (-1: until a socket is ready or the set is rung) and
    // writes the keys of ready sockets. Their number; 0 on time-out or a ring; -1 on an
    // error.
    int wait(uint64_t* keys, int capacity, int timeout_ms);

private:
    int descriptor_ = 0;
    Wakeup wakeup_;
};

// --- address texts ---------------------------------------------------------------

// Whether two IPv4 or IPv6 socket addresses name the same address and port (other
// families never do).
bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b);

// Dotted decimal; null with errno 28 when `size` is under 16.
char* address4_to_text(const uint8_t address[4], char* buffer, size_t size);
// Eight lower-case hexadecimal groups; only the first run of three or more zero groups
// is compressed, and the last 32 bits are never dotted. Null with errno 28 under 40.
char* address6_to_text(const uint8_t address[16], char* buffer, size_t size);
// By family 2 or 23; null with errno 10047 for any other.
char* address_to_text(int family, const uint8_t* address, char* buffer, size_t size);
// Writes the address text (and the port in host order when `port` is given) of an IPv4
// or IPv6 socket address; leaves the buffer alone for any other family.
void sockaddr_to_text(const sockaddr* address, socklen_t length, char* buffer, size_t size,
                      uint16_t* port);

// --- resolution ------------------------------------------------------------------

// Four decimal numbers separated by dots ("%d.%d.%d.%d", trailing text ignored), the
// first 1 to 255 and the others 0 to 255.
int is_ipv4_text(const char* text);
int resolve4(const char* host, uint16_t port, sockaddr_in* out);   // 1 resolved, 0 not
int resolve6(const char* host, uint16_t port, sockaddr_in6* out);  // 1 resolved, 0 not
// Every IPv4 address `host` names (a dotted address names itself), at most `capacity`,
// each once, in the resolver's order: how many.
int resolve4_all(const char* host, uint16_t port, sockaddr_in* out, int capacity);
// When enabled, resolve4 and resolve6 accept only numeric addresses and never ask the
// system's resolver (for fuzzing and tests that take addresses from their input).
void resolve_numeric_only(bool enabled);
// The IPv6 form of a dotted IPv4 address behind a NAT64 gateway, with the prefix taken
// from the answer for "ipv4only.arpa". 1 built, 0 not.
int nat64_address(const char* ipv4_text, uint16_t port, sockaddr_in6* out);

// --- host[:port] and IPv4 texts ----------------------------------------------------

inline constexpr size_t kHostTextMax = 253;  // longest host name a resolver takes

struct HostPort {
    std::string host;  // a name, a dotted IPv4 address or an IPv6 address (no brackets)
    uint16_t port = 0;
};

// One reading of every "host[:port]" text: "name", "name:port", "a.b.c.d",
// "a.b.c.d:port", a bare IPv6 address, "[v6]" and "[v6]:port". A missing port is
// `default_port`; a given one is 1 to 65535 in digits. Names hold letters, digits,
// '.', '-' and '_' (at most 253). False, with `out` left alone, for anything else.
bool parse_host_port(std::string_view text, uint16_t default_port, HostPort& out);

// Several rendezvous hosts, each "host[:port]" as parse_host_port reads it, all on one
// port: `hosts` joined with commas (the engine's form) and `port`. False, with `error`
// saying why, for an empty list, a text parse_host_port refuses, ports that differ, or
// more hosts or text than the engine keeps (16, 511 characters).
bool parse_host_port_list(const std::vector<std::string>& texts, uint16_t default_port,
                          std::string& hosts, uint16_t& port, std::string& error);

// Exactly four decimal numbers 0 to 255 with dots, nothing before or after.
bool parse_ipv4_address(const char* text, uint32_t* host_order);
// An IPv4 address text whose one bits are contiguous from the top (0.0.0.0 included).
bool parse_ipv4_mask(const char* text, uint32_t* host_order);

// --- the host's own addresses ------------------------------------------------------

// Comma-separated own addresses, IPv4 first (without 127.0.0.1 and 169.254.x), then
// IPv6 (without fe80 and ::1). Never overflows `size`. Returns the number written.
int local_addresses(char* buffer, size_t size);

// Dotted text of (address AND mask), cut to `size`. Empty when either text is null or
// not a dotted IPv4 address; nothing is written when `size` is 0.
void network_address_text(const char* address, const char* mask, char* out, size_t size);

}  // namespace varaved
