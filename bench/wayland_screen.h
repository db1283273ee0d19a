#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace rh::bench {

struct DamageRect {
    int x, y, width, height;
};

// Where `now` differs from `before` (pictures of 32-bit pixels, rows `width * 4` bytes apart), as
// bands of 16 rows, each as narrow as its changed columns: the damage a client that redraws only
// what changed would report.
std::vector<DamageRect> changedBands(const std::uint8_t* before, const std::uint8_t* now, int width,
                                     int height);

// A fullscreen window on a Wayland desktop that shows pictures exactly as given: a plain wl_shm
// client with an xdg-shell toplevel, so that whatever the compositor shows of it (and a screen
// cast reads) are the given pixels. The Wayland headers stay out of this header.
class WaylandScreen {
public:
    // Connects to the desktop of WAYLAND_DISPLAY and opens the window; it must come fullscreen at
    // `width` x `height`. Throws std::runtime_error saying what failed.
    WaylandScreen(int width, int height);
    ~WaylandScreen();
    WaylandScreen(const WaylandScreen&) = delete;
    WaylandScreen& operator=(const WaylandScreen&) = delete;

    // Shows `pixels` (32 bits each, blue first, rows `width * 4` bytes apart), of which `damage`
    // changed since the last picture, and returns once the compositor has been sent it. The first
    // picture is shown whole, and waited for until it is on the screen.
    void show(const std::vector<std::uint8_t>& pixels, const std::vector<DamageRect>& damage);

    // When each picture shown so far reached the screen (CLOCK_MONOTONIC seconds, NaN where the
    // compositor dropped it or has not said yet), in the order they were shown; waits at most
    // `seconds` for the compositor to tell the pictures it has not told yet. Empty when the
    // compositor gives no presentation times on CLOCK_MONOTONIC.
    std::vector<double> presentedAt(double seconds);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rh::bench
