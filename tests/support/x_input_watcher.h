#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rh::test {

// An X client for input tests: an override-redirect window covering the screen that holds the
// keyboard focus and records the pointer, button and key events the server delivers to it.
//
// A key event also carries the keysym that the core keyboard mapping gave its key code at the
// moment the server handled it (the second keysym of the key when Shift was down). The mapping is
// read when the watcher starts and then followed through the RECORD extension, request by
// request, so a key code that was bound to a keysym only for the length of one press still reads
// as the character it typed. Mapping changes made through XKB requests (setxkbmap) are not
// followed: change the layout before creating the watcher.
class XInputWatcher {
public:
    struct Delivered {
        enum class Type { motion, buttonPress, buttonRelease, keyPress, keyRelease };
        Type type = Type::motion;
        int x = 0;  // the pointer, in root coordinates
        int y = 0;
        unsigned int button = 0;
        unsigned int keycode = 0;
        unsigned int state = 0;
        unsigned long keysym = 0;  // key events only; 0 when the server's record did not match
        // Key events only: what XLookupString gave when the watcher read the event, the way an
        // ordinary client translates keys (with the mapping it had refreshed by then).
        unsigned long lookedUp = 0;
    };

    // Throws std::runtime_error when the display, the window or RECORD cannot be set up in time.
    explicit XInputWatcher(const std::string& display);
    ~XInputWatcher();
    XInputWatcher(const XInputWatcher&) = delete;
    XInputWatcher& operator=(const XInputWatcher&) = delete;

    // Every event delivered since the last clear(), in order. A round trip to the server comes
    // first: its answer follows every event the server sent before, so the events of a post that
    // has returned are all in. Key events then wait at most `seconds` for the server's record.
    std::vector<Delivered> delivered(double seconds);
    // Forgets what has been delivered so far.
    void clear();

    // The core keyboard mapping as the server has it now: every keysym of every key code.
    std::vector<unsigned long> keyboardMapping();
    // Makes the display's first RandR output the primary one, shown at this rectangle of the screen.
    void setPrimaryOutput(int x, int y, unsigned int width, unsigned int height);

    // XStringToKeysym and XKeysymToString ("?" for a keysym without a name).
    static unsigned long keysym(const std::string& name);
    static std::string keysymName(unsigned long keysym);
    // The keysym of a character: Latin-1 code points, else 0x01000000 plus the code point.
    static unsigned long keysymOf(char32_t character);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace rh::test
