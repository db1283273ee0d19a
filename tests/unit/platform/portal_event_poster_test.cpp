#include "platform/linux/wayland/portal_event_poster.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "input/input_rules.h"

namespace rh {
namespace {

// Records the remote desktop calls as text.
class RecordingInput final : public RemoteDesktopInput {
public:
    bool pointerMotion(double x, double y) override {
        return add("motion " + std::to_string(int(x)) + "," + std::to_string(int(y)));
    }
    bool pointerButton(std::int32_t b, bool p) override {
        return add("button " + std::to_string(b) + (p ? " down" : " up"));
    }
    bool pointerAxisSteps(std::int32_t s) override { return add("steps " + std::to_string(s)); }
    bool keyboardKeycode(std::int32_t k, bool p) override {
        return add("key " + std::to_string(k) + (p ? " down" : " up"));
    }
    bool keyboardKeysym(std::uint32_t k, bool p) override {
        return add("sym " + std::to_string(k) + (p ? " down" : " up"));
    }
    std::optional<DisplayRect> streamBounds() const override { return DisplayRect{0, 0, 1920, 1080}; }

    bool add(std::string call) {
        calls.push_back(std::move(call));
        return sends;
    }
    std::vector<std::string> calls;
    bool sends = true;
};

TEST(PortalEventPoster, EveryKeyOfTheRulesHasItsOwnEvdevCode) {
    std::set<std::int32_t> codes;
    for (const auto& [name, code] : InputRules::keys()) {
        const auto evdev = evdevKey(code);
        ASSERT_TRUE(evdev) << name;
        codes.insert(*evdev);
    }
    EXPECT_EQ(codes.size(), InputRules::keys().size());
    // A few by name: Enter, A, Z, 0, the arrows.
    EXPECT_EQ(evdevKey(InputRules::keys().at("Enter")), 28);
    EXPECT_EQ(evdevKey(InputRules::keys().at("KeyA")), 30);
    EXPECT_EQ(evdevKey(InputRules::keys().at("KeyZ")), 44);
    EXPECT_EQ(evdevKey(InputRules::keys().at("Digit0")), 11);
    EXPECT_EQ(evdevKey(InputRules::keys().at("ArrowLeft")), 105);
    EXPECT_FALSE(evdevKey(999));
}

TEST(PortalEventPoster, PostsPointerKeysTextAndWheelAsTheCompositorWantsThem) {
    RecordingInput input;
    {
        PortalEventPoster poster(input);
        EXPECT_TRUE(
            poster.postMouse(EventPoster::MouseEvent::leftDown, {100, 200}, EventPoster::MouseButton::left));
        EXPECT_TRUE(
            poster.postMouse(EventPoster::MouseEvent::rightUp, {5, 6}, EventPoster::MouseButton::right));
        EXPECT_TRUE(
            poster.postKey(InputRules::keys().at("KeyA"), true, InputRules::shift | InputRules::command));
        EXPECT_TRUE(poster.postKey(InputRules::keys().at("KeyA"), false, 0));
        EXPECT_TRUE(poster.postUnicode(u"é中", true));
        EXPECT_TRUE(poster.postUnicode(u"é中", false));
        EXPECT_TRUE(poster.postScroll(3));
        EXPECT_TRUE(poster.postScroll(0));
        EXPECT_TRUE(poster.postKey(InputRules::keys().at("Escape"), true, InputRules::control));
        EXPECT_EQ(poster.mainDisplayBounds()->width, 1920);
    }
    const std::vector<std::string> expected = {
        "motion 100,200",
        "button 272 down",
        "motion 5,6",
        "button 273 up",
        "key 42 down",
        "key 125 down",
        "key 30 down",
        "key 30 up",
        "key 125 up",
        "key 42 up",
        "sym 233 down",
        "sym 233 up",
        "sym " + std::to_string(0x01000000 | 0x4E2D) + " down",
        "sym " + std::to_string(0x01000000 | 0x4E2D) + " up",
        "steps -3",
        "key 29 down",
        "key 1 down",
        "key 29 up",  // the poster goes: the modifier it still holds is let go
    };
    EXPECT_EQ(input.calls, expected);
}

TEST(PortalEventPoster, ReportsCallsThatCouldNotBeSentAndKeysItDoesNotKnow) {
    RecordingInput input;
    PortalEventPoster poster(input);
    EXPECT_FALSE(poster.postKey(999, true, 0));
    EXPECT_FALSE(
        poster.postMouse(EventPoster::MouseEvent::moved, {1.0 / 0.0, 0}, EventPoster::MouseButton::left));
    input.sends = false;
    EXPECT_FALSE(poster.postScroll(-1));
    EXPECT_FALSE(poster.postUnicode(u"a", true));
    EXPECT_FALSE(poster.postMouse(EventPoster::MouseEvent::moved, {1, 1}, EventPoster::MouseButton::left));
}

}  // namespace
}  // namespace rh
