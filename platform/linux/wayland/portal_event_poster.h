#pragma once

#include <cstdint>
#include <optional>

#include "platform/event_poster.h"

namespace rh {

// The input calls of a remote desktop session (the desktop portal's Notify* methods): each
// answers false when it could not be sent.
class RemoteDesktopInput {
public:
    virtual ~RemoteDesktopInput() = default;
    virtual bool pointerMotion(double x, double y) = 0;  // absolute, in stream coordinates
    virtual bool pointerButton(std::int32_t evdevButton, bool pressed) = 0;
    virtual bool pointerAxisSteps(std::int32_t verticalSteps) = 0;  // wheel clicks, positive is down
    virtual bool keyboardKeycode(std::int32_t evdevKey, bool pressed) = 0;
    virtual bool keyboardKeysym(std::uint32_t keysym, bool pressed) = 0;
    // The shared monitor's size; nothing before the session is ready.
    virtual std::optional<DisplayRect> streamBounds() const = 0;
};

// Posts the controller's input through a remote desktop session. Main thread only.
//
// - Pointer events move the pointer to the point in stream coordinates and press or let go of
//   the left (272) or right (273) button there.
// - Keys are the evdev codes of the named physical keys; modifiers press the left Shift, Control,
//   Alt and Super keys around them exactly as the X11 poster does.
// - Text is typed by keysym (Latin-1 or Unicode keysyms), character by character. The
//   compositor types a keysym only if its keyboard layout has it: a character the layout lacks
//   (Chinese, for instance) is dropped by the compositor, and this poster cannot tell.
// - Scroll lines are discrete wheel steps; positive lines (up) are negative steps.
class PortalEventPoster final : public EventPoster {
public:
    explicit PortalEventPoster(RemoteDesktopInput& input) : input_(input) {}
    // Lets go of any modifier still pressed on behalf of a key-down.
    ~PortalEventPoster() override;
    PortalEventPoster(const PortalEventPoster&) = delete;
    PortalEventPoster& operator=(const PortalEventPoster&) = delete;

    bool postMouse(MouseEvent type, DisplayPoint at, MouseButton button) override;
    bool postKey(std::string_view key, bool down, Modifiers modifiers) override;
    bool postText(std::string_view text) override;
    bool postScroll(std::int32_t lines) override;
    std::optional<DisplayRect> mainDisplayBounds() const override { return input_.streamBounds(); }

private:
    // Brings the modifiers pressed on our behalf to exactly `wanted`; false when a call failed.
    bool setModifiers(Modifiers wanted);

    RemoteDesktopInput& input_;
    Modifiers pressed_;
};

}  // namespace rh
