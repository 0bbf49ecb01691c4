// The name varaved-cli's own messages carry in the logging facility: on a terminal they
// read "varaved-cli: ...", in a unit's journal with their priority.
//
// Errors: varaved-cli's commands return its exit status (varaved-cli(1), EXIT STATUS)
// and say why on standard error through the logging facility.
#pragma once

namespace varaved::cli {

inline constexpr const char* kCliComponent = "varaved-cli";

}  // namespace varaved::cli
