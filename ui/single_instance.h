#pragma once

#include <QLocalServer>
#include <QObject>
#include <functional>
#include <memory>
#include <string>

namespace rh {

// One host per user session: the first program to claim the name listens on a local socket;
// a later one asks it to show its window and steps aside.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(std::string socketPath = defaultSocketPath());

    // True when this process is the instance; `reopen` then runs each time another launch asks.
    // False when another instance answered: it has been asked to show its window.
    bool claim(std::function<void()> reopen);

    // $XDG_RUNTIME_DIR/com.velmorasolen.remote.host.instance, or a per-user name in the
    // temporary directory when the session has no runtime directory.
    static std::string defaultSocketPath();

private:
    std::string path_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace rh
