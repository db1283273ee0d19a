#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/pixel_buffer.h"
#include "platform/task_queue.h"

namespace rh {

// The size of a display in pixels.
struct DisplaySize {
    int width = 0;
    int height = 0;
    bool operator==(const DisplaySize&) const = default;
};

// What one capture interval produced.
enum class CaptureStatus {
    complete,  // the screen changed since the last picture: the picture is new
    idle,      // nothing changed: the picture, if any, is the previous one again
};

struct CaptureOptions {
    int width = 0;  // every picture is delivered scaled to this size
    int height = 0;
    double minimumInterval = 1.0 / 8;  // seconds between two captures, at least
    bool showsCursor = true;           // the pointer is drawn into the pictures
};

// One capture of the main display by the platform's window system. Created by a
// CaptureBackendFactory; started once, stopped once, never restarted.
class CaptureBackend {
public:
    // One capture interval's result, on the queue given to start(). `picture` is BGRX at the size
    // of the options; for an idle report it is the last complete picture (none before the first).
    using PictureHandler =
        std::function<void(std::shared_ptr<const PixelBuffer> picture, CaptureStatus status)>;
    // The window system ended the capture (display gone, connection lost); on the queue, at most once.
    using StopHandler = std::function<void()>;

    virtual ~CaptureBackend() = default;

    // The main display's size: the primary output's rectangle, or the whole screen when there is
    // no primary output. Nothing when there is no display to capture.
    virtual std::optional<DisplaySize> mainDisplaySize() = 0;

    // Begins capturing the main display every `options.minimumInterval` at most and delivering
    // each result on `queue`. Throws std::runtime_error, with the platform's reason, when the
    // capture cannot begin; nothing is delivered then.
    virtual void start(const CaptureOptions& options, std::shared_ptr<TaskQueue> queue,
                       PictureHandler picture, StopHandler stopped) = 0;

    // Final and idempotent, from any thread. When it returns no handler is running or will run,
    // except the one that called it, which finishes.
    virtual void stop() = 0;
};

class CaptureBackendFactory {
public:
    virtual ~CaptureBackendFactory() = default;
    // A backend connected to the window system. Throws std::runtime_error with the platform's
    // reason when it cannot connect. Called on a background task, never on the main thread.
    virtual std::shared_ptr<CaptureBackend> makeBackend() = 0;
};

}  // namespace rh
