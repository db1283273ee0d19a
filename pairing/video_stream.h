#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairing/negotiated_stream.h"
#include "platform/lifetime.h"
#include "platform/main_loop.h"
#include "protocol/relay_channel.h"
#include "video/capture.h"

namespace rh {

// Where one pairing's picture stands: what was negotiated, the frames sent and those the
// controller has not acknowledged yet.
struct StreamProgress {
    struct PendingVideo {
        std::uint64_t sequence = 0;
        double sentAt = 0;
        bool operator==(const PendingVideo&) const = default;
    };

    std::string offer;  // 32 lowercase hex digits
    bool frameAck = false;
    bool video = false;
    StreamQuality quality = StreamQuality::hd;
    bool videoConfigured = false;
    std::uint64_t frameSequence = 0;
    std::optional<std::uint64_t> pendingFrame;
    std::vector<PendingVideo> videoPending;

    // Video mode: the controller has handled frame `sequence` of pairing `offer`, and with it
    // every older pending frame. Removes them and answers how many were removed; 0 for another
    // offer, a number not pending, or a stream without video acknowledgements.
    std::size_t acknowledgeVideo(const std::string& offer, std::uint64_t sequence);
    // Image mode with acknowledgements: the controller has handled picture `sequence` of pairing
    // `offer`. Clears the pending picture and answers true only when it is that one.
    bool acknowledgeImage(const std::string& offer, std::uint64_t sequence);

    bool operator==(const StreamProgress&) const = default;
};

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

    // Starts the capture for the negotiated `stream` of pairing `offer`; frames go to `relay` as
    // media of the pairing. `control`: the controller has keyboard and mouse.
    VideoStream(MainLoop& loop, CaptureFactory& captures, RelayChannel& relay, std::string offer,
                NegotiatedStream stream, bool control, Events& events);
    ~VideoStream();
    VideoStream(const VideoStream&) = delete;
    VideoStream& operator=(const VideoStream&) = delete;

    // The controller handled frame `sequence` of pairing `offer` (cumulative in video mode).
    void acknowledge(const std::string& offer, std::uint64_t sequence);
    const StreamProgress& progress() const { return pairing_; }

private:
    void configured(const VideoConfiguration& configuration);
    void sendFrame(std::vector<std::uint8_t> frame, std::optional<bool> keyFrame);
    void armVideoDeadline();

    MainLoop& loop_;
    RelayChannel& relay_;
    StreamProgress pairing_;
    Events& events_;
    std::shared_ptr<Capture> capture_;
    std::unique_ptr<Timer> ackDeadline_;
    // Image modes: a picture is on its way (sent without acknowledgements, or unacknowledged).
    bool frameBusy_ = false;
    Lifetime lifetime_;
};

}  // namespace rh
