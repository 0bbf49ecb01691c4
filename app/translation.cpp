/*
 * Switches the interface language by installing or removing a Qt translator, and looks texts up in
 * the varaved context. tr_utf8 caches each translation as UTF-8, keyed by its source pointer, so a
 * returned pointer stays valid until the next use_language call clears the cache.
 */
#include "app/translation.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include <map>
#include <memory>
#include <string>

namespace varaved {
namespace {

constexpr char kContext[] = "varaved";
constexpr char kChineseCatalogue[] = ":/i18n/varaved_zh_CN.qm";

// The window's thread only.
Language current_language = Language::kEnglish;
std::unique_ptr<QTranslator> installed;
// Translated texts by their source's address: texts.h's constants live for the program.
std::map<const char*, std::string> utf8_texts;

}  // namespace

Language system_language() {
    return language_of_locale(QLocale::system().name().toUtf8().constData());
}

bool use_language(Language language) {
    utf8_texts.clear();
    if (installed) {
        QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    // Reset before loading, so a failed load leaves the interface reporting English rather than
    // the requested language.
    current_language = Language::kEnglish;
    if (language == Language::kEnglish) return true;
    // Any language other than English loads the same catalogue.
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QString::fromLatin1(kChineseCatalogue)) ||
        !QCoreApplication::installTranslator(translator.get())) {
        return false;
    }
    installed = std::move(translator);
    current_language = language;
    return true;
}

Language ui_language() { return current_language; }

QString tr_text(const char* source) { return QCoreApplication::translate(kContext, source); }

const char* tr_utf8(const char* source) {
    // Keyed by address, not content: two equal strings at different addresses are cached
    // separately.
    auto [entry, fresh] = utf8_texts.try_emplace(source);
    if (fresh) entry->second = tr_text(source).toStdString();
    return entry->second.c_str();
}

}  // namespace varaved
