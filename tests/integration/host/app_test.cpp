/*
 * Starts the built host program as a child process and judges it from outside: by exit status,
 * printed text, windows on an X server, keyring items, the preference file and loopback
 * connections. Command-line modes run to their end through one of two helpers, one merging stdout
 * and stderr, the other keeping them apart under an emptied environment. The cases that need a
 * desktop take a DesktopSession and start the program with its options. Two of them poll until the
 * main window is viewable before acting on it or on the X server; the last plays relay and
 * controller itself over a socket.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/command_line.h"
#include "host/version.h"
#include "identity/security_tools.h"
#include "tests/support/desktop_session.h"
#include "tests/support/keyring.h"
#include "tests/support/test_relay.h"
#include "tests/support/processes.h"
#include "tests/support/owner_text.h"

// Xlib last: its macros collide with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace rh::test {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    // Stays -1 when the program does not exit in time, a value that none of the expected statuses
    // has.
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs the program to its end (bounded) and collects what it printed.
ProgramRun runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    // Each argument is put in single quotes for the shell, so none may contain a single quote
    // itself. For {"--relay"} the command ends in '--relay' 2>&1, and exec leaves no shell between
    // the child and the program.
    std::string command = "exec '" RH_BINARY "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>&1";
    ChildProcess::Options options;
    options.captureStdout = true;
    options.env = env;
    ChildProcess child({"sh", "-c", command}, options);
    // Lines come without their line end, which is added back here. The 30 seconds apply to each
    // line and not to the whole run, so a slow program that keeps printing is not cut off.
    ProgramRun run;
    while (auto line = child.readLine(30)) run.output += *line + "\n";
    run.status = child.wait(30).value_or(-1);
    return run;
}

// A file that cannot be opened reads as an empty string, so its absence shows up in the caller's
// comparison and not as an error here.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <typename Pred>
bool waitFor(Pred done, double seconds) {
    // The steady clock keeps the limit right when the system time is changed. The seconds become
    // whole milliseconds: 0.25 gives 250.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Looks once more after the limit, so a condition that came true during the last sleep still
    // counts, and a limit of zero still tests it once.
    return done();
}

struct BareRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program the way a bare SSH session would: an empty environment (the sanitizers' own
// settings aside), so no DISPLAY, no D-Bus session and no HOME.
BareRun runBare(const std::vector<std::string>& args) {
    TempDir dir;
    // Errors go to a file because only stdout is captured through the pipe; that way the two
    // streams can be compared separately.
    const fs::path err = dir.path() / "stderr";
    std::string command = "exec env -i";
    // Variables that are set are written back behind env -i, which has dropped everything else.
    // With ASAN_OPTIONS=x the command starts as exec env -i ASAN_OPTIONS='x', followed by the
    // program.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) command += std::string(" ") + name + "='" + value + "'";
    }
    command += " '" RH_BINARY "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>'" + err.string() + "'";
    ChildProcess::Options options;
    options.captureStdout = true;
    ChildProcess child({"sh", "-c", command}, options);
    BareRun run;
    while (auto line = child.readLine(30)) run.out += *line + "\n";
    run.status = child.wait(30).value_or(-1);
    // Read after the wait, so that a program that has ended has written all of its error output.
    run.err = readFile(err);
    return run;
}

TEST(Program, HelpVersionAndRefusalsNeedNoDesktop) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // The third case has two faults, an unknown option and a --relay without its URL. Only the
    // first is reported, followed by the usage text, and it goes to stderr with status 2, while
    // --help prints the same usage to stdout with status 0.
    const Case cases[] = {
        {{"--help"}, 0, usageText(), ""},
        {{"--version"}, 0, std::string("remote-host ") + kVersion + "\n", ""},
        {{"--bogus", "--relay"}, 2, "", "Unknown option: --bogus\n" + usageText()},
        // The windowed host: one line instead of Qt's abort.
        {{}, 1, "", "Cannot start the windowed host: no X display (DISPLAY is not set). See remote-host --help.\n"},
    };
    for (const auto& c : cases) {
        // front() on an empty vector is undefined, so the windowed case, which has no arguments,
        // gets a label of its own.
        SCOPED_TRACE(c.args.empty() ? "(windowed)" : c.args.front());
        const BareRun run = runBare(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(Program, CommandLineRefusalsExitWithTheirStatus) {
    const std::string refused = "--relay 仅允许受控本地测试：ws://127.0.0.1:<端口>/browser/v2/socket。\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    // A bad --relay value ends the program with status 2, and a well-formed second --relay does
    // not make up for it. The same kind of address given to --protocol-self-test yields status 1
    // and a prefix, because there it counts as a failed test and not as a faulty command line.
    const Case cases[] = {
        {{"--relay"}, 2, "Missing --relay URL\n"},
        {{"--relay", "wss://127.0.0.1:18785/browser/v2/socket"}, 2, refused},
        {{"--relay", "ws://127.0.0.1:18785/browser/socket", "--relay", "ws://127.0.0.1:1/browser/v2/socket"}, 2,
         refused},
        {{"--video-fixture"}, 2, "Missing synthetic video-fixture path\n"},
        {{"--protocol-self-test"}, 2, "Missing loopback protocol-test URL\n"},
        {{"--protocol-self-test", "ws://localhost:1/browser/v2/socket"}, 1,
         "Synthetic protocol test failed: " + refused},
        {{"--render-preview", "/nonexistent-dir/preview.png"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // With DISPLAY empty, a case that got past its refusal would have no X server to open a
        // window on.
        const ProgramRun run = runProgram(c.args, {{"DISPLAY", ""}});
        EXPECT_EQ(run.status, c.status);
        // An empty expectation marks the preview case, where only the start of the message is
        // fixed. rfind with position 0 can match only at the very beginning, so 0 means that the
        // output starts with the prefix.
        if (c.output.empty()) EXPECT_EQ(run.output.rfind("Preview failed: ", 0), 0u) << run.output;
        else EXPECT_EQ(run.output, c.output);
    }
}

// A --relay without a URL is refused with status 2 when it stands alone. Here --self-test takes
// precedence over it and over --video-fixture, whose file must not be written.
TEST(Program, SelfTestRunsWhateverElseIsOnTheLine) {
    TempDir home;
    const ProgramRun run = runProgram({"--relay", "--self-test", "--video-fixture", "x.json"},
                                      {{"DISPLAY", ""}, {"HOME", home.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}});
    EXPECT_EQ(run.status, 0) << run.output;
    // The whole output has to match. Only two parts may vary: the last two hex digits of the codec
    // string, which give the H.264 level, and the byte count of the avcC.
    EXPECT_TRUE(std::regex_match(
        run.output, std::regex("Synthetic H\\.264: avc1\\.42C0[0-9A-F]{2}, 64×48, 3 frames, first keyframe, avcC "
                               "[0-9]+ bytes; no desktop access\\.\n"
                               "V2 self-test passed: identity, PBKDF2, HMAC, replay guards, coordinates, keymaps, "
                               "UTF-16, H\\.264 encoding, AVCC packets and cumulative credits\\.\n")))
        << run.output;
    // HOME is a fresh directory made for this test, so any file in it would come from the program.
    EXPECT_TRUE(fs::is_empty(home.path())) << "nothing written";
    EXPECT_FALSE(fs::exists("x.json"));
}

TEST(Program, RendersThePreviewWithoutADisplay) {
    TempDir dir;
    const fs::path png = dir.path() / "preview.png";
    const ProgramRun run = runProgram({"--render-preview", png.string()},
                               {{"DISPLAY", ""}, {"HOME", dir.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}});
    ASSERT_EQ(run.status, 0) << run.output;
    // Both streams are in here, so even a warning from a library fails the test.
    EXPECT_EQ(run.output, "");
    const std::string bytes = readFile(png);
    ASSERT_GT(bytes.size(), 1000u);
    // These eight bytes are the signature at the start of a PNG file.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_FALSE(fs::exists(dir.path() / ".config/com.velmorasolen.remote.host.conf")) << "no preference touched";
}

// Finds a window by its UTF-8 title; 0 when there is none.
Window windowTitled(Display* display, Window root, const std::string& title) {
    // Searches the tree depth first, because the wanted window need not be a direct child of the
    // root: a window manager, for one, may put it inside a frame.
    Window parent = 0, rootReturn = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return 0;
    // Xlib allocates the list of children and leaves it to the caller to free. The owner does so
    // on each way out of the function, and skips XFree when there is no list.
    std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (unsigned int i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is given in 32-bit units, so 1024 reads up to 4096 bytes of title. UTF-8 text
        // has format 8, for which items counts bytes and can serve as the string's length. The
        // buffer is the caller's and is freed once it has been copied.
        if (XGetWindowProperty(display, children[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after,
                               &data) == Success &&
            data) {
            std::string name(reinterpret_cast<char*>(data), items);
            XFree(data);
            if (name == title) return children[i];
        }
        // A window's own title is tested before its descendants, so an outer window wins over an
        // inner one with the same title.
        if (Window found = windowTitled(display, children[i], title)) return found;
    }
    return 0;
}

// IsViewable requires the window and its ancestors to be mapped, so a hidden window gives false,
// as does one whose attributes cannot be read.
bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Asks the window to close, as a window manager's close button does.
void closeWindow(Display* display, Window window) {
    // WM_DELETE_WINDOW is only a request. The program decides what to do about it and may hide the
    // window, which destroying it from here would not allow.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window.
    XSendEvent(display, window, False, NoEventMask, &close);
    // Xlib buffers its requests; without the flush the message could sit there while the test
    // already waits for its effect.
    XFlush(display);
}

// A TCP port on the loopback that counts the connections made to it.
class CountingListener {
public:
    // The port is left at 0, so the kernel picks a free one, and getsockname reads it back.
    // Connections are completed by the kernel and queue in the backlog, so the program can connect
    // long before accepted() is called.
    CountingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~CountingListener() { ::close(fd_); }
    int port() const { return port_; }
    // Empties the queue and returns how many connections came in since the last call. The socket
    // does not block, so accept fails once nothing is left, and that ends the loop.
    int accepted() {
        int count = 0;
        for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) ::close(client);
        return count;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(Program, FirstLaunchUnderX11CreatesTheIdentityAndStaysPaused) {
    DesktopSession session("ownerEnabledServiceV2=true\n");
    auto& x = session.x;
    auto& keyring = session.keyring;
    const auto& options = session.options;
    const fs::path prefs = session.prefs();
    CountingListener relay;

    // The listener never answers. It is there only to show whether the program tried to connect.
    const std::string relayUrl = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/browser/v2/socket";
    ChildProcess hostProcess({RH_BINARY, "--relay", relayUrl}, options);

    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(x.display().c_str()), XCloseDisplay);
    ASSERT_TRUE(display);
    Window window = 0;
    // The predicate also stores the window it found, since the later steps hide and show this same
    // window.
    ASSERT_TRUE(waitFor([&] {
        window = windowTitled(display.get(), DefaultRootWindow(display.get()), T(Text::windowTitle));
        return window != 0 && viewable(display.get(), window);
    }, 60));
    // Polled separately, because a visible window does not yet mean that the identity has been
    // stored.
    ASSERT_TRUE(waitFor([&] { return keyring.items().size() == 1; }, 30));

    const auto item = keyring.items().at(0);
    EXPECT_EQ(item.label, "岚舟澄屿远程中心设备身份与密码校验");
    EXPECT_EQ(item.attributes.at("service"), "com.velmorasolen.remote.host");
    EXPECT_EQ(item.attributes.at("account"), "host-identity-v2");
    ASSERT_TRUE(item.secret);
    const auto record = nlohmann::json::parse(*item.secret);
    // The key is the record's only member, so a first launch stores nothing about a password.
    EXPECT_EQ(record.size(), 1u);
    EXPECT_TRUE(std::regex_match(record.at("key").get<std::string>(), std::regex("[0-9a-f]{64}")));

    // Closing the window only hides it; with no tray on this desktop a second launch is the way
    // back: it shows the running window and steps aside.
    closeWindow(display.get(), window);
    ASSERT_TRUE(waitFor([&] { return !viewable(display.get(), window); }, 30));
    ChildProcess second({RH_BINARY}, options);
    EXPECT_EQ(second.wait(30), 0);
    EXPECT_TRUE(waitFor([&] { return viewable(display.get(), window); }, 30));
    // An empty result from wait means that the process has not ended within the 0.1 seconds.
    EXPECT_FALSE(hostProcess.wait(0.1).has_value()) << "the first host still runs";

    // Without a password the stored switch does not start the service.
    EXPECT_EQ(relay.accepted(), 0);

    ::kill(hostProcess.pid(), SIGTERM);
    EXPECT_EQ(hostProcess.wait(30), 0);
    EXPECT_NE(readFile(prefs).find("ownerEnabledServiceV2=true"), std::string::npos) << "quitting stores nothing";
    // Still one item, so the second launch did not add an identity of its own.
    EXPECT_EQ(keyring.items().size(), 1u);
}

// Losing the X server ends the program from one place, with one line saying why, whichever of
// its connections (Qt's or the capture's and input's) notices first.
TEST(Program, EndsWithOneLineWhenTheXServerGoesAway) {
    DesktopSession session("");
    auto options = session.options;
    options.captureStdout = true;
    ChildProcess hostProcess({"sh", "-c", "exec '" RH_BINARY "' 2>&1"}, options);
    {
        // The inner scope closes the test's own X connection before the server stops. Xlib's
        // default handler for a lost connection exits the process, which here would be the test
        // itself.
        std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(session.x.display().c_str()), XCloseDisplay);
        ASSERT_TRUE(display);
        ASSERT_TRUE(waitFor([&] {
            const Window window = windowTitled(display.get(), DefaultRootWindow(display.get()), T(Text::windowTitle));
            return window != 0 && viewable(display.get(), window);
        }, 60));
    }
    session.x.stop();

    std::string output;
    while (auto line = hostProcess.readLine(30)) output += *line + "\n";
    EXPECT_EQ(hostProcess.wait(30), 1);
    // Qt may first warn about what it was doing when the server went (a shared-memory segment
    // for the window it could not create, for instance); the program's own word is the last line.
    const std::string last =
        "remote-host: the connection to the X server of display " + session.x.display() + " was lost; quitting.\n";
    EXPECT_TRUE(output.ends_with(last)) << output;
    // find returns the first occurrence. When that is also where the last line begins, nothing
    // earlier in the output carries the prefix: with 300 bytes of output and a last line of 90, it
    // has to be at 210.
    EXPECT_EQ(output.find("remote-host:"), output.size() - last.size()) << "said once";
    EXPECT_EQ(output.find("XIO"), std::string::npos) << "not Xlib's own handler";
}

// The installed program with a password already stored and unattended access on registers with
// a loopback relay by itself and lets a controller that proves the password in.
TEST(Program, WithAStoredPasswordItRegistersAndConsentsUnattended) {
    const std::string password = "岚舟 unattended 测试";
    const std::string key = randomHex(32);
    DesktopSession session("ownerEnabledServiceV2=true\nownerEnabledUnattendedV2=true\n");
    // Has to come before the program starts, so that a key and a password are already in place.
    // The salt it returns is compared with the one in the challenge.
    const std::string salt = session.plantIdentity(key, password);
    TestRelay relay;
    const auto& options = session.options;
    ChildProcess hostProcess({RH_BINARY, "--relay", relay.url()}, options);

    auto connection = relay.accept(std::chrono::seconds(60));
    ASSERT_TRUE(connection);
    auto hello = connection->receiveJSON();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["key"], key);
    EXPECT_EQ((*hello)["role"], "agent-v2");
    ASSERT_TRUE(connection->sendJSON({{"type", "ready"}, {"deviceId", SecurityTools::deviceID(key)}}));

    const std::string offer = randomOfferID();
    const std::string nonce = randomNonce();
    ASSERT_TRUE(connection->sendJSON(offerMessage(offer, nonce)));
    auto challenge = connection->receiveJSON();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(*challenge,
              (nlohmann::json{{"type", "challenge"}, {"offer", offer}, {"salt", salt}, {"iterations", 600000}}));
    auto answer = authenticateMessage(*challenge, password, nonce);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(connection->sendJSON(*answer));
    auto consent = connection->receiveJSON();
    ASSERT_TRUE(consent);
    // Consent comes without anybody at the desktop, but control is false: the two stored switches
    // alone let the controller watch and not steer.
    EXPECT_EQ(*consent, (nlohmann::json{{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", false}}));

    ::kill(hostProcess.pid(), SIGTERM);
    EXPECT_EQ(hostProcess.wait(30), 0);
    EXPECT_EQ(connection->clientCloseCode(), 1001) << "termination closes the relay socket as going away";
}

}  // namespace
}  // namespace rh::test
