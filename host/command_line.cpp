/*
 * Turns the argument list into one CommandLine by trying rules in a fixed order and returning at
 * the first that applies. Nothing is printed or started here: a refusal is returned as the exit
 * mode with its status and message. Unknown options are looked for after the three switches that
 * count anywhere and before any switch with an argument is read. Test relay URLs go through
 * SecurityTools::relayOverride, whose HostError becomes such a refusal.
 */
#include "host/command_line.h"

#include <algorithm>

#include "texts/host_error.h"

namespace rh {
namespace {

using Args = std::vector<std::string>;

// Looks at every element, including those that stand as another switch's argument, so "--relay
// --help" asks for help.
bool has(const Args& args, const std::string& name) { return std::find(args.begin(), args.end(), name) != args.end(); }

// A new switch with an argument must be listed here; otherwise unknownOption() refuses the switch
// itself, and an argument of it that starts with "-" as well.
bool takesArgument(const std::string& element) {
    return element == "--video-fixture" || element == "--protocol-self-test" || element == "--relay" ||
           element == "--render-preview";
}

// The first element after the program path that starts with "-" and is neither one of the
// switches nor the argument of one.
std::optional<std::string> unknownOption(const Args& args) {
    // Starts at 1 because the first element is the program path.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& element = args[i];
        if (takesArgument(element)) {
            // Steps over the argument, so in "--video-fixture -out.json" the second element is
            // accepted as a path. When the switch stands last, the index merely passes the end and
            // the loop stops.
            ++i;
        } else if (element != "--self-test" && element != "--help" && element != "--version" &&
                   element.starts_with('-')) {
            return element;
        }
    }
    return std::nullopt;
}

// The element after the first occurrence of `name`; nothing when `name` is absent or last.
std::optional<std::string> argumentOf(const Args& args, const std::string& name) {
    // With "--relay A --relay B" this yields A; B is skipped as an argument by unknownOption() and
    // is not checked.
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
}

// Usage text stays off by default; the caller turns it on where it is wanted.
CommandLine exitWith(int status, std::string error) {
    CommandLine result;
    result.mode = CommandLine::Mode::exit;
    result.exitStatus = status;
    result.error = std::move(error);
    return result;
}

}  // namespace

CommandLine parseCommandLine(const Args& args) {
    CommandLine result;
    // These three come before the search for unknown options, so "--bogus --help" still prints the
    // help.
    if (has(args, "--self-test")) {
        result.mode = CommandLine::Mode::selfTest;
        return result;
    }
    if (has(args, "--help")) {
        result.mode = CommandLine::Mode::help;
        return result;
    }
    if (has(args, "--version")) {
        result.mode = CommandLine::Mode::version;
        return result;
    }
    if (auto unknown = unknownOption(args)) {
        // Of the refusals, this is the one that also asks for the usage text.
        CommandLine refused = exitWith(2, "Unknown option: " + *unknown);
        refused.withUsage = true;
        return refused;
    }
    if (has(args, "--video-fixture")) {
        auto path = argumentOf(args, "--video-fixture");
        if (!path) return exitWith(2, "Missing synthetic video-fixture path");
        result.mode = CommandLine::Mode::videoFixture;
        result.path = *path;
        return result;
    }
    if (has(args, "--protocol-self-test")) {
        auto url = argumentOf(args, "--protocol-self-test");
        if (!url) return exitWith(2, "Missing loopback protocol-test URL");
        try {
            result.relay = SecurityTools::relayOverride(*url);
        } catch (const HostError& error) {
            // A refused URL counts as a failed test here and gives status 1, whereas the same
            // error from --relay below gives status 2.
            return exitWith(1, "Synthetic protocol test failed: " + error.message());
        }
        result.mode = CommandLine::Mode::protocolSelfTest;
        return result;
    }
    // This is an option and not a mode: a valid URL is stored and parsing goes on to choose
    // between preview and windowed. The modes above have already returned, so with
    // "--video-fixture out.json --relay X" the URL X is never examined.
    if (has(args, "--relay")) {
        auto url = argumentOf(args, "--relay");
        if (!url) return exitWith(2, "Missing --relay URL");
        try {
            result.relay = SecurityTools::relayOverride(*url);
        } catch (const HostError& error) {
            return exitWith(2, error.message());
        }
    }
    if (auto path = argumentOf(args, "--render-preview")) {
        result.mode = CommandLine::Mode::preview;
        result.path = *path;
        return result;
    }
    result.mode = CommandLine::Mode::windowed;
    return result;
}

// The text is built on the first call and lives until the program ends, so the returned reference
// stays valid between calls.
const std::string& usageText() {
    static const std::string text =
        R"(Usage: remote-host [--relay URL]
       remote-host --self-test
       remote-host --video-fixture PATH
       remote-host --protocol-self-test URL
       remote-host --render-preview PATH [--relay URL]
       remote-host --help | --version

Without a mode the windowed host starts: its window and tray entry on the
desktop named by DISPLAY (Xwayland on a Wayland desktop). It shares the X11
screen, or on Wayland what the desktop portal grants; REMOTE_HOST_DESKTOP=x11
or =wayland forces the choice. Starting it again in the same session shows
the window of the host that already runs.

Modes (each ends by itself):
  --self-test               check the built-in rules and a synthetic H.264 encode
  --video-fixture PATH      write 12 encoded frames of a test picture to PATH
  --protocol-self-test URL  run a synthetic host against a loopback test relay
  --render-preview PATH     render the window off-screen to a PNG file
  --help                    print this text
  --version                 print the version

Options:
  --relay URL               register with a loopback test relay instead of the
                            production relay

A test relay URL has the form ws://127.0.0.1:PORT/browser/v2/socket.
--self-test, --help and --version count wherever they stand, in that order.
Otherwise the modes are tried in the order above; a switch that takes an
argument counts at its first occurrence, and its argument is the next element,
whatever it is. Any other element that starts with "-" is refused.

Exit status:
  0  the mode succeeded, or the windowed host ended normally
  1  the mode failed, or the windowed host found no X display
  2  an unknown option, a missing argument or a refused --relay URL
)";
    return text;
}

}  // namespace rh
