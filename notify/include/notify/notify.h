// Readiness and status for the service manager that started this daemon (systemd's
// notification socket, named by NOTIFY_SOCKET). A daemon started any other way (by
// hand, by a test, in the laboratory) has no such socket: every call is then a no-op.
//
// Errors: none reach the caller; a manager that is absent or does not answer is not an
// error of the daemon's.
#pragma once

namespace varaved {

// The daemon serves now: a Type=notify unit counts as started from here on. True when a
// manager was told; false without one or when its socket refused the message.
bool notify_ready();

// The daemon is shutting down on purpose (SIGTERM, SIGINT).
bool notify_stopping();

// One line shown by `systemctl status`. Longer texts are cut; never pass a secret.
bool notify_status(const char* text);

}  // namespace varaved
