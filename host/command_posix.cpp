// Runs the host's tools with posix_spawn: the tunnel client has several threads, and a
// spawn does not copy them the way fork would.
#include "host/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/runtime/runtime.h"

extern char** environ;

namespace varaved {
namespace {

// A process started through a reduced PATH (sudo, a desktop launcher) may not list
// the folders where modprobe and resolvconf live.
constexpr const char* kSystemFolders = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string program_path(const char* name) {
    if (name == nullptr || name[0] == '\0') return {};
    if (std::strchr(name, '/') != nullptr) return access(name, X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? std::string(path) + ":" + kSystemFolders
                                          : std::string(kSystemFolders);
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        if (end > start) {
            std::string candidate = folders.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

// Waits for the child with a deadline, then kills it so that a hung tool cannot hold
// the host configuration's lock for good.
int wait_child(pid_t child, int timeout_seconds) {
    int64_t waited_ms = 0;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;
        if (waited_ms >= static_cast<int64_t>(timeout_seconds) * 1000) break;
        sleep_us(10000);
        waited_ms += 10;
    }
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace

bool command_found(const char* name) { return !program_path(name).empty(); }

int command_run(const char* const argv[], const char* input, int timeout_seconds) {
    if (argv == nullptr) return -1;
    std::string program = program_path(argv[0]);
    if (program.empty()) return -1;

    // The input goes through a socket pair rather than a pipe: a tool that exits
    // without reading would raise SIGPIPE on a pipe, which send() can refuse to do.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = -1;
    int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr,
                              const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(channel[1]);
    if (spawned != 0) {
        close(channel[0]);
        return -1;
    }
    if (input != nullptr) {
        size_t length = std::strlen(input);
        size_t sent = 0;
        while (sent < length) {
            ssize_t n = send(channel[0], input + sent, length - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    close(channel[0]);
    return wait_child(child, timeout_seconds);
}

}  // namespace varaved
