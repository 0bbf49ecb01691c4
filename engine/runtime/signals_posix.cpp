#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "engine/runtime/runtime.h"

namespace varaved {
namespace {

constexpr int kSignalSlots = 65;
// What catch_* installed for each signal; the handler below calls it.
std::atomic<void (*)(int)> handlers[kSignalSlots];
// Rung by the handler after the daemon's own handler ran, once signal_descriptor made it.
std::atomic<int> relay_descriptor{-1};
void (*relay_callback)() = nullptr;

void on_signal(int signal) {
    const int saved_errno = errno;
    if (signal > 0 && signal < kSignalSlots) {
        if (void (*handler)(int) = handlers[signal].load()) handler(signal);
    }
    // write() is safe in a handler; the relay thread does what a handler may not.
    if (int descriptor = relay_descriptor.load(); descriptor >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(descriptor, &one, sizeof one);
    }
    errno = saved_errno;
}

void install(int signal, void (*handler)(int)) {
    handlers[signal].store(handler);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

uint32_t relay_thread(void*) {
    thread_set_name("vv-signal");
    pollfd wait{signal_descriptor(), POLLIN, 0};
    for (;;) {
        if (poll(&wait, 1, -1) < 0 && errno != EINTR) return 0;
        signal_descriptor_clear();
        relay_callback();
    }
}

}  // namespace

void catch_stop_signals(void (*on_stop)(int)) {
    for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                       SIGXCPU, SIGXFSZ, SIGPWR, SIGSTKFLT}) {
        install(signal, on_stop);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

void catch_reload_signal(void (*on_reload)(int)) { install(SIGHUP, on_reload); }

void catch_signal(int signal, void (*handler)(int)) {
    if (signal > 0 && signal < kSignalSlots) install(signal, handler);
}

int signal_descriptor() {
    static const int descriptor = [] {
        int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        relay_descriptor.store(made);
        return made;
    }();
    return descriptor;
}

void signal_descriptor_clear() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t taken = read(signal_descriptor(), &count, sizeof count);
}

bool relay_signals(void (*after_signal)()) {
    if (relay_callback != nullptr || after_signal == nullptr || signal_descriptor() < 0) {
        return false;
    }
    relay_callback = after_signal;
    // Kept for the life of the process: the thread waits until the process ends.
    static ThreadHandle thread = nullptr;
    return thread_start(&thread, nullptr, relay_thread, nullptr) != nullptr;
}

}  // namespace varaved
