// The user's words for the tunnel's status codes, as the window and the headless
// client show them (UTF-8), in English or in Chinese after the user's locale.
#pragma once

#include <cstdint>

namespace varaved {

enum class Language { kEnglish, kChinese };

// Chinese for a locale name of the zh family ("zh_CN.UTF-8", "zh_TW", "zh"); English for
// any other, and for none.
Language language_of_locale(const char* name);
// The language of the messages locale this process was started with: LC_ALL, else
// LC_MESSAGES, else LANG (the first that is set and not empty).
Language user_language();

// `english` or `chinese` after `language`.
inline const char* in_language(Language language, const char* english, const char* chinese) {
    return language == Language::kChinese ? chinese : english;
}

// The failure text of a negative status (a general one for codes without their own).
const char* tunnel_failure_text(int32_t status, Language language = user_language());
const char* tunnel_connecting_text(Language language = user_language());
// printf format: the client's address, then the gateway's.
const char* tunnel_connected_format(Language language = user_language());

}  // namespace varaved
