#pragma once

#include <filesystem>
#include <string>

#include "tests/support/keyring.h"
#include "tests/support/processes.h"

namespace rh::test {

// Preferences of a host that registers and lets a proven controller in with control, unattended.
inline constexpr const char* kUnattendedWithControl =
    "ownerEnabledServiceV2=true\nownerEnabledUnattendedV2=true\nownerEnabledControlV2=true\n";

// A desktop session of its own for the host program: an X server, a private keyring, and a home
// whose preferences file holds `preferences` (lines of its [General] group). `options` start a
// program in that session, on X11.
struct DesktopSession {
    explicit DesktopSession(const std::string& preferences, int width = 1280, int height = 800);

    std::filesystem::path prefs() const;
    // Puts the host's identity of `key` in the keyring, with a verifier of `password` under a
    // fresh salt; answers the salt's hex text.
    std::string plantIdentity(const std::string& key, const std::string& password);

    XvfbServer x;
    PrivateKeyring keyring;
    TempDir home;
    ChildProcess::Options options;
};

}  // namespace rh::test
