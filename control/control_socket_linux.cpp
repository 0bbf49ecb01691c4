/*
 * Implements the Linux side of the control channel over a Unix stream socket. On the service side,
 * it creates and secures the listening socket and reads a caller's credentials. On the client
 * side, ControlClient connects, sends request lines and reads reply lines through a LineBuffer, so
 * each read yields one whole reply. The client holds one descriptor, fd_, and close resets it to
 * -1. Every failed read closes it, so after a failure open must be called again before send, read
 * or ask can work.
 */
#include "control/control_socket.h"

#include <errno.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace varaved::control {
namespace {

// A reply the service does not send within this long means it hangs: the window's
// thread must not wait for ever.
constexpr int kReplyWaitSeconds = 5;

// Refuses an empty path and one that does not fit with its terminating NUL; the copy takes size +
// 1 bytes to include that NUL.
bool address_of(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Creates only the last folder level; its failure, an existing folder included, is ignored, and
// bind reports any real problem.
void make_parent_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    // The folder stays readable by all: the socket's own mode guards it.
    mkdir(path.substr(0, slash).c_str(), 0755);
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL makes a closed peer an error instead
// of SIGPIPE. A send of 0 bytes counts as failure.
bool send_text(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The environment variable wins when it is set and non-empty.
std::string control_socket_path() {
    const char* chosen = std::getenv(kSocketVariable);
    return chosen != nullptr && chosen[0] != '\0' ? chosen : kDefaultSocketPath;
}

// Returns -1 when the group is unknown or the lookup fails, a too-small buffer included; the gid
// is widened to int64_t so -1 stays apart from real ids.
int64_t group_id(const std::string& name) {
    group entry{};
    group* found = nullptr;
    char buffer[16384];
    if (getgrnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        return -1;
    }
    return found->gr_gid;
}

int control_listen(const std::string& path, int64_t group, std::string& error) {
    sockaddr_un address;
    if (!address_of(path, address)) {
        error = "socket path too long or empty";
        return -1;
    }
    make_parent_folder(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Removes a socket file left by an earlier run, since bind fails on an existing path.
    unlink(path.c_str());
    // Made with no access at all, then opened up once owner and mode are right.
    mode_t saved = umask(0777);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(saved);
    // Root hands the socket to root and the group; another user (a test) keeps it.
    bool owned = geteuid() != 0 ||
                 chown(path.c_str(), 0, group >= 0 ? static_cast<gid_t>(group) : 0) == 0;
    bool ready = bound == 0 && owned &&
                 chmod(path.c_str(), group >= 0 ? 0660 : 0600) == 0 && listen(fd, 16) == 0;
    if (!ready) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool peer_credentials(int fd, PeerCredentials& out) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the peer's uid and gid as of its connect.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    out.uid = credentials.uid;
    out.gid = credentials.gid;
    // Room for 256 groups; the kernel writes back the byte length it filled.
    out.groups.assign(256, 0);
    socklen_t groups_length = static_cast<socklen_t>(out.groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out.groups.data(), &groups_length) != 0) {
        out.groups.clear();  // the primary group still counts
        return true;
    }
    // Converts that byte length into a count of gids.
    out.groups.resize(groups_length / sizeof(gid_t));
    return true;
}

ControlClient::~ControlClient() { close(); }

// Closes any earlier connection first. Returns 0 on success, the errno of the failed step
// otherwise, and ENAMETOOLONG when the path does not fit.
int ControlClient::open(const std::string& path) {
    close();
    sockaddr_un address;
    if (!address_of(path, address)) return ENAMETOOLONG;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int failure = errno;
        ::close(fd);
        return failure;
    }
    timeval wait{kReplyWaitSeconds, 0};
    // A blocking recv now fails after 5 s without data, and read treats that failure as the end of
    // the connection.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    fd_ = fd;
    // A fresh buffer keeps bytes left from an earlier connection from being read as a reply.
    received_ = LineBuffer{};
    return 0;
}

void ControlClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool ControlClient::send(const Request& request) {
    return fd_ >= 0 && send_text(fd_, request_line(request));
}

// Blocks until a whole line is buffered. End of stream, an error, the receive timeout, an
// over-long line or an unparsable reply all close the connection and return false.
bool ControlClient::read(Reply& reply) {
    std::string line;
    while (fd_ >= 0 && !received_.next_line(line)) {
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !received_.append(buffer, static_cast<size_t>(n))) {
            close();
            return false;
        }
    }
    if (fd_ < 0) return false;
    if (parse_reply(line, reply)) return true;
    close();
    return false;
}

// The non-blocking form of read: returns 1 with a reply, 0 when no whole line has arrived yet with
// the partial bytes kept in received_, and -1 after closing.
int ControlClient::read_arrived(Reply& reply) {
    std::string line;
    while (fd_ >= 0 && !received_.next_line(line)) {
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n <= 0 || !received_.append(buffer, static_cast<size_t>(n))) {
            close();
            return -1;
        }
    }
    if (fd_ < 0) return -1;
    if (parse_reply(line, reply)) return 1;
    close();
    return -1;
}

bool ControlClient::ask(const Request& request, Reply& reply) {
    // Read even when the send failed: a refused peer's socket is closed at once, and the
    // refusal line waits to be read.
    send(request);
    return read(reply);
}

}  // namespace varaved::control
