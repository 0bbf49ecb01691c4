// Waiting on many sockets at once with epoll, and wake-ups with an event descriptor.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "engine/net/net.h"

namespace varaved {
namespace {

// The key the wake-up is registered under; callers' keys never reach it (connection
// keys are built from positive ids).
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr int kMaxEvents = 64;

}  // namespace

// Descriptor 0 stands for "none", so a failed eventfd (-1) leaves the wake-up invalid and ring and
// clear then do nothing.
Wakeup::Wakeup() {
    int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    descriptor_ = descriptor > 0 ? descriptor : 0;
}

Wakeup::~Wakeup() {
    if (descriptor_ > 0) close(descriptor_);
}

void Wakeup::ring() {
    uint64_t one = 1;
    // Each write adds one to the event counter, which makes the descriptor readable until it is
    // cleared.
    if (descriptor_ > 0) (void)!write(descriptor_, &one, sizeof one);
}

void Wakeup::clear() {
    uint64_t count = 0;
    // One read resets the counter to zero, so several rings before a wait give a single wake-up.
    if (descriptor_ > 0) (void)!read(descriptor_, &count, sizeof count);
}

SocketWaitSet::SocketWaitSet() {
    int descriptor = epoll_create1(EPOLL_CLOEXEC);
    descriptor_ = descriptor > 0 ? descriptor : 0;
    // The wake-up is registered under kWakeKey; without it, wait returns only for sockets or the
    // timeout.
    if (descriptor_ > 0 && wakeup_.valid()) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeKey;
        epoll_ctl(descriptor_, EPOLL_CTL_ADD, wakeup_.descriptor(), &event);
    }
}

SocketWaitSet::~SocketWaitSet() {
    if (descriptor_ > 0) close(descriptor_);
}

bool SocketWaitSet::add(int socket, uint64_t key) {
    // A caller key equal to kWakeKey is refused, since wait would swallow it as a wake-up.
    if (descriptor_ <= 0 || socket <= 0 || key == kWakeKey) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    return epoll_ctl(descriptor_, EPOLL_CTL_ADD, socket, &event) == 0;
}

int SocketWaitSet::wait(uint64_t* keys, int capacity, int timeout_ms) {
    epoll_event events[kMaxEvents];
    // Capping at kMaxEvents keeps epoll_wait within the stack array; sockets still ready show up
    // again on the next call.
    int wanted = capacity < kMaxEvents ? capacity : kMaxEvents;
    int ready = epoll_wait(descriptor_, events, wanted, timeout_ms);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    int count = 0;
    for (int i = 0; i < ready; ++i) {
        // A wake-up is consumed and not reported, so a ring alone makes wait return 0, as a
        // timeout does.
        if (events[i].data.u64 == kWakeKey) {
            wakeup_.clear();
            continue;
        }
        keys[count++] = events[i].data.u64;
    }
    return count;
}

}  // namespace varaved
