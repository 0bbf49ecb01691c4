#include "app_test_env.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "settings/autostart.h"

namespace varaved::app_test {
namespace {

class Isolation {
  public:
    Isolation() {
        char folder[] = "/tmp/varaved-app-test.XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        root_ = folder;
        for (const char* sub : {"/settings", "/config", "/run", "/home"})
            ::mkdir((root_ + sub).c_str(), 0700);
        ::setenv("VARAVED_SETTINGS_DIR", (root_ + "/settings").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
        ::setenv("HOME", (root_ + "/home").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // The offscreen platform has no notification area; Qt says so at every icon.
        ::setenv("QT_LOGGING_RULES", "qt.core.qobject.connect=false", 0);
        ::unsetenv("VARAVED_RENDEZVOUS");
    }

    ~Isolation() {
        ::nftw(
            root_.c_str(),
            [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    const std::string& root() const { return root_; }

  private:
    std::string root_;
};

const Isolation isolation;

}  // namespace

const std::string& scratch() {
    return isolation.root();
}

std::string hive_path() {
    return scratch() + "/settings/machine.settings";
}

void clear_settings() {
    ::unlink(hive_path().c_str());
    ::unlink(autostart_file().c_str());
}

}  // namespace varaved::app_test

// Under ThreadSanitizer: Qt Test's watchdog thread waits on a QWaitCondition inside
// Qt, which is not built for the sanitizer, so the wake-up and the teardown look like
// races to it. The window code itself runs on one thread.
extern "C" const char* __tsan_default_suppressions() {
    return "race:QWaitCondition\n"
           "race:QTest::qRun\n";
}
