#include "platform/linux/x11/xtest_event_poster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/keysyms.h"
#include "platform/linux/x11/x_display.h"

// Last, for the macros of Xlib's internal header (it declares the extension error hooks).
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
// clang-format on

namespace rh {

namespace {

constexpr unsigned int leftButton = 1;
constexpr unsigned int rightButton = 3;
constexpr unsigned int wheelUp = 4;
constexpr unsigned int wheelDown = 5;

// How long key codes stay bound to typed characters after the last text. A client looks a key
// code up in the mapping it has when it gets to the key event, which may be well after the event
// was sent; unbinding at once would give it nothing for the character.
constexpr double bindingSeconds = 2.0;

// The keysyms a modifier's key may carry; the key is found by them, so that a layout that moved
// a modifier elsewhere still gets it.
std::array<KeySym, 2> modifierSymbols(Modifier m) {
    switch (m) {
        case Modifier::shift:
            return {XK_Shift_L, XK_Shift_R};
        case Modifier::control:
            return {XK_Control_L, XK_Control_R};
        case Modifier::alt:
            return {XK_Alt_L, XK_Alt_R};
        case Modifier::meta:
            return {XK_Super_L, XK_Super_R};
    }
    return {NoSymbol, NoSymbol};
}

struct KeyboardFree {
    void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, XkbAllComponentsMask, True); }
};
struct ResourcesFree {
    void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};
struct OutputFree {
    void operator()(XRROutputInfo* output) const { XRRFreeOutputInfo(output); }
};
struct CrtcFree {
    void operator()(XRRCrtcInfo* crtc) const { XRRFreeCrtcInfo(crtc); }
};
using Keyboard = std::unique_ptr<XkbDescRec, KeyboardFree>;
using ScreenResources = std::unique_ptr<XRRScreenResources, ResourcesFree>;
using OutputInfo = std::unique_ptr<XRROutputInfo, OutputFree>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcFree>;

// The first protocol error seen on a connection since it was last asked.
struct ErrorRecord {
    int code = Success;
};

// Xlib's error handler is one for the whole process, and its default ends the process. Instead of
// swapping it (which would race with any other thread trapping errors of its own display), the
// connection registers an extension error hook on its own display. Xlib asks the hooks of a
// display first about every error it reads while waiting for a reply; this one records the error
// and keeps it from the process's handler. Every batch of requests ends in XSync and nothing else
// reads from the connection, so the errors of our requests are always read that way.
int catchError(Display* display, xError* error, XExtCodes* codes, int* replyStatus) {
    XEDataObject object;
    object.display = display;
    if (XExtData* data = XFindOnExtensionList(XEHeadOfExtensionList(object), codes->extension)) {
        auto* record = reinterpret_cast<ErrorRecord*>(data->private_data);
        if (record->code == Success) record->code = error->errorCode;
    }
    *replyStatus = 0;  // a request waiting for its reply sees a failure
    return True;
}

// The record belongs to the connection; Xlib must not free it with the display.
int keepRecord(XExtData* /*data*/) {
    return 0;
}

// An XKB key name: up to four characters, zero-padded when shorter.
std::string_view keyName(const char (&name)[XkbKeyNameLength]) {
    return {name, strnlen(name, XkbKeyNameLength)};
}

// The key code of the key with this XKB name, or of the key the name is an alias of.
std::optional<KeyCode> namedKey(const XkbDescRec& keyboard, std::string_view wanted) {
    const XkbNamesRec* names = keyboard.names;
    if (names == nullptr || names->keys == nullptr) return std::nullopt;
    std::string_view real = wanted;
    for (int i = 0; names->key_aliases != nullptr && i < names->num_key_aliases; ++i) {
        if (keyName(names->key_aliases[i].alias) == wanted) real = keyName(names->key_aliases[i].real);
    }
    for (int code = keyboard.min_key_code; code <= keyboard.max_key_code; ++code) {
        if (keyName(names->keys[code].name) == real) return static_cast<KeyCode>(code);
    }
    return std::nullopt;
}

// The shift level a key reaches in `group` with exactly the modifiers `mods`, if any.
std::optional<int> levelFor(XkbDescRec& keyboard, KeyCode code, int group, unsigned int mods) {
    const XkbKeyTypePtr type = XkbKeyKeyType(&keyboard, code, group);
    for (int i = 0; i < type->map_count; ++i) {
        const XkbKTMapEntryRec& entry = type->map[i];
        if (entry.active && entry.mods.mask == mods) return entry.level;
    }
    if (mods == 0) return 0;
    if ((type->mods.mask & mods) == 0) return 0;  // the modifier does not change this key
    return std::nullopt;
}

// The keysym a key gives in `group` (wrapped into its own groups) with `mods`, or NoSymbol.
KeySym symbolAt(XkbDescRec& keyboard, KeyCode code, int group, unsigned int mods) {
    const int groups = XkbKeyNumGroups(&keyboard, code);
    if (groups == 0) return NoSymbol;
    const int own = group % groups;
    const auto level = levelFor(keyboard, code, own, mods);
    if (!level || *level >= XkbKeyGroupWidth(&keyboard, code, own)) return NoSymbol;
    return XkbKeySymEntry(&keyboard, code, *level, own);
}

// Where a keysym is on the keyboard: its key, and whether Shift must be held for it.
struct Placement {
    KeyCode code;
    bool shift;
};

std::optional<Placement> placeOf(XkbDescRec& keyboard, int group, KeySym symbol) {
    std::optional<Placement> shifted;
    for (int code = keyboard.min_key_code; code <= keyboard.max_key_code; ++code) {
        const auto key = static_cast<KeyCode>(code);
        if (symbolAt(keyboard, key, group, 0) == symbol) return Placement{key, false};
        if (!shifted && symbolAt(keyboard, key, group, ShiftMask) == symbol) shifted = Placement{key, true};
    }
    return shifted;
}

// A key that gives one of `symbols` with no modifier in the first group.
std::optional<KeyCode> keyGiving(XkbDescRec& keyboard, const std::array<KeySym, 2>& symbols) {
    for (const KeySym symbol : symbols) {
        for (int code = keyboard.min_key_code; code <= keyboard.max_key_code; ++code) {
            if (symbolAt(keyboard, static_cast<KeyCode>(code), 0, 0) == symbol)
                return static_cast<KeyCode>(code);
        }
    }
    return std::nullopt;
}

// Key codes the keyboard leaves without any keysym, highest first (the least likely to belong to
// a real key).
std::vector<KeyCode> spareKeys(XkbDescRec& keyboard) {
    std::vector<KeyCode> spare;
    for (int code = keyboard.max_key_code; code >= keyboard.min_key_code; --code) {
        if (XkbKeyNumSyms(&keyboard, code) == 0) spare.push_back(static_cast<KeyCode>(code));
    }
    return spare;
}

}  // namespace

class XTestEventPoster::Connection {
public:
    explicit Connection(const std::string& name) {
        bool xtest = false;
        bool xkb = false;
        // Every extension is looked up while no other connection opens or closes.
        display_ = openXDisplay(name, [&](Display* d) {
            int event = 0;
            int error = 0;
            int major = 0;
            int minor = 0;
            xtest = XTestQueryExtension(d, &event, &error, &major, &minor);
            int opcode = 0;
            major = XkbMajorVersion;
            minor = XkbMinorVersion;
            xkb = XkbQueryExtension(d, &opcode, &event, &error, &major, &minor);
            randr_ = XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) &&
                     (major > 1 || (major == 1 && minor >= 3));
        });
        if (!display_ || !catchErrors()) return;
        usable_ = xtest && xkb && sync();
    }

    ~Connection() {
        if (!usable_) return;
        unbindAll();
        setModifiers(nullptr, {});
        sync();
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool usable() const { return usable_; }
    Display* display() const { return display_.get(); }

    // Waits until the server has handled every request sent so far; true when none of them
    // failed. Events that reached this connection are of no use to it and are dropped.
    bool sync() {
        XSync(display_.get(), True);
        return std::exchange(errors_.code, Success) == Success;
    }

    // The keyboard as the server describes it now, with key names when asked for.
    Keyboard keyboard(bool withNames) {
        Keyboard described(XkbGetMap(display_.get(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
        if (described && withNames &&
            XkbGetNames(display_.get(), XkbKeyNamesMask | XkbKeyAliasesMask, described.get()) != Success) {
            return nullptr;
        }
        return described;
    }

    int group() {
        XkbStateRec state{};
        return XkbGetState(display_.get(), XkbUseCoreKbd, &state) == Success ? state.group : 0;
    }

    void key(KeyCode code, bool down) {
        XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime);
    }

    // Brings the modifier keys pressed on our behalf to exactly `wanted`: presses the missing ones
    // in order and lets go of the others in reverse order. False when a wanted key is missing.
    bool setModifiers(XkbDescRec* keyboard, Modifiers wanted) {
        bool found = true;
        for (std::size_t i = std::size(Modifiers::all); i-- > 0;) {
            if (!wanted.contains(Modifiers::all[i]) && pressedModifiers_[i]) {
                key(*pressedModifiers_[i], false);
                pressedModifiers_[i].reset();
            }
        }
        for (std::size_t i = 0; i < std::size(Modifiers::all); ++i) {
            if (!wanted.contains(Modifiers::all[i]) || pressedModifiers_[i]) continue;
            const auto code =
                keyboard ? keyGiving(*keyboard, modifierSymbols(Modifiers::all[i])) : std::nullopt;
            if (!code) {
                found = false;
                continue;
            }
            key(*code, true);
            pressedModifiers_[i] = code;
        }
        return found;
    }

    bool randr() const { return randr_; }

    // The key code bound to `symbol` earlier, if it still is; it becomes the one used last.
    std::optional<KeyCode> boundTo(XkbDescRec& keyboard, KeySym symbol) {
        std::erase_if(bindings_, [&](const Binding& b) { return !stillBound(keyboard, b); });
        const auto known = std::find_if(bindings_.begin(), bindings_.end(),
                                        [&](const Binding& b) { return b.symbol == symbol; });
        if (known == bindings_.end()) return std::nullopt;
        const Binding used = *known;
        bindings_.erase(known);
        bindings_.push_back(used);
        return used.code;
    }

    // Binds `symbol` to a spare key code, else to the key code of the binding used longest ago,
    // and brings `keyboard` up to date. Nothing when there is no key code to take.
    std::optional<KeyCode> bind(Keyboard& keyboard, KeySym symbol, bool& failed) {
        KeyCode code = 0;
        if (const auto spare = spareKeys(*keyboard); !spare.empty()) {
            code = spare.front();
        } else if (!bindings_.empty()) {
            code = bindings_.front().code;
            bindings_.erase(bindings_.begin());
        } else {
            return std::nullopt;
        }
        // Both levels, so that a Shift or Caps Lock held meanwhile still gives the character.
        KeySym symbols[2] = {symbol, symbol};
        XChangeKeyboardMapping(display_.get(), code, 2, symbols, 1);
        // The binding is in place before the key is pressed.
        if (!sync()) failed = true;
        bindings_.push_back({code, symbol});
        keyboard = this->keyboard(false);
        return code;
    }

    bool hasBindings() const { return !bindings_.empty(); }

    // Gives the bound key codes back their empty mapping, unless someone has mapped them since.
    bool unbindAll() {
        if (bindings_.empty()) return true;
        const Keyboard described = keyboard(false);
        for (const Binding& b : bindings_) {
            if (!described || !stillBound(*described, b)) continue;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_.get(), b.code, 1, &none, 1);
        }
        bindings_.clear();
        return sync() && described;
    }

private:
    // Registers catchError for this display, with the record it writes to.
    bool catchErrors() {
        Display* d = display_.get();
        XExtCodes* codes = XAddExtension(d);
        if (codes == nullptr) return false;
        auto* data = static_cast<XExtData*>(std::calloc(1, sizeof(XExtData)));  // freed by XCloseDisplay
        if (data == nullptr) return false;
        data->number = codes->extension;
        data->private_data = reinterpret_cast<XPointer>(&errors_);
        data->free_private = &keepRecord;
        XEDataObject object;
        object.display = d;
        XAddToExtensionList(XEHeadOfExtensionList(object), data);
        XESetError(d, codes->extension, &catchError);
        return true;
    }

    struct Binding {
        KeyCode code;
        KeySym symbol;
    };

    static bool stillBound(XkbDescRec& keyboard, const Binding& b) {
        return XkbKeyNumSyms(&keyboard, b.code) > 0 && XkbKeySymEntry(&keyboard, b.code, 0, 0) == b.symbol;
    }

    // Declared before the display, so that it outlives the errors of closing it.
    ErrorRecord errors_;
    XDisplayHandle display_;
    bool usable_ = false;
    bool randr_ = false;
    std::array<std::optional<KeyCode>, std::size(Modifiers::all)> pressedModifiers_;
    // Key codes bound to characters the keyboard lacks, the one used longest ago first.
    std::vector<Binding> bindings_;
};

XTestEventPoster::XTestEventPoster(MainLoop& loop, const std::string& displayName)
    : loop_(loop), x_(std::make_unique<Connection>(displayName)) {}

XTestEventPoster::~XTestEventPoster() = default;

bool XTestEventPoster::connected() const {
    return x_->usable();
}

bool XTestEventPoster::postMouse(MouseEvent type, DisplayPoint at, MouseButton /*button*/) {
    if (!x_->usable() || !std::isfinite(at.x) || !std::isfinite(at.y)) return false;
    Display* d = x_->display();
    // The nearest pixel; XTest carries 16-bit coordinates.
    const auto pixel = [](double v) {
        return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    };
    XTestFakeMotionEvent(d, DefaultScreen(d), pixel(at.x), pixel(at.y), CurrentTime);
    switch (type) {
        case MouseEvent::leftDown:
        case MouseEvent::leftUp:
            XTestFakeButtonEvent(d, leftButton, type == MouseEvent::leftDown ? True : False, CurrentTime);
            break;
        case MouseEvent::rightDown:
        case MouseEvent::rightUp:
            XTestFakeButtonEvent(d, rightButton, type == MouseEvent::rightDown ? True : False, CurrentTime);
            break;
        case MouseEvent::moved:
        case MouseEvent::leftDragged:
        case MouseEvent::rightDragged:
            // The server makes a drag of any motion while a button is held.
            break;
    }
    return x_->sync();
}

bool XTestEventPoster::postKey(std::string_view key, bool down, Modifiers modifiers) {
    if (!x_->usable()) return false;
    const Keyboard keyboard = x_->keyboard(true);
    const auto known = linuxKey(key);
    const std::optional<KeyCode> code =
        keyboard && known ? namedKey(*keyboard, known->xkbName) : std::nullopt;
    // Key code 0 stands for "no such key"; the X server never assigns it to a key.
    const KeyCode pressed = code.value_or(0);
    bool held = true;
    if (down) {
        held = x_->setModifiers(keyboard.get(), modifiers);
        if (pressed != 0) x_->key(pressed, true);
    } else {
        if (pressed != 0) x_->key(pressed, false);
        held = x_->setModifiers(keyboard.get(), modifiers);
    }
    return x_->sync() && pressed != 0 && held;
}

bool XTestEventPoster::postText(std::string_view text) {
    if (!x_->usable()) return false;
    Keyboard keyboard = x_->keyboard(false);
    if (!keyboard) {
        x_->sync();
        return false;
    }
    const int group = x_->group();
    const auto shiftKey = keyGiving(*keyboard, modifierSymbols(Modifier::shift));
    bool failed = false;
    for (const char32_t scalar : scalarsOf(text)) {
        const KeySym symbol = keysymOf(scalar);
        std::optional<Placement> place;
        if (const auto bound = x_->boundTo(*keyboard, symbol)) {
            place = Placement{*bound, false};
        } else {
            place = placeOf(*keyboard, group, symbol);
        }
        if (!place || (place->shift && !shiftKey)) {
            const auto bound = x_->bind(keyboard, symbol, failed);
            if (!bound || !keyboard) {
                failed = true;  // no key code to spare, or the keyboard could not be read again
                if (!keyboard) break;
                continue;
            }
            place = Placement{*bound, false};
        }
        if (place->shift) x_->key(*shiftKey, true);
        x_->key(place->code, true);
        x_->key(place->code, false);
        if (place->shift) x_->key(*shiftKey, false);
    }
    if (!x_->sync()) failed = true;
    if (x_->hasBindings()) {
        unbindTimer_ = loop_.schedule(bindingSeconds, false, [this] { x_->unbindAll(); });
    }
    return !failed;
}

bool XTestEventPoster::postScroll(std::int32_t lines) {
    if (!x_->usable()) return false;
    if (lines == 0) return true;
    Display* d = x_->display();
    const unsigned int button = lines > 0 ? wheelUp : wheelDown;
    for (std::int64_t i = 0; i < std::abs(static_cast<std::int64_t>(lines)); ++i) {
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
    }
    return x_->sync();
}

std::optional<DisplayRect> XTestEventPoster::mainDisplayBounds() const {
    if (!x_->usable()) return std::nullopt;
    Display* d = x_->display();
    const Window root = DefaultRootWindow(d);
    std::optional<DisplayRect> bounds;
    if (x_->randr()) {
        if (const RROutput primary = XRRGetOutputPrimary(d, root); primary != None) {
            const ScreenResources resources(XRRGetScreenResourcesCurrent(d, root));
            const OutputInfo output(resources ? XRRGetOutputInfo(d, resources.get(), primary) : nullptr);
            const CrtcInfo crtc(
                output && output->crtc != None ? XRRGetCrtcInfo(d, resources.get(), output->crtc) : nullptr);
            if (crtc && crtc->width > 0 && crtc->height > 0) {
                bounds = DisplayRect{static_cast<double>(crtc->x), static_cast<double>(crtc->y),
                                     static_cast<double>(crtc->width), static_cast<double>(crtc->height)};
            }
        }
    }
    if (!bounds) {
        // The whole screen, as it is now (RandR may have resized it since the connection opened).
        Window ignoredRoot = None;
        int x = 0;
        int y = 0;
        unsigned int width = 0;
        unsigned int height = 0;
        unsigned int border = 0;
        unsigned int depth = 0;
        if (XGetGeometry(d, root, &ignoredRoot, &x, &y, &width, &height, &border, &depth) && width > 0 &&
            height > 0) {
            bounds = DisplayRect{0, 0, static_cast<double>(width), static_cast<double>(height)};
        }
    }
    if (!x_->sync()) return std::nullopt;
    return bounds;
}

}  // namespace rh
