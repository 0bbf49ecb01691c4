// Every app test runs in folders of its own: the settings store, the autostart folder,
// the runtime folder (instance lock) and HOME point into a scratch folder made before
// main() and removed after it, so no test touches the real user's settings.
#pragma once

#include <string>

namespace varaved::app_test {

// The scratch folder of this test program.
const std::string& scratch();
// Removes the settings and the autostart entry a test left.
void clear_settings();
// The settings hive file and the autostart entry.
std::string hive_path();

}  // namespace varaved::app_test
