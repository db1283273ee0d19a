/*
 * Builds an isolated X11 session: the constructor fills a temporary home and gathers the
 * environment that points a child process at it, and plantIdentity stores credentials in the
 * session's own keyring.
 */
#include "tests/support/desktop_session.h"

#include <fstream>

#include "identity/credentials.h"
#include "identity/security_tools.h"

namespace rh::test {

namespace fs = std::filesystem;

DesktopSession::DesktopSession(const std::string& preferences, int width, int height) : x(width, height) {
    fs::create_directories(home.path() / ".config");
    fs::create_directories(home.path() / "run");
    // Exactly mode 0700, whatever the umask left, as the XDG specification demands of
    // XDG_RUNTIME_DIR.
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    // The stream creates no directories, so .config must exist by now; the temporary closes, and
    // so flushes, within this statement.
    std::ofstream(prefs()) << "[General]\n" << preferences;
    options.env = {{"DISPLAY", x.display()},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"REMOTE_HOST_DESKTOP", "x11"},
                   {"DBUS_SESSION_BUS_ADDRESS", keyring.busAddress()},
                   {"HOME", home.path().string()},
                   {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                   {"XDG_RUNTIME_DIR", (home.path() / "run").string()}};
}

fs::path DesktopSession::prefs() const {
    return home.path() / ".config/com.velmorasolen.remote.host.conf";
}

std::string DesktopSession::plantIdentity(const std::string& key, const std::string& password) {
    const std::string salt = SecurityTools::hex(SecurityTools::random(16));
    // The verifier takes the salt's 16 bytes, while the stored credentials keep its 32 hex digits.
    const std::string verifier =
        SecurityTools::hex(SecurityTools::verifier(password, *SecurityTools::bytes(salt, 16)));
    keyring.plant(IdentityKeyring::label, {{"service", IdentityKeyring::service}, {"account", IdentityKeyring::account}},
                  Credentials{key, salt, verifier}.toJSON());
    return salt;
}

}  // namespace rh::test
