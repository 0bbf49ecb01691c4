// What the service was last asked to do with the tunnel (connect to a gateway, or
// disconnect), kept in a file so that a crash, an upgrade or a reboot brings back what
// the user wanted without any command. The file holds the request as its control line,
// password included: it is written mode 0600 in the service's private state folder.
#pragma once

#include <optional>
#include <string>

#include "control/control_protocol.h"

namespace varaved::service {

inline constexpr const char* kDefaultStatePath = "/var/lib/varaved/varavedd.state";

class DesiredState {
public:
    explicit DesiredState(std::string path) : path_(std::move(path)) {}

    // The recorded connect or disconnect request; nullopt when none is recorded (no
    // file), or when the file cannot be read as one (`error` then says why).
    std::optional<control::Request> load(std::string& error) const;
    // Records a connect or a disconnect request: a new file beside the old one, flushed,
    // then renamed over it. False, with `error` set, when it could not be written.
    bool record(const control::Request& request, std::string& error) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Whether `request` changes what the service should hold (connect or disconnect).
bool is_desired_state(const control::Request& request);

}  // namespace varaved::service
