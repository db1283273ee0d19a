#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/compression_session.h"

namespace rh {

// The synthetic video fixture: drives the H.264 encoder with generated pictures instead of the
// screen and checks what comes out.
//
// Without a destination it encodes three frames of a plain 64 × 48 picture and only checks
// them; with one it encodes twelve frames of the drawn 1920 × 1080 test picture and writes the
// decoder configuration and the access units to that file as JSON, replacing it atomically and
// only on success. Returns the summary line (without a line break); throws HostError with the
// fixture's text, the encoder's error, or std::system_error from writing the file.
//
// Runs on the main thread; the encodes run on a serial queue of their own. `frameWait` bounds
// the wait for each frame's result.
std::string runVideoFixture(CompressionSessionFactory& sessions,
                            const std::optional<std::filesystem::path>& destination,
                            std::chrono::milliseconds frameWait = std::chrono::seconds(10));

}  // namespace rh
