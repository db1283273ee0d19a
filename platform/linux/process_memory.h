#pragma once

namespace rh {

// Makes every allocation of 256 KiB or more a mapping of its own, returned to the system when it
// is freed. A pairing allocates tens of megabytes of short-lived buffers (pictures, the encoder's
// frames) on threads whose allocator arenas would otherwise keep them after the pairing ended,
// so that memory grew with every pairing (glibc raises its mapping threshold after the first such
// buffer is freed). It also declines transparent huge pages: x264 asks for them for its frames,
// and each then stays resident in whole 2 MiB pages (4 MB more while streaming 1080p, for no
// measurable gain in speed). Call once, early in main.
void returnLargeBuffersToTheSystem();

// Keeps other processes of the same user out of this one's memory: no core file, no ptrace
// attach, /proc/self/mem readable only by root. The host holds the password's verifier, which
// proves the password as well as the password itself. Call once, first thing in main; true when
// it took effect.
bool keepMemoryPrivate();

}  // namespace rh
