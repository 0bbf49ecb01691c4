// The autostart entry "DuzaZAD": on this platform an XDG autostart file,
// $XDG_CONFIG_HOME/autostart/DuzaZAD.desktop (else ~/.config/autostart), whose Exec
// line starts the running program by its full path.
#pragma once

#include <string>

namespace varaved {

inline constexpr const char* kAutostartName = "DuzaZAD";

// The running program's full path as the system reports it (/proc/self/exe).
std::string program_path();

// The autostart file's path; empty when no home folder is known.
std::string autostart_file();

// The Exec value the entry holds for `path`: the path itself, or quoted as desktop
// entries want it when it holds a space or another reserved character.
std::string autostart_exec_for(const std::string& path);

// Writes (on) or removes (off) the entry. True when the autostart folder could be
// written to, as the caller only learns whether the place was usable.
bool autostart_set(bool on);

// Whether the entry exists and its Exec value is, byte for byte, the one written for
// the running program: another letter case, extra quotes or arguments do not count.
bool autostart_is_set();

}  // namespace varaved
