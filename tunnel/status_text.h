// The user's words for the tunnel's status codes, as the window and the headless
// client show them (UTF-8).
#pragma once

#include <cstdint>

namespace varaved {

// The failure text of a negative status ("连接失败！" for codes without their own).
const char* tunnel_failure_text(int32_t status);

inline constexpr const char* kConnectingText = "正在连接……";
inline constexpr const char* kConnectedFormat = "IP:%s 网关:%s";

}  // namespace varaved
