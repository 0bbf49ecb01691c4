/*
 * Turns the tunnel's failure status codes and its connecting and connected states into user-facing
 * text in English or Chinese, and picks the language from the process's locale environment. Each
 * text is a pair of literals held in a Words value, and in() hands the pair with the chosen
 * language to in_language.
 */
#include "tunnel/status_text.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace varaved {
namespace {

// The same words in each language (English first).
struct Words {
    const char* english;
    const char* chinese;
};

const char* in(Language language, const Words& words) {
    return in_language(language, words.english, words.chinese);
}

// Only the listed codes have their own words; any other value, such as -2, -5, -7, -12 or a
// positive status, falls to the generic "Connection failed." pair.
Words failure_words(int32_t status) {
    switch (status) {
        case -1: return {"The gateway is offline. Trying again shortly.", "网关不在线！稍候重连！"};
        case -3: return {"The connection timed out. Trying again shortly.",
                         "连接超时关闭！稍候重连！"};
        case -4: return {"The gateway closed the connection. Trying again shortly.",
                         "对方关闭连接！稍候重连！"};
        case -6: return {"The rendezvous server does not answer. Trying again shortly.",
                         "服务器无响应！稍候重连！"};
        case -8: return {"The gateway does not answer. Trying again shortly.",
                         "网关无回应！稍候重连！"};
        case -9: return {"The gateway has no room for another connection. Trying again shortly.",
                         "网关连接数已满！稍候重连！"};
        case -10: return {"Login refused: wrong account or password.",
                          "认证失败！帐号或密码错误！"};
        case -11: return {"This account is logged in elsewhere.", "同一帐号不允许重复登录！"};
        case -13: return {"The gateway's key has changed: connection refused.",
                          "网关密钥已改变，已拒绝连接！"};
        case -14: return {"The gateway does not offer encryption: connection refused.",
                          "网关不支持加密，已拒绝连接！"};
        default: return {"Connection failed.", "连接失败！"};
    }
}

}  // namespace

// Only the first two characters decide, so "zh_CN.UTF-8" and "zh_TW" give Chinese while "C",
// "en_US.UTF-8" or a null name give English.
Language language_of_locale(const char* name) {
    return name != nullptr && std::strncmp(name, "zh", 2) == 0 ? Language::kChinese
                                                               : Language::kEnglish;
}

Language user_language() {
    // Variables are tried in POSIX precedence and the first non-empty one wins, so LC_ALL="" with
    // LANG=zh_CN.UTF-8 still gives Chinese.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return language_of_locale(value);
    }
    // No locale variable set at all means English.
    return Language::kEnglish;
}

const char* tunnel_failure_text(int32_t status, Language language) {
    return in(language, failure_words(status));
}

const char* tunnel_connecting_text(Language language) {
    return in(language, {"Connecting…", "正在连接……"});
}

// The format takes two string arguments, the IP first and the gateway second, in both languages.
const char* tunnel_connected_format(Language language) {
    return in(language, {"IP:%s Gateway:%s", "IP:%s 网关:%s"});
}

}  // namespace varaved
