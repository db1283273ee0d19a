/*
 * Checks parseCommandLine against a table of argument lists, each with the complete result
 * expected of it. The table fixes a precedence that does not follow the order on the command line:
 * --self-test comes first, then --help, then --version, then the refusal of unknown options.
 * Missing arguments, refused URLs and the remaining modes count after these. A repeated
 * --video-fixture, --relay or --render-preview keeps its first argument.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

namespace rh {
namespace {

using Mode = CommandLine::Mode;

// Rows fill the fields by position, so a new field belongs at the end, with a default. What a row
// leaves out is still checked: {{"rh"}, Mode::windowed} also demands status 0, no error, no path,
// no relay and no usage text.
struct Case {
    std::vector<std::string> args;
    Mode mode;
    int exitStatus = 0;
    std::string error;
    std::string path;
    std::string relay;
    // True just in the rows with an unknown option; a missing argument or a refused URL also
    // exits, but without it.
    bool withUsage = false;
};

// Compared in full with the parser's error, so a change of wording there must be repeated here. A
// bad --relay gives this text alone with status 2; --protocol-self-test puts a prefix before it
// and exits with 1.
const std::string kRelayRefused = "--relay 仅允许受控本地测试：ws://127.0.0.1:<端口>/browser/v2/socket。";
const std::string kLoopback = "ws://127.0.0.1:18785/browser/v2/socket";

TEST(CommandLine, SwitchesDecideInOrder) {
    const Case cases[] = {
        {{"rh"}, Mode::windowed},
        {{"rh", "x", "--render-preview"}, Mode::windowed},
        {{"rh", "--self-test"}, Mode::selfTest},
        {{"rh", "--video-fixture", "out.json", "--self-test"}, Mode::selfTest},
        {{"rh", "--video-fixture", "out.json"}, Mode::videoFixture, 0, "", "out.json"},
        // The argument is the next element, whatever it is.
        {{"rh", "--video-fixture", "--relay"}, Mode::videoFixture, 0, "", "--relay"},
        {{"rh", "--video-fixture", "a", "--video-fixture", "b"}, Mode::videoFixture, 0, "", "a"},
        {{"rh", "--video-fixture"}, Mode::exit, 2, "Missing synthetic video-fixture path"},
        {{"rh", "--protocol-self-test"}, Mode::exit, 2, "Missing loopback protocol-test URL"},
        {{"rh", "--protocol-self-test", kLoopback}, Mode::protocolSelfTest, 0, "", "", kLoopback},
        {{"rh", "--protocol-self-test", "ws://localhost:1/browser/v2/socket"}, Mode::exit, 1,
         "Synthetic protocol test failed: " + kRelayRefused},
        {{"rh", "--relay"}, Mode::exit, 2, "Missing --relay URL"},
        {{"rh", "--relay", "wss://127.0.0.1:18785/browser/v2/socket"}, Mode::exit, 2, kRelayRefused},
        {{"rh", "--relay", kLoopback}, Mode::windowed, 0, "", "", kLoopback},
        {{"rh", "--relay", kLoopback, "--relay", "ws://127.0.0.1:1/browser/v2/socket"}, Mode::windowed, 0, "", "",
         kLoopback},
        {{"rh", "--render-preview", "p.png"}, Mode::preview, 0, "", "p.png"},
        {{"rh", "--render-preview"}, Mode::windowed},
        {{"rh", "--render-preview", "p.png", "--relay", "bad"}, Mode::exit, 2, kRelayRefused},
        {{"rh", "--render-preview", "p.png", "--relay", kLoopback}, Mode::preview, 0, "", "p.png", kLoopback},
        // --help and --version count wherever they stand, after --self-test, in that order.
        {{"rh", "--help"}, Mode::help},
        {{"rh", "--version"}, Mode::version},
        {{"rh", "--relay", "--help"}, Mode::help},
        {{"rh", "--version", "--help"}, Mode::help},
        {{"rh", "--help", "--self-test"}, Mode::selfTest},
        {{"rh", "--relay", "bad", "--bogus", "--version"}, Mode::version},
        // Any other element that starts with "-" is refused, unless it is a switch's argument.
        {{"rh", "--unknown", "x"}, Mode::exit, 2, "Unknown option: --unknown", "", "", true},
        {{"rh", "--relay", kLoopback, "-v"}, Mode::exit, 2, "Unknown option: -v", "", "", true},
        {{"rh", "--relay=" + kLoopback}, Mode::exit, 2, "Unknown option: --relay=" + kLoopback, "", "", true},
        {{"rh", "-"}, Mode::exit, 2, "Unknown option: -", "", "", true},
        {{"rh", "--bogus", "--relay"}, Mode::exit, 2, "Unknown option: --bogus", "", "", true},
        {{"rh", "--self-test", "--bogus"}, Mode::selfTest},
        {{"rh", "--video-fixture", "-o"}, Mode::videoFixture, 0, "", "-o"},
        {{"rh", "--render-preview", "p.png", "--render-preview", "-q"}, Mode::preview, 0, "", "p.png"},
        {{"rh", "--relay", kLoopback, "--relay", "-x"}, Mode::windowed, 0, "", "", kLoopback},
    };
    for (const auto& c : cases) {
        std::string joined;
        // Names the failing row by its arguments, since all rows share the checks below.
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const CommandLine result = parseCommandLine(c.args);
        EXPECT_EQ(result.mode, c.mode);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.path, c.path);
        // The relay is optional: an absent one is compared as empty text, which is what rows
        // without a relay expect.
        EXPECT_EQ(result.relay ? result.relay->text : "", c.relay);
        EXPECT_EQ(result.withUsage, c.withUsage);
    }
}

}  // namespace
}  // namespace rh
