#include "input/input_session.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "input/input_rules.h"

namespace rh {
namespace {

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
    events.postText(text->get_ref<const std::string&>());
}

}  // namespace

bool InputRateWindow::admit(double now) {
    if (now - start_ >= windowSeconds) {
        start_ = now;
        count_ = 0;
    }
    return ++count_ <= messagesPerWindow;
}

InputSession::InputSession(EventPoster& events, InputRateWindow& rate, const MainLoop& clock)
    : events_(events), rate_(rate), clock_(clock) {}

InputSession::~InputSession() { release(); }

void InputSession::handle(const nlohmann::json& message) {
    // Every message counts, acceptable or not; past the limit each one lets go of what is held.
    if (!rate_.admit(clock_.uptime())) {
        release();
        return;
    }
    if (!InputRules::valid(message)) return;
    const auto& kind = message.at("kind").get_ref<const std::string&>();
    if (kind == "scroll") {
        scroll(events_, message);
    } else if (kind == "text") {
        type(events_, message);
    } else if (kind == "key") {
        press(message);
    } else {
        point(kind, message);
    }
}

void InputSession::release() {
    // The sets are emptied before anything is posted: a release that fails to post is not retried.
    const auto buttons = std::exchange(heldMouse_, {});
    const auto keys = std::exchange(heldKeys_, {});
    for (const int button : buttons) events_.postMouse(upEvent(button), mousePoint_, platformButton(button));
    for (const std::string& key : keys) events_.postKey(key, false, {});
}

void InputSession::press(const nlohmann::json& message) {
    const auto* name = member(message, "key");
    if (name == nullptr || !name->is_string()) return;
    const auto& key = name->get_ref<const std::string&>();
    const auto flags = InputRules::flags(member(message, "modifiers"));
    if (!InputRules::keys().contains(key) || !flags) return;
    // One message is one whole press: the key is held only between its two events, and a failed
    // key-down does not keep the key-up from being posted.
    heldKeys_.insert(key);
    events_.postKey(key, true, InputRules::modifiers(*flags));
    events_.postKey(key, false, {});
    heldKeys_.erase(key);
}

void InputSession::point(const std::string& kind, const nlohmann::json& message) {
    const auto x = InputRules::number(member(message, "x"));
    const auto y = InputRules::number(member(message, "y"));
    const auto bounds = events_.mainDisplayBounds();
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
    mousePoint_ = *at;

    if (kind == "move") {
        if (heldMouse_.contains(InputRules::secondaryButton)) {
            events_.postMouse(MouseEvent::rightDragged, *at, MouseButton::right);
        } else if (heldMouse_.contains(InputRules::primaryButton)) {
            events_.postMouse(MouseEvent::leftDragged, *at, MouseButton::left);
        } else {
            events_.postMouse(MouseEvent::moved, *at, MouseButton::left);
        }
    } else if (kind == "down") {
        // Recorded before posting, so a down that fails to post is still let go later.
        if (!heldMouse_.insert(button).second) return;
        events_.postMouse(downEvent(button), *at, platformButton(button));
    } else if (kind == "up") {
        if (heldMouse_.erase(button) == 0) return;
        events_.postMouse(upEvent(button), *at, platformButton(button));
    } else if (kind == "click") {
        if (!heldMouse_.empty()) return;
        events_.postMouse(downEvent(button), *at, platformButton(button));
        events_.postMouse(upEvent(button), *at, platformButton(button));
    }
}

}  // namespace rh
