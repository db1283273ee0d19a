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

// What taking a picture found.
enum class CaptureStatus {
    complete,  // the screen changed since the last picture taken: the picture is new
    idle,      // nothing changed: the picture, if any, is the previous one again
};

struct CapturedPicture {
    // BGRX (or I420 when the options allow it) at the options' size. Pictures of one capture are numbered from 1 (PixelBuffer::serial)
    // and say where they differ from the picture before them (PixelBuffer::changed).
    std::shared_ptr<const PixelBuffer> picture;
    CaptureStatus status = CaptureStatus::idle;
};

struct CaptureOptions {
    int width = 0;  // every picture is delivered scaled to this size
    int height = 0;
    // Seconds between two pictures, at least: the owner takes no picture sooner, and a backend
    // whose window system pushes frames may ask it for no more.
    double minimumInterval = 1.0 / 8;
    bool showsCursor = true;  // the pointer is drawn into the pictures, and its moves are changes
    // The pictures go to a video encoder only: a backend may deliver them as I420
    // (PixelFormat::i420) when that spares it a copy of the screen.
    bool planar = false;
};

// One capture of the main display by the platform's window system. Created by a
// CaptureBackendFactory; started once, stopped once, never restarted.
//
// The owner takes pictures when it is about to use them, so that each is fresh: the backend tells
// it when the screen changed, and the owner takes the picture then, or later when its pacing
// allows. A window system that pushes frames (with their damage) keeps the newest one for the
// next take; one that is read on request (X11) reads the changed parts then.
class CaptureBackend {
public:
    // The screen changed; on the queue given to start(). Called once after start (the first
    // picture is due), then when the screen changes after a take, and again when it changes once
    // more before the next take: the owner may tell a screen that changes faster than it takes
    // pictures. A backend need not report every further change.
    using ChangeHandler = std::function<void()>;
    // The window system ended the capture (display gone, connection lost); on the queue, at most once.
    using StopHandler = std::function<void()>;

    virtual ~CaptureBackend() = default;

    // The main display's size: the primary output's rectangle, or the whole screen when there is
    // no primary output. Nothing when there is no display to capture.
    virtual std::optional<DisplaySize> mainDisplaySize() = 0;

    // Begins watching the main display and reporting its changes on `queue`. Throws
    // std::runtime_error, with the platform's reason, when the capture cannot begin; nothing is
    // reported then.
    virtual void start(const CaptureOptions& options, std::shared_ptr<TaskQueue> queue, ChangeHandler changed,
                       StopHandler stopped) = 0;

    // On the queue, after start(): the main display as it is now. Complete, with a new picture,
    // the first time and whenever the screen (or the shown pointer) changed since the last take;
    // idle, with the previous picture, otherwise. Nothing when the window system refused (the
    // display no longer holds the captured rectangle, for instance): the capture is over then.
    virtual std::optional<CapturedPicture> takePicture() = 0;

    // Final and idempotent, from any thread. When it returns no handler and no take is running or
    // will run, except on the queue, where the one running finishes.
    virtual void stop() = 0;
};

class CaptureBackendFactory {
public:
    virtual ~CaptureBackendFactory() = default;
    // A backend connected to the window system. Throws std::runtime_error with the platform's
    // reason when it cannot connect. Called on the capture's queue, never on the main thread.
    virtual std::shared_ptr<CaptureBackend> makeBackend() = 0;
};

}  // namespace rh
