#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_poster.h"

namespace rh::test {

// Records every posted event in order; posts can be made to fail. Failed posts are left out of
// `events` but kept, like the others, in `attempts`.
class FakeEventPoster final : public EventPoster {
public:
    struct Event {
        enum class Kind { mouse, key, text, scroll } kind;
        MouseEvent mouse = MouseEvent::moved;
        MouseButton button = MouseButton::left;
        DisplayPoint at;
        std::string key;
        bool down = false;
        Modifiers modifiers;
        std::string text;
        std::int32_t lines = 0;
    };

    bool postMouse(MouseEvent type, DisplayPoint at, MouseButton button) override {
        Event e{Event::Kind::mouse};
        e.mouse = type, e.at = at, e.button = button;
        return record(e);
    }
    bool postKey(std::string_view key, bool down, Modifiers modifiers) override {
        Event e{Event::Kind::key};
        e.key = key, e.down = down, e.modifiers = modifiers;
        return record(e);
    }
    bool postText(std::string_view text) override {
        Event e{Event::Kind::text};
        e.text = text;
        return record(e);
    }
    bool postScroll(std::int32_t lines) override {
        Event e{Event::Kind::scroll};
        e.lines = lines;
        return record(e);
    }
    std::optional<DisplayRect> mainDisplayBounds() const override { return bounds; }

    std::vector<Event> events;
    std::vector<Event> attempts;
    std::optional<DisplayRect> bounds = DisplayRect{0, 0, 1440, 900};
    bool failPosts = false;
    // Called with each attempt before it is recorded, to look at the caller's state mid-post.
    std::function<void(const Event&)> onPost;

private:
    bool record(const Event& e) {
        if (onPost) onPost(e);
        attempts.push_back(e);
        if (failPosts) return false;
        events.push_back(e);
        return true;
    }
};

}  // namespace rh::test
