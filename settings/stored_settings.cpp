/*
 * Loads and saves the main window's remembered values in the LocalMachine hive under
 * kSettingsKeyPath. Loading first makes sure the key exists, then reads each value into the
 * cleared areas of StoredSettings. Saving cuts each text to kSettingsWriteSize and writes all six
 * values through one open key, so they reach disk in a single hive rewrite at close.
 */
#include "settings/stored_settings.h"

#include "settings/gateway_list.h"
#include "settings/settings_store.h"
#include "settings/text_cut.h"
#include "engine/runtime/runtime.h"

namespace varaved {
namespace {

int32_t read_box(const SettingsKey& key, const char* name) {
    char area[kSettingsReadSize] = {};
    if (key.read(name, area, sizeof area) < 0) return -1;
    // The cleared area keeps the text NUL-terminated. Any text whose number is nonzero counts as
    // ticked: "1" gives 1, "0" gives 0.
    return text_to_int(area) != 0 ? 1 : 0;
}

void write_text(SettingsKey& key, const char* name, const char* text) {
    char area[kSettingsWriteSize];
    copy_text_cut(area, sizeof area, text);
    key.write_string(name, area);
}

}  // namespace

StoredSettings load_stored_settings() {
    StoredSettings settings;
    // Its result is ignored: if the key cannot be created, the read open below fails and the
    // window keeps its defaults.
    settings_create_key(SettingsRoot::kLocalMachine, kSettingsKeyPath);
    SettingsKey key;
    if (!key.open(SettingsRoot::kLocalMachine, kSettingsKeyPath, SettingsKey::Access::kRead)) {
        return settings;
    }
    settings.key_opened = true;
    key.read("UUID", settings.serial, sizeof settings.serial);
    key.read("USER", settings.account, sizeof settings.account);
    key.read("PASS", settings.password, sizeof settings.password);
    settings.remember_password = read_box(key, "SAVE");
    settings.default_route = read_box(key, "DEFRT");
    settings.auto_connect = read_box(key, "AUTO");
    key.read("SERVER", settings.server, sizeof settings.server);
    return settings;
}

bool save_stored_settings(const SettingsToSave& settings) {
    SettingsKey key;
    if (!key.open(SettingsRoot::kLocalMachine, kSettingsKeyPath, SettingsKey::Access::kWrite)) {
        return false;
    }
    write_text(key, "UUID", settings.serial);
    write_text(key, "USER", settings.account);
    // With remembering off, PASS is overwritten with an empty string, replacing any password
    // stored earlier.
    write_text(key, "PASS", settings.remember_password ? settings.password : "");
    write_text(key, "SAVE", settings.remember_password ? "1" : "0");
    write_text(key, "AUTO", settings.auto_connect ? "1" : "0");
    write_text(key, "DEFRT", settings.default_route ? "1" : "0");
    return key.close();
}

}  // namespace varaved
