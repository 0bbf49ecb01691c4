// The single-instance lock "ZizaRIDEvoruz": an exclusive lock on the file
// ZizaRIDEvoruz.lock in $XDG_RUNTIME_DIR (else the temporary folder), held until the
// process ends. The system drops it with the process, so a crash never leaves a
// stale lock behind.
#pragma once

#include <string>

namespace varaved {

inline constexpr const char* kInstanceLockName = "ZizaRIDEvoruz";

class InstanceLock {
  public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // False only when another process (or another InstanceLock) holds the lock. When
    // the file cannot be opened at all the program runs unguarded, as it would when
    // the system could not make the lock: refusing to start would help nobody.
    bool acquire();

    // The lock file's path.
    static std::string path();

  private:
    int fd_ = -1;
};

}  // namespace varaved
