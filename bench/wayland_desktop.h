#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_desktop.h"
#include "tests/support/processes.h"
#include "tests/support/wayland_stack.h"

namespace rh::bench {

// The host's desktop on the test stack's Wayland desktop, opened in this process with the portal's
// dialog answered as the owner would, and waited for until access is granted. The stack's
// variables are set only while it opens, so that programs started later (an X11 host among them)
// do not see a Wayland session. Throws std::runtime_error when the dialog or the grant does not
// come.
inline std::unique_ptr<DesktopEnvironment> openWaylandDesktop(test::WaylandStack& stack, MainLoop& loop,
                                                              Preferences& prefs) {
    std::vector<std::unique_ptr<test::ScopedEnv>> environment;
    for (const auto& [name, value] : stack.environment())
        environment.push_back(std::make_unique<test::ScopedEnv>(name, value));
    environment.push_back(std::make_unique<test::ScopedEnv>("REMOTE_HOST_DESKTOP", std::string("wayland")));
    auto desktop = LinuxDesktopFactory(loop, prefs).create();
    if (!stack.answerDialog(true, 30)) throw std::runtime_error("the portal's dialog did not come");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (desktop->access() != DesktopAccess::granted) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the portal did not grant access");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return desktop;
}

}  // namespace rh::bench
