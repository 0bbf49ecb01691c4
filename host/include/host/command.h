// Running the host's own tools (modprobe, resolvectl, resolvconf).
#pragma once

namespace varaved {

// Runs the program argv[0] (found in PATH, then in the system folders) with `input`
// (may be null) on its standard input and its output discarded, and waits at most
// `timeout_seconds` for it (then it is killed). Returns its exit status; -1 when it
// could not be started or did not end in time.
int command_run(const char* const argv[], const char* input, int timeout_seconds);

// True when `name` is an executable program in PATH or the system folders.
bool command_found(const char* name);

}  // namespace varaved
