#pragma once

#include <memory>
#include <string>

#include "platform/event_poster.h"
#include "platform/main_loop.h"

namespace rh {

// Posts input into an X11 display through XTest, on a connection of its own. Main thread only.
//
// - Pointer events move the pointer to the point (rounded to the nearest pixel) and press or let
//   go of button 1 (left) or 3 (right) there.
// - Key names become the X key codes of the same physical keys, found by their XKB key names in
//   the server's keyboard description at the time of the post, so "KeyA" presses the key in the A
//   position whatever the layout.
// - Modifiers on a key event become presses of the keys giving Shift, Control, Alt and Super: the
//   ones a key-down asks for are pressed before it, and the key-up lets go of them after the key.
// - Text is typed character by character. A character whose keysym is on the keyboard (alone or
//   with Shift) is typed with that key; any other through a spare key code bound to its keysym.
//   Bindings are reused while text keeps coming, the one used longest ago giving way when no spare
//   key code is left, and are all removed two seconds after the last text, or when the poster goes.
// - Scroll lines are wheel clicks, one per line: button 4 for up (positive), 5 for down; no lines
//   post nothing.
// - The main display is the primary RandR output's rectangle, or the whole screen without one.
//
// Protocol errors of the connection are caught by the poster and turn the post into a failure;
// they never reach the process's X error handler. (Losing the connection to the server is not a
// protocol error: Xlib ends the process then, as the windowed front end would.) Each post returns
// after the server has handled it, so events arrive in the order they were posted.
class XTestEventPoster final : public EventPoster {
public:
    // Connects to `displayName`, or to $DISPLAY when it is empty. Without a display that offers
    // XTest and XKB, every post answers false and there is no main display. `loop` is the main
    // thread's loop, which removes the bindings of typed characters.
    explicit XTestEventPoster(MainLoop& loop, const std::string& displayName = {});
    // Removes the bindings of typed characters and lets go of any modifier key still pressed on
    // behalf of a key-down.
    ~XTestEventPoster() override;
    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    // Whether the display was opened and offers XTest and XKB.
    bool connected() const;

    bool postMouse(MouseEvent type, DisplayPoint at, MouseButton button) override;
    bool postKey(std::string_view key, bool down, Modifiers modifiers) override;
    bool postText(std::string_view text) override;
    bool postScroll(std::int32_t lines) override;
    std::optional<DisplayRect> mainDisplayBounds() const override;

private:
    class Connection;
    MainLoop& loop_;
    std::unique_ptr<Connection> x_;
    // Declared after the connection, so that it is gone before the connection unbinds for good.
    std::unique_ptr<Timer> unbindTimer_;
};

}  // namespace rh
