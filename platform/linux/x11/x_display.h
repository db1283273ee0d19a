#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <string>

namespace rh {

struct XDisplayCloser {
    void operator()(Display* display) const;
};
using XDisplayHandle = std::unique_ptr<Display, XDisplayCloser>;

// Opens a connection to the X server `name` (empty: $DISPLAY) and runs `setUp` on it before any
// other thread of the process may open or close a connection; closing the handle waits its turn
// the same way. `setUp` is the place to look up every extension the connection will use.
//
// Why: libXext keeps each extension's per-connection records in process-wide lists and does not
// guard them well enough when one thread opens a connection, and first uses an extension on it,
// while another closes one; the heap is corrupted within a few hundred such overlaps (seen with
// XRandR and MIT-SHM, with and without XInitThreads). Every connection of the program goes
// through here. Nothing when the server cannot be reached.
XDisplayHandle openXDisplay(const std::string& name, const std::function<void(Display*)>& setUp = {});

// Ends the program when the connection to the X server is lost, whichever thread or library
// notices first: one line on standard error naming `display`, then exit status 1 at once. No
// destructor or exit handler runs: other threads may be inside Xlib with the connection gone.
[[noreturn]] void quitBecauseTheXServerWentAway(const std::string& display);

// Makes Xlib call quitBecauseTheXServerWentAway for every connection of the process in place of
// its default handler, which calls exit() from whichever thread noticed, running the
// destructors of objects other threads still use.
void quitWhenTheXServerGoesAway();

}  // namespace rh
