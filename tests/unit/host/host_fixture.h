#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/remote_host.h"
#include "tests/support/fake_host_platform.h"

namespace rh::test {

inline const std::string kKey(64, 'a');
inline const std::string kSalt(32, 'b');
inline const std::string kVerifier(64, 'c');

// A host on the virtual loop with fake platform pieces; nothing is launched until launch().
class HostFixture : public ::testing::Test, protected FakeHostPlatform {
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

    std::shared_ptr<RemoteHost> host = makeHost();
};

}  // namespace rh::test
