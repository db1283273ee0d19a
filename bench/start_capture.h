#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "video/capture.h"

namespace rh {

// Starts `capture` and waits at most `limit` for its start to be reported: whether it started.
inline bool startAndWait(Capture& capture, std::chrono::seconds limit) {
    auto reported = std::make_shared<std::promise<bool>>();
    auto started = reported->get_future();
    capture.start([reported](bool ok) { reported->set_value(ok); });
    return started.wait_for(limit) == std::future_status::ready && started.get();
}

}  // namespace rh
