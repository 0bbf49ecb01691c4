#include "app/instance_doorbell.h"

#include <unistd.h>

#include <QLocalSocket>

#include <string>

#include "app/instance_lock.h"

namespace varaved {
namespace {

constexpr int kRingWaitMs = 2000;  // a running copy answers at once; a hung one is not waited for

}  // namespace

QString InstanceDoorbell::path() {
    std::string lock = InstanceLock::path();
    std::string folder = lock.substr(0, lock.rfind('/'));
    return QString::fromStdString(folder + "/" + kInstanceLockName + "-" +
                                  std::to_string(::getuid()) + ".socket");
}

bool InstanceDoorbell::listen(std::function<void()> on_ring) {
    QLocalServer::removeServer(path());
    // Only this user may ring, also in a shared temporary folder.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path())) return false;
    QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this, on_ring] {
        while (QLocalSocket* caller = server_.nextPendingConnection()) {
            caller->disconnectFromServer();
            caller->deleteLater();
            on_ring();
        }
    });
    return true;
}

bool InstanceDoorbell::ring() {
    QLocalSocket socket;
    socket.connectToServer(path());
    if (!socket.waitForConnected(kRingWaitMs)) return false;
    socket.disconnectFromServer();
    return true;
}

}  // namespace varaved
