/*
 * Watches the input on an X display from two sides and joins the results. A window covering the
 * screen receives events as an ordinary client would, while the RECORD extension reports key
 * events and keyboard mapping changes as the server handles them. Both streams are read on the
 * caller's thread whenever State pumps its connections; there is no thread in the background.
 * Delivered key events are then paired with the records by position, which gives each the keysym
 * in force when the server handled it. The constructor must have the record running before it
 * reads the mapping.
 */
#include "tests/support/x_input_watcher.h"

#include "platform/linux/x11/x_display.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/record.h>
// clang-format on

namespace rh::test {

namespace {

using Clock = std::chrono::steady_clock;

using DisplayHandle = XDisplayHandle;

// Opened as the program opens its own connections, since the host's run beside it.
DisplayHandle open(const std::string& name) {
    DisplayHandle display = openXDisplay(name, [](Display* d) {
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        XRRQueryExtension(d, &event, &error);
        XRecordQueryVersion(d, &major, &minor);
    });
    if (!display) throw std::runtime_error("cannot open display " + name);
    return display;
}

// A key event as the server handled it, with the keysym the mapping gave it then.
struct RecordedKey {
    bool press = false;
    unsigned int keycode = 0;
    unsigned long keysym = 0;
};

}  // namespace

// Lives behind a unique_ptr because RECORD's callback is given its raw address, which must not
// change. The data connection is kept for the record's replies; other requests go through the
// window and control connections.
struct XInputWatcher::State {
    DisplayHandle window;   // the watching client
    DisplayHandle control;  // RECORD's control connection
    DisplayHandle data;     // RECORD's data connection, which the context's replies arrive on
    Window surface = None;
    XRecordContext context = 0;
    bool recording = false;
    bool recordEnded = false;

    int minKeycode = 0;
    std::vector<std::vector<KeySym>> mapping;  // by key code - minKeycode
    // Never trimmed: clearedKeys is an index into it, so removing entries would shift the pairing
    // in matchKeys().
    std::vector<RecordedKey> recorded;
    std::vector<Delivered> delivered;
    // Key events delivered before the last clear(): the records of the ones still delivered start there.
    std::size_t clearedKeys = 0;

    // Uses the first two keysyms of a key only: the second with Shift, or the first when the
    // second is missing. With minKeycode 8, key code 38 is row 30. A code below the minimum would
    // wrap around in the subtraction, hence the separate check.
    KeySym keysymAt(unsigned int keycode, bool shift) const {
        const auto index = static_cast<std::size_t>(keycode) - static_cast<std::size_t>(minKeycode);
        if (keycode < static_cast<unsigned int>(minKeycode) || index >= mapping.size()) return NoSymbol;
        const auto& symbols = mapping[index];
        if (shift && symbols.size() > 1 && symbols[1] != NoSymbol) return symbols[1];
        return symbols.empty() ? NoSymbol : symbols[0];
    }

    // Keeps `mapping` in step with the server as changes pass by in the record, so that a key
    // event recorded after a change gets the new keysym. While `mapping` is still empty, during
    // construction, the index check drops the change.
    void changeMapping(const unsigned char* request, std::size_t bytes) {
        // xChangeKeyboardMappingReq, followed by keyCodes * keySymsPerKeyCode CARD32 keysyms.
        if (bytes < 8) return;
        const unsigned int count = request[1];
        const unsigned int first = request[4];
        const unsigned int per = request[5];
        if (bytes < 8 + 4ul * count * per) return;
        for (unsigned int i = 0; i < count; ++i) {
            std::vector<KeySym> symbols;
            for (unsigned int j = 0; j < per; ++j) {
                std::uint32_t symbol = 0;
                // Keysyms follow the 8-byte header row by row. For two keys with two keysyms each,
                // the second key's first keysym (i = 1, j = 0) is at byte 8 + 4 * 2 = 16. memcpy
                // avoids reading through a pointer that may be misaligned.
                std::memcpy(&symbol, request + 8 + 4 * (i * per + j), 4);
                symbols.push_back(symbol);
            }
            const auto index = static_cast<std::size_t>(first + i) - static_cast<std::size_t>(minKeycode);
            if (first + i >= static_cast<unsigned int>(minKeycode) && index < mapping.size())
                mapping[index] = symbols;
        }
    }

    // Called from XRecordProcessReplies() for each piece of recorded data, in the order the server
    // sent it. That order is what lets a mapping change take effect between two key events. The
    // data belongs to the callback and is freed on every path.
    static void intercept(XPointer closure, XRecordInterceptData* data) {
        auto* self = reinterpret_cast<State*>(closure);
        const auto* bytes = data->data;
        // data_len counts units of 4 bytes: a 32-byte event has a data_len of 8.
        const std::size_t length = data->data_len * 4;
        if (data->category == XRecordStartOfData) {
            self->recording = true;
        } else if (data->category == XRecordEndOfData) {
            self->recordEnded = true;
        } else if (data->category == XRecordFromClient && length > 0 && bytes[0] == X_ChangeKeyboardMapping) {
            self->changeMapping(bytes, length);
        } else if (data->category == XRecordFromServer && length >= sizeof(xEvent)) {
            xEvent event;
            std::memcpy(&event, bytes, sizeof event);
            // The top bit marks events made with SendEvent and is not part of the type.
            const int type = event.u.u.type & 0x7F;
            if (type == KeyPress || type == KeyRelease) {
                const unsigned int keycode = event.u.u.detail;
                const bool shift = (event.u.keyButtonPointer.state & ShiftMask) != 0;
                // Resolved now rather than when asked for, because the same key code may be mapped
                // to something else by then.
                self->recorded.push_back({type == KeyPress, keycode, self->keysymAt(keycode, shift)});
            }
        }
        XRecordFreeData(data);
    }

    // The keysym a normal client would compute, from Xlib's own copy of the mapping and the
    // event's modifiers. It can differ from the recorded keysym if the mapping changed in between.
    static KeySym lookUp(XKeyEvent& event) {
        KeySym symbol = NoSymbol;
        char text[16];
        XLookupString(&event, text, sizeof text, &symbol, nullptr);
        return symbol;
    }

    void readWindowEvents() {
        // XPending() also counts what it can read from the connection without waiting, so this
        // drains the queue and never blocks.
        while (XPending(window.get()) > 0) {
            XEvent event;
            XNextEvent(window.get(), &event);
            Delivered d;
            switch (event.type) {
                case MotionNotify:
                    d.type = Delivered::Type::motion;
                    d.x = event.xmotion.x_root;
                    d.y = event.xmotion.y_root;
                    d.state = event.xmotion.state;
                    break;
                case ButtonPress:
                case ButtonRelease:
                    d.type = event.type == ButtonPress ? Delivered::Type::buttonPress
                                                       : Delivered::Type::buttonRelease;
                    d.x = event.xbutton.x_root;
                    d.y = event.xbutton.y_root;
                    d.button = event.xbutton.button;
                    d.state = event.xbutton.state;
                    break;
                case KeyPress:
                case KeyRelease:
                    d.type = event.type == KeyPress ? Delivered::Type::keyPress : Delivered::Type::keyRelease;
                    d.x = event.xkey.x_root;
                    d.y = event.xkey.y_root;
                    d.keycode = event.xkey.keycode;
                    d.state = event.xkey.state;
                    d.lookedUp = lookUp(event.xkey);
                    break;
                case MappingNotify:
                    // Without this Xlib would go on using its old copy of the mapping in lookUp().
                    // The `continue` moves on to the next event, so nothing is added to
                    // `delivered`.
                    XRefreshKeyboardMapping(&event.xmapping);
                    continue;
                default:
                    continue;
            }
            delivered.push_back(d);
        }
    }

    // Reads what has arrived on both connections, waiting at most until `deadline` for more.
    void pump(Clock::time_point deadline) {
        // Done before polling because Xlib may already hold data in its own queues, which poll()
        // on the socket would not show.
        XRecordProcessReplies(data.get());
        readWindowEvents();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd fds[2] = {{ConnectionNumber(window.get()), POLLIN, 0},
                         {ConnectionNumber(data.get()), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 50)));
        XRecordProcessReplies(data.get());
        readWindowEvents();
    }

    template <class Done>
    bool pumpUntil(Done done, double seconds) {
        const auto deadline = Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
        for (;;) {
            // Pumps before the first check, so what has already arrived is read even when
            // `seconds` is 0.
            pump(deadline);
            if (done()) return true;
            if (Clock::now() >= deadline) return false;
        }
    }

    // Gives each delivered key event the keysym of the server's record of the same key event.
    void matchKeys() {
        std::size_t next = clearedKeys;
        for (auto& d : delivered) {
            if (d.type != Delivered::Type::keyPress && d.type != Delivered::Type::keyRelease) continue;
            if (next < recorded.size() && recorded[next].keycode == d.keycode &&
                recorded[next].press == (d.type == Delivered::Type::keyPress)) {
                d.keysym = recorded[next].keysym;
            } else {
                d.keysym = 0;
            }
            ++next;
        }
    }

    std::size_t keyEvents() const {
        std::size_t count = 0;
        for (const auto& d : delivered) {
            count += d.type == Delivered::Type::keyPress || d.type == Delivered::Type::keyRelease;
        }
        return count;
    }
};

XInputWatcher::XInputWatcher(const std::string& display) : s_(std::make_unique<State>()) {
    s_->window = open(display);
    s_->control = open(display);
    s_->data = open(display);
    Display* d = s_->window.get();

    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    // Keeps a window manager from placing, framing or delaying the window, so that it covers the
    // screen from its top left corner.
    attributes.override_redirect = True;
    // The structure mask is there for the MapNotify awaited below; the others select the events to
    // be recorded in `delivered`.
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask;
    s_->surface =
        XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned int>(DisplayWidth(d, screen)),
                      static_cast<unsigned int>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d, s_->surface);
    XSync(d, False);
    bool mapped = false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Setting the focus on a window that is not viewable is an X error, so the map has to be
    // confirmed first. The check removes only the MapNotify and leaves other events queued.
    while (!mapped && Clock::now() < deadline) {
        XEvent event;
        if (XCheckTypedWindowEvent(d, s_->surface, MapNotify, &event)) {
            mapped = true;
        } else {
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
    }
    if (!mapped) throw std::runtime_error("the watcher's window was not mapped");
    // Key events go to the window with the focus, so the watcher needs it to see them.
    XSetInputFocus(d, s_->surface, RevertToPointerRoot, CurrentTime);
    XSync(d, False);

    int major = 0;
    int minor = 0;
    if (!XRecordQueryVersion(s_->control.get(), &major, &minor))
        throw std::runtime_error("no RECORD extension");
    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) throw std::runtime_error("XRecordAllocRange failed");
    range->core_requests.first = X_ChangeKeyboardMapping;
    range->core_requests.last = X_ChangeKeyboardMapping;
    // Press and release are adjacent event types, so this range takes in key events and no pointer
    // events.
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    s_->context = XRecordCreateContext(s_->control.get(), 0, &clients, 1, &range, 1);
    XFree(range);
    // The context is created on one connection and enabled on another, and the server keeps no
    // order between the two. The sync makes sure that it exists before the data connection names
    // it.
    XSync(s_->control.get(), False);
    if (s_->context == 0) throw std::runtime_error("XRecordCreateContext failed");
    // Returns without waiting; the callback runs later, when pump() processes the replies. The
    // server's start-of-data message sets `recording`.
    if (!XRecordEnableContextAsync(s_->data.get(), s_->context, &State::intercept,
                                   reinterpret_cast<XPointer>(s_.get()))) {
        throw std::runtime_error("XRecordEnableContextAsync failed");
    }
    XFlush(s_->data.get());
    if (!s_->pumpUntil([&] { return s_->recording; }, 5.0)) throw std::runtime_error("RECORD did not start");

    // The mapping is read once the record runs, so that no change can fall between the two.
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(s_->control.get(), &minKeycode, &maxKeycode);
    s_->minKeycode = minKeycode;
    int per = 0;
    KeySym* symbols = XGetKeyboardMapping(s_->control.get(), static_cast<KeyCode>(minKeycode),
                                          maxKeycode - minKeycode + 1, &per);
    if (symbols == nullptr) throw std::runtime_error("XGetKeyboardMapping failed");
    for (int code = 0; code <= maxKeycode - minKeycode; ++code) {
        // The reply is one flat array with `per` keysyms for each key code: with 7 per key, the
        // third key (code = 2) takes elements 14 to 20.
        s_->mapping.emplace_back(symbols + code * per, symbols + (code + 1) * per);
    }
    XFree(symbols);
    // Discards what reached the window during the setup, so that the first delivered() starts
    // empty.
    clear();
}

XInputWatcher::~XInputWatcher() {
    if (s_->context != 0) {
        if (s_->recording) {
            // Sent on the control connection, as the data connection is taken up by the running
            // record. The end-of-data message is awaited for up to 2 seconds, while State still
            // exists for the callback to write to.
            XRecordDisableContext(s_->control.get(), s_->context);
            XSync(s_->control.get(), False);
            s_->pumpUntil([&] { return s_->recordEnded; }, 2.0);
        }
        XRecordFreeContext(s_->control.get(), s_->context);
        XSync(s_->control.get(), False);
    }
}

std::vector<XInputWatcher::Delivered> XInputWatcher::delivered(double seconds) {
    // Once the server has answered, the events it sent this client before the answer are in Xlib's
    // queue.
    XSync(s_->window.get(), False);
    s_->readWindowEvents();
    // Key events are complete only with the server's record of them.
    s_->pumpUntil([&] { return s_->recorded.size() >= s_->clearedKeys + s_->keyEvents(); }, seconds);
    s_->matchKeys();
    return s_->delivered;
}

void XInputWatcher::clear() {
    XSync(s_->window.get(), False);
    s_->readWindowEvents();
    // Counts delivered events rather than records: a record of a cleared key may still be on its
    // way, and it will then fall before this index. The count has to be taken before the list is
    // emptied.
    s_->clearedKeys += s_->keyEvents();
    s_->delivered.clear();
}

std::vector<unsigned long> XInputWatcher::keyboardMapping() {
    Display* d = s_->control.get();
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(d, &minKeycode, &maxKeycode);
    int per = 0;
    KeySym* symbols =
        XGetKeyboardMapping(d, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &per);
    std::vector<unsigned long> mapping;
    if (symbols == nullptr) return mapping;
    // Asked afresh from the server and returned flat, ordered by key code: key codes 8 to 255 with
    // 7 keysyms each give 248 * 7 = 1736 entries. A failed request gives an empty vector.
    mapping.assign(symbols, symbols + (maxKeycode - minKeycode + 1) * per);
    XFree(symbols);
    return mapping;
}

void XInputWatcher::setPrimaryOutput(int x, int y, unsigned int width, unsigned int height) {
    Display* d = s_->control.get();
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    if (resources == nullptr || resources->noutput == 0 || resources->ncrtc == 0) {
        if (resources != nullptr) XRRFreeScreenResources(resources);
        throw std::runtime_error("no RandR output");
    }
    RROutput output = resources->outputs[0];
    std::string name = std::to_string(width) + "x" + std::to_string(height) + "-test";
    XRRModeInfo mode{};
    mode.width = width;
    mode.height = height;
    // Pixels per second for 60 frames, blanking included. For 1920x1080 the totals below are 2080
    // and 1125, so the clock is 60 * 2080 * 1125 = 140,400,000.
    mode.dotClock = 60ul * (width + 160) * (height + 45);
    mode.hSyncStart = width + 16;
    mode.hSyncEnd = width + 112;
    mode.hTotal = width + 160;
    mode.vSyncStart = height + 10;
    mode.vSyncEnd = height + 12;
    mode.vTotal = height + 45;
    // Points into `name`, which must therefore live until the mode has been created.
    mode.name = name.data();
    mode.nameLength = static_cast<unsigned int>(name.size());
    const RRMode id = XRRCreateMode(d, root, &mode);
    // An output accepts only modes on its own list, so the new mode is added before the CRTC is
    // switched to it.
    XRRAddOutputMode(d, output, id);
    const Status status =
        XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, x, y, id, RR_Rotate_0, &output, 1);
    XRRSetOutputPrimary(d, root, output);
    XSync(d, False);
    XRRFreeScreenResources(resources);
    // Checked last, so that the resources are freed on this path as well.
    if (status != RRSetConfigSuccess) throw std::runtime_error("XRRSetCrtcConfig failed");
}

unsigned long XInputWatcher::keysym(const std::string& name) {
    // An unknown name gives NoSymbol, which is 0.
    return XStringToKeysym(name.c_str());
}

std::string XInputWatcher::keysymName(unsigned long keysym) {
    const char* name = XKeysymToString(keysym);
    return name != nullptr ? name : "?";
}

unsigned long XInputWatcher::keysymOf(char32_t character) {
    // Printable Latin-1 characters are their own keysyms: 'A' is 0x41. Others are the code point
    // with 0x01000000 added, so U+20AC becomes 0x010020AC; code points end at 0x10FFFF and never
    // reach that bit.
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF))
        return character;
    return 0x01000000ul | character;
}

}  // namespace rh::test
