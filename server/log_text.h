#pragma once

#include <string>
#include <string_view>

namespace rh::server {

// Text that came from outside, made safe for one log line: printable ASCII stays as is (the
// backslash doubled), valid UTF-8 beyond ASCII stays, and every other byte (control characters,
// line breaks, DEL, invalid UTF-8) becomes \xHH. A line written with it can never hold a line
// break or a terminal escape, so no peer can forge or hide log lines.
std::string logText(std::string_view text);

}  // namespace rh::server
