// The one-command demo (scripts/demo.sh) with the programs of this build, in a desktop session of
// its own: it prints the device ID and the page's address, the page answers there, and Ctrl-C
// stops the relay and the host.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <regex>
#include <string>

#include "identity/security_tools.h"
#include "tests/support/desktop_session.h"
#include "tests/support/processes.h"
#include "tests/support/test_relay.h"
#include "tests/support/websocket_client.h"

namespace rh::test {
namespace {

TEST(Demo, PrintsTheDeviceAndThePageAndStopsBothOnCtrlC) {
    DesktopSession desktop(kUnattendedWithControl);
    const std::string key = randomHex(32);
    desktop.plantIdentity(key, "岚舟 demo 口令");
    ChildProcess::Options options = desktop.options;
    options.env["REMOTE_DEMO_BUILD"] = RH_BUILD_DIR;
    options.captureStdout = true;
    ChildProcess demo({"bash", RH_SOURCE_DIR "/scripts/demo.sh", "0"}, options);

    std::optional<std::string> device;
    std::optional<std::string> address;
    for (auto line = demo.readLine(120); line && !address; line = demo.readLine(120)) {
        std::smatch match;
        if (std::regex_match(*line, match, std::regex("Device ID: +([0-9]+)"))) device = match[1];
        if (std::regex_match(*line, match, std::regex("Open: +(\\S+)"))) address = match[1];
    }
    ASSERT_TRUE(device && address) << "the demo printed no device and address";
    EXPECT_EQ(*device, SecurityTools::deviceID(key));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*address, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/\\?device=([0-9]+)")))
        << *address;
    EXPECT_EQ(match[2], *device);
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
    const auto page = httpRequest(port, "GET", "/?device=" + *device);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("name=\"deviceId\""), std::string::npos) << "the controller page";

    ASSERT_EQ(::kill(demo.pid(), SIGINT), 0);
    EXPECT_EQ(demo.wait(60), 0);
    EXPECT_FALSE(httpRequest(port, "GET", "/healthz")) << "the relay is gone";
}

}  // namespace
}  // namespace rh::test
