#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "host/remote_host.h"
#include "input/input_rules.h"

namespace rh {

namespace {

// At most this many input messages are acted on per one-second window.
constexpr std::int64_t messagesPerWindow = 100;
constexpr double windowSeconds = 1.0;

using MouseEvent = EventPoster::MouseEvent;
using MouseButton = EventPoster::MouseButton;

const nlohmann::json* member(const nlohmann::json& message, std::string_view key) {
    const auto found = message.find(key);
    return found == message.end() ? nullptr : &*found;
}

bool secondary(int button) {
    return button == InputRules::secondaryButton;
}

MouseButton platformButton(int button) {
    return secondary(button) ? MouseButton::right : MouseButton::left;
}

MouseEvent downEvent(int button) {
    return secondary(button) ? MouseEvent::rightDown : MouseEvent::leftDown;
}

MouseEvent upEvent(int button) {
    return secondary(button) ? MouseEvent::rightUp : MouseEvent::leftUp;
}

void scroll(EventPoster& events, const nlohmann::json& message) {
    const auto dy = InputRules::number(member(message, "dy"));
    if (!dy) return;
    // std::round takes halves away from zero: 2.5 scrolls 3 lines, -2.5 scrolls -3.
    events.postScroll(static_cast<std::int32_t>(std::round(*dy)));
}

void type(EventPoster& events, const nlohmann::json& message) {
    const auto* text = member(message, "text");
    if (text == nullptr || !text->is_string()) return;
    for (const auto& chunk : InputRules::unicodeChunks(text->get_ref<const std::string&>())) {
        events.postUnicode(chunk, true);
        events.postUnicode(chunk, false);
    }
}

void press(EventPoster& events, RemoteHost::InputState& state, const nlohmann::json& message) {
    const auto* name = member(message, "key");
    if (name == nullptr || !name->is_string()) return;
    const auto& keys = InputRules::keys();
    const auto key = keys.find(name->get_ref<const std::string&>());
    const auto flags = InputRules::flags(member(message, "modifiers"));
    if (key == keys.end() || !flags) return;
    const std::uint16_t code = key->second;
    // One message is one whole press: the key is held only between its two events, and a failed
    // key-down does not keep the key-up from being posted.
    state.heldKeys.insert(code);
    events.postKey(code, true, *flags);
    events.postKey(code, false, 0);
    state.heldKeys.erase(code);
}

void point(EventPoster& events, RemoteHost::InputState& state, const std::string& kind,
           const nlohmann::json& message) {
    const auto x = InputRules::number(member(message, "x"));
    const auto y = InputRules::number(member(message, "y"));
    const auto bounds = events.mainDisplayBounds();
    if (!x || !y || !bounds) return;
    const auto at = InputRules::point(*x, *y, *bounds);
    if (!at) return;
    int button = InputRules::primaryButton;
    if (kind != "move" || message.contains("button")) {
        const auto given = InputRules::button(member(message, "button"));
        if (!given) return;
        button = *given;
    }
    // The pointer position is kept even when the message posts nothing below.
    state.mousePoint = *at;
    auto& held = state.heldMouse;

    if (kind == "move") {
        if (held.contains(InputRules::secondaryButton)) {
            events.postMouse(MouseEvent::rightDragged, *at, MouseButton::right);
        } else if (held.contains(InputRules::primaryButton)) {
            events.postMouse(MouseEvent::leftDragged, *at, MouseButton::left);
        } else {
            events.postMouse(MouseEvent::moved, *at, MouseButton::left);
        }
    } else if (kind == "down") {
        // Recorded before posting, so a down that fails to post is still let go later.
        if (!held.insert(button).second) return;
        events.postMouse(downEvent(button), *at, platformButton(button));
    } else if (kind == "up") {
        if (held.erase(button) == 0) return;
        events.postMouse(upEvent(button), *at, platformButton(button));
    } else if (kind == "click") {
        if (!held.empty()) return;
        events.postMouse(downEvent(button), *at, platformButton(button));
        events.postMouse(upEvent(button), *at, platformButton(button));
    }
}

}  // namespace

void RemoteHost::input(const nlohmann::json& message) {
    const double now = platform_.loop.uptime();
    if (now - input_.rateWindow >= windowSeconds) {
        input_.rateWindow = now;
        input_.inputCount = 0;
    }
    // Every message counts, acceptable or not; past the limit each one lets go of what is held.
    if (++input_.inputCount > messagesPerWindow) {
        releaseInput();
        return;
    }
    if (!InputRules::valid(message)) return;

    auto& events = platform_.events;
    const auto& kind = message.at("kind").get_ref<const std::string&>();
    if (kind == "scroll") {
        scroll(events, message);
    } else if (kind == "text") {
        type(events, message);
    } else if (kind == "key") {
        press(events, input_, message);
    } else {
        point(events, input_, kind, message);
    }
}

void RemoteHost::releaseInput() {
    // The sets are emptied before anything is posted: a release that fails to post is not retried.
    const auto buttons = std::exchange(input_.heldMouse, {});
    const auto keys = std::exchange(input_.heldKeys, {});
    auto& events = platform_.events;
    for (const int button : buttons)
        events.postMouse(upEvent(button), input_.mousePoint, platformButton(button));
    for (const std::uint16_t code : keys) events.postKey(code, false, 0);
}

}  // namespace rh
