#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairing/pairing.h"
#include "platform/lifetime.h"
#include "platform/main_loop.h"
#include "protocol/relay_channel.h"
#include "video/capture.h"

namespace rh {

// The picture of one accepted pairing: the screen capture, the frames it produces packed and
// queued for the relay, the controller's acknowledgements returning credits, and the deadline on
// them. It works on the pairing's stream fields. Destroying it stops the capture; nothing it
// started reports afterwards.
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

    // Starts the capture for `pairing`'s negotiated stream; frames go to `relay` as media of the
    // pairing. `pairing` outlives the stream.
    VideoStream(MainLoop& loop, CaptureFactory& captures, RelayChannel& relay, Pairing& pairing, Events& events);
    ~VideoStream();
    VideoStream(const VideoStream&) = delete;
    VideoStream& operator=(const VideoStream&) = delete;

    // The controller handled frame `sequence` of pairing `offer` (cumulative in video mode).
    void acknowledge(const std::string& offer, std::uint64_t sequence);

private:
    void configured(const VideoConfiguration& configuration);
    void sendFrame(std::vector<std::uint8_t> frame, std::optional<bool> keyFrame);
    void armVideoDeadline();

    MainLoop& loop_;
    RelayChannel& relay_;
    Pairing& pairing_;
    Events& events_;
    std::shared_ptr<Capture> capture_;
    std::unique_ptr<Timer> ackDeadline_;
    // Image modes: a picture is on its way (sent without acknowledgements, or unacknowledged).
    bool frameBusy_ = false;
    Lifetime lifetime_;
};

}  // namespace rh
