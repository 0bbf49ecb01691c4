/*
 * Serves the control socket without threads. Each serve_once call polls the listening socket,
 * every client, the tunnel-change descriptor and the signal descriptor, then reads request lines,
 * answers them through the tunnel API and writes replies from a buffer per client. A client is
 * only marked closing or dead during a pass, and is closed and erased at the pass's end, so
 * positions in clients_ stay matched to the poll array. Watching clients get a status line
 * whenever the watched tunnel state changes. Requests that succeed and set desired state are
 * recorded through DesiredState.
 */
#include "service/control_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "control/control_socket.h"
#include "engine/runtime/runtime.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace varaved::service {
namespace {

constexpr const char* kServiceComponent = "varavedd";

// A client that does not read its replies is dropped rather than buffered for ever.
constexpr size_t kMaxPendingOutput = 256 * 1024;
// Connections beyond this many are closed at once: the window and a few varaved-cli
// calls need far fewer, and each costs a descriptor and a buffer.
constexpr size_t kMaxClients = 64;

TunnelSnapshot take_snapshot() {
    TunnelSnapshot snapshot;
    tunnel_snapshot(&snapshot);
    return snapshot;
}

// Pinning the key or allowing the legacy login comes before tunnel_connect, so the attempt already
// uses them. tunnel_connect's results are read as 0 for started, -2 for a gateway already set, and
// anything else for a tunnel not running.
std::string connect_answer(const control::Request& request) {
    if (request.allow_legacy && !request.gateway_key.empty()) {
        return control::error_line("allow_legacy cannot go with gateway_key");
    }
    if (!request.gateway_key.empty() &&
        tunnel_pin_key(request.serial.c_str(), request.gateway_key.c_str()) != 0) {
        return control::error_line("cannot pin gateway_key: not a key as the gateway's --show-key "
                                   "prints it, or the known-gateways file cannot be written");
    }
    if (request.allow_legacy && tunnel_allow_legacy(request.serial.c_str()) != 0) {
        return control::error_line("cannot record that this gateway may use the legacy login");
    }
    tunnel_set_default_route(request.default_route ? 1 : 0);
    int result = tunnel_connect(request.serial.c_str(), request.account.c_str(),
                                request.password.c_str());
    if (result == -2 && take_snapshot().status != kTunnelConnected) {
        // An attempt that is not connected (refused, failing or under way) gives way to
        // the request, which may bring what it lacked: the key the user accepted after a
        // refusal, say. A connected tunnel stays until `down`.
        tunnel_disconnect();
        result = tunnel_connect(request.serial.c_str(), request.account.c_str(),
                                request.password.c_str());
    }
    if (result == 0) {
        log_notice(kServiceComponent, "connecting to gateway %s as %s", request.serial.c_str(),
                   request.account.c_str());
        return control::ok_line();
    }
    // Reached when the tunnel is connected, or when the retry still finds a gateway set.
    if (result == -2) return control::error_line("a gateway is already set (already connected): disconnect first");
    return control::error_line("the tunnel is not running");
}

}  // namespace

// received gathers bytes until whole lines; output holds unsent reply bytes; last_sent is what
// watch last reported; dead marks the descriptor for closing at the end of serve_once.
struct ControlServer::Client {
    int fd = -1;
    control::LineBuffer received;
    std::string output;
    bool watching = false;
    TunnelWatched last_sent;
    bool closing = false;  // close once the output is gone
    bool dead = false;
};

// A failure is only logged: the client's reply stays ok, since the tunnel request itself
// succeeded.
void record_desired(const DesiredState& desired, const control::Request& request) {
    std::string error;
    if (!desired.record(request, error)) {
        log_error(kServiceComponent, "the tunnel will not come back after a restart: %s",
                  error.c_str());
    }
}

// Watch gets the same status line here as status; watch's subscription is set up in answer(),
// which does not route it here.
std::string answer_request(const control::Request& request) {
    switch (request.kind) {
        case control::RequestKind::kStatus:
        case control::RequestKind::kWatch:
            return control::status_line(take_snapshot());
        case control::RequestKind::kConnect:
            return connect_answer(request);
        case control::RequestKind::kDisconnect:
            tunnel_disconnect();
            log_notice(kServiceComponent, "disconnected on request");
            return control::ok_line();
        case control::RequestKind::kInfo: {
            ConnectionInfo info;
            if (tunnel_info(&info) != 0) return control::error_line("not connected");
            return control::info_line(info);
        }
    }
    // Reached only for a kind outside the values listed in the switch.
    return control::error_line("unknown request");
}

ControlServer::ControlServer(int listen_fd, int64_t group, const DesiredState* desired)
    : listen_fd_(listen_fd), group_(group), desired_(desired) {}

ControlServer::~ControlServer() {
    // Only client descriptors are closed here; listen_fd_ is left to its owner.
    for (auto& client : clients_) ::close(client->fd);
}

void ControlServer::serve_once(int timeout_ms) {
    std::vector<pollfd> waits;
    waits.push_back(pollfd{listen_fd_, POLLIN, 0});
    for (auto& client : clients_) {
        short events = POLLIN;
        if (!client->output.empty()) events |= POLLOUT;
        waits.push_back(pollfd{client->fd, events, 0});
    }
    // News without a client's request: the tunnel changed, or a signal came.
    const size_t tunnel_wait = waits.size();
    waits.push_back(pollfd{tunnel_change_descriptor(), POLLIN, 0});
    waits.push_back(pollfd{signal_descriptor(), POLLIN, 0});
    int ready = poll(waits.data(), waits.size(), timeout_ms);
    if (ready > 0) {
        for (size_t i = 1; i < tunnel_wait; ++i) {
            Client& client = *clients_[i - 1];
            if ((waits[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) serve_client(client);
            if ((waits[i].revents & POLLOUT) != 0) flush(client);
        }
        // Accepting comes after the client loop because it appends to clients_, and a new client
        // has no entry in waits this round.
        if ((waits[0].revents & POLLIN) != 0) accept_clients();
        if ((waits[tunnel_wait].revents & POLLIN) != 0) tunnel_change_clear();
        if ((waits[tunnel_wait + 1].revents & POLLIN) != 0) signal_descriptor_clear();
    }
    // This runs after every poll, even on a timeout, so watchers hear of changes whatever woke the
    // loop.
    notify_watchers();
    for (auto& client : clients_) {
        // A closing client becomes dead once its output has all been sent, so a refusal or error
        // line gets out before the close.
        if (client->closing && client->output.empty()) client->dead = true;
        if (client->dead) ::close(client->fd);
    }
    std::erase_if(clients_, [](const auto& client) { return client->dead; });
}

void ControlServer::accept_clients() {
    // Accepts until accept4 fails, dropping connections beyond kMaxClients at once.
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (clients_.size() >= kMaxClients) {
            log_warning(kServiceComponent, "%zu clients already: a new one is closed",
                        clients_.size());
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        control::PeerCredentials peer;
        bool known = control::peer_credentials(fd, peer);
        // A refused peer is still kept, with the error queued and closing set, so that it receives
        // the reason before it is closed.
        if (!known || !control::peer_allowed(peer, group_)) {
            log_warning(kServiceComponent, "refused a client (user %u): not root, not in the group",
                        known ? static_cast<unsigned>(peer.uid) : 0u);
            client->output = control::error_line(
                "refused: only root and members of the service's group may use this socket");
            client->closing = true;
            flush(*client);
        }
        clients_.push_back(std::move(client));
    }
}

void ControlServer::serve_client(Client& client) {
    char buffer[4096];
    for (;;) {
        // Reads until recv would block. A return of 0 (peer closed) or any other error marks the
        // client dead.
        ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            client.dead = true;
            return;
        }
        // Bytes from a closing client are read and dropped, which keeps its socket from staying
        // readable and waking poll.
        if (client.closing) continue;  // a refused peer's words are not read
        // append returning false is treated as a request line grown too long, and the client is
        // closed after the error line.
        if (!client.received.append(buffer, static_cast<size_t>(n))) {
            client.output += control::error_line("request line too long");
            client.closing = true;
            flush(client);
            return;
        }
        std::string line;
        while (!client.closing && client.received.next_line(line)) answer(client, line);
    }
}

// A parse error, a watch baseline or an answer is appended to output, and one flush sends it.
// Desired state is recorded only when the reply is exactly the ok line.
void ControlServer::answer(Client& client, const std::string& line) {
    if (line.empty()) return;
    control::Request request;
    std::string error;
    if (!control::parse_request(line, request, error)) {
        client.output += control::error_line(error);
    } else if (request.kind == control::RequestKind::kWatch) {
        TunnelSnapshot snapshot = take_snapshot();
        client.watching = true;
        client.last_sent = tunnel_watched_of(snapshot);
        client.output += control::status_line(snapshot);
    } else {
        std::string reply = answer_request(request);
        if (desired_ != nullptr && is_desired_state(request) && reply == control::ok_line()) {
            record_desired(*desired_, request);
        }
        client.output += reply;
    }
    flush(client);
}

// One snapshot serves every watcher, and none is taken when nobody watches. A watcher whose
// last_sent already matches is skipped, so only changes are sent.
void ControlServer::notify_watchers() {
    bool any = std::any_of(clients_.begin(), clients_.end(),
                           [](const auto& client) { return client->watching && !client->dead; });
    if (!any) return;
    TunnelSnapshot snapshot = take_snapshot();
    TunnelWatched now = tunnel_watched_of(snapshot);
    for (auto& client : clients_) {
        if (!client->watching || client->dead || client->last_sent == now) continue;
        client->last_sent = now;
        client->output += control::status_line(snapshot);
        flush(*client);
    }
}

void ControlServer::flush(Client& client) {
    while (!client.output.empty() && !client.dead) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE. Sent bytes are
        // erased from the front, and on EAGAIN the rest waits for POLLOUT.
        ssize_t n = send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            client.dead = true;
            return;
        }
        client.output.erase(0, static_cast<size_t>(n));
    }
    // Unsent output above 256 KiB means the client is not reading, so it is marked dead instead of
    // buffering more.
    if (client.output.size() > kMaxPendingOutput) client.dead = true;
}

}  // namespace varaved::service
