// The host's side of the controller page's browser test: an X display (Xvfb), a private keyring
// holding a host identity with a known password, and the real remote-host program on that display
// with unattended access and control switched on, registering with the relay it is given.
//
//   rh_web_desktop HOST_BINARY RELAY_URL PASSWORD
//
// RELAY_URL is the host's --relay address; "-" starts the host without one, so that it registers
// with the relay its /etc/remote-host/relay.conf names (run it in a mount namespace of its own).
// Prints one JSON line once the host runs: {"deviceId", "display", "width", "height"}. Then it
// answers one JSON line per command read from standard input:
//   windows        raises a window of fixed colour and one that changes above everything, and an
//                  X client that holds the keyboard focus and records the keys that reach it:
//                  {"solid": {"x", "y", "width", "height", "rgb": [r, g, b]}}
//   change         shows the changing window's next colour: {"changed": true}
//   keys N SECONDS waits at most SECONDS for N key presses since the last "keys":
//                  {"keys": [{"keysym": n, "lookedUp": n, "state": n}, ...]}
//   texts          the texts the host's window shows (its status among them), read through the
//                  session's accessibility bus as a screen reader would: {"texts": ["...", ...]}
// At the end of its input it stops the host and everything it started.
#include <gio/gio.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "identity/security_tools.h"
#include "platform/linux/glib_handles.h"
#include "tests/support/desktop_session.h"
#include "tests/support/moving_content.h"
#include "tests/support/processes.h"
#include "tests/support/x_input_watcher.h"

// Xlib last: its macros collide with names in the headers above.
#include <X11/Xlib.h>

namespace {

using nlohmann::json;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;

// An override-redirect window of one colour, raised above the others.
class SolidWindow {
public:
    SolidWindow(const std::string& display, int x, int y, unsigned width, unsigned height, unsigned long rgb)
        : display_(XOpenDisplay(display.c_str())) {
        if (!display_) throw std::runtime_error("cannot open display " + display);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = rgb;  // a 24-bit TrueColor visual: the pixel is 0xRRGGBB
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window_);
        XSync(display_, False);
    }
    ~SolidWindow() {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    SolidWindow(const SolidWindow&) = delete;
    SolidWindow& operator=(const SolidWindow&) = delete;

private:
    Display* display_;
    Window window_ = None;
};

// Names and calls on a D-Bus connection; an empty connection when the address does not answer.
class Bus {
public:
    explicit Bus(const std::string& address) {
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GError* error = nullptr;
        connection_.reset(g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error));
        rh::glib::ErrorPtr owned(error);
    }
    explicit operator bool() const { return connection_ != nullptr; }

    rh::glib::VariantPtr call(const std::string& name, const std::string& path, const char* interface,
                              const char* method, GVariant* arguments, const char* reply) const {
        GError* error = nullptr;
        GVariant* result =
            g_dbus_connection_call_sync(connection_.get(), name.c_str(), path.c_str(), interface, method, arguments,
                                        rh::glib::type(reply), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        rh::glib::ErrorPtr owned(error);
        return rh::glib::VariantPtr(result);
    }

private:
    rh::glib::ObjectPtr<GDBusConnection> connection_;
};

// The names of the objects under (name, path) in an accessibility tree, depth first.
void accessibleNames(const Bus& a11y, const std::string& name, const std::string& path, int depth,
                     std::vector<std::string>& into) {
    if (depth > 30) return;
    const auto children = a11y.call(name, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!children) return;
    GVariantIter* iter = nullptr;
    g_variant_get(children.get(), "(a(so))", &iter);
    const char* childName = nullptr;
    const char* childPath = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &childName, &childPath)) {
        if (const auto label = a11y.call(childName, childPath, "org.freedesktop.DBus.Properties", "Get",
                                         g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)")) {
            GVariant* inner = nullptr;
            g_variant_get(label.get(), "(v)", &inner);
            rh::glib::VariantPtr owned(inner);
            if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) && *g_variant_get_string(inner, nullptr))
                into.emplace_back(g_variant_get_string(inner, nullptr));
        }
        accessibleNames(a11y, childName, childPath, depth + 1, into);
    }
    g_variant_iter_free(iter);
}

struct Desktop {
    Desktop(const std::string& hostBinary, const std::string& relayUrl, const std::string& password) {
        session.plantIdentity(key, password);
        // The host's window offers its texts on the session's accessibility bus, as it does once a
        // screen reader has switched accessibility on.
        const Bus bus(session.keyring.busAddress());
        if (!bus || !bus.call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                              g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                              "()"))
            throw std::runtime_error("cannot switch accessibility on in the session");
        std::vector<std::string> argv{hostBinary};
        if (relayUrl != "-") argv.insert(argv.end(), {"--relay", relayUrl});
        host.emplace(argv, session.options);
    }

    const std::string key = rh::SecurityTools::hex(rh::SecurityTools::random(32));
    rh::test::DesktopSession session{rh::test::kUnattendedWithControl, screenWidth, screenHeight};
    std::optional<rh::test::ChildProcess> host;
    // Made on request, once the host's window is up, so that they lie above it.
    std::optional<rh::test::XInputWatcher> watcher;
    std::optional<SolidWindow> solid;
    std::optional<rh::test::MovingContent> moving;
};

json windows(Desktop& desktop) {
    const int x = 700, y = 420, width = 400, height = 260;
    const unsigned long rgb = 0xe07020;
    desktop.watcher.emplace(desktop.session.x.display());
    desktop.solid.emplace(desktop.session.x.display(), x, y, width, height, rgb);
    desktop.moving.emplace(desktop.session.x.display());  // at (100, 100), 400 x 300
    return {{"solid",
             {{"x", x},
              {"y", y},
              {"width", width},
              {"height", height},
              {"rgb", {(rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff}}}}};
}

json keys(Desktop& desktop, std::size_t wanted, double seconds) {
    if (!desktop.watcher) throw std::runtime_error("keys before windows");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    json presses = json::array();
    for (;;) {
        presses = json::array();
        for (const auto& d : desktop.watcher->delivered(0.5)) {
            if (d.type != rh::test::XInputWatcher::Delivered::Type::keyPress) continue;
            presses.push_back({{"keysym", d.keysym}, {"lookedUp", d.lookedUp}, {"state", d.state}});
        }
        if (presses.size() >= wanted || std::chrono::steady_clock::now() >= deadline) break;
        // The keys come from another process through the X server: look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    desktop.watcher->clear();
    return {{"keys", presses}};
}

json texts(Desktop& desktop) {
    const Bus session(desktop.session.keyring.busAddress());
    if (!session) throw std::runtime_error("cannot reach the session bus");
    const auto address = session.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
    if (!address) throw std::runtime_error("the session has no accessibility bus");
    const char* text = nullptr;
    g_variant_get(address.get(), "(&s)", &text);
    const Bus a11y(text);
    if (!a11y) throw std::runtime_error(std::string("cannot reach the accessibility bus at ") + text);
    std::vector<std::string> names;
    accessibleNames(a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", 0, names);
    return {{"texts", names}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: rh_web_desktop HOST_BINARY RELAY_URL PASSWORD\n";
        return 2;
    }
    try {
        Desktop desktop(argv[1], argv[2], argv[3]);
        std::cout << json{{"deviceId", rh::SecurityTools::deviceID(desktop.key)},
                          {"display", desktop.session.x.display()},
                          {"width", screenWidth},
                          {"height", screenHeight}}
                  << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command;
            words >> command;
            json answer;
            if (command == "windows") {
                answer = windows(desktop);
            } else if (command == "change") {
                if (!desktop.moving) throw std::runtime_error("change before windows");
                desktop.moving->change();
                answer = {{"changed", true}};
            } else if (command == "texts") {
                answer = texts(desktop);
            } else if (command == "keys") {
                std::size_t wanted = 0;
                double seconds = 0;
                words >> wanted >> seconds;
                answer = keys(desktop, wanted, seconds);
            } else {
                answer = {{"error", "unknown command " + command}};
            }
            std::cout << answer << std::endl;
        }
    } catch (const std::exception& error) {
        std::cerr << "rh_web_desktop: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
