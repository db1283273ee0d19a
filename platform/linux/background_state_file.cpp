/*
 * Callers leave contents in a single slot under the mutex and a writer thread empties it into the
 * target, so a slot filled twice before the writer returns keeps only the later contents.
 */
#include "platform/linux/background_state_file.h"

namespace rh {

BackgroundStateFile::BackgroundStateFile(StateFile& target) : target_(target), writer_([this] { run(); }) {}

BackgroundStateFile::~BackgroundStateFile() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    // The writer writes what is waiting before it ends.
    writer_.join();
}

std::optional<std::string> BackgroundStateFile::read() {
    {
        std::lock_guard lock(mutex_);
        if (newest_) return newest_;
    }
    // Nothing was handed over: the writer has not touched the target.
    return target_.read();
}

bool BackgroundStateFile::write(const std::string& contents) {
    {
        std::lock_guard lock(mutex_);
        newest_ = contents;
        waiting_ = contents;
    }
    wake_.notify_one();
    return true;
}

void BackgroundStateFile::flush() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !waiting_ && !writing_; });
}

void BackgroundStateFile::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return waiting_ || ending_; });
        // Waiting contents win over ending_: the loop returns only with the slot empty, so the
        // destructor's join() covers the last write.
        if (!waiting_) return;
        std::string contents = std::move(*waiting_);
        waiting_.reset();
        writing_ = true;
        // Unlocked during the target's write so that write() can hand over newer contents
        // meanwhile; writing_ keeps flush() waiting.
        lock.unlock();
        target_.write(contents);
        lock.lock();
        writing_ = false;
        if (!waiting_) done_.notify_all();
    }
}

}  // namespace rh
