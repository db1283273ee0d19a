// The XTest poster against a private Xvfb, checked by what a client window receives from the server.
#include "platform/linux/x11/xtest_event_poster.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/input_rules.h"
#include "platform/linux/keysyms.h"
#include "tests/support/processes.h"
#include "tests/support/virtual_main_loop.h"
#include "tests/support/x_input_watcher.h"

namespace rh {
namespace {

using Watcher = test::XInputWatcher;
using Delivered = Watcher::Delivered;
using Type = Delivered::Type;
using Mouse = EventPoster::MouseEvent;

// The limit both for events to arrive and for setxkbmap to finish.
constexpr double waitSeconds = 10;

// "+name" for a key press, "-name" for a release, by the keysym the press or release carried.
std::vector<std::string> keyStrokes(const std::vector<Delivered>& events) {
    // Pointer events are left out, so a test can compare plain key sequences even if the pointer
    // moved.
    std::vector<std::string> strokes;
    for (const auto& e : events) {
        if (e.type != Type::keyPress && e.type != Type::keyRelease) continue;
        strokes.push_back(
            std::string(e.type == Type::keyPress ? "+" : "-").append(Watcher::keysymName(e.keysym)));
    }
    return strokes;
}

class XTestPoster : public ::testing::Test {
protected:
    // The watcher is optional so that setKeyboard() can replace it during a test.
    void SetUp() override { watcher.emplace(xvfb.display()); }

    // Everything delivered since the last clear(), including all that the posts so far caused.
    std::vector<Delivered> delivered() { return watcher->delivered(waitSeconds); }
    // Changes the layout from outside, as a desktop would, while the poster stays connected and
    // has to follow. The new watcher starts with no events, so what was delivered before is lost.
    void setKeyboard(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"setxkbmap", "-display", xvfb.display()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        test::ChildProcess setxkbmap(argv, {});
        ASSERT_EQ(setxkbmap.wait(waitSeconds), 0);
        // The watcher follows the mapping from the moment it starts.
        watcher.reset();
        watcher.emplace(xvfb.display());
    }
    // The release names no modifiers. The poster itself has to let go of those it pressed with the
    // key.
    void press(std::string_view key, Modifiers modifiers = {}) {
        EXPECT_TRUE(poster.postKey(key, true, modifiers)) << key;
        EXPECT_TRUE(poster.postKey(key, false, {})) << key;
    }

    // The order matters: the poster needs the server and the loop, and as members are destroyed in
    // reverse, both still exist when it goes.
    test::XvfbServer xvfb{1280, 800};
    test::VirtualMainLoop loop;
    XTestEventPoster poster{loop, xvfb.display()};
    std::optional<Watcher> watcher;
};

TEST_F(XTestPoster, MainDisplayIsThePrimaryOutputOrTheWholeScreen) {
    ASSERT_TRUE(poster.connected());
    EXPECT_EQ(poster.mainDisplayBounds(), (DisplayRect{0, 0, 1280, 800}));
    // The poster is not rebuilt after the change, so the next answer has to reflect the new
    // output.
    watcher->setPrimaryOutput(100, 50, 640, 480);
    EXPECT_EQ(poster.mainDisplayBounds(), (DisplayRect{100, 50, 640, 480}));

    // No server answers on this display. The poster can still be built, and each call then reports
    // failure by its return value.
    XTestEventPoster nowhere(loop, ":65000");
    EXPECT_FALSE(nowhere.connected());
    EXPECT_EQ(nowhere.mainDisplayBounds(), std::nullopt);
    EXPECT_FALSE(nowhere.postMouse(Mouse::moved, {1, 1}, EventPoster::MouseButton::left));
    EXPECT_FALSE(nowhere.postKey("KeyA", true, {}));
    EXPECT_FALSE(nowhere.postText("a"));
    EXPECT_FALSE(nowhere.postScroll(1));
}

TEST_F(XTestPoster, PointerLandsOnTheMappedPixel) {
    struct Case {
        double x;
        double y;
        int pixelX;
        int pixelY;
    };
    // The bounds are asked for again in each case, so the same code serves the whole screen and
    // the later primary output.
    const auto moveTo = [&](const Case& c) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        const auto bounds = poster.mainDisplayBounds();
        ASSERT_TRUE(bounds);
        const auto point = InputRules::point(c.x, c.y, *bounds);
        ASSERT_TRUE(point);
        // Cleared just before the move, so the last event is the one this case caused.
        watcher->clear();
        ASSERT_TRUE(poster.postMouse(Mouse::moved, *point, EventPoster::MouseButton::left));
        const auto events = delivered();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().x, c.pixelX);
        EXPECT_EQ(events.back().y, c.pixelY);
    };
    // 0 is the first pixel and 1 the last one; 0.5 of 1279 rounds to 640.
    for (const Case& c : {Case{0, 0, 0, 0}, Case{1, 1, 1279, 799}, Case{0.5, 0.25, 640, 200}}) moveTo(c);
    watcher->setPrimaryOutput(100, 50, 640, 480);
    // The far corner is the offset plus the size minus one: 100 + 639 = 739 and 50 + 479 = 529.
    for (const Case& c : {Case{0, 0, 100, 50}, Case{1, 1, 739, 529}}) moveTo(c);
}

TEST_F(XTestPoster, ButtonsPressAndLetGoWhereThePointerIs) {
    struct Case {
        Mouse down;
        Mouse up;
        unsigned int button;
    };
    // X numbers the left button 1 and the right one 3. The last argument stays left in both cases,
    // so the button has to follow from the event type.
    for (const Case& c :
         {Case{Mouse::leftDown, Mouse::leftUp, 1}, Case{Mouse::rightDown, Mouse::rightUp, 3}}) {
        SCOPED_TRACE(c.button);
        watcher->clear();
        EXPECT_TRUE(poster.postMouse(c.down, {300, 200}, EventPoster::MouseButton::left));
        EXPECT_TRUE(poster.postMouse(c.up, {300, 200}, EventPoster::MouseButton::left));
        std::vector<Delivered> buttons;
        for (const auto& e : delivered()) {
            // Posting a button also places the pointer, which may arrive as motion first.
            if (e.type != Type::motion) buttons.push_back(e);
        }
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_EQ(buttons[0].type, Type::buttonPress);
        EXPECT_EQ(buttons[1].type, Type::buttonRelease);
        for (const auto& e : buttons) {
            EXPECT_EQ(e.button, c.button);
            EXPECT_EQ(e.x, 300);
            EXPECT_EQ(e.y, 200);
        }
    }

    // A drag is motion while the button is held.
    watcher->clear();
    EXPECT_TRUE(poster.postMouse(Mouse::leftDown, {10, 10}, EventPoster::MouseButton::left));
    EXPECT_TRUE(poster.postMouse(Mouse::leftDragged, {400, 300}, EventPoster::MouseButton::left));
    EXPECT_TRUE(poster.postMouse(Mouse::leftUp, {400, 300}, EventPoster::MouseButton::left));
    const auto events = delivered();
    // Guards the index below, which takes the event before the last one.
    ASSERT_GE(events.size(), 3u);
    // The release comes last, so the event before it must be the drag itself, already at its end
    // point.
    const auto& drag = events[events.size() - 2];
    EXPECT_EQ(drag.type, Type::motion);
    EXPECT_EQ(drag.x, 400);
    EXPECT_EQ(drag.y, 300);
    // The server sets bit 8 (256) in the state while button 1 is down; without it a client would
    // see a plain move.
    EXPECT_NE(drag.state & (1u << 8), 0u) << "Button1Mask while dragging";
    EXPECT_EQ(events.back().type, Type::buttonRelease);
    EXPECT_EQ(events.back().x, 400);
}

// X has no scroll amount for the core wheel: one line is one press and release, of button 4 for up
// and 5 for down.
TEST_F(XTestPoster, ScrollLinesAreWheelClicks) {
    EXPECT_TRUE(poster.postScroll(3));
    // Zero lines succeed and send nothing, as the counts below show: 3 + 2 clicks.
    EXPECT_TRUE(poster.postScroll(0));
    EXPECT_TRUE(poster.postScroll(-2));
    std::vector<unsigned int> presses;
    std::size_t releases = 0;
    for (const auto& e : delivered()) {
        if (e.type == Type::buttonPress) presses.push_back(e.button);
        releases += e.type == Type::buttonRelease;
    }
    EXPECT_EQ(presses, (std::vector<unsigned int>{4, 4, 4, 5, 5}));
    EXPECT_EQ(releases, 5u);
}

// Presses each known key once and compares the whole sequence in the order of the key table.
TEST_F(XTestPoster, EveryKeyPressesItsKeyOnTheKeyboard) {
    // The names whose keysym cannot be derived from the key name itself.
    const std::map<std::string, std::string> named = {
        {"Enter", "Return"},   {"Escape", "Escape"},    {"Backspace", "BackSpace"}, {"Tab", "Tab"},
        {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}, {"ArrowUp", "Up"},          {"ArrowDown", "Down"},
        {"Space", "space"},    {"Delete", "Delete"},    {"Home", "Home"},           {"End", "End"},
        {"PageUp", "Prior"},   {"PageDown", "Next"},
    };
    std::vector<std::string> expected;
    for (const auto& [name, code] : InputRules::keys()) {
        press(name);
        std::string symbol;
        if (name.starts_with("Key")) {
            // "KeyQ" gives 'Q' - 'A' = 16 and so "q"; lowercase, because no Shift is held.
            symbol = std::string(1, static_cast<char>(name[3] - 'A' + 'a'));
        } else if (name.starts_with("Digit")) {
            symbol = name.substr(5);
        } else {
            // at() throws for a name not listed, so a key added to the rules needs its keysym
            // here.
            symbol = named.at(name);
        }
        expected.push_back("+" + symbol);
        expected.push_back("-" + symbol);
    }
    EXPECT_EQ(keyStrokes(delivered()), expected);
}

// Compares key codes instead of keysyms, so it checks the physical key whatever character the
// layout puts on it.
TEST_F(XTestPoster, EveryLinuxKeyNamePressesTheKeyOfItsEvdevCode) {
    // Under the evdev rules an X key code is the evdev code + 8.
    setKeyboard({"-rules", "evdev", "-layout", "us"});
    std::vector<unsigned int> expected;
    for (const LinuxKey& key : linuxKeys) {
        press(key.name);
        // Added twice, for the press and for the release: an evdev code of 30 is expected as 38,
        // 38.
        expected.push_back(static_cast<unsigned int>(key.evdev) + 8);
        expected.push_back(static_cast<unsigned int>(key.evdev) + 8);
    }
    std::vector<unsigned int> arrived;
    for (const auto& e : delivered()) {
        if (e.type == Type::keyPress || e.type == Type::keyRelease) arrived.push_back(e.keycode);
    }
    EXPECT_EQ(arrived, expected);

    watcher->clear();
    // An unknown name is refused for press and release alike, and the server gets no key event
    // from it.
    EXPECT_FALSE(poster.postKey("KeyAA", true, {}));
    EXPECT_FALSE(poster.postKey("KeyAA", false, {}));
    EXPECT_TRUE(keyStrokes(delivered()).empty());
}

// The modifiers wrap the key and are let go in reverse order. Their own order is fixed: alt and
// control are given in that order, yet Control_L goes down first.
TEST_F(XTestPoster, ModifierKeysArePressedAroundTheKey) {
    struct Case {
        const char* key;
        Modifiers modifiers;
        std::vector<std::string> strokes;
    };
    const Case cases[] = {
        {"KeyA", {Modifier::shift}, {"+Shift_L", "+A", "-A", "-Shift_L"}},
        {"Digit1", {}, {"+1", "-1"}},
        {"KeyA", {Modifier::meta}, {"+Super_L", "+a", "-a", "-Super_L"}},
        {"KeyC",
         {Modifier::alt, Modifier::control},
         {"+Control_L", "+Alt_L", "+c", "-c", "-Alt_L", "-Control_L"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        watcher->clear();
        press(c.key, c.modifiers);
        EXPECT_EQ(keyStrokes(delivered()), c.strokes);
    }
}

// Key names stand for positions, so what they type depends on the layout in force.
TEST_F(XTestPoster, KeysFollowTheKeyboardDescriptionNotTheLayout) {
    // The A position gives q on a French keyboard, and the 1 position an ampersand.
    setKeyboard({"-layout", "fr"});
    press("KeyA");
    press("Digit1");
    EXPECT_EQ(keyStrokes(delivered()), (std::vector<std::string>{"+q", "-q", "+ampersand", "-ampersand"}));

    // Another set of key codes puts the arrow keys elsewhere; they are found by their names.
    const auto leftKeycode = [&] {
        watcher->clear();
        press("ArrowLeft");
        const auto events = delivered();
        EXPECT_EQ(keyStrokes(events), (std::vector<std::string>{"+Left", "-Left"}));
        // Zero for no events keeps front() from being called on an empty list; the stroke check
        // above has failed by then.
        return events.empty() ? 0u : events.front().keycode;
    };
    setKeyboard({"-rules", "evdev", "-layout", "us"});
    const unsigned int evdev = leftKeycode();
    setKeyboard({"-rules", "base", "-layout", "us"});
    const unsigned int base = leftKeycode();
    // Differing codes prove that the two rule sets really disagree, so finding Left twice cannot
    // come from one fixed code.
    EXPECT_NE(evdev, base);
}

TEST_F(XTestPoster, TextArrivesAsItsCharactersAndTheMappingIsRestored) {
    struct Case {
        const char* name;
        std::string text;
        std::u32string characters;
        // Whether a client that looks keys up only when it reads them still finds each character.
        bool lateClientsReadAll;
    };
    const Case cases[] = {
        {"ASCII, Chinese and an emoji", "Hi, 你好 😀!", U"Hi, 你好 😀!", true},
        {"characters repeated after others", "好好好好好好好好好好 aAa 好好好好好好好",
         U"好好好好好好好好好好 aAa 好好好好好好好", true},
        // The keyboard has fewer spare key codes than this: the first bindings give way to the
        // last ones, so only the server's order of events tells what was typed.
        {"more distinct characters than spare key codes", "天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往秋收冬藏",
         U"天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往秋收冬藏", false},
    };
    // Taken before any text is posted, as the state the keyboard must return to.
    const auto original = watcher->keyboardMapping();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watcher->clear();
        EXPECT_TRUE(poster.postText(c.text));
        std::vector<unsigned long> typed;
        std::vector<unsigned long> lookedUp;
        std::size_t presses = 0;
        std::size_t releases = 0;
        for (const auto& e : delivered()) {
            presses += e.type == Type::keyPress;
            releases += e.type == Type::keyRelease;
            // Shift is pressed as a helper for characters such as "H", so it is left out of the
            // typed characters but still counts as a press and a release.
            if (e.type != Type::keyPress || e.keysym == Watcher::keysym("Shift_L")) continue;
            typed.push_back(e.keysym);
            lookedUp.push_back(e.lookedUp);
        }
        std::vector<unsigned long> expected;
        // One keysym per code point: the first text has 9, with the emoji counting once although
        // it takes four bytes in UTF-8.
        for (const char32_t character : c.characters) expected.push_back(Watcher::keysymOf(character));
        EXPECT_EQ(typed, expected);
        if (c.lateClientsReadAll) {
            EXPECT_EQ(lookedUp, expected);
        }
        // No key may stay down after a text, or it would repeat or change what follows.
        EXPECT_EQ(presses, releases);
    }

    // The bindings stay for two seconds after the last text, then the mapping is as it was.
    loop.advance(1.9);
    // The loop's clock moves when advanced, so the test stands at 1.9 s here and at exactly 2 s
    // after the next step.
    EXPECT_NE(watcher->keyboardMapping(), original);
    loop.advance(0.1);
    EXPECT_EQ(watcher->keyboardMapping(), original);
}

// Ends a poster while its text bindings and a Shift are still in use, to check what its destructor
// puts back.
TEST_F(XTestPoster, APosterThatGoesLeavesTheKeyboardAsItFoundIt) {
    const auto original = watcher->keyboardMapping();
    {
        // A second poster on the same server and loop, whose lifetime the braces control.
        XTestEventPoster leaving(loop, xvfb.display());
        EXPECT_TRUE(leaving.postText("你"));
        EXPECT_TRUE(leaving.postKey("KeyA", true, {Modifier::shift}));
        EXPECT_NE(watcher->keyboardMapping(), original);
    }
    // Restored at once, without advancing the loop: the destructor does not leave it to the timer.
    EXPECT_EQ(watcher->keyboardMapping(), original);
    // The key was pressed without a release, so Shift was still held. Its release at the end comes
    // from the poster going away.
    EXPECT_EQ(keyStrokes(delivered()),
              (std::vector<std::string>{"+U4F60", "-U4F60", "+Shift_L", "+A", "-Shift_L"}));
    loop.advance(5);  // the timer of the poster that went must not fire
}

}  // namespace
}  // namespace rh
