#pragma once

#include <memory>

#include "host/host_controller.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/fake_event_poster.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_secret_store.h"
#include "tests/support/fake_state_file.h"
#include "tests/support/fake_task_queue.h"
#include "tests/support/fake_websocket.h"
#include "tests/support/virtual_main_loop.h"

namespace rh::test {

// Real pieces a test puts in place of fakes.
struct PlatformOverrides {
    HostView* view = nullptr;
    WebSocketFactory* sockets = nullptr;
    CapturePipelineFactory* pipelines = nullptr;
    SecretStore* secrets = nullptr;
    Preferences* prefs = nullptr;
};

// Every platform piece a host needs, as fakes on the virtual clock. A test that wants a real
// piece names it in the overrides; the rest stay fakes.
struct FakeHostPlatform {
    using Overrides = PlatformOverrides;

    HostPlatform bundle(const Overrides& o = {}) {
        return {loop,
                o.prefs ? *o.prefs : prefs,
                o.secrets ? *o.secrets : secrets,
                permissions,
                computerName,
                o.view ? *o.view : view,
                o.sockets ? *o.sockets : sockets,
                desktops,
                o.pipelines ? *o.pipelines : pipelines,
                queues,
                state,
                files};
    }
    std::unique_ptr<HostController> makeHost(const Overrides& o = {}) {
        return std::make_unique<HostController>(bundle(o));
    }

    VirtualMainLoop loop;
    FakePreferences prefs;
    FakeSecretStore secrets;
    FakePermissions permissions;
    FakeComputerName computerName;
    FakeHostView view;
    FakeWebSocketFactory sockets;
    FakeCaptureFactory captures{&loop};
    FakeCapturePipelines pipelines{captures};
    FakeEventPoster events;
    FakeDesktopFactory desktops{events};
    ManualTaskQueueFactory queues;
    FakeStateFile state;
    FakeSystemFiles files;
};

}  // namespace rh::test
