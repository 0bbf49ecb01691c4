// The service's control protocol: one JSON object per line each way (see
// docs/control-protocol.md). Portable: no sockets here, so that the parser can be fuzzed
// and tested alone.
//
// Errors: parsers return bool with a std::string& error that goes back to the client as
// an "error" reply; nothing here logs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/tunnel.h"

namespace varaved::control {

// A request line longer than this is refused and the connection closed: a client
// cannot make the service hold unbounded input.
inline constexpr size_t kMaxLineLength = 4096;

enum class RequestKind { kStatus, kConnect, kDisconnect, kInfo, kWatch };

struct Request {
    RequestKind kind = RequestKind::kStatus;
    std::string serial;    // connect only
    std::string account;
    std::string password;
    bool default_route = false;
    // The user allows this gateway's legacy (unencrypted) login: recorded for the serial
    // before the connection starts. Optional in the request, false when missing.
    bool allow_legacy = false;
    // The gateway's key (base64, as its --show-key prints it), pinned for the serial
    // before the connection starts, replacing an earlier pin: how a user accepts a key
    // the operator changed. Optional, empty when missing.
    std::string gateway_key;
};

inline Request request_of(RequestKind kind) {
    Request request;
    request.kind = kind;
    return request;
}

// True and `out` filled; false and `error` tells the client what is wrong.
bool parse_request(std::string_view line, Request& out, std::string& error);
std::string request_line(const Request& request);

// Replies, each ending in a newline.
std::string ok_line();
std::string error_line(std::string_view message);
std::string status_line(const TunnelSnapshot& snapshot);
std::string info_line(const ConnectionInfo& info);

// A reply as the client reads it. `ok` false: `error` says why.
struct Reply {
    bool ok = false;
    std::string error;
    bool has_status = false;
    TunnelSnapshot status;
    bool has_info = false;
    ConnectionInfo info;
};
bool parse_reply(std::string_view line, Reply& out);

// The status object alone (what `varaved-cli status --json` prints).
std::string status_json(const TunnelSnapshot& snapshot);
// "direct", "relayed" or "none" for a TunnelSnapshot's path_kind.
const char* path_kind_name(int32_t path_kind);

// Cuts a byte stream into lines of at most kMaxLineLength bytes.
class LineBuffer {
  public:
    // Takes received bytes; false once a line grew past the limit (the caller closes).
    bool append(const char* data, size_t length);
    // The next complete line, without its newline (and a trailing carriage return).
    bool next_line(std::string& line);

  private:
    std::string pending_;
};

// Who may use the socket: root, or a member of the service's group (its primary group
// or a supplementary one). Without a group (`service_group` < 0) only root.
struct PeerCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
bool peer_allowed(const PeerCredentials& peer, int64_t service_group);

}  // namespace varaved::control
