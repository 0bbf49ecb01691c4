// The name varaved-cli's own messages carry in the logging facility: on a terminal they
// read "varaved-cli: ...", in a unit's journal with their priority.
#pragma once

namespace varaved::cli {

inline constexpr const char* kCliComponent = "varaved-cli";

}  // namespace varaved::cli
