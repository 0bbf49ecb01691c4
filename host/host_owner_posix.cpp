// The owner lock on POSIX: flock on a file beside the recovery record.
#include "host/host_owner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "host/host_record.h"

namespace varaved {
namespace {

// The descriptor that holds the lock, kept open until the process ends. `mutex`
// guards both fields. The path is kept so that a claim under another record path (only
// tests change it within one process) takes that file's lock instead.
struct HeldLock {
    std::mutex mutex;
    std::string path;
    int fd = -1;
};

HeldLock& held_lock() {
    static HeldLock held;
    return held;
}

void make_own_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    // Only the last folder is ours to make, as for the record.
    if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0700);
}

int32_t read_pid(int fd) {
    char text[16] = {};
    ssize_t length = pread(fd, text, sizeof text - 1, 0);
    if (length <= 0) return 0;
    long pid = std::strtol(text, nullptr, 10);
    return pid > 0 && pid <= INT32_MAX ? static_cast<int32_t>(pid) : 0;
}

void write_pid(int fd) {
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t written = pwrite(fd, text.data(), text.size(), 0);
    }
}

int lock_without_waiting(int fd) {
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

}  // namespace

std::string host_owner_lock_path() { return host_record_path() + ".lock"; }

HostOwnerClaim host_owner_claim(int32_t* other_pid) {
    if (other_pid != nullptr) *other_pid = 0;
    std::string path = host_owner_lock_path();
    HeldLock& held = held_lock();
    std::lock_guard<std::mutex> guard(held.mutex);
    if (held.fd >= 0 && held.path == path) return HostOwnerClaim::kOurs;
    make_own_folder(path);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return HostOwnerClaim::kUnavailable;
    int error = lock_without_waiting(fd);
    if (error != 0) {
        if (error == EWOULDBLOCK && other_pid != nullptr) *other_pid = read_pid(fd);
        close(fd);
        return error == EWOULDBLOCK ? HostOwnerClaim::kLiveOther : HostOwnerClaim::kUnavailable;
    }
    write_pid(fd);
    if (held.fd >= 0) close(held.fd);
    held.path = path;
    held.fd = fd;
    return HostOwnerClaim::kOurs;
}

bool host_process_runs(int32_t pid) {
    if (pid <= 0) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace varaved
