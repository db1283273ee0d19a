#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pairing/negotiated_stream.h"
#include "pairing/stream_progress.h"
#include "platform/lifetime.h"
#include "platform/main_loop.h"
#include "protocol/relay_channel.h"
#include "video/capture.h"
#include "video/rate_adaptation.h"

namespace rh {

// The picture of one accepted pairing: the screen capture, the frames it produces packed and
// queued for the relay, the controller's acknowledgements returning credits, and the deadline on
// them.
//
// Frames never cross the main thread: the stream's sender is the capture's frame sink, on the
// capture queue, where it numbers the frames, writes their packet headers in place and hands them
// to the connection's media channel; it owns the stream's progress there. The main thread passes
// it the acknowledgements and hears back only of failures. Destroying the stream stops the
// capture; nothing it started reports afterwards.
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

    // Starts the capture for pairing `offer`'s negotiated stream; frames go to `relay`'s media
    // channel as media of that pairing. `control`: the controller may move the pointer.
    VideoStream(MainLoop& loop, CaptureFactory& captures, RelayChannel& relay, std::string offer,
                NegotiatedStream stream, bool control, Events& events);
    ~VideoStream();
    VideoStream(const VideoStream&) = delete;
    VideoStream& operator=(const VideoStream&) = delete;

    // The controller handled frame `sequence` of pairing `offer` (cumulative in video mode).
    void acknowledge(const std::string& offer, std::uint64_t sequence);

    // On the capture queue only (where the sender keeps it): what the stream has sent and what
    // is owed for it.
    const StreamProgress& progress() const;
    // On the capture queue only: the stream's adaptation to its path, as it stands.
    StreamStats stats() const;

private:
    class Sender;

    const std::string offer_;
    const NegotiatedStream stream_;
    Events& events_;
    std::shared_ptr<Sender> sender_;
    std::shared_ptr<Capture> capture_;
    Lifetime lifetime_;
};

}  // namespace rh
