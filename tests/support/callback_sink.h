#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "video/capture.h"

namespace rh::test {

// A frame sink that hands what it receives to functions, on the capture queue.
class CallbackSink final : public FrameSink {
public:
    void attach(CaptureSequence& given) override { sequence = &given; }
    void configured(const VideoConfiguration& configuration) override {
        if (onConfiguration) onConfiguration(configuration);
    }
    void frame(CapturedFrame given) override {
        if (onFrame) onFrame(std::move(given));
    }

    std::function<void(const VideoConfiguration&)> onConfiguration;
    std::function<void(CapturedFrame)> onFrame;
    CaptureSequence* sequence = nullptr;  // on the capture queue, once started
};

}  // namespace rh::test
