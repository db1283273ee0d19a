#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/remote_host.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_event_poster.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_secret_store.h"
#include "tests/support/fake_task_queue.h"
#include "tests/support/fake_websocket.h"
#include "tests/support/virtual_main_loop.h"

namespace rh::test {

inline const std::string kKey(64, 'a');
inline const std::string kSalt(32, 'b');
inline const std::string kVerifier(64, 'c');

// A host on the virtual loop with fake platform pieces; nothing is launched until launch().
class HostFixture : public ::testing::Test {
protected:
    void storeRecord(bool withPassword) {
        secrets.item = withPassword ? R"({"key":")" + kKey + R"(","salt":")" + kSalt + R"(","verifier":")" +
                                          kVerifier + R"("})"
                                    : R"({"key":")" + kKey + R"("})";
    }
    void launch() {
        host->applicationDidFinishLaunching();
        loop.runPending();
    }

    VirtualMainLoop loop;
    FakePreferences prefs;
    FakeSecretStore secrets;
    FakePermissions permissions;
    FakeComputerName computerName;
    FakeHostView view;
    FakeWebSocketFactory sockets;
    FakeCaptureFactory captures;
    FakeEventPoster events;
    ManualTaskQueueFactory queues;
    std::shared_ptr<RemoteHost> host = std::make_shared<RemoteHost>(
        HostPlatform{loop, prefs, secrets, permissions, computerName, view, sockets, captures, events, queues});
};

}  // namespace rh::test
