#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace rh {

// The pointer as a screen cast reports it beside the pictures.
struct StreamCursor {
    bool visible = false;
    int x = 0;  // the hot spot, in stream coordinates
    int y = 0;
    int hotX = 0;
    int hotY = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgra;  // premultiplied, width * 4 bytes a row
};

// The newest picture of one PipeWire video stream (a screen cast's monitor), kept in the stream's
// own buffer until a newer one comes: BGRx or BGRA in shared memory (MemFd or MemPtr) is
// negotiated, a buffer whose damage metadata says nothing changed is skipped, and the cursor
// metadata is kept apart. Knows nothing of the
// capture interfaces; a capture reads it at its own pace.
class PipeWireFrames {
public:
    // The picture and, when asked for and known, the cursor; valid only during the call.
    using Reader = std::function<void(const std::uint8_t* pixels, int stride, int width, int height,
                                      const StreamCursor* cursor)>;

    // Connects through `fd` (a PipeWire remote; owned from now on, closed on failure too) to the
    // stream of `node`, on a PipeWire thread of its own. Throws std::runtime_error when it cannot.
    PipeWireFrames(int fd, std::uint32_t node);
    ~PipeWireFrames();
    PipeWireFrames(const PipeWireFrames&) = delete;
    PipeWireFrames& operator=(const PipeWireFrames&) = delete;

    // Calls `read` with the newest picture when the picture (or, with `withCursor`, the cursor)
    // changed since the serial in `seen`, which it advances; false, without calling, otherwise.
    // Any thread; the stream waits while `read` runs.
    bool readNewest(std::uint64_t& seen, bool withCursor, const Reader& read);
    // The serial of the newest picture (and cursor), as readNewest would leave it in `seen`; 0
    // before the first picture. readNewest reads when it differs from `seen`.
    std::uint64_t latest(bool withCursor) const;
    // A descriptor that becomes readable when a new picture or cursor comes, or the stream ends,
    // for a queue to watch; clearChanges() reads it empty. Owned by this object.
    int changes() const;
    void clearChanges();
    // Whether the stream ended (its node went, or PipeWire reported an error).
    bool ended() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rh
