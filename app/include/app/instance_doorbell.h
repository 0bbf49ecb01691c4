// How a second start reaches the copy that runs: a local socket of the running copy,
// named per user beside the instance lock (InstanceLock::path()'s folder). The second
// copy connects to it ("rings") before it gives up; the running copy then brings its
// window to the front, even when that window is hidden or minimised.
#pragma once

#include <QLocalServer>
#include <QString>

#include <functional>

namespace varaved {

class InstanceDoorbell {
  public:
    // The socket's path: "<folder>/ZizaRIDEvoruz-<uid>.socket".
    static QString path();

    // The running copy (it holds the instance lock, so a socket left by a copy that
    // died is stale and replaced): `on_ring` runs on this thread for every ring.
    // False when the socket cannot be made; the program then runs without it.
    bool listen(std::function<void()> on_ring);

    // The second copy: true when a running copy took the ring.
    static bool ring();

  private:
    QLocalServer server_;
};

}  // namespace varaved
