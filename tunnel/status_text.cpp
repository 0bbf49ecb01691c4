#include "tunnel/status_text.h"

namespace varaved {

const char* tunnel_failure_text(int32_t status) {
    switch (status) {
        case -1: return "网关不在线！稍候重连！";
        case -3: return "连接超时关闭！稍候重连！";
        case -4: return "对方关闭连接！稍候重连！";
        case -6: return "服务器无响应！稍候重连！";
        case -8: return "网关无回应！稍候重连！";
        case -9: return "网关连接数已满！稍候重连！";
        case -10: return "认证失败！帐号或密码错误！";
        case -11: return "同一帐号不允许重复登录！";
        case -13: return "网关密钥已改变，已拒绝连接！";
        case -14: return "网关不支持加密，已拒绝连接！";
        default: return "连接失败！";
    }
}

}  // namespace varaved
