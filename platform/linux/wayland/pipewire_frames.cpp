// The one file that speaks PipeWire: its thread loop, the stream, format negotiation and the
// buffers' metadata.
#include "platform/linux/wayland/pipewire_frames.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace rh {
namespace {

// PipeWire's thread copies what the stream delivers, a picture and a cursor, into memory that
// readers on other threads look at under one lock. A negotiated format sets the picture's size and
// asks for buffers and metadata; after that each batch of buffers goes through process(), which
// raises a serial for whatever changed and makes an eventfd readable. A reader waits on that
// descriptor, clears it, then asks for the newest picture with the serial it saw last. The end of
// the stream is a flag announced through the same descriptor.
constexpr int maxCursor = 256;

// Bytes one cursor record takes: two headers, then four bytes a pixel. A 64 x 64 cursor needs 64 *
// 64 * 4 = 16384 bytes besides the headers.
constexpr std::size_t cursorMetaSize(int width, int height) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<std::size_t>(width) * height * 4;
}

// Every PipeWireFrames calls this; the flag lets pw_init run once even when two are constructed at
// the same moment on different threads.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Metadata offsets count in bytes from the start of the structure that holds them, hence the step
// through a byte pointer before the cast.
template <typename T>
T* offsetFrom(void* base, std::uint32_t offset) {
    return reinterpret_cast<T*>(static_cast<std::uint8_t*>(base) + offset);
}

}  // namespace

struct PipeWireFrames::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::atomic<bool> ended{false};
    int changes = -1;  // an eventfd: readable after a new picture, a cursor change or the end

    std::mutex lock;  // guards the fields below; taken on the PipeWire thread and by readers
    // Both stay 0 until a format is agreed, and process() copies no picture while either is 0.
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * 4 bytes a row
    // 0 means that no picture has arrived yet; readNewest() and latest() rely on that.
    std::uint64_t pictureSerial = 0;
    StreamCursor cursor;
    std::uint64_t cursorSerial = 0;

    // Under `lock`: pictures count in the high bits, cursor changes in the low ones.
    std::uint64_t serial(bool withCursor) const {
        // With 3 pictures and 5 cursor changes this is 0x300000005, or 0x300000000 without the
        // cursor, so that a reader that ignores the cursor is not given the same picture again
        // when it moves. The mask keeps a wrapped cursor count out of the picture's bits.
        return (pictureSerial << 32) | (withCursor ? (cursorSerial & 0xffffffffu) : 0);
    }

    void signal() const {
        const std::uint64_t one = 1;
        // A full counter is still readable: nothing is lost by a failed write.
        [[maybe_unused]] const auto written = ::write(changes, &one, sizeof one);
    }

    // Also cleans up after a constructor that threw halfway, so each pointer is tested. The stream
    // goes before the core and the core before the context, under the loop's lock because the
    // loop's thread may still be running callbacks.
    ~Impl() {
        if (loop) pw_thread_loop_lock(loop);
        if (stream) {
            pw_stream_disconnect(stream);
            pw_stream_destroy(stream);
        }
        if (core) pw_core_disconnect(core);
        if (loop) {
            // The lock is released before the stop, which waits for the loop's thread: that thread
            // may need the lock to finish.
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
        }
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
        // Closed last: disconnecting the stream can still report a state change, which writes to
        // this descriptor through signal().
        if (changes >= 0) ::close(changes);
    }

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            // Set before the signal, so that a reader woken by it already finds ended() true.
            // Nothing sets it back.
            self->ended = true;
            self->signal();
        }
    }

    static void paramChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        // A null param means the format was cleared; the last size is then kept.
        if (param == nullptr || id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        {
            std::lock_guard guard(self->lock);
            self->width = static_cast<int>(info.size.width);
            self->height = static_cast<int>(info.size.height);
        }
        // The builder lays the params out in this array and `params` points into it, so it has to
        // live until the update call below.
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[4];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            // Each picture is copied out as it comes and its buffer goes straight back, so two do:
            // the compositor fills one while the other is being copied. Every buffer it fills is
            // mapped here and counts in this process's memory (8 MB each at 1920x1080).
            SPA_POD_CHOICE_RANGE_Int(2, 2, 16), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // Room for 16 changed areas is preferred, and as little as one is accepted.
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region),
                                     sizeof(spa_meta_region) * 16)));
        // Asks for room for a 64 x 64 cursor and accepts from 1 x 1 up to maxCursor, the same
        // limit takeCursor() checks.
        params[3] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
                                       SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64, 64), cursorMetaSize(1, 1),
                                                                cursorMetaSize(maxCursor, maxCursor))));
        pw_stream_update_params(self->stream, params, 4);
    }

    // Under `lock`: the cursor of a buffer, if it carries one.
    void takeCursor(spa_buffer& buffer) {
        auto* meta = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (meta == nullptr) return;
        // An invalid record means there is no cursor to show. Only the step from visible to hidden
        // counts as a change, so a run of such buffers does not wake readers each time.
        if (!spa_meta_cursor_is_valid(meta)) {
            if (cursor.visible) ++cursorSerial;
            cursor.visible = false;
            return;
        }
        // Starts from the last cursor, because a buffer may bring a new position without a bitmap;
        // the known shape and hot spot then stay.
        StreamCursor next = cursor;
        next.visible = true;
        next.x = meta->position.x;
        next.y = meta->position.y;
        // A bitmap can only lie behind the record itself, so a smaller offset, such as 0, says
        // that none was sent.
        if (meta->bitmap_offset >= sizeof(spa_meta_cursor)) {
            auto* bitmap = offsetFrom<spa_meta_bitmap>(meta, meta->bitmap_offset);
            const bool bgra = bitmap->format == SPA_VIDEO_FORMAT_BGRA;
            const bool rgba = bitmap->format == SPA_VIDEO_FORMAT_RGBA;
            const auto w = static_cast<int>(bitmap->size.width);
            const auto h = static_cast<int>(bitmap->size.height);
            // A bitmap of another format, an empty or oversized one, or one whose rows are shorter
            // than its width is passed over: the position still moves, the old shape remains.
            if ((bgra || rgba) && w > 0 && h > 0 && w <= maxCursor && h <= maxCursor &&
                bitmap->stride >= w * 4) {
                next.width = w;
                next.height = h;
                next.hotX = meta->hotspot.x;
                next.hotY = meta->hotspot.y;
                next.bgra.resize(static_cast<std::size_t>(w) * h * 4);
                const auto* source = offsetFrom<const std::uint8_t>(bitmap, bitmap->offset);
                for (int row = 0; row < h; ++row) {
                    const std::uint8_t* from = source + static_cast<std::ptrdiff_t>(row) * bitmap->stride;
                    std::uint8_t* to = next.bgra.data() + static_cast<std::ptrdiff_t>(row) * w * 4;
                    for (int column = 0; column < w; ++column) {
                        // Swaps red and blue for RGBA input: the bytes 10, 20, 30, 40 become 30,
                        // 20, 10, 40. BGRA is copied as it is, and either way the rows end up w *
                        // 4 bytes apart, without the source's padding.
                        to[column * 4 + 0] = from[column * 4 + (rgba ? 2 : 0)];
                        to[column * 4 + 1] = from[column * 4 + 1];
                        to[column * 4 + 2] = from[column * 4 + (rgba ? 0 : 2)];
                        to[column * 4 + 3] = from[column * 4 + 3];
                    }
                }
            }
        }
        // Compared before the move below, so that a buffer repeating the same cursor leaves the
        // serial alone.
        if (next.x != cursor.x || next.y != cursor.y || next.bgra != cursor.bgra || !cursor.visible)
            ++cursorSerial;
        cursor = std::move(next);
    }

    // Whether the buffer's damage metadata, if any, names a changed area.
    static bool damaged(spa_buffer& buffer) {
        auto* meta = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage);
        // Without damage metadata there is no telling what changed, so the whole picture counts as
        // new.
        if (meta == nullptr) return true;
        spa_meta_region* region = nullptr;
        spa_meta_for_each(region, meta) {
            // The first invalid region ends the list. If it is the very first, nothing changed and
            // process() skips the copy.
            if (!spa_meta_region_is_valid(region)) break;
            if (region->region.size.width > 0 && region->region.size.height > 0) return true;
        }
        return false;
    }

    static const pw_stream_events* events() {
        // Static because the stream keeps a pointer to the table rather than a copy. Callbacks
        // left null are not called.
        static const pw_stream_events table = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &Impl::stateChanged;
            e.param_changed = &Impl::paramChanged;
            e.process = &Impl::process;
            return e;
        }();
        return &table;
    }

    static void process(void* data) {
        auto* self = static_cast<Impl*>(data);
        // Only the newest buffer counts; older ones go straight back.
        pw_buffer* newest = nullptr;
        // Emptying the queue holds at most one buffer back: with three waiting, the first two are
        // returned and the third is used.
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
            if (newest) pw_stream_queue_buffer(self->stream, newest);
            newest = next;
        }
        if (newest == nullptr) return;
        spa_buffer& buffer = *newest->buffer;
        bool changed = false;
        {
            std::lock_guard guard(self->lock);
            // Taken with the cursor included, so that the comparison at the end notices a change
            // of either kind.
            const std::uint64_t before = self->serial(true);
            self->takeCursor(buffer);
            const spa_data& plane = buffer.datas[0];
            // A buffer may carry only metadata, for example a cursor move, with an empty chunk.
            // Its cursor has been taken above and the last picture stays.
            const bool whole = plane.data != nullptr && plane.chunk != nullptr && plane.chunk->size > 0 &&
                               (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
            const int w = self->width;
            const int h = self->height;
            const int stride =
                plane.chunk != nullptr && plane.chunk->stride > 0 ? plane.chunk->stride : w * 4;
            // The rows must lie inside the mapped memory: at 1920x1080 with a stride of 7680 and
            // no offset, 8294400 bytes have to fit in maxsize.
            const bool fits = static_cast<std::size_t>(plane.chunk ? plane.chunk->offset : 0) +
                                  static_cast<std::size_t>(stride) * static_cast<std::size_t>(h) <=
                              plane.maxsize;
            // The first picture is copied whatever its damage says, since readers have nothing
            // before it.
            if (whole && fits && w > 0 && h > 0 && stride >= w * 4 &&
                (self->pictureSerial == 0 || damaged(buffer))) {
                self->pixels.resize(static_cast<std::size_t>(w) * h * 4);
                const auto* source = static_cast<const std::uint8_t*>(plane.data) + plane.chunk->offset;
                // Row by row, because the source's stride may be larger than the w * 4 bytes kept
                // here.
                for (int row = 0; row < h; ++row) {
                    std::memcpy(self->pixels.data() + static_cast<std::ptrdiff_t>(row) * w * 4,
                                source + static_cast<std::ptrdiff_t>(row) * stride,
                                static_cast<std::size_t>(w) * 4);
                }
                ++self->pictureSerial;
            }
            changed = self->serial(true) != before;
        }
        // Returned on every path once dequeued, and only after the copy, since the compositor may
        // fill it again at once.
        pw_stream_queue_buffer(self->stream, newest);
        // Signalled after the lock is released, so that a woken reader does not run straight into
        // it.
        if (changed) self->signal();
    }
};

// When this throws, impl_ is already built and its destructor releases whatever was made so far.
// `fd` is used up in every case: closed here on the early failures, and handed to PipeWire
// afterwards.
PipeWireFrames::PipeWireFrames(int fd, std::uint32_t node) : impl_(std::make_unique<Impl>()) {
    initialiseOnce();
    Impl& p = *impl_;
    // Non-blocking, which clearChanges() needs for its loop to end.
    p.changes = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p.changes < 0) {
        ::close(fd);
        throw std::runtime_error("cannot make an eventfd");
    }
    p.loop = pw_thread_loop_new("rh-pipewire", nullptr);
    if (p.loop) p.context = pw_context_new(pw_thread_loop_get_loop(p.loop), nullptr, 0);
    // The context is null too when the loop could not be made, so this one test covers both.
    if (!p.context || pw_thread_loop_start(p.loop) < 0) {
        ::close(fd);
        throw std::runtime_error("cannot start a PipeWire loop");
    }
    // The loop's thread runs from here on, so the objects below are made under its lock.
    pw_thread_loop_lock(p.loop);
    // PipeWire owns `fd` from this call on, even if it fails; closing it here as well could hit a
    // descriptor reused elsewhere.
    p.core = pw_context_connect_fd(p.context, fd, nullptr, 0);
    if (p.core) {
        p.stream = pw_stream_new(p.core, "remote-host",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                   "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    // Stays negative when there is no stream, so that the last check below reports that case too.
    int connected = -1;
    if (p.stream) {
        // Added before connecting, so that no state or format change is missed. The hook and the
        // data pointer both refer to the Impl, which stays at one heap address.
        pw_stream_add_listener(p.stream, &p.listener, Impl::events(), &p);
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        spa_rectangle size = SPA_RECTANGLE(1920, 1080);
        spa_rectangle smallest = SPA_RECTANGLE(1, 1);
        spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
        // A rate of 0/1 stands for a variable one: pictures come when something changes.
        spa_fraction rate = SPA_FRACTION(0, 1);
        spa_fraction slowest = SPA_FRACTION(0, 1);
        spa_fraction fastest = SPA_FRACTION(240, 1);
        // The first entry of an enum choice is its default and the alternatives follow, so three
        // ids offer two formats, BGRx preferred.
        const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
        // MAP_BUFFERS makes PipeWire map each buffer, which gives process() a plain pointer to
        // copy from.
        connected = pw_stream_connect(
            p.stream, PW_DIRECTION_INPUT, node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), &format,
            1);
    }
    // Released before the throws below, because ~Impl stops the loop's thread and must not find
    // the lock still held.
    pw_thread_loop_unlock(p.loop);
    if (!p.core) throw std::runtime_error("cannot connect to PipeWire");
    if (connected < 0) throw std::runtime_error("cannot connect to the screen cast's PipeWire stream");
}

PipeWireFrames::~PipeWireFrames() = default;

// Calls `read` and returns true only when there is a picture the caller has not seen. `read` runs
// under the lock: its pointers are good only during the call, it holds up PipeWire's thread while
// it runs, and it must not call readNewest() or latest(), which would deadlock.
bool PipeWireFrames::readNewest(std::uint64_t& seen, bool withCursor, const Reader& read) {
    std::lock_guard guard(impl_->lock);
    if (impl_->pictureSerial == 0) return false;
    const std::uint64_t now = impl_->serial(withCursor);
    if (now == seen) return false;
    seen = now;
    // A cursor can be visible before any bitmap has come; its width is then 0 and there is nothing
    // to draw.
    const bool drawCursor = withCursor && impl_->cursor.visible && impl_->cursor.width > 0;
    read(impl_->pixels.data(), impl_->width * 4, impl_->width, impl_->height,
         drawCursor ? &impl_->cursor : nullptr);
    return true;
}

// The serial readNewest() would store in `seen`, without reading the picture. Never 0 once a
// picture exists, since its count sits in the high bits.
std::uint64_t PipeWireFrames::latest(bool withCursor) const {
    std::lock_guard guard(impl_->lock);
    return impl_->pictureSerial == 0 ? 0 : impl_->serial(withCursor);
}

// For waiting only: the descriptor still belongs to this object and is closed with it.
int PipeWireFrames::changes() const {
    return impl_->changes;
}

// Call it before readNewest(), not after: a change that arrives in between then leaves the
// descriptor readable, at worst for one needless wake-up. A read takes the whole count, and the
// next one fails at once when nothing new was written.
void PipeWireFrames::clearChanges() {
    std::uint64_t count = 0;
    while (::read(impl_->changes, &count, sizeof count) > 0) {
    }
}

bool PipeWireFrames::ended() const {
    return impl_->ended;
}

}  // namespace rh
