#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/display_geometry.h"
#include "platform/event_poster.h"
#include "platform/main_loop.h"

namespace rh {

// At most 100 input messages are acted on in a one-second window, which begins with the first
// message after the previous window ran out. It outlives pairings: a new pairing does not reset it.
class InputRateWindow {
public:
    // Counts one message at uptime `now`; false once the window's allowance is spent.
    bool admit(double now);

private:
    double start_ = 0;
    std::int64_t count_ = 0;
};

// The controller's keyboard and mouse during one pairing: validated input posted as events, and
// the buttons and keys held down on the controller's behalf, let go when the session ends.
class InputSession {
public:
    InputSession(EventPoster& events, InputRateWindow& rate, const MainLoop& clock);
    // Lets go of everything still held.
    ~InputSession();
    InputSession(const InputSession&) = delete;
    InputSession& operator=(const InputSession&) = delete;

    // One "input" message, acted on only if the rate allows it and the rules accept it; past the
    // rate, everything held is let go and the message dropped. Refusals are silent.
    void handle(const nlohmann::json& message);
    // Lets go of every held button (at the last pointer position) and key.
    void release();

private:
    void point(const std::string& kind, const nlohmann::json& message);
    void press(const nlohmann::json& message);

    EventPoster& events_;
    InputRateWindow& rate_;
    const MainLoop& clock_;
    std::set<int> heldMouse_;
    std::set<std::string, std::less<>> heldKeys_;
    // Where the last pointer message put the pointer; held buttons are let go there.
    DisplayPoint mousePoint_;
};

}  // namespace rh
