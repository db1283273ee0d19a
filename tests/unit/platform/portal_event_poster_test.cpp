/*
 * Checks how key names, text and pointer events become remote desktop calls. The table tests tie
 * key names to XKB names and evdev codes, and text to Unicode scalars. The poster tests run
 * against a recorder that turns calls into lines of text, so the exact order of presses and
 * releases can be compared. The poster remembers the modifiers it holds between calls and releases
 * them when it is destroyed, so the main test ends its life before comparing.
 */
#include "platform/linux/wayland/portal_event_poster.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/linux/keysyms.h"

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
        // The call is recorded even when it is then reported as not sent.
        calls.push_back(std::move(call));
        return sends;
    }
    std::vector<std::string> calls;
    bool sends = true;
};

TEST(LinuxKeys, NamesMapToTheirXkbKeyAndEvdevCode) {
    struct Case {
        const char* name;
        const char* xkbName;
        std::int32_t evdev;
    };
    const Case cases[] = {
        {"KeyA", "AC01", 30},         {"KeyQ", "AD01", 16},          {"KeyZ", "AB01", 44},
        {"Digit1", "AE01", 2},        {"Digit0", "AE10", 11},        {"ShiftLeft", "LFSH", 42},
        {"ControlRight", "RCTL", 97}, {"AltRight", "RALT", 100},     {"MetaLeft", "LWIN", 125},
        {"CapsLock", "CAPS", 58},     {"ArrowUp", "UP", 103},        {"ArrowLeft", "LEFT", 105},
        {"F1", "FK01", 59},           {"F10", "FK10", 68},           {"F11", "FK11", 87},
        {"F12", "FK12", 88},          {"Numpad0", "KP0", 82},        {"Numpad7", "KP7", 71},
        {"NumpadEnter", "KPEN", 96},  {"NumpadDivide", "KPDV", 98},  {"Enter", "RTRN", 28},
        {"Backquote", "TLDE", 41},    {"IntlBackslash", "LSGT", 86}, {"ContextMenu", "COMP", 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = linuxKey(c.name);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->xkbName, c.xkbName);
        EXPECT_EQ(key->evdev, c.evdev);
    }
    // Names must match exactly: case, a trailing space and a bare prefix all count, and an XKB
    // name is not accepted in place of a key name.
    for (const char* unknown : {"", "keya", "KeyA ", "F13", "Numpad", "Shift", "AC01"}) {
        EXPECT_FALSE(linuxKey(unknown)) << '"' << unknown << '"';
    }
}

TEST(LinuxKeys, NoTwoNamesShareAKey) {
    std::set<std::string_view> names;
    std::set<std::string_view> xkbNames;
    std::set<std::int32_t> codes;
    // A set drops duplicates, so a value shared by two entries would leave its set smaller than
    // the table.
    for (const LinuxKey& key : linuxKeys) {
        names.insert(key.name);
        xkbNames.insert(key.xkbName);
        codes.insert(key.evdev);
    }
    EXPECT_EQ(names.size(), std::size(linuxKeys));
    EXPECT_EQ(xkbNames.size(), std::size(linuxKeys));
    EXPECT_EQ(codes.size(), std::size(linuxKeys));
}

TEST(LinuxKeys, TextDecodesToScalarsWithInvalidBytesReplaced) {
    EXPECT_EQ(scalarsOf("a\u00e9\u4e2d\U0001F600"), U"a\u00e9\u4e2d\U0001F600");
    // An overlong slash, a lone continuation byte and a surrogate's encoding each become U+FFFD.
    EXPECT_EQ(scalarsOf("\xC0\xAFx\x80\xED\xA0\x80"), U"\uFFFD\uFFFDx\uFFFD\uFFFD\uFFFD\uFFFD");
}

TEST(PortalEventPoster, PostsPointerKeysTextAndWheelAsTheCompositorWantsThem) {
    RecordingInput input;
    {
        PortalEventPoster poster(input);
        EXPECT_TRUE(
            poster.postMouse(EventPoster::MouseEvent::leftDown, {100, 200}, EventPoster::MouseButton::left));
        EXPECT_TRUE(
            poster.postMouse(EventPoster::MouseEvent::rightUp, {5, 6}, EventPoster::MouseButton::right));
        // Modifiers go down before the key, shift (42) ahead of meta (125) although meta is
        // written first here. On the way up the key goes first, then the modifiers in reverse
        // order.
        EXPECT_TRUE(poster.postKey("KeyA", true, {Modifier::meta, Modifier::shift}));
        EXPECT_TRUE(poster.postKey("KeyA", false, {}));
        // Text goes out as keysyms, not key codes. The first character is U+00E9, in Latin-1,
        // where the keysym equals the code point, 233; the second lies beyond Latin-1, so
        // 0x01000000 is combined with its code point 0x4E2D.
        EXPECT_TRUE(poster.postText("é中"));
        // The sign is turned round on the way out: 3 becomes -3. The scroll of 0 that follows
        // succeeds without any call.
        EXPECT_TRUE(poster.postScroll(3));
        EXPECT_TRUE(poster.postScroll(0));
        EXPECT_TRUE(poster.postKey("F5", true, {Modifier::control, Modifier::alt}));
        // Control is still listed, so it stays down, and the Numpad7 press below sends no second
        // press of key 29.
        EXPECT_TRUE(poster.postKey("F5", false, {Modifier::control}));
        EXPECT_TRUE(poster.postKey("Numpad7", true, {Modifier::control}));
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
        "key 56 down",
        "key 63 down",
        "key 63 up",
        "key 56 up",  // only the modifier the key-up leaves out
        "key 71 down",
        "key 29 up",  // the poster goes: the modifier it still holds is let go
    };
    EXPECT_EQ(input.calls, expected);
}

TEST(PortalEventPoster, ReportsCallsThatCouldNotBeSentAndKeysItDoesNotKnow) {
    RecordingInput input;
    PortalEventPoster poster(input);
    EXPECT_FALSE(poster.postKey("KeyAA", true, {Modifier::alt}));
    EXPECT_EQ(input.calls, std::vector<std::string>{"key 56 down"})
        << "the modifiers are still held as asked";
    EXPECT_FALSE(poster.postKey("KeyAA", false, {}));
    // The input still accepts calls here, so the refusal of an infinite coordinate comes from the
    // poster itself.
    EXPECT_FALSE(
        poster.postMouse(EventPoster::MouseEvent::moved, {1.0 / 0.0, 0}, EventPoster::MouseButton::left));
    // From here on the input reports its calls as not sent, and that result must come back through
    // scroll, text and pointer alike.
    input.sends = false;
    EXPECT_FALSE(poster.postScroll(-1));
    EXPECT_FALSE(poster.postText("a"));
    EXPECT_FALSE(poster.postMouse(EventPoster::MouseEvent::moved, {1, 1}, EventPoster::MouseButton::left));
}

}  // namespace
}  // namespace rh
