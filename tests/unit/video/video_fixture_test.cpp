/*
 * Tests the video fixture run, first with real x264 sessions and then with a fake session whose
 * replies each test chooses. A run without a destination is a check of three 64×48 frames; a run
 * with one encodes twelve 1920×1080 frames and writes them as JSON. The fake-session tests go
 * through outcome(), which turns a HostError into text to compare. They can then read the shared
 * session state to see how many frames were submitted and whether the session was closed.
 */
#include "diagnostics/video_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>

#include "texts/host_error.h"
#include "platform/linux/codec/x264_session.h"
#include "tests/support/fake_compression_session.h"
#include "tests/support/processes.h"

namespace rh {
namespace {

namespace samples = test::samples;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, so a comparison with expected
// text fails by itself.
std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fixture's failure text, or "passed".
std::string outcome(CompressionSessionFactory& sessions,
                    const std::optional<std::filesystem::path>& destination,
                    std::chrono::milliseconds wait = 10s) {
    // Only a HostError becomes text. Another exception, such as std::system_error, passes through
    // and fails the calling test.
    try {
        runVideoFixture(sessions, destination, wait);
        return "passed";
    } catch (const HostError& error) {
        return error.message();
    }
}

TEST(VideoFixtureTest, CheckRunEncodesThreeSmallFrames) {
    X264SessionFactory sessions;
    const std::string summary = runVideoFixture(sessions, std::nullopt);
    // regex_match has to cover the whole summary, so extra text at either end fails. The last four
    // codec digits and the avcC size are left open.
    const std::regex line(
        "Synthetic H\\.264: avc1\\.42[0-9A-F]{4}, 64×48, 3 frames, first keyframe, avcC [0-9]+ bytes; "
        "no desktop access\\.");
    EXPECT_TRUE(std::regex_match(summary, line)) << summary;
}

TEST(VideoFixtureTest, FileRunWritesTwelveFramesAndReplacesTheFile) {
    test::TempDir directory;
    const auto destination = directory.path() / "fixture.json";
    { std::ofstream(destination) << "old"; }
    X264SessionFactory sessions;
    const std::string summary = runVideoFixture(sessions, destination);

    const auto file = nlohmann::json::parse(contents(destination));
    EXPECT_EQ(file.at("synthetic"), true);
    const auto& config = file.at("config");
    EXPECT_EQ(config.at("width"), 1920);
    EXPECT_EQ(config.at("height"), 1080);
    const std::string codec = config.at("codec");
    const std::string description = config.at("description");
    // rfind at position 0 can match only at the start, so this is a prefix test. The codec is
    // taken from the file, which ties the summary to what was written.
    EXPECT_EQ(summary.rfind("Synthetic H.264: " + codec + ", 1920×1080, 12 frames, first keyframe, avcC ", 0),
              0u)
        << summary;
    EXPECT_EQ(
        description.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    const auto& frames = file.at("frames");
    ASSERT_EQ(frames.size(), 12u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Numbering starts at 1: frames[0] has seq 1 and is the one key frame, frames[11] has seq
        // 12.
        EXPECT_EQ(frames[i].at("seq"), i + 1);
        EXPECT_EQ(frames[i].at("key"), i == 0);
        EXPECT_FALSE(frames[i].at("avcc").get<std::string>().empty());
    }
    // Pretty printed, members in sorted order.
    EXPECT_EQ(contents(destination).rfind("{\n  \"config\": {\n    \"codec\": ", 0), 0u);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1);
}

TEST(VideoFixtureTest, UnwritableDestinationFailsWithTheFileSystemError) {
    test::TempDir directory;
    X264SessionFactory sessions;
    try {
        // The parent directory "missing" is not created, so opening the file has to fail. A
        // HostError would not be caught below and would fail the test.
        runVideoFixture(sessions, directory.path() / "missing" / "fixture.json");
        FAIL() << "wrote into a missing directory";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

// Encoders that misbehave, through a session that answers every frame at once.
class MisbehavingEncoderTest : public ::testing::Test {
protected:
    MisbehavingEncoderTest() { reset(); }
    // A fresh session state for the next run, answering with `answer`.
    void reset() {
        sessions.state = std::make_shared<test::FakeSessionState>();
        // The lambda looks up the member `answer` at each call instead of copying it, so a test
        // may assign a new one before or after reset().
        sessions.state->answer = [this](std::size_t index) { return answer(index); };
    }
    test::FakeCompressionSessionFactory sessions;
    std::function<EncodeResult(std::size_t)> answer = [](std::size_t index) {
        return index == 0 ? samples::key() : samples::delta();
    };
};

TEST_F(MisbehavingEncoderTest, WellBehavedEncoderPasses) {
    EXPECT_EQ(outcome(sessions, std::nullopt), "passed");
    EXPECT_EQ(sessions.state->submissions.size(), 3u);
    EXPECT_EQ(sessions.state->closes, 1) << "stopped on the way out";
}

TEST_F(MisbehavingEncoderTest, SecondKeyFrameOrWrongSizeFailsTheCheck) {
    answer = [](std::size_t) { return samples::key(); };
    EXPECT_EQ(outcome(sessions, std::nullopt), "合成 H.264 编码自检失败。");

    reset();
    // The key flags are right this time, only the first being set; the width of 128 against the
    // expected 64 is what must fail.
    answer = [](std::size_t index) {
        return samples::make(index == 0 ? samples::idrUnit : samples::sliceUnit, index == 0, 128, 48);
    };
    EXPECT_EQ(outcome(sessions, std::nullopt), "合成 H.264 编码自检失败。");
}

TEST_F(MisbehavingEncoderTest, FailureBeforeAllOutputsFailsTheCheck) {
    answer = [](std::size_t index) -> EncodeResult {
        if (index == 0) return samples::key();
        return EncodeError{"refused"};
    };
    EXPECT_EQ(outcome(sessions, std::nullopt), "合成 H.264 编码自检失败。");
    // Index 0 succeeds and index 1 is refused, so the third frame is not submitted.
    EXPECT_EQ(sessions.state->submissions.size(), 2u) << "nothing is encoded after the failure";
    EXPECT_EQ(sessions.state->closes, 1);
}

TEST_F(MisbehavingEncoderTest, FailedRunLeavesTheExistingFile) {
    test::TempDir directory;
    const auto destination = directory.path() / "fixture.json";
    { std::ofstream(destination) << "old"; }
    answer = [](std::size_t) { return samples::key(); };
    EXPECT_EQ(outcome(sessions, destination), "合成 H.264 编码自检失败。");
    EXPECT_EQ(contents(destination), "old");
    EXPECT_EQ(sessions.state->width, 1920);
    // Unlike an encode error, a surplus key frame does not cut the run short: all twelve frames
    // are submitted before the run fails.
    EXPECT_EQ(sessions.state->submissions.size(), 12u);
}

TEST_F(MisbehavingEncoderTest, EncoderCreationErrorEndsTheRun) {
    // Set on the state that the constructor's reset() made; another reset() here would discard it.
    sessions.state->refusal = CompressionSessionFactory::Refusal::unavailable;
    EXPECT_EQ(outcome(sessions, std::nullopt), "无法启动系统 H.264 编码器。");
}

}  // namespace
}  // namespace rh
