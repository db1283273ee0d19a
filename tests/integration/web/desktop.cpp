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
// At the end of its input it stops the host and everything it started.
#include <X11/Xlib.h>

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
#include "tests/support/desktop_session.h"
#include "tests/support/moving_content.h"
#include "tests/support/processes.h"
#include "tests/support/x_input_watcher.h"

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

struct Desktop {
    Desktop(const std::string& hostBinary, const std::string& relayUrl, const std::string& password) {
        session.plantIdentity(key, password);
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
