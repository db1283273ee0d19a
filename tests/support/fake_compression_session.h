#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/compression_session.h"

namespace rh::test {

// What a fake session saw and what it will answer. Shared between the factory (which the test
// keeps) and the session (which the encoder owns and may destroy), so the test can still read it.
struct FakeSessionState {
    struct Submission {
        PixelBuffer picture;  // a copy of what was submitted
        double presentationTime = 0;
        bool forceKeyFrame = false;
        bool refinement = false;
    };

    // Settable results.
    std::optional<CompressionSessionFactory::Refusal> refusal;
    bool giveSession = true;
    // The answer to submission `index`; unset: a good key frame first, then deltas.
    std::function<EncodeResult(std::size_t index)> answer;
    // Refinements the session offers after each encode().
    int refinementsPerPicture = 0;
    int refinementsLeft = 0;
    // Whether a refinement at a time fits the rate; unset: always.
    std::function<bool(double presentationTime)> refinementFits;
    // Runs inside encode once the submission is recorded, before it answers.
    std::function<void(std::size_t index)> onEncode;

    // Counters and records.
    int creates = 0;
    CompressionSettings settings;
    int width = 0;
    int height = 0;
    int closes = 0;  // sessions destroyed
    std::vector<Submission> submissions;
    struct Rate {
        std::int64_t bitsPerSecond = 0;
        double framesPerSecond = 0;
        bool operator==(const Rate&) const = default;
    };
    std::vector<Rate> rates;  // as set, in order
};

class FakeCompressionSession final : public CompressionSession {
public:
    explicit FakeCompressionSession(std::shared_ptr<FakeSessionState> state) : state_(std::move(state)) {}
    ~FakeCompressionSession() override { ++state_->closes; }

    EncodeResult encode(const PixelBuffer& picture, double presentationTime, bool forceKeyFrame) override;
    void setRate(std::int64_t bitsPerSecond, double framesPerSecond) override {
        state_->rates.push_back({bitsPerSecond, framesPerSecond});
    }
    EncodeResult refine(const PixelBuffer& picture, double presentationTime) override;
    bool refinable() const override { return state_->refinementsLeft > 0; }
    bool refinementFits(double presentationTime) const override {
        return !state_->refinementFits || state_->refinementFits(presentationTime);
    }

private:
    std::shared_ptr<FakeSessionState> state_;
};

class FakeCompressionSessionFactory final : public CompressionSessionFactory {
public:
    Created create(const CompressionSettings& settings) override {
        ++state->creates;
        state->settings = settings;
        state->width = settings.width;
        state->height = settings.height;
        if (state->refusal) return *state->refusal;
        if (!state->giveSession) return std::unique_ptr<CompressionSession>();
        return std::unique_ptr<CompressionSession>(std::make_unique<FakeCompressionSession>(state));
    }

    std::shared_ptr<FakeSessionState> state = std::make_shared<FakeSessionState>();
};

// Samples shaped like a real encoder's.
namespace samples {

// Version 1, Constrained Baseline level 3.1, 4-byte lengths, one SPS and one PPS.
inline std::vector<std::uint8_t> record() {
    return {0x01, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67,
            0x42, 0xC0, 0x1F, 0x01, 0x00, 0x02, 0x68, 0xCE};
}
inline const std::vector<std::uint8_t> idrUnit = {0x00, 0x00, 0x00, 0x02, 0x65, 0x80};
inline const std::vector<std::uint8_t> sliceUnit = {0x00, 0x00, 0x00, 0x02, 0x41, 0x80};

// A frame of `data` behind `headroom` bytes of room.
inline EncodedFrame make(const std::vector<std::uint8_t>& data, bool keyFrame, std::int32_t width = 64,
                         std::int32_t height = 48, std::size_t headroom = 0) {
    EncodedFrame frame;
    frame.format = SampleFormat{record(), width, height};
    frame.keyFrame = keyFrame;
    frame.headroom = headroom;
    frame.bytes.assign(headroom, '\0');
    frame.bytes.append(data.begin(), data.end());
    return frame;
}
inline EncodedFrame key(std::size_t headroom = 0) {
    return make(idrUnit, true, 64, 48, headroom);
}
inline EncodedFrame delta(std::size_t headroom = 0) {
    return make(sliceUnit, false, 64, 48, headroom);
}

}  // namespace samples

inline EncodeResult FakeCompressionSession::encode(const PixelBuffer& picture, double presentationTime,
                                                   bool forceKeyFrame) {
    const std::size_t index = state_->submissions.size();
    state_->submissions.push_back({picture, presentationTime, forceKeyFrame});
    state_->refinementsLeft = state_->refinementsPerPicture;
    if (state_->onEncode) state_->onEncode(index);
    if (state_->answer) return state_->answer(index);
    const std::size_t room = state_->settings.headroom;
    return index == 0 ? samples::key(room) : samples::delta(room);
}

inline EncodeResult FakeCompressionSession::refine(const PixelBuffer& picture, double presentationTime) {
    const std::size_t index = state_->submissions.size();
    state_->submissions.push_back({picture, presentationTime, false, true});
    if (state_->refinementsLeft <= 0) return EncodeError{"nothing to refine"};
    --state_->refinementsLeft;
    if (state_->onEncode) state_->onEncode(index);
    if (state_->answer) return state_->answer(index);
    return samples::delta(state_->settings.headroom);
}

}  // namespace rh::test
