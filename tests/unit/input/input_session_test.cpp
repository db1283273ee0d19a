// A pairing's input session against the recording event poster, on the virtual clock.
#include "input/input_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_event_poster.h"
#include "tests/support/virtual_main_loop.h"

namespace rh {
namespace {

using nlohmann::json;
using Event = test::FakeEventPoster::Event;

json pointer(const std::string& kind, double x, double y, std::optional<int> button = std::nullopt) {
    json message = {{"type", "input"}, {"kind", kind}, {"x", x}, {"y", y}};
    if (button) message["button"] = *button;
    return message;
}

json down(int button, double x = 0.5, double y = 0.5) {
    return pointer("down", x, y, button);
}
json up(int button, double x = 0.5, double y = 0.5) {
    return pointer("up", x, y, button);
}
json click(int button, double x = 0.5, double y = 0.5) {
    return pointer("click", x, y, button);
}
json move(double x = 0.5, double y = 0.5) {
    return pointer("move", x, y);
}
json scroll(double dy) {
    return {{"type", "input"}, {"kind", "scroll"}, {"dy", dy}};
}

// One line per event, so that a failing sequence reads as what was posted.
std::string describe(const Event& e) {
    using Mouse = EventPoster::MouseEvent;
    const auto point = [&] {
        return std::to_string(static_cast<int>(e.at.x)) + "," + std::to_string(static_cast<int>(e.at.y));
    };
    switch (e.kind) {
        case Event::Kind::mouse: {
            const char* names[] = {"leftDown", "leftUp",      "rightDown",   "rightUp",
                                   "moved",    "leftDragged", "rightDragged"};
            const char* button = e.button == EventPoster::MouseButton::left ? "left" : "right";
            static_assert(static_cast<int>(Mouse::rightDragged) == 6);
            return std::string(names[static_cast<int>(e.mouse)]) + " " + button + " " + point();
        }
        case Event::Kind::key: {
            std::string line = "key " + e.key + (e.down ? " down" : " up");
            const std::pair<Modifier, const char*> names[] = {{Modifier::shift, "shift"},
                                                              {Modifier::control, "control"},
                                                              {Modifier::alt, "alt"},
                                                              {Modifier::meta, "meta"}};
            for (const auto& [modifier, name] : names) {
                if (e.modifiers.contains(modifier)) line += std::string(" ") + name;
            }
            return line;
        }
        case Event::Kind::text:
            return "text " + e.text;
        case Event::Kind::scroll:
            return "scroll " + std::to_string(e.lines);
    }
    return "?";
}

// A main display of 201 x 101 points at (10, 20): fraction 0.5 is point 110,70 and 1 the last
// point 210,120.
class InputInjection : public ::testing::Test {
public:
    InputInjection() { events.bounds = DisplayRect{10, 20, 201, 101}; }

    void send(const json& message) { session->handle(message); }
    void sendAll(const std::vector<json>& messages) {
        for (const auto& m : messages) send(m);
    }
    std::vector<std::string> posted() const {
        std::vector<std::string> lines;
        for (const auto& e : events.events) lines.push_back(describe(e));
        return lines;
    }

    test::VirtualMainLoop loop;
    test::FakeEventPoster events;
    InputRateWindow rate;
    std::unique_ptr<InputSession> session = std::make_unique<InputSession>(events, rate, loop);
};

using Lines = std::vector<std::string>;

TEST_F(InputInjection, PointerMessagesFollowTheHeldButtons) {
    struct Case {
        const char* name;
        std::vector<json> messages;
        Lines expected;
    };
    const Case cases[] = {
        {"move with nothing held", {move(0, 1)}, {"moved left 10,120"}},
        {"down twice posts one down", {down(0), down(0, 0, 0)}, {"leftDown left 110,70"}},
        {"up without down posts nothing", {up(0), up(2)}, {}},
        {"down then up", {down(2), up(2, 1, 1)}, {"rightDown right 110,70", "rightUp right 210,120"}},
        {"up of the other button", {down(0), up(2)}, {"leftDown left 110,70"}},
        {"click with nothing held", {click(2, 1, 0)}, {"rightDown right 210,20", "rightUp right 210,20"}},
        {"click while a button is held", {down(2), click(0)}, {"rightDown right 110,70"}},
        {"click while the same button is held", {down(0), click(0)}, {"leftDown left 110,70"}},
        {"drag with the primary button",
         {down(0), move(1, 1)},
         {"leftDown left 110,70", "leftDragged left 210,120"}},
        {"drag with the secondary button",
         {down(2), move()},
         {"rightDown right 110,70", "rightDragged right 110,70"}},
        {"drag with both buttons is a right drag",
         {down(0), down(2), move()},
         {"leftDown left 110,70", "rightDown right 110,70", "rightDragged right 110,70"}},
        {"drag after the secondary button is let go",
         {down(0), down(2), up(2), move()},
         {"leftDown left 110,70", "rightDown right 110,70", "rightUp right 110,70",
          "leftDragged left 110,70"}},
        {"a button on a move has no effect", {pointer("move", 0.5, 0.5, 2)}, {"moved left 110,70"}},
        {"a refused button drops the move", {pointer("move", 0.5, 0.5, 1)}, {}},
        {"a point outside the display is dropped", {down(0, 1.0001, 0.5), move(0.5, -0.1)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session->release();
        loop.advance(1);  // a fresh rate window for each case
        events.events.clear();
        sendAll(c.messages);
        EXPECT_EQ(posted(), c.expected);
    }
}

TEST_F(InputInjection, ButtonBookkeepingSurvivesFailedPosts) {
    // A down that cannot be posted still counts as held, and is let go at the end of the pairing;
    // an up that cannot be posted still forgets its button.
    events.failPosts = true;
    send(down(0));
    send(down(2));
    send(up(2));
    events.failPosts = false;
    session.reset();
    EXPECT_EQ(posted(), (Lines{"leftUp left 110,70"}));
}

TEST_F(InputInjection, PointerMessagesMoveTheReleasePointEvenWhenTheyPostNothing) {
    send(down(0));
    send(down(0, 0, 0));  // already held: posts nothing, but the pointer is now at 10,20
    // Without a main display the message is dropped before the pointer moves.
    events.bounds = std::nullopt;
    send(move(1, 1));
    events.events.clear();
    session->release();
    EXPECT_EQ(posted(), Lines{"leftUp left 10,20"});
}

TEST_F(InputInjection, ReleaseLetsGoOfEveryHeldButtonAtTheLastPointerPositionOnce) {
    const struct {
        const char* name;
        std::function<void(InputInjection&)> end;
    } cases[] = {
        {"release", [](InputInjection& t) { t.session->release(); }},
        {"end of the session", [](InputInjection& t) { t.session.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!session) session = std::make_unique<InputSession>(events, rate, loop);
        loop.advance(1);
        sendAll({down(0), down(2), move(1, 1)});
        events.events.clear();
        c.end(*this);
        EXPECT_EQ(posted(), (Lines{"leftUp left 210,120", "rightUp right 210,120"}));
        events.events.clear();
        if (session) session->release();
        EXPECT_EQ(posted(), Lines{}) << "nothing is let go twice";
    }
}

TEST_F(InputInjection, ScrollRoundsHalvesAwayFromZeroAndPostsZero) {
    struct Case {
        double dy;
        int lines;
    };
    const Case cases[] = {{2.5, 3}, {-2.5, -3}, {-0.4, 0}, {0.4, 0},
                          {0.5, 1}, {1.49, 1},  {10, 10},  {-10, -10}};
    for (const auto& c : cases) {
        events.events.clear();
        send(scroll(c.dy));
        EXPECT_EQ(posted(), Lines{"scroll " + std::to_string(c.lines)}) << "dy " << c.dy;
    }
    events.events.clear();
    send(scroll(10.5));
    EXPECT_EQ(posted(), Lines{}) << "out of range";
}

TEST_F(InputInjection, KeyIsOnePressWithItsModifiersOnTheKeyDownOnly) {
    struct Case {
        const char* key;
        json modifiers;
        Lines expected;
    };
    const Case cases[] = {
        {"KeyA", {"meta"}, {"key KeyA down meta", "key KeyA up"}},
        {"Backspace", {"shift", "control"}, {"key Backspace down shift control", "key Backspace up"}},
        {"ArrowUp",
         {"alt", "meta", "control", "shift"},
         {"key ArrowUp down shift control alt meta", "key ArrowUp up"}},
        {"Digit0", json::array(), {"key Digit0 down", "key Digit0 up"}},
        // Names the page never sends are refused here, even those a poster would know.
        {"F5", json::array(), {}},
        {"ShiftLeft", {"shift"}, {}},
        {"keya", json::array(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        events.events.clear();
        send(json{{"type", "input"}, {"kind", "key"}, {"key", c.key}, {"modifiers", c.modifiers}});
        EXPECT_EQ(posted(), c.expected);
    }

    // A key-down that cannot be posted does not keep the key-up back.
    events.failPosts = true;
    events.attempts.clear();
    send(json{{"type", "input"}, {"kind", "key"}, {"key", "Enter"}, {"modifiers", json::array()}});
    ASSERT_EQ(events.attempts.size(), 2u);
    EXPECT_EQ(describe(events.attempts[1]), "key Enter up");
    // A key is held only within its message: nothing is left to let go.
    events.failPosts = false;
    events.events.clear();
    session->release();
    EXPECT_EQ(posted(), Lines{});
}

TEST_F(InputInjection, TextIsTypedWholeAsItsUtf8) {
    struct Case {
        const char* name;
        std::string text;
        Lines expected;
    };
    const Case cases[] = {
        {"longer than a UTF-16 chunk",
         "Pack my box with five dozen liquor jugs, now!",
         {"text Pack my box with five dozen liquor jugs, now!"}},
        {"beyond the basic plane", "你好 😀 e\u0301", {"text 你好 😀 e\u0301"}},
        {"256 scalars", std::string(255, 'a') + "😀", {"text " + std::string(255, 'a') + "😀"}},
        {"257 scalars", std::string(257, 'a'), {}},
        {"not UTF-8", "a\xC0\x80", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.events.clear();
        send(json{{"type", "input"}, {"kind", "text"}, {"text", c.text}});
        EXPECT_EQ(posted(), c.expected);
    }
}

TEST_F(InputInjection, HundredMessagesPerWindowAndTheRestReleaseAndAreDropped) {
    // The window starts with the first message after the last one ran out, not on a clock second.
    loop.advance(5.25);
    send(down(0));  // window starts at 5.25
    for (int i = 0; i < 98; ++i) send(move());
    // Refused messages count too: this is the 100th.
    send(json{{"type", "input"}, {"kind", "jump"}});
    ASSERT_EQ(events.events.size(), 99u);

    events.events.clear();
    send(move(1, 1));  // the 101st: lets go of the held button where the pointer was, and is dropped
    EXPECT_EQ(posted(), Lines{"leftUp left 110,70"});

    loop.advance(0.999);
    events.events.clear();
    send(down(2));  // still the same window: dropped, nothing held to let go
    EXPECT_EQ(posted(), Lines{});

    loop.advance(0.001);  // one second after the window began
    send(down(2));
    EXPECT_EQ(posted(), Lines{"rightDown right 110,70"});
}

// The window runs on across pairings: a new session does not get a fresh allowance.
TEST_F(InputInjection, TheRateWindowOutlivesTheSession) {
    for (int i = 0; i < 100; ++i) send(move());
    session = std::make_unique<InputSession>(events, rate, loop);
    events.events.clear();
    send(move());
    EXPECT_EQ(posted(), Lines{});
    loop.advance(1);
    send(move());
    EXPECT_EQ(posted(), Lines{"moved left 110,70"});
}

}  // namespace
}  // namespace rh
