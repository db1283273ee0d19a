#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/state_file.h"

namespace rh {

// A state file whose writes happen on a thread of its own, so that the caller never waits for the
// disk. A write hands the contents over and returns at once; while the thread writes, newer
// contents replace those still waiting, so a burst of writes costs two writes, not one each.
// read() answers the newest contents handed over, or the target's own before the first write.
//
// flush() and the destructor wait until the newest contents handed over reached the target:
// what was written before the program ends is on disk when it has ended. A write the target
// refuses is not tried again by itself; the next write carries the newest contents anyway.
class BackgroundStateFile final : public StateFile {
public:
    // `target` is used by the writer thread only, once the first write is handed over; it must
    // outlive this object.
    explicit BackgroundStateFile(StateFile& target);
    ~BackgroundStateFile() override;
    BackgroundStateFile(const BackgroundStateFile&) = delete;
    BackgroundStateFile& operator=(const BackgroundStateFile&) = delete;

    std::optional<std::string> read() override;
    // True: the contents are handed over; the target's answer is not waited for.
    bool write(const std::string& contents) override;
    // Waits until every write handed over so far reached the target.
    void flush();

private:
    void run();

    StateFile& target_;
    std::mutex mutex_;
    std::condition_variable wake_;  // for the writer: contents are waiting, or the end
    std::condition_variable done_;  // for flush(): the writer went idle
    std::optional<std::string> newest_;   // what read() answers once something was handed over
    std::optional<std::string> waiting_;  // not yet taken by the writer
    bool writing_ = false;
    bool ending_ = false;
    std::thread writer_;  // last: it starts once everything above is ready
};

}  // namespace rh
