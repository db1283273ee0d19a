#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairing/negotiated_stream.h"
#include "pairing/stream_progress.h"
#include "platform/lifetime.h"
#include "platform/main_loop.h"
#include "protocol/relay_channel.h"
#include "video/capture.h"

namespace rh {

// The picture of one accepted pairing: the screen capture, the frames it produces packed and
// queued for the relay, the controller's acknowledgements returning credits, and the deadline on
// them. It owns the stream's progress. Destroying it stops the capture; nothing it started
// reports afterwards.
class VideoStream {
public:
    class Events {
    public:
        virtual ~Events() = default;
        // The picture stopped for good; `text` tells the owner. The pairing should end.
        virtual void streamFailed(const std::string& text) = 0;
        // Frames or acknowledgements went wrong in a way only a new connection mends.
        virtual void streamBroken(const std::string& reason) = 0;
    };

    // Starts the capture for pairing `offer`'s negotiated stream; frames go to `relay` as media
    // of that pairing. `control`: the controller may move the pointer.
    VideoStream(MainLoop& loop, CaptureFactory& captures, RelayChannel& relay, std::string offer,
                NegotiatedStream stream, bool control, Events& events);
    ~VideoStream();
    VideoStream(const VideoStream&) = delete;
    VideoStream& operator=(const VideoStream&) = delete;

    // The controller handled frame `sequence` of pairing `offer` (cumulative in video mode).
    void acknowledge(const std::string& offer, std::uint64_t sequence);

    const StreamProgress& progress() const { return progress_; }

private:
    void configured(const VideoConfiguration& configuration);
    void sendFrame(CapturedFrame frame);
    void armVideoDeadline();

    MainLoop& loop_;
    RelayChannel& relay_;
    const std::string offer_;
    const NegotiatedStream stream_;
    Events& events_;
    StreamProgress progress_;
    std::shared_ptr<Capture> capture_;
    std::unique_ptr<Timer> ackDeadline_;
    // Image modes: a picture is on its way (sent without acknowledgements, or unacknowledged).
    bool frameBusy_ = false;
    Lifetime lifetime_;
};

}  // namespace rh
