// varavedd's control socket: accepts the window and varaved-cli, checks each peer,
// answers one JSON line per request line and streams status changes to watchers. One
// thread (the service's main thread) runs it; the tunnel's own threads are the tunnel's.
//
// Errors: a request that fails is answered with an "error" line that says why; faults
// of the socket or the tunnel are logged under "varavedd". A client that misbehaves is
// dropped, never the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/control_protocol.h"
#include "service/desired_state.h"

namespace varaved::service {

class ControlServer {
  public:
    // `listen_fd` from control_listen; `group` as control::group_id (-1: root only).
    // Every connect and disconnect that succeeds is recorded in `desired` (when given),
    // which outlives the server.
    ControlServer(int listen_fd, int64_t group, const DesiredState* desired = nullptr);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Waits up to `timeout_ms` for the socket and the clients, serves what arrived, and
    // sends watchers the status when it changed.
    void serve_once(int timeout_ms);

  private:
    struct Client;
    void accept_clients();
    void serve_client(Client& client);
    void answer(Client& client, const std::string& line);
    void notify_watchers();
    void flush(Client& client);

    int listen_fd_;
    int64_t group_;
    const DesiredState* desired_;
    std::vector<std::unique_ptr<Client>> clients_;
};

// What the service answers to one request (watch included: its first status).
std::string answer_request(const control::Request& request);
// Records a connect or disconnect that succeeded; a failure is told on standard error.
void record_desired(const DesiredState& desired, const control::Request& request);

}  // namespace varaved::service
