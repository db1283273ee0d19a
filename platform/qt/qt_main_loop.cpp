/*
 * Runs tasks and timers on Qt's event loop. Posted tasks are queued to the context object, while a
 * scheduled timer is a QTimer owned by its handle. The handle shares a small state with the
 * timeout handler, so a callback may destroy its own handle while it runs.
 */
#include "platform/qt/qt_main_loop.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <cmath>

#include "platform/linux/monotonic_clock.h"

namespace rh {
namespace {

class QtTimer final : public Timer {
public:
    QtTimer(double seconds, bool repeats, std::function<void()> fire)
        : timer_(new QTimer), state_(std::make_shared<State>()) {
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setSingleShot(!repeats);
        // Whole milliseconds, negatives raised to zero: 0.0166 s becomes 17 ms, and 0.0004 s
        // becomes 0, which fires as soon as the loop gets to it.
        timer_->setInterval(static_cast<int>(std::llround(std::max(0.0, seconds) * 1000.0)));
        QObject::connect(timer_, &QTimer::timeout, timer_, [state = state_, fire = std::move(fire), repeats] {
            // Cleared before the callback runs, so a one-shot already reads as invalid inside it.
            if (!repeats) state->valid = false;
            // The handler may destroy this handle; the copies keep the callable and state alive.
            auto run = fire;
            auto keep = state;
            keep->firing = true;
            run();
            keep->firing = false;
        });
        timer_->start();
    }
    ~QtTimer() override { cancel(); }

    void cancel() override {
        state_->valid = false;
        if (!timer_) return;
        timer_->stop();
        QObject::disconnect(timer_, nullptr, nullptr, nullptr);
        // A timer cannot be deleted from inside its own timeout handler; the loop does it then.
        if (state_->firing) timer_->deleteLater();
        else delete timer_;
        // Makes a second cancel stop at the check above, as when the destructor follows an
        // explicit cancel.
        timer_ = nullptr;
    }
    bool isValid() const override { return state_->valid; }

private:
    struct State {
        bool valid = true;
        bool firing = false;
    };
    QTimer* timer_;
    std::shared_ptr<State> state_;
};

}  // namespace

QtMainLoop::QtMainLoop() : context_(std::make_unique<QObject>()) {}
QtMainLoop::~QtMainLoop() = default;

void QtMainLoop::post(std::function<void()> task) {
    // Queued even from the main thread, so the task never runs inside the caller.
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

std::unique_ptr<Timer> QtMainLoop::schedule(double seconds, bool repeats, std::function<void()> fire) {
    return std::make_unique<QtTimer>(seconds, repeats, std::move(fire));
}

double QtMainLoop::uptime() const { return monotonicUptime(); }

}  // namespace rh
