// File helpers shared by the settings store and the autostart entry: folders made on
// demand, and files replaced whole through a temporary file and a rename, so that a
// crash leaves the old file or the new one and never half of one.
//
// Errors: these helpers and the settings store return bool (false: nothing changed on
// disk); the store's seed-shaped Load and ParseText return counts. The caller logs or
// shows the failure where a person sees it.
#pragma once

#include <sys/types.h>
#include <string>

namespace varaved {

// The variable's value when it is set and not empty, else null.
const char* env_text(const char* name);

// Creates the folder and any missing parent with mode 0700; an existing folder is left
// as it is. False when it cannot be made or something else stands there.
bool make_folders(const std::string& path);

// Writes `text` to a temporary file beside `path` with `mode`, flushes it and renames
// it over `path`. False (and nothing changed) on any failure.
bool replace_file(const std::string& path, const std::string& text, mode_t mode);

// One line of standard input without its newline. On a terminal the prompt goes to
// standard error and the typing is not echoed (a password).
std::string read_secret_line(const char* prompt);
bool stdin_is_terminal();

}  // namespace varaved
