/*
 * Puts scripted pictures on a Wayland desktop as a fullscreen window and records when the
 * compositor presented them; a helper finds which parts of two pictures differ. Opening connects,
 * binds the globals, creates two shared-memory buffers and waits for the window to be configured
 * at exactly the requested size. Each show then copies a picture into a buffer the compositor is
 * not holding, marks the damage and commits. The listeners set flags and values in one shared
 * state, and they run only while the calling thread dispatches events, so buffer releases, pings
 * and presentation times are taken in during those calls.
 */
#include "bench/wayland_screen.h"

#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "presentation-time-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace rh::bench {
namespace {

// Damage is gathered in strips of this many rows. At a height of 1080 there are 68 strips, the
// last starting at row 1072 with 8 rows.
constexpr int bandRows = 16;

struct Disconnect {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

}  // namespace

// Gives at most one rectangle per strip, spanning the leftmost to the rightmost changed pixel of
// its rows; equal pictures give an empty list. Both pictures must be 4 bytes a pixel with no
// padding between rows. With a width of 8, changes at x 3 in row 2 and x 6 in row 9 give {3, 0, 4,
// 16}.
std::vector<DamageRect> changedBands(const std::uint8_t* before, const std::uint8_t* now, int width,
                                     int height) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<DamageRect> bands;
    for (int top = 0; top < height; top += bandRows) {
        const int bottom = std::min(height, top + bandRows);
        // An empty span to start with: right stays below left unless some row differs, and that is
        // what the test after the loop relies on.
        int left = width;
        int right = -1;
        for (int y = top; y < bottom; ++y) {
            const auto* a =
                reinterpret_cast<const std::uint32_t*>(before + row * static_cast<std::size_t>(y));
            const auto* b = reinterpret_cast<const std::uint32_t*>(now + row * static_cast<std::size_t>(y));
            // Equal rows are dismissed in one comparison, so the pixel scans run only on rows that
            // hold a difference.
            if (std::memcmp(a, b, row) == 0) continue;
            int x = 0;
            while (x < left && a[x] == b[x]) ++x;
            // The scan stops at the left edge found so far, since a difference further right
            // cannot widen the span. The scan from the right is bounded in the same way.
            left = std::min(left, x);
            int last = width - 1;
            while (last > right && a[last] == b[last]) --last;
            right = std::max(right, last);
        }
        if (right >= left) bands.push_back({left, top, right - left + 1, bottom - top});
    }
    return bands;
}

struct WaylandScreen::Impl {
    // Half of the shared mapping. It is busy from the commit until the compositor's release event,
    // and its pixels must not be written in between.
    struct Slot {
        wl_buffer* buffer = nullptr;
        std::uint8_t* pixels = nullptr;
        bool busy = false;
    };

    int width;
    int height;
    std::size_t size;
    std::unique_ptr<wl_display, Disconnect> display;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* shell = nullptr;
    wp_presentation* presentation = nullptr;
    // Matches no real clock until the compositor names its own, so no feedback is requested before
    // that.
    std::uint32_t presentationClock = ~0u;
    // One for every picture shown: when it reached the screen.
    struct Feedback {
        Impl* owner;
        std::size_t index;
        struct wp_presentation_feedback* object;
    };
    // Held by pointer because each listener keeps the address of its Feedback, which must not move
    // when the vector grows. Answered entries stay, with a null object.
    std::vector<std::unique_ptr<Feedback>> pending;
    // Seconds on CLOCK_MONOTONIC, one entry per feedback requested, in the order shown. NAN stands
    // for a picture not yet presented or discarded.
    std::vector<double> presented;
    wl_surface* surface = nullptr;
    xdg_surface* shellSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    void* map = MAP_FAILED;
    Slot slots[2];
    bool shown = false;
    bool configured = false;
    int configuredWidth = 0;
    int configuredHeight = 0;
    bool closed = false;
    bool frameDone = false;

    Impl(int w, int h)
        : width(w), height(h), size(static_cast<std::size_t>(w) * 4 * static_cast<std::size_t>(h)) {}

    // Apart from the constructor, so that the destructor ends what a failed opening made.
    void open() {
        display.reset(wl_display_connect(nullptr));
        if (!display) throw std::runtime_error("cannot reach the Wayland desktop");
        registry = wl_display_get_registry(display.get());
        wl_registry_add_listener(registry, &registryListener, this);
        // The globals are announced during this round trip, so the check below sees everything the
        // compositor offers.
        wl_display_roundtrip(display.get());
        if (!compositor || !shm || !shell)
            throw std::runtime_error("the Wayland desktop lacks wl_compositor 4, wl_shm or xdg_wm_base");
        xdg_wm_base_add_listener(shell, &shellListener, this);
        // Optional: without it pictures are still shown, but no times are recorded. The second
        // round trip brings in the clock's id, sent in answer to the bind.
        if (presentation) {
            wp_presentation_add_listener(presentation, &presentationListener, this);
            wl_display_roundtrip(display.get());
        }

        makeBuffers();
        surface = wl_compositor_create_surface(compositor);
        shellSurface = xdg_wm_base_get_xdg_surface(shell, surface);
        xdg_surface_add_listener(shellSurface, &shellSurfaceListener, this);
        toplevel = xdg_surface_get_toplevel(shellSurface);
        xdg_toplevel_add_listener(toplevel, &toplevelListener, this);
        xdg_toplevel_set_title(toplevel, "scripted screen");
        xdg_toplevel_set_fullscreen(toplevel, nullptr);
        // This commit carries no buffer. xdg-shell requires it to obtain the first configure, and
        // a buffer may be attached only after that configure is acknowledged.
        wl_surface_commit(surface);
        while (!configured) dispatch();
        // The buffers already have the requested size, so any other one is refused. A configure of
        // 0x0, which leaves the size to the client, fails here too.
        if (configuredWidth != width || configuredHeight != height) {
            throw std::runtime_error("the window came " + std::to_string(configuredWidth) + "x" +
                                     std::to_string(configuredHeight) + ", not fullscreen at " +
                                     std::to_string(width) + "x" + std::to_string(height));
        }
    }

    // Also runs after a partly failed opening, hence the checks. The toplevel goes before its
    // xdg_surface and that before the wl_surface, as the protocol demands; the display disconnects
    // last, when the members are destroyed after this body.
    ~Impl() {
        for (const auto& feedback : pending) {
            if (feedback->object) wp_presentation_feedback_destroy(feedback->object);
        }
        if (presentation) wp_presentation_destroy(presentation);
        for (Slot& slot : slots) {
            if (slot.buffer) wl_buffer_destroy(slot.buffer);
        }
        if (map != MAP_FAILED) munmap(map, size * 2);
        if (toplevel) xdg_toplevel_destroy(toplevel);
        if (shellSurface) xdg_surface_destroy(shellSurface);
        if (surface) wl_surface_destroy(surface);
        if (shell) xdg_wm_base_destroy(shell);
        if (shm) wl_shm_destroy(shm);
        if (compositor) wl_compositor_destroy(compositor);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_flush(display.get());
    }

    // Blocks until events arrive and runs their listeners. The close request is turned into an
    // exception here, outside the listener, because an exception must not pass through
    // libwayland's C code.
    void dispatch() {
        if (wl_display_dispatch(display.get()) < 0) throw std::runtime_error("the Wayland connection failed");
        if (closed) throw std::runtime_error("the desktop closed the window");
    }

    // One memory file holds both pictures back to back. At 1920x1080 each takes 8,294,400 bytes,
    // so the second begins at that offset and the pool is 16,588,800 bytes long.
    void makeBuffers() {
        const int fd = memfd_create("scripted-screen", MFD_CLOEXEC);
        if (fd < 0) throw std::runtime_error("memfd_create failed");
        if (ftruncate(fd, static_cast<off_t>(size * 2)) != 0) {
            close(fd);
            throw std::runtime_error("cannot size the shared pictures");
        }
        map = mmap(nullptr, size * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            close(fd);
            throw std::runtime_error("cannot map the shared pictures");
        }
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size * 2));
        for (int i = 0; i < 2; ++i) {
            slots[i].pixels = static_cast<std::uint8_t*>(map) + size * static_cast<std::size_t>(i);
            slots[i].buffer = wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(size) * i, width,
                                                        height, width * 4, WL_SHM_FORMAT_XRGB8888);
            // The slot's own address is the listener's data, so the Impl must stay where it was
            // built.
            wl_buffer_add_listener(slots[i].buffer, &bufferListener, &slots[i]);
        }
        // The buffers keep the pool's memory alive, and the mapping outlives the descriptor, so
        // neither handle is needed any more.
        wl_shm_pool_destroy(pool);
        close(fd);
    }

    // Damage is in buffer pixels and must cover every change since the picture shown before. For
    // the first picture it is ignored and the whole surface is marked. The call waits while both
    // buffers are held.
    void show(const std::vector<std::uint8_t>& pixels, const std::vector<DamageRect>& damage) {
        if (pixels.size() != size) throw std::runtime_error("a picture of the wrong size");
        // Takes in releases that were already read, so that a freed buffer is found without
        // blocking.
        wl_display_dispatch_pending(display.get());
        Slot* slot = nullptr;
        while (!(slot = !slots[0].busy ? &slots[0] : (!slots[1].busy ? &slots[1] : nullptr))) dispatch();
        // Both buffers take turns, so each is written whole.
        std::memcpy(slot->pixels, pixels.data(), size);
        wl_surface_attach(surface, slot->buffer, 0, 0);
        const bool first = !shown;
        shown = true;
        if (first) {
            wl_surface_damage_buffer(surface, 0, 0, width, height);
        } else {
            for (const DamageRect& rect : damage)
                wl_surface_damage_buffer(surface, rect.x, rect.y, rect.width, rect.height);
        }
        wl_callback* frame = nullptr;
        // The first picture alone waits for its frame callback. The callback has to be requested
        // before the commit, as it belongs to the next one.
        if (first) {
            frameDone = false;
            frame = wl_surface_frame(surface);
            wl_callback_add_listener(frame, &frameListener, this);
        }
        // Times are kept only when the compositor uses CLOCK_MONOTONIC, so that they compare with
        // this machine's monotonic readings. The NAN pushed first fixes the index that the
        // feedback will fill in.
        if (presentation && presentationClock == CLOCK_MONOTONIC) {
            presented.push_back(NAN);
            auto feedback = std::make_unique<Feedback>(
                Feedback{this, presented.size() - 1, wp_presentation_feedback(presentation, surface)});
            wp_presentation_feedback_add_listener(feedback->object, &feedbackListener, feedback.get());
            pending.push_back(std::move(feedback));
        }
        // Set before anything is dispatched again, or a release handled in the wait below would be
        // overwritten and the buffer stay busy.
        slot->busy = true;
        wl_surface_commit(surface);
        if (wl_display_flush(display.get()) < 0) throw std::runtime_error("the Wayland connection failed");
        if (frame) {
            while (!frameDone) dispatch();
            wl_callback_destroy(frame);
        }
    }

    // Waits up to the given seconds for outstanding feedback, then returns the times for all
    // pictures so far, with NAN where none came.
    std::vector<double> presentedAt(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const auto waiting = [&] {
            return std::any_of(pending.begin(), pending.end(),
                               [](const auto& f) { return f->object != nullptr; });
        };
        while (waiting() && std::chrono::steady_clock::now() < end) {
            wl_display_dispatch_pending(display.get());
            wl_display_flush(display.get());
            pollfd ready{wl_display_get_fd(display.get()), POLLIN, 0};
            // A nonzero result means events are still queued; the loop goes back to dispatch them.
            // After a zero result the read must be either carried out or cancelled.
            if (wl_display_prepare_read(display.get()) != 0) continue;
            // The 20 ms limit lets the loop check its deadline even when the compositor sends
            // nothing.
            if (poll(&ready, 1, 20) > 0) {
                wl_display_read_events(display.get());
            } else {
                wl_display_cancel_read(display.get());
            }
            wl_display_dispatch_pending(display.get());
        }
        return presented;
    }

    static void presentedEvent(void* data, struct wp_presentation_feedback* object, std::uint32_t secondsHigh,
                               std::uint32_t secondsLow, std::uint32_t nanoseconds, std::uint32_t,
                               std::uint32_t, std::uint32_t, std::uint32_t) {
        auto* feedback = static_cast<Feedback*>(data);
        // The seconds come as two 32-bit halves. High 0, low 12 and 500,000,000 nanoseconds give
        // 12.5.
        const double secondsValue =
            static_cast<double>((static_cast<std::uint64_t>(secondsHigh) << 32) | secondsLow);
        feedback->owner->presented[feedback->index] = secondsValue + static_cast<double>(nanoseconds) / 1e9;
        wp_presentation_feedback_destroy(object);
        feedback->object = nullptr;
    }
    // The picture never reached the screen, so its entry stays NAN; the null object ends the wait
    // for it.
    static void discardedEvent(void* data, struct wp_presentation_feedback* object) {
        wp_presentation_feedback_destroy(object);
        static_cast<Feedback*>(data)->object = nullptr;
    }
    static void syncOutput(void*, struct wp_presentation_feedback*, wl_output*) {}
    static constexpr wp_presentation_feedback_listener feedbackListener{syncOutput, presentedEvent,
                                                                        discardedEvent};

    static void clockId(void* data, wp_presentation*, std::uint32_t clock) {
        static_cast<Impl*>(data)->presentationClock = clock;
    }
    static constexpr wp_presentation_listener presentationListener{clockId};

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        const std::string which(interface);
        // Version 4 brings wl_surface_damage_buffer, which show uses. An older compositor leaves
        // the pointer null, and opening then throws.
        if (which == wl_compositor_interface.name && version >= 4) {
            self->compositor =
                static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
        } else if (which == wl_shm_interface.name) {
            self->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        } else if (which == wp_presentation_interface.name) {
            self->presentation = static_cast<wp_presentation*>(
                wl_registry_bind(registry, name, &wp_presentation_interface, 1));
        } else if (which == xdg_wm_base_interface.name) {
            self->shell =
                static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        }
    }
    static void globalRemoved(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener registryListener{global, globalRemoved};

    // A compositor may treat a client that leaves pings unanswered as hung.
    static void ping(void*, xdg_wm_base* shell, std::uint32_t serial) { xdg_wm_base_pong(shell, serial); }
    static constexpr xdg_wm_base_listener shellListener{ping};

    // Ends a configure sequence: the toplevel's size event comes before it, so the size is already
    // stored when configured turns true.
    static void surfaceConfigure(void* data, xdg_surface* surface, std::uint32_t serial) {
        xdg_surface_ack_configure(surface, serial);
        static_cast<Impl*>(data)->configured = true;
    }
    static constexpr xdg_surface_listener shellSurfaceListener{surfaceConfigure};

    static void toplevelConfigure(void* data, xdg_toplevel*, std::int32_t w, std::int32_t h, wl_array*) {
        auto* self = static_cast<Impl*>(data);
        self->configuredWidth = w;
        self->configuredHeight = h;
    }
    static void toplevelClose(void* data, xdg_toplevel*) { static_cast<Impl*>(data)->closed = true; }
    static constexpr xdg_toplevel_listener toplevelListener{toplevelConfigure, toplevelClose};

    static void released(void* data, wl_buffer*) { static_cast<Slot*>(data)->busy = false; }
    static constexpr wl_buffer_listener bufferListener{released};

    static void frameShown(void* data, wl_callback*, std::uint32_t) {
        static_cast<Impl*>(data)->frameDone = true;
    }
    static constexpr wl_callback_listener frameListener{frameShown};
};

// impl_ is complete before open runs, so if open throws, its destructor still releases what was
// made.
WaylandScreen::WaylandScreen(int width, int height) : impl_(std::make_unique<Impl>(width, height)) {
    impl_->open();
}
WaylandScreen::~WaylandScreen() = default;

std::vector<double> WaylandScreen::presentedAt(double seconds) {
    return impl_->presentedAt(seconds);
}

void WaylandScreen::show(const std::vector<std::uint8_t>& pixels, const std::vector<DamageRect>& damage) {
    impl_->show(pixels, damage);
}

}  // namespace rh::bench
