/*
 * Checks the Linux side of starting at login and of naming the computer. The autostart tests write
 * a desktop entry, look for it through the reported status and remove it again; a helper parses an
 * entry's text back into arguments to show that odd program paths survive the quoting. The rest
 * covers the program's path after replacement, which directories count as installed, and the host
 * name read from machine-info text.
 */
#include "platform/linux/linux_permissions.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/linux_computer_name.h"
#include "tests/support/processes.h"

namespace rh {
namespace {

TEST(LinuxPermissions, StartAtLoginIsTheAutostartEntry) {
    test::TempDir dir;
    const auto entry = dir.path() / "autostart/com.velmorasolen.remote.host.desktop";
    LinuxPermissions permissions(entry, "/usr/local/bin/remote host", {"/usr/local/bin"});
    EXPECT_EQ(permissions.autostartStatus(), Permissions::AutostartStatus::off);

    // An empty optional means success; a failure returns a value, as the test with the blocked
    // directory shows.
    EXPECT_EQ(permissions.enableAutostart(), std::nullopt);
    EXPECT_EQ(permissions.autostartStatus(), Permissions::AutostartStatus::enabled);
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    // The quotes keep the space in the path from splitting it into two arguments.
    EXPECT_NE(text.str().find("Exec=\"/usr/local/bin/remote host\"\n"), std::string::npos);
    EXPECT_NE(text.str().find("Type=Application\n"), std::string::npos);

    EXPECT_EQ(permissions.disableAutostart(), std::nullopt);
    EXPECT_EQ(permissions.autostartStatus(), Permissions::AutostartStatus::off);
}

// Reads the entry's Exec the way a session starts it: the key file's string unescaping, then the
// field codes ("%%" is a literal '%'), then the shell-like splitting into arguments.
std::vector<std::string> execArguments(const std::string& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> args;
    // A step that fails leaves the list empty, which cannot equal the one expected argument, so a
    // malformed entry fails the test.
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
            std::string line;
            for (const char* p = exec; *p; ++p) {
                line += *p;
                // Skips the second sign of a pair: "/opt/100%%/" is read as "/opt/100%/".
                if (*p == '%' && *(p + 1) == '%') ++p;
            }
            g_free(exec);
            gchar** argv = nullptr;
            if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
                for (gchar** a = argv; *a; ++a) args.emplace_back(*a);
                g_strfreev(argv);
            }
        }
    }
    g_key_file_free(file);
    return args;
}

TEST(LinuxPermissions, AutostartEntryStartsExactlyTheProgram) {
    // Space, quote, dollar sign, backquote, backslash, percent sign and tab each mean something to
    // the key file, the field codes or the shell-like splitting, so the entry has to escape or
    // quote them.
    for (const std::string exe : {"/usr/bin/remote-host", "/home/o/.local/bin/remote host",
                                  "/opt/a\"b$HOME`id`/remote-host", "/opt/back\\slash/remote-host",
                                  "/opt/100%/remote-host", "/opt/%u %f/remote-host", "/opt/tab\there/remote-host"}) {
        EXPECT_EQ(execArguments(autostartDesktopEntry(exe)), std::vector<std::string>{exe}) << exe;
    }
}

TEST(LinuxPermissions, ProgramReplacedOnDiskStartsItsSuccessor) {
    // Linux adds " (deleted)" to the target of /proc/self/exe once the running file is unlinked or
    // replaced; with the suffix left on, the path would not name the new program.
    EXPECT_EQ(executableFromProcLink("/usr/bin/remote-host (deleted)"), "/usr/bin/remote-host");
    EXPECT_EQ(executableFromProcLink("/usr/bin/remote-host"), "/usr/bin/remote-host");
    EXPECT_EQ(executableFromProcLink(""), "");
}

TEST(LinuxPermissions, RegistrationFailureIsReported) {
    test::TempDir dir;
    const auto blocker = dir.path() / "file";
    // A plain file stands where a parent directory is needed, so the entry's directory cannot be
    // created.
    std::ofstream(blocker) << "x";
    LinuxPermissions permissions(blocker / "autostart/entry.desktop", "/usr/bin/remote-host", {"/usr/bin"});
    EXPECT_TRUE(permissions.enableAutostart().has_value());
    EXPECT_EQ(permissions.autostartStatus(), Permissions::AutostartStatus::off);
}

TEST(LinuxPermissions, InstalledOnlyUnderAnInstallDirectory) {
    struct Case {
        const char* exe;
        bool installed;
    };
    // Directories must match by whole names, so /usr/binx is not inside /usr/bin, and the path
    // with ".." really leads to /tmp/remote-host. One listed directory ends in a slash, which must
    // make no difference.
    for (const Case c : {Case{"/usr/bin/remote-host", true}, Case{"/usr/local/bin/remote-host", true},
                         Case{"/home/o/.local/bin/remote-host", true}, Case{"/work/main/build/remote-host", false},
                         Case{"/usr/binx/remote-host", false}, Case{"/usr/bin/../../tmp/remote-host", false},
                         Case{"", false}}) {
        LinuxPermissions permissions("/nonexistent", c.exe,
                                     {"/usr/bin", "/usr/local/bin/", "/home/o/.local/bin"});
        EXPECT_EQ(permissions.installedForAutostart(), c.installed) << c.exe;
    }
}

TEST(LinuxComputerName, PrettyHostnameFromMachineInfo) {
    EXPECT_EQ(prettyHostname("PRETTY_HOSTNAME=\"Owner's \\\"Desk\\\"\"\nCHASSIS=laptop\n"), "Owner's \"Desk\"");
    EXPECT_EQ(prettyHostname("PRETTY_HOSTNAME=Plain\n"), "Plain");
    EXPECT_EQ(prettyHostname("PRETTY_HOSTNAME='单引号'\n"), "单引号");
    // An empty value counts the same as a missing one.
    EXPECT_EQ(prettyHostname("PRETTY_HOSTNAME=\n"), std::nullopt);
    EXPECT_EQ(prettyHostname("CHASSIS=laptop\n"), std::nullopt);

    LinuxComputerName fallback("/nonexistent/machine-info");
    EXPECT_TRUE(fallback.name().has_value());
}

}  // namespace
}  // namespace rh
