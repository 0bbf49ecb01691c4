#include <csignal>

#include "engine/runtime/runtime.h"

namespace varaved {
namespace {

void install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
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

}  // namespace varaved
