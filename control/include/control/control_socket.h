// The control socket's Linux side: where it lives, listening with the right owner and
// mode, the peer's credentials, and a blocking client for the window and varaved-cli.
#pragma once

#include <cstdint>
#include <string>

#include "control/control_protocol.h"

namespace varaved::control {

inline constexpr const char* kDefaultSocketPath = "/run/varaved/control";
inline constexpr const char* kSocketVariable = "VARAVED_CONTROL_SOCKET";
inline constexpr const char* kDefaultGroup = "varaved";

// $VARAVED_CONTROL_SOCKET when set, else /run/varaved/control.
std::string control_socket_path();

// The group's id, or -1 when no group has that name.
int64_t group_id(const std::string& name);

// Binds a listening socket at `path` (a stale file there is replaced), owned by root and
// `group` (when >= 0) with mode 0660, else 0600. The descriptor, or -1 and `error`.
int control_listen(const std::string& path, int64_t group, std::string& error);

// The connected peer's user, group and supplementary groups as the kernel saw them at
// connect time.
bool peer_credentials(int fd, PeerCredentials& out);

// A connection to the service, one request and its reply at a time.
class ControlClient {
  public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // 0 connected; otherwise the errno of the failure (ENOENT: no service,
    // EACCES: not allowed to the socket).
    int open(const std::string& path);
    void close();
    bool is_open() const { return fd_ >= 0; }
    // Sends `request` and reads one reply line; false when the service is gone or
    // answered nothing usable (the connection is then closed). A refusal of this peer
    // is read as a reply too.
    bool ask(const Request& request, Reply& reply);
    // Sends a request without reading the reply (watch).
    bool send(const Request& request);
    // The next reply line; false when the connection ended.
    bool read(Reply& reply);
    // The next reply line if one has arrived, without waiting: 1 `reply` filled, 0 none
    // complete yet, -1 the connection ended.
    int read_arrived(Reply& reply);
    // For a wake-up when a reply arrives; -1 while closed.
    int descriptor() const { return fd_; }

  private:
    int fd_ = -1;
    LineBuffer received_;
};

}  // namespace varaved::control
