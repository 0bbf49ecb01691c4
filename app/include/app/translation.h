// The window's language: English, or Chinese in a zh locale, through Qt's translation
// system (the Chinese words are in i18n/varaved_zh_CN.ts, built into the program). Used
// from the window's thread only.
#pragma once

#include <QString>

#include "tunnel/status_text.h"

namespace varaved {

// The language of the locale Qt reads (LC_ALL, LC_MESSAGES, LANG).
Language system_language();

// Makes `language` the window's: its texts, and the tunnel's status words. False when the
// Chinese translation cannot be loaded (the window then stays English).
bool use_language(Language language);
Language ui_language();

// A text of texts.h in the window's language.
QString tr_text(const char* source);
// The same as UTF-8 that lives as long as the language stays (for printf formats and the
// message box).
const char* tr_utf8(const char* source);

}  // namespace varaved
