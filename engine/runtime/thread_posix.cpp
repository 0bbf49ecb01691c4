// Threads and locks on POSIX.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "engine/runtime/runtime.h"

namespace varaved {

struct Thread {
    pthread_t id;
};

namespace {

// Owned by the new thread, so that releasing the handle early never frees what the
// thread still has to read.
struct StartRecord {
    ThreadRoutine routine;
    void* argument;
};

void* thread_trampoline(void* raw) {
    StartRecord start = *static_cast<StartRecord*>(raw);
    delete static_cast<StartRecord*>(raw);
    start.routine(start.argument);
    return nullptr;
}

timespec deadline_after_ms(uint32_t milliseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

}  // namespace

void thread_set_name(const char* name) {
    char cut[16] = {};  // the kernel keeps 15 bytes and the NUL
    std::snprintf(cut, sizeof cut, "%s", name != nullptr ? name : "");
    pthread_setname_np(pthread_self(), cut);
}

ThreadHandle thread_start(ThreadHandle* out, void* /*reserved*/, ThreadRoutine routine,
                          void* argument) {
    auto* handle = new (std::nothrow) Thread{};
    auto* start = new (std::nothrow) StartRecord{routine, argument};
    if (handle == nullptr || start == nullptr || routine == nullptr ||
        pthread_create(&handle->id, nullptr, thread_trampoline, start) != 0) {
        delete handle;
        delete start;
        handle = nullptr;
    }
    if (out != nullptr) *out = handle;
    return handle;
}

bool thread_join_within(ThreadHandle handle, uint32_t milliseconds) {
    if (handle == nullptr) return true;
    timespec deadline = deadline_after_ms(milliseconds);
    int result;
    do {
        result = pthread_timedjoin_np(handle->id, nullptr, &deadline);
    } while (result == EINTR);
    bool ended = result == 0;
    if (!ended) pthread_detach(handle->id);
    delete handle;
    return ended;
}

int thread_stop(ThreadHandle handle, void* /*reserved*/) {
    thread_join_within(handle, 2000);
    return 0;
}

// std::recursive_mutex is ready once constructed and cleans up when destroyed; the
// init and destroy calls stay for the callers' lifecycle.
int lock_init(Lock* /*lock*/, void* /*reserved*/) { return 0; }
int lock_destroy(Lock* /*lock*/) { return 0; }

int lock_enter(Lock* lock) {
    lock->mutex.lock();
    return 0;
}

int lock_leave(Lock* lock) {
    lock->mutex.unlock();
    return 0;
}

}  // namespace varaved
