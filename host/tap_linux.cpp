// The virtual adapter on Linux: a TAP interface made through /dev/net/tun.
//
// Each open makes a new, non-persistent interface named from kNamePattern; the kernel
// removes it (with its addresses and routes) when the descriptor closes, also when
// the process dies. A read waits in poll() on the device and on an eventfd, because a
// read blocked in the kernel does not end when another thread closes the descriptor:
// tap_close signals the eventfd, waits until no call uses the device any more, and
// only then closes it, so a descriptor number is never used after its reuse.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "host/command.h"
#include "host/host.h"
#include "log/log.h"

namespace varaved {

struct TapDevice {
    int fd = -1;
    int wake = -1;             // eventfd: readable once the device is closing
    char name[IFNAMSIZ] = {};  // the interface, as the kernel named it
    // Guarded by device_mutex:
    int users = 0;  // calls running on the device
    bool closing = false;
};

namespace {

constexpr const char* kDevicePath = "/dev/net/tun";
constexpr const char* kNamePattern = "varaved%d";

// One lock for all adapters: it guards every adapter's `handle` and each device's
// `users` and `closing`; it is held only for those few words, never across I/O.
std::mutex device_mutex;
std::condition_variable device_idle;

// The open device of `adapter` for one call, or null when it is not open or closing.
TapDevice* device_enter(TapAdapter& adapter) {
    std::lock_guard<std::mutex> guard(device_mutex);
    TapDevice* device = adapter.handle;
    if (device == nullptr || device->closing) return nullptr;
    ++device->users;
    return device;
}

void device_leave(TapDevice* device) {
    std::lock_guard<std::mutex> guard(device_mutex);
    if (--device->users == 0) device_idle.notify_all();
}

// Waits until the device or the wake-up descriptor is ready; false when closing.
bool device_wait(TapDevice* device, short events) {
    for (;;) {
        pollfd waits[2] = {{device->fd, events, 0}, {device->wake, POLLIN, 0}};
        int ready = poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || waits[1].revents != 0) return false;
        if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        if (waits[0].revents & events) return true;
    }
}

// Link flags go through an ordinary socket; ioctl on the tun descriptor knows none.
void set_link_up(const char* name, bool up) {
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return;
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(control, SIOCGIFFLAGS, &request) == 0) {
        short flags = request.ifr_flags;
        request.ifr_flags = static_cast<short>(up ? (flags | IFF_UP) : (flags & ~IFF_UP));
        if (request.ifr_flags != flags) ioctl(control, SIOCSIFFLAGS, &request);
    }
    close(control);
}

// What tells this host, this network namespace and this interface apart from every
// other: the machine id, the host name, the namespace's inode and the interface name.
std::string adapter_identity(const char* interface_name) {
    std::string identity;
    std::ifstream machine_id("/etc/machine-id");
    std::getline(machine_id, identity);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    identity += '|';
    identity += host;
    struct stat namespace_file {};
    if (stat("/proc/self/ns/net", &namespace_file) == 0) {
        identity += '|' + std::to_string(namespace_file.st_ino);
    }
    identity += '|';
    identity += interface_name;
    return identity;
}

// The same adapter gets the same hardware address at every start, so that a gateway
// recognises a client that comes back after a crash and hands its session over at
// once (the kernel would draw a new random address for every new interface). FNV-1a
// is enough here: the address only has to differ between hosts, not be secret.
void stable_mac(const std::string& identity, uint8_t mac[6]) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : identity) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(hash >> (8 * i));
    mac[0] = static_cast<uint8_t>((mac[0] & 0xFE) | 0x02);  // unicast, locally administered
}

void set_stable_mac(int fd, const char* interface_name) {
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", interface_name);
    request.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
    uint8_t mac[6];
    stable_mac(adapter_identity(interface_name), mac);
    std::memcpy(request.ifr_hwaddr.sa_data, mac, sizeof mac);
    // A failure keeps the kernel's random address: the adapter works all the same.
    ioctl(fd, SIOCSIFHWADDR, &request);
}

}  // namespace

namespace {

// The offloads an adapter asks for: checksums, and TCP segmentation over IPv4 and IPv6;
// then UDP segmentation too where the kernel has it (since 6.2; older headers lack the
// names).
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif
constexpr unsigned kUdpOffloads = TUN_F_USO4 | TUN_F_USO6;

// Sets the offloads, UDP segmentation only where the kernel takes it: 0 set; -1 not.
int set_offloads(int fd, bool& udp_offload) {
    udp_offload = ioctl(fd, TUNSETOFFLOAD, kOffloads | kUdpOffloads) == 0;
    return udp_offload || ioctl(fd, TUNSETOFFLOAD, kOffloads) == 0 ? 0 : -1;
}

bool offload_wanted() {
    const char* value = std::getenv("VARAVED_TAP_OFFLOAD");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

// A failed attempt with offloads is followed by one without: only the last is a warning.
void log_open_failure(bool offload, const char* step) {
    log_errno(offload ? LogLevel::info : LogLevel::warning, errno, "host", "TAP device%s: %s",
              offload ? " with offloads" : "", step);
}

// Opens a new interface, with the virtio-net header and the offloads when `offload`
// is asked for: 0 opened; -1 not (nothing is left open).

int open_device(TapAdapter& adapter, bool offload) {
    if (adapter.handle != nullptr) return 0;
    int fd = open(kDevicePath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        log_open_failure(offload, "open /dev/net/tun");
        return -1;
    }
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s",
                  adapter.wanted_name[0] != '\0' ? adapter.wanted_name : kNamePattern);
    // Making an interface needs CAP_NET_ADMIN: without it this fails and nothing is made.
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        log_open_failure(offload, "TUNSETIFF");
        close(fd);
        return -1;
    }
    bool udp_offload = false;
    if (offload) {
        int header_size = 10;
        if (ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0 || set_offloads(fd, udp_offload) != 0) {
            log_open_failure(offload, "TUNSETOFFLOAD");
            close(fd);
            return -1;
        }
    }
    set_stable_mac(fd, request.ifr_name);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    unsigned int if_index = if_nametoindex(request.ifr_name);
    if (wake < 0 || if_index == 0) {
        log_open_failure(offload, wake < 0 ? "eventfd" : "if_nametoindex");
        if (wake >= 0) close(wake);
        close(fd);
        return -1;
    }
    auto* device = new TapDevice;
    device->fd = fd;
    device->wake = wake;
    std::snprintf(device->name, IFNAMSIZ, "%s", request.ifr_name);
    adapter.if_index = if_index;
    adapter.offload = offload;
    adapter.udp_offload = udp_offload;
    std::snprintf(adapter.guid, sizeof adapter.guid, "%s", device->name);
    std::snprintf(adapter.connection_name, sizeof adapter.connection_name, "%s", device->name);
    std::lock_guard<std::mutex> guard(device_mutex);
    adapter.handle = device;
    log_notice("host", "TAP device %s opened (offloads %s)", device->name,
               !offload ? "off" : udp_offload ? "on, TCP and UDP" : "on, TCP");
    return 0;
}

}  // namespace

int tap_try_open(TapAdapter& adapter) { return open_device(adapter, false); }

int tap_open_offloaded(TapAdapter& adapter) {
    if (adapter.handle != nullptr) return 0;
    if (offload_wanted()) {
        if (open_device(adapter, true) == 0) return 0;
        tap_install_driver();
        if (open_device(adapter, true) == 0) return 0;
    }
    return tap_open(adapter);
}

int tap_install_driver() {
    // The device node is there once the tun module is loaded (or built in).
    int fd = open(kDevicePath, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    const char* load[] = {"modprobe", "tun", nullptr};
    command_run(load, nullptr, 30);
    return 0;
}

int tap_open(TapAdapter& adapter) {
    if (tap_try_open(adapter) == 0) return 0;
    tap_install_driver();
    return tap_try_open(adapter);
}

int tap_read(TapAdapter& adapter, uint8_t* buffer, int size) {
    if (buffer == nullptr || size <= 0) return -1;
    TapDevice* device = device_enter(adapter);
    if (device == nullptr) return -1;
    int result = -1;
    while (device_wait(device, POLLIN)) {
        ssize_t n = read(device->fd, buffer, static_cast<size_t>(size));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        result = static_cast<int>(n);
        break;
    }
    device_leave(device);
    return result;
}

int tap_write(TapAdapter& adapter, const uint8_t* frame, int length) {
    if (frame == nullptr || length <= 0) return -1;
    TapDevice* device = device_enter(adapter);
    if (device == nullptr) return -1;
    int result = -1;
    for (;;) {
        ssize_t n = write(device->fd, frame, static_cast<size_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && device_wait(device, POLLOUT)) continue;
        result = static_cast<int>(n);
        break;
    }
    device_leave(device);
    return result;
}

namespace {

// Reads until nothing more waits or `count` packets were read: how many; -1 when the
// first read failed otherwise than for want of packets.
int read_waiting(TapDevice* device, uint8_t* const* buffers, int size, int* lengths, int count) {
    int got = 0;
    while (got < count) {
        ssize_t n = read(device->fd, buffers[got], static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) return got > 0 ? got : -1;
        lengths[got++] = static_cast<int>(n);
    }
    return got;
}

}  // namespace

int tap_read_batch(TapAdapter& adapter, uint8_t* const* buffers, int size, int* lengths,
                   int count) {
    if (buffers == nullptr || lengths == nullptr || size <= 0 || count <= 0) return -1;
    TapDevice* device = device_enter(adapter);
    if (device == nullptr) return -1;
    int got = 0;
    while (got == 0 && device_wait(device, POLLIN)) {
        got = read_waiting(device, buffers, size, lengths, count);
        if (got < 0) break;
    }
    device_leave(device);
    return got > 0 ? got : -1;
}

bool tap_wait_readable(TapAdapter& adapter) {
    TapDevice* device = device_enter(adapter);
    if (device == nullptr) return false;
    bool readable = device_wait(device, POLLIN);
    device_leave(device);
    return readable;
}

int tap_read_waiting(TapAdapter& adapter, uint8_t* const* buffers, int size, int* lengths,
                     int count) {
    if (buffers == nullptr || lengths == nullptr || size <= 0 || count <= 0) return -1;
    TapDevice* device = device_enter(adapter);
    if (device == nullptr) return -1;
    int got = read_waiting(device, buffers, size, lengths, count);
    device_leave(device);
    return got;
}

int tap_write_batch(TapAdapter& adapter, const uint8_t* const* packets, const int* lengths,
                    int count) {
    if (packets == nullptr || lengths == nullptr || count <= 0) return 0;
    TapDevice* device = device_enter(adapter);
    if (device == nullptr) return 0;
    int written = 0;
    for (int i = 0; i < count; ++i) {
        for (;;) {
            ssize_t n = write(device->fd, packets[i], static_cast<size_t>(lengths[i]));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN && device_wait(device, POLLOUT)) continue;
            if (n > 0) ++written;
            break;
        }
    }
    device_leave(device);
    return written;
}

int tap_get_mac(TapAdapter& adapter, uint8_t mac[6]) {
    if (mac == nullptr) return -1;
    TapDevice* device = device_enter(adapter);
    if (device == nullptr) return -1;
    ifreq request{};
    int result = ioctl(device->fd, SIOCGIFHWADDR, &request) == 0 ? 0 : -1;
    if (result == 0) std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    device_leave(device);
    return result;
}

void tap_set_media_status(TapAdapter& adapter, int connected) {
    TapDevice* device = device_enter(adapter);
    if (device == nullptr) return;
    // The carrier is what a cable would say (kernels from 5.0); the link flag is what
    // the route table follows: a link that goes down takes its routes with it.
    int carrier = connected != 0 ? 1 : 0;
    ioctl(device->fd, TUNSETCARRIER, &carrier);
    set_link_up(device->name, connected != 0);
    device_leave(device);
}

int tap_has_address(TapAdapter& adapter, const char* address) {
    char name[IF_NAMESIZE] = {};
    if (address == nullptr || adapter.if_index == 0 ||
        if_indextoname(adapter.if_index, name) == nullptr) {
        return 0;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    // The kernel lists a link's IPv4 addresses primary first, in the order they came.
    int found = 0;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            std::strcmp(entry->ifa_name, name) != 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr,
                  text, sizeof text);
        found = std::strcmp(text, address) == 0 ? 1 : 0;
        break;
    }
    freeifaddrs(list);
    return found;
}

bool tap_is_open(TapAdapter& adapter) {
    std::lock_guard<std::mutex> guard(device_mutex);
    return adapter.handle != nullptr && !adapter.handle->closing;
}

void tap_close(TapAdapter& adapter) {
    TapDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> guard(device_mutex);
        device = adapter.handle;
        if (device == nullptr || device->closing) return;
        device->closing = true;
        adapter.handle = nullptr;
        adapter.offload = false;
        adapter.udp_offload = false;
    }
    uint64_t one = 1;
    while (write(device->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    {
        // Every call on the device sees the wake-up at its next wait and leaves.
        std::unique_lock<std::mutex> guard(device_mutex);
        device_idle.wait(guard, [device] { return device->users == 0; });
    }
    close(device->fd);
    close(device->wake);
    delete device;
}

}  // namespace varaved
