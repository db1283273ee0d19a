#pragma once

#include <array>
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

// The Linux input event code (evdev) of the key a virtual key code stands for; nothing for a
// code outside InputRules' 50 keys.
std::optional<std::int32_t> evdevKey(std::uint16_t virtualKey);

// Posts the controller's input through a remote desktop session. Main thread only.
//
// - Pointer events move the pointer to the point in stream coordinates and press or let go of
//   the left (272) or right (273) button there.
// - Keys are the evdev codes of the same physical keys; modifier flags press Shift, Control, Alt
//   and Super around them exactly as the X11 poster does.
// - Text is typed by keysym (Latin-1 or Unicode keysyms) when its key-down is posted. The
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
    bool postKey(std::uint16_t virtualKey, bool down, std::uint64_t flags) override;
    bool postUnicode(const std::u16string& chunk, bool down) override;
    bool postScroll(std::int32_t lines) override;
    std::optional<DisplayRect> mainDisplayBounds() const override { return input_.streamBounds(); }

private:
    // Brings the modifiers pressed on our behalf to exactly `flags`; false when a call failed.
    bool setModifiers(std::uint64_t flags);

    RemoteDesktopInput& input_;
    std::array<bool, 4> pressed_{};
};

}  // namespace rh
