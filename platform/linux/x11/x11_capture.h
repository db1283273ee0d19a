#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture_backend.h"
#include "platform/linux/picture/pictures.h"
#include "platform/pixel_buffer.h"

namespace rh {

// The main display of an X server, read through a connection of its own: the capture without
// its queue. XDamage tells what changed, and only that is read again (MIT-SHM when the server
// shares memory with us, XGetImage otherwise) into a copy of the screen kept here. A picture at
// the screen's own size is that copy itself, lent until the next capture (a picture still held
// then keeps its pixels: the capture goes on in another copy); a smaller one is scaled from it,
// changed parts only. Planar pictures at the screen's own size (CaptureOptions::planar) need no
// copy of the screen: the changed rows are read a strip at a time and converted into the
// picture's I420 planes. The XFixes cursor image is drawn in when the cursor is shown. One thread
// at a time.
class X11Screen {
public:
    using Result = CapturedPicture;

    // Connects to `displayName` (empty: $DISPLAY). Throws std::runtime_error when it cannot.
    explicit X11Screen(const std::string& displayName);
    ~X11Screen();
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    // The primary RandR output's size, or the whole root window's when there is no primary
    // output. Nothing when the screen cannot be read.
    std::optional<DisplaySize> mainDisplaySize();

    // Prepares to capture the main display at the options' size. Throws std::runtime_error when
    // the server's pixel format is not 32-bit BGRX or the display cannot be read.
    void prepare(const CaptureOptions& options);

    // The connection's descriptor, readable when the server sent events for collect().
    int connection() const;
    // Reads the events the server sent, without waiting, and answers whether they tell of a change
    // of the main display (or of the shown cursor's shape): the first since the last capture, or
    // another after it. Without XDamage, always yes.
    bool collect();
    // Whether the pointer, when it is shown, has left the place where the last picture shows it.
    bool pointerMoved();

    // One capture. Complete, with a new picture, the first time and whenever the screen (or the
    // shown cursor) changed since the previous capture; idle, with the previous picture, when
    // nothing did. A complete picture is numbered and lists the block-aligned rectangles in which
    // it differs from the previous one. Nothing when the server refused (the screen no longer
    // holds the display's rectangle, for instance).
    std::optional<Result> capture();

    // Reads the main display's pixels and nothing else; false on an X error. For benchmarks.
    bool grabOnly();
    // Whether pixels travel through shared memory rather than the connection.
    bool sharedMemory() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Backends that capture the main display of an X server.
class X11CaptureFactory final : public CaptureBackendFactory {
public:
    // `displayName` as for X11Screen.
    explicit X11CaptureFactory(std::string displayName = {});
    std::shared_ptr<CaptureBackend> makeBackend() override;

private:
    std::string displayName_;
};

}  // namespace rh
