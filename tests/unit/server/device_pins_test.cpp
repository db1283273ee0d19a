// Device pins: the lines of the pins file, and the pins kept in a real state directory across
// reopening, with lines cut short, expiry, release and compaction.
#include "server/device_pins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/support/processes.h"

namespace rh::test {
namespace {

using server::Day;
using server::DevicePins;
using server::PinLine;

const std::string deviceA = "4175583573";
const std::string keyA = std::string(64, 'a');
const std::string keyB = std::string(64, 'b');
const Day march14 = std::chrono::year{2026} / 3 / 14;

// A file that cannot be opened reads as an empty string, so a failed check prints the contents to
// tell the two apart.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PinLines, RoundTripAndRefuseAnythingElse) {
    const std::string hash = server::keyHash(keyA);
    ASSERT_EQ(hash.size(), 64u);
    // A "seen" line carries no hash and a "release" line neither hash nor date; those fields must
    // come back empty for the round trip to compare equal. 300 days after March 14, 2026 is
    // January 8, 2027.
    const PinLine lines[] = {
        {PinLine::Kind::pin, deviceA, hash, march14},
        {PinLine::Kind::seen, deviceA, "", march14 + std::chrono::days(300)},
        {PinLine::Kind::release, deviceA, "", {}},
    };
    EXPECT_EQ(server::formatPinLine(lines[0]), "pin 4175583573 " + hash + " 2026-03-14");
    EXPECT_EQ(server::formatPinLine(lines[1]), "seen 4175583573 2027-01-08");
    for (const auto& line : lines) EXPECT_EQ(server::parsePinLine(server::formatPinLine(line)), line);

    // A line is taken whole or not at all. An ID has ten digits and no leading zero, a hash 64
    // characters, a date two-digit months and a day that exists; a trailing space or extra word is
    // refused as well.
    const std::string refused[] = {
        "",
        "pin 4175583573 " + hash,                      // cut short
        "pin 4175583573 " + hash.substr(0, 63) + " 2026-03-14",
        "pin 0175583573 " + hash + " 2026-03-14",
        "pin 4175583573 " + hash + " 2026-02-30",
        "pin 4175583573 " + hash + " 2026-03-14 ",
        "seen 4175583573 2026-3-14",
        "seen 4175583573",
        "release 417558357",
        "release 4175583573 now",
        "forget 4175583573",
    };
    for (const auto& text : refused) EXPECT_FALSE(server::parsePinLine(text)) << text;
}

class DevicePinsTest : public ::testing::Test {
public:
    std::unique_ptr<DevicePins> open(Day today, std::chrono::days keep = std::chrono::days(180)) {
        // The log callback holds a pointer to this fixture, so the pins must not outlive it. The
        // tests keep them in local variables.
        return std::make_unique<DevicePins>(
            dir.path() / "state", keep, [this](const std::string& line) { log.push_back(line); }, today);
    }
    std::filesystem::path file() const { return dir.path() / "state" / "device-pins"; }

    TempDir dir;
    std::vector<std::string> log;
};

TEST_F(DevicePinsTest, TheFirstKeyHoldsTheIdAcrossReopening) {
    {
        auto pins = open(march14);
        // The first claim pins the ID to its key, the same key is then known, and another key
        // finds the ID claimed.
        EXPECT_EQ(pins->claim(deviceA, keyA, march14), DevicePins::Verdict::pinned);
        EXPECT_EQ(pins->claim(deviceA, keyA, march14), DevicePins::Verdict::known);
        EXPECT_TRUE(pins->heldByAnother(deviceA, keyB));
        EXPECT_EQ(pins->claim(deviceA, keyB, march14), DevicePins::Verdict::claimed);
        EXPECT_THROW(open(march14), server::StateDirError) << "one user of the directory at a time";
    }
    // The block above has closed the first instance, which frees the directory. What holds from
    // here on was read back from the file.
    auto pins = open(march14 + std::chrono::days(1));
    EXPECT_EQ(pins->size(), 1u);
    EXPECT_EQ(pins->claim(deviceA, keyB, march14), DevicePins::Verdict::claimed);
    EXPECT_EQ(pins->claim(deviceA, keyA, march14), DevicePins::Verdict::known);
}

TEST_F(DevicePinsTest, LinesThatCannotBeReadAreSkippedAndTheRestKept) {
    const std::string hash = server::keyHash(keyA);
    std::filesystem::create_directories(file().parent_path());
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the pins are opened. The last line has no newline, as after an interrupted write.
    std::ofstream(file()) << "# pins\n"
                          << "pin 4175583573 " << hash << " 2026-03-10\n"
                          << "garbage\n"
                          << "pin 1000000001 " << hash << " 2026-03-10\n"
                          << "release 1000000001\n"
                          << "seen 4175583573 2026-03-12\n"
                          << "pin 1000000002 " << hash.substr(0, 20);  // a crash mid-append
    auto pins = open(march14);
    // Only deviceA remains: 1000000001 was pinned and then released, and the line for 1000000002
    // is cut short.
    EXPECT_EQ(pins->size(), 1u);
    EXPECT_TRUE(pins->heldByAnother(deviceA, keyB));
    EXPECT_FALSE(pins->heldByAnother("1000000001", keyB));
    std::string all;
    for (const auto& line : log) all += line + "\n";
    EXPECT_NE(all.find("line 3 of " + file().string() + " skipped"), std::string::npos) << all;
    EXPECT_NE(all.find("line 7 of " + file().string() + " skipped: cut short"), std::string::npos) << all;
    // Rewritten whole: the next append starts on a line of its own.
    EXPECT_EQ(readFile(file()).find("garbage"), std::string::npos);
    pins->claim("1000000003", keyB, march14);
    // The pin now carries the date of its "seen" line, March 12 instead of March 10: rewriting
    // folded the two into one.
    EXPECT_NE(readFile(file()).find("\npin 4175583573 " + hash + " 2026-03-12\npin 1000000003 "),
              std::string::npos)
        << readFile(file());
}

// With 30 days to keep, a pin lasts through day 29 after it was last seen and goes on day 30.
// deviceA was seen on day 0, and 1000000002 again on day 10, so that one goes on day 40.
TEST_F(DevicePinsTest, APinGoesAfterItsDaysAwayOrWhenReleased) {
    auto pins = open(march14, std::chrono::days(30));
    pins->claim(deviceA, keyA, march14);
    pins->claim("1000000001", keyA, march14);
    pins->claim("1000000002", keyA, march14);
    pins->claim("1000000002", keyA, march14 + std::chrono::days(10));  // seen again
    // Stands for the devices connected at the moment; expiry passes over them however old their
    // date is.
    const auto present = [](const std::string& id) { return id == "1000000001"; };
    pins->expire(march14 + std::chrono::days(29), present);
    EXPECT_EQ(pins->size(), 3u);
    pins->expire(march14 + std::chrono::days(30), present);
    EXPECT_FALSE(pins->heldByAnother(deviceA, keyB));
    EXPECT_TRUE(pins->heldByAnother("1000000001", keyB)) << "registered now";
    EXPECT_TRUE(pins->heldByAnother("1000000002", keyB));
    pins->expire(march14 + std::chrono::days(40), present);
    EXPECT_FALSE(pins->heldByAnother("1000000002", keyB));

    EXPECT_TRUE(pins->release("1000000001"));
    EXPECT_FALSE(pins->release("1000000001"));
    // Closed before reopening, since the directory admits one user at a time.
    pins.reset();
    EXPECT_EQ(open(march14 + std::chrono::days(40), std::chrono::days(30))->size(), 0u);
}

// Without compaction the file would end with 201 lines, the pin and one "seen" line for each of
// 200 days.
TEST_F(DevicePinsTest, TheFileIsRewrittenWhenItHasGrown) {
    auto pins = open(march14);
    pins->claim(deviceA, keyA, march14);
    // A line per day seen, never more (each day comes twice), until the file holds twice what
    // it should, or at least 64 lines.
    for (int day = 1; day <= 200; ++day) {
        pins->claim(deviceA, keyA, march14 + std::chrono::days(day));
        pins->claim(deviceA, keyA, march14 + std::chrono::days(day));
    }
    const std::string text = readFile(file());
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 66) << "compacted";
    // March 14 plus 200 days. The latest date has to survive each rewriting, or the pin would
    // expire too early.
    EXPECT_NE(text.find("seen 4175583573 2026-09-30\n"), std::string::npos) << text;
    pins.reset();
    // That is 179 days after the last claim, one short of the 180 kept, but 379 after the pin was
    // made: it lives only if the last date was read back.
    EXPECT_EQ(open(march14 + std::chrono::days(200 + 179))->size(), 1u) << "last seen on the last day";
}

TEST(DevicePinsStart, AnUnusableStateDirectoryIsAStartupError) {
    TempDir dir;
    std::ofstream(dir.path() / "plain-file") << "x";
    // A directory cannot be created beneath a plain file, so the constructor throws rather than
    // start with pins it could not store.
    EXPECT_THROW(DevicePins(dir.path() / "plain-file" / "state", std::chrono::days(180), [](const std::string&) {},
                            march14),
                 server::StateDirError);
}

}  // namespace
}  // namespace rh::test
