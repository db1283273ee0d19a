#pragma once

#include <memory>
#include <string>

#include "platform/desktop_environment.h"
#include "platform/main_loop.h"

namespace rh {

// The X11 desktop: the main display captured through MIT-SHM, input posted through XTest, each on
// a connection of its own to `displayName` (empty: $DISPLAY). X11 asks nobody for access.
class X11DesktopFactory final : public DesktopEnvironmentFactory {
public:
    X11DesktopFactory(MainLoop& loop, std::string displayName = {});
    std::unique_ptr<DesktopEnvironment> create() override;

private:
    MainLoop& loop_;
    std::string displayName_;
};

}  // namespace rh
