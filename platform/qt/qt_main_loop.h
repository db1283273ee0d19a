#pragma once

#include <memory>

#include "platform/main_loop.h"

class QObject;

namespace rh {

// The main loop on Qt's event loop. Create it on the main thread after the application object.
class QtMainLoop final : public MainLoop {
public:
    QtMainLoop();
    ~QtMainLoop() override;

    void post(std::function<void()> task) override;
    std::unique_ptr<Timer> schedule(double seconds, bool repeats, std::function<void()> fire) override;
    double uptime() const override;

private:
    std::unique_ptr<QObject> context_;
};

}  // namespace rh
