#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/compression_session.h"

namespace rh::test {

// What a fake session saw and what it will answer. Shared between the factory (which the test
// keeps) and the session (which the encoder owns and may destroy), so the test can still read
// it, and still call a handler late, after the session is gone.
struct FakeSessionState {
    struct Submission {
        std::shared_ptr<const PixelBuffer> picture;
        double presentationTime = 0;
        bool forceKeyFrame = false;
        CompressionSession::OutputHandler handler;
    };

    // Settable results.
    std::optional<std::size_t> refusedProperty;  // index of the first property to refuse
    int prepareStatus = CompressionStatus::ok;
    int encodeStatus = CompressionStatus::ok;
    int completeStatus = CompressionStatus::ok;
    // Runs inside encodeFrame once the submission is recorded, for instance to answer at once
    // as a synchronous encoder does.
    std::function<void(std::size_t index)> onEncode;

    // Counters and records.
    int width = 0;
    int height = 0;
    std::vector<std::pair<CompressionProperty, PropertyValue>> properties;
    int prepares = 0;
    int completes = 0;
    int closes = 0;
    std::vector<Submission> submissions;

    // Answers submission `index` the way the platform would, on the test's thread.
    void respond(std::size_t index, int status, std::uint32_t infoFlags,
                 std::shared_ptr<const CompressedSample> sample) {
        submissions.at(index).handler(status, infoFlags, std::move(sample));
    }
};

class FakeCompressionSession final : public CompressionSession {
public:
    explicit FakeCompressionSession(std::shared_ptr<FakeSessionState> state) : state_(std::move(state)) {}

    int setProperty(CompressionProperty key, const PropertyValue& value) override {
        if (state_->refusedProperty == state_->properties.size()) {
            state_->properties.emplace_back(key, value);
            return CompressionStatus::invalidArgument;
        }
        state_->properties.emplace_back(key, value);
        return CompressionStatus::ok;
    }
    int prepare() override {
        ++state_->prepares;
        return state_->prepareStatus;
    }
    int encodeFrame(std::shared_ptr<const PixelBuffer> picture, double presentationTime, bool forceKeyFrame,
                    OutputHandler handler) override {
        if (state_->encodeStatus != CompressionStatus::ok) return state_->encodeStatus;
        state_->submissions.push_back(
            {std::move(picture), presentationTime, forceKeyFrame, std::move(handler)});
        if (state_->onEncode) state_->onEncode(state_->submissions.size() - 1);
        return CompressionStatus::ok;
    }
    int completeFrames() override {
        ++state_->completes;
        return state_->completeStatus;
    }
    void close() override { ++state_->closes; }

private:
    std::shared_ptr<FakeSessionState> state_;
};

class FakeCompressionSessionFactory final : public CompressionSessionFactory {
public:
    Created create(int width, int height, SourcePixelFormat format) override {
        ++creates;
        lastFormat = format;
        state->width = width;
        state->height = height;
        if (createStatus != CompressionStatus::ok) return {createStatus, nullptr};
        if (!giveSession) return {CompressionStatus::ok, nullptr};
        return {CompressionStatus::ok, std::make_unique<FakeCompressionSession>(state)};
    }

    std::shared_ptr<FakeSessionState> state = std::make_shared<FakeSessionState>();
    int createStatus = CompressionStatus::ok;
    bool giveSession = true;
    int creates = 0;
    std::optional<SourcePixelFormat> lastFormat;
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

inline std::shared_ptr<CompressedSample> make(std::vector<std::uint8_t> data, std::optional<bool> notSync,
                                              std::int32_t width = 64, std::int32_t height = 48) {
    auto sample = std::make_shared<CompressedSample>();
    sample->format = SampleFormat{record(), width, height};
    sample->notSync = notSync;
    sample->data = std::move(data);
    return sample;
}
inline std::shared_ptr<CompressedSample> key() {
    return make(idrUnit, false);
}
inline std::shared_ptr<CompressedSample> delta() {
    return make(sliceUnit, true);
}

}  // namespace samples

}  // namespace rh::test
