#include "ui/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <cstdlib>

namespace rh {

std::string SingleInstance::defaultSocketPath() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return std::string(runtime) + "/com.velmorasolen.remote.host.instance";
    }
    return QDir::tempPath().toStdString() + "/com.velmorasolen.remote.host-" + std::to_string(::getuid()) +
           ".instance";
}

SingleInstance::SingleInstance(std::string socketPath) : path_(std::move(socketPath)) {}

bool SingleInstance::claim(std::function<void()> reopen) {
    const QString name = QString::fromStdString(path_);
    {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(1000)) {
            probe.write("show\n");
            probe.waitForBytesWritten(1000);
            probe.disconnectFromServer();
            return false;
        }
    }
    // Nobody answered: a socket file left by a crashed instance is stale.
    QLocalServer::removeServer(name);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // If listening fails the host still runs; it just cannot be found by a later launch.
    server_->listen(name);
    QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this, reopen] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            reopen();
        }
    });
    return true;
}

}  // namespace rh
