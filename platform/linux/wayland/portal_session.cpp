// The one file that speaks the desktop portal's D-Bus protocol, through GDBus: GLib handles are
// owned by RAII wrappers, and every reply and signal is read here.
#include "platform/linux/wayland/portal_session.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/lifetime.h"
#include "platform/linux/glib_handles.h"

namespace rh {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* screenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// The portal's constants.
constexpr std::uint32_t sourceMonitor = 1;
// Device types and cursor modes are bits to be combined and tested with `&`: keyboard and pointer
// together are 1 | 2 = 3.
constexpr std::uint32_t deviceKeyboard = 1;
constexpr std::uint32_t devicePointer = 2;
constexpr std::uint32_t cursorHidden = 1;
constexpr std::uint32_t cursorEmbedded = 2;
constexpr std::uint32_t cursorMetadata = 4;
constexpr std::uint32_t persistUntilRevoked = 2;
constexpr std::uint32_t responseSuccess = 0;

// The first limit bounds property reads, input calls and closing; the second bounds the setup
// calls and the opening of the PipeWire remote. Neither limits the wait for a request's response,
// which may depend on a person answering a dialog.
constexpr int probeTimeoutMs = 5000;
constexpr int callTimeoutMs = 10000;

template <typename T>
using GObjectPtr = glib::ObjectPtr<T>;
using Variant = glib::VariantPtr;
using Error = glib::ErrorPtr;
using glib::type;

// The result is floating: the g_variant_new call it is passed to takes it over, so the caller does
// not free it.
GVariant* emptyOptions() {
    return g_variant_new_array(type("{sv}"), nullptr, 0);
}

// Reads one unsigned property with a blocking call. A failed call, a timeout and a value of
// another type all come back as 0, which probePortal treats as not offered.
std::uint32_t property(GDBusConnection* bus, const char* interface, const char* name) {
    GError* raw = nullptr;
    const Variant reply(g_dbus_connection_call_sync(bus, portalName, portalPath,
                                                    "org.freedesktop.DBus.Properties", "Get",
                                                    g_variant_new("(ss)", interface, name), type("(v)"),
                                                    G_DBUS_CALL_FLAGS_NONE, probeTimeoutMs, nullptr, &raw));
    const Error error(raw);
    if (!reply) return 0;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    const Variant value(inner);
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value.get()) : 0;
}

// A D-Bus connection of its own to the session bus, so that its signals come to the context
// that is the thread default when they are subscribed.
GObjectPtr<GDBusConnection> privateSessionBus(std::string& failure) {
    GError* raw = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (!address) {
        failure = raw ? raw->message : "no session bus";
        // Wrapping the error only to reset it frees it; `failure` already holds a copy of the
        // message.
        Error(raw).reset();
        return nullptr;
    }
    // The message-bus flag makes GLib register with the bus, which gives the connection the unique
    // name that open() builds request paths from.
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    g_free(address);
    if (!bus) failure = raw ? raw->message : "cannot connect to the session bus";
    Error(raw).reset();
    return bus;
}

}  // namespace

// Uses a connection that lives only for this call and blocks up to the probe timeout for each
// property. Without a bus, or when either interface reports version 0, the remaining fields keep
// their defaults.
PortalOffer probePortal() {
    PortalOffer offer;
    std::string failure;
    const auto bus = privateSessionBus(failure);
    if (!bus) return offer;
    offer.screenCastVersion = property(bus.get(), screenCast, "version");
    offer.remoteDesktopVersion = property(bus.get(), remoteDesktop, "version");
    if (offer.screenCastVersion == 0 || offer.remoteDesktopVersion == 0) return offer;
    offer.monitors = (property(bus.get(), screenCast, "AvailableSourceTypes") & sourceMonitor) != 0;
    const std::uint32_t cursors = property(bus.get(), screenCast, "AvailableCursorModes");
    offer.metadataCursor = (cursors & cursorMetadata) != 0;
    offer.embeddedCursor = (cursors & cursorEmbedded) != 0;
    const std::uint32_t devices = property(bus.get(), remoteDesktop, "AvailableDeviceTypes");
    // Both bits must be there: an offer of 1 (keyboard only) gives 1 & 3 = 1, not 3, and so false.
    offer.keyboardAndPointer =
        (devices & (deviceKeyboard | devicePointer)) == (deviceKeyboard | devicePointer);
    return offer;
}

// The state shared by the public object and the worker thread. The worker makes the calls for
// setup, input and closing and iterates `context`; other threads queue on `input`, wake the
// context or read the fields under `lock`. Only openPipeWireRemote calls the portal on its
// caller's thread.
struct PortalSession::Impl {
    Impl(MainLoop& mainLoop, Options wanted) : loop(mainLoop), options(std::move(wanted)) {}

    MainLoop& loop;
    const Options options;
    std::function<void()> notify;  // bound to `lifetime`, posted to the main loop
    // Made here rather than in run(), so that the destructor can wake it even if the worker has
    // hardly started.
    GMainContext* context = g_main_context_new();
    std::atomic<bool> stopping{false};
    std::thread worker;

    mutable std::mutex lock;  // guards the fields below
    State state = State::asking;
    std::string failure;
    std::optional<Stream> stream;
    std::string token;
    std::string session;         // the session's object path, once created
    std::string pendingRequest;  // the request whose response is awaited
    bool inputAllowed = false;
    std::deque<std::pair<std::string, Variant>> input;  // input calls waiting for the thread
    GDBusConnection* bus = nullptr;  // while the thread runs; referenced by whoever uses it

    // Last: ends before anything else, so that no posted change reaches a session that is gone.
    Lifetime lifetime;

    ~Impl() { g_main_context_unref(context); }

    // Moves to `next` if the current state allows it, then tells the main loop. A Closed signal
    // after a refusal changes nothing, while one after ready is stored with its reason. The lock
    // is taken here and is not recursive, so callers must not hold it.
    void set(State next, std::string why = {}) {
        {
            std::lock_guard guard(lock);
            // Refused, failed and closed are final; only a ready session closes.
            if (state == next || (state != State::asking && state != State::ready)) return;
            // A dialog refused also closes its session; the refusal is what counts.
            if (next == State::closed && state != State::ready) return;
            state = next;
            failure = std::move(why);
        }
        // Posted once the guard is gone, so the lock is not held while calling into the main loop.
        loop.post(notify);
    }

    GObjectPtr<GDBusConnection> connection() const {
        std::lock_guard guard(lock);
        if (!bus) return nullptr;
        return GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus)));
    }

    // The response of one portal request: its code and results, or nothing when the call failed
    // (`failure` says why) or the session is being destroyed.
    struct Response {
        std::uint32_t code = 2;
        Variant results;
    };

    static void responded(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        // Runs while request() iterates the context. `data` points at the optional on request()'s
        // stack, so the subscription must not outlive that call.
        auto* response = static_cast<std::optional<Response>*>(data);
        std::uint32_t code = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        *response = Response{code, Variant(results)};
    }

    // Makes one portal request, which is answered in two steps: the method call returns a request
    // handle, and the outcome comes later as a Response signal on that handle's path. After the
    // call it iterates the context until responded() fills `response` or the session is stopping.
    // It must run on the worker, with `context` as the thread default.
    std::optional<Response> request(GDBusConnection* connection, const std::string& sender,
                                    const char* interface, const char* method,
                                    const std::function<GVariant*(GVariant*)>& arguments,
                                    GVariantBuilder& settings, std::string& why) {
        static std::atomic<unsigned> counter{0};
        const std::string handle = "rh" + std::to_string(++counter);
        // The portal forms the request's path from the caller's name and the token, so it is known
        // before the call: sender `1_42` and token `rh1` end in `request/1_42/rh1`.
        const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + handle;
        g_variant_builder_add(&settings, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
        std::optional<Response> response;
        // Subscribed before the call goes out; a response sent at once would otherwise be missed
        // and the loop below would go on waiting.
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection, portalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Impl::responded, &response, nullptr);
        {
            std::lock_guard guard(lock);
            pendingRequest = path;
        }
        GError* raw = nullptr;
        // The returned handle is only checked for presence, since the path is already known.
        const Variant reply(g_dbus_connection_call_sync(connection, portalName, portalPath, interface, method,
                                                        arguments(g_variant_builder_end(&settings)),
                                                        type("(o)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs,
                                                        nullptr, &raw));
        const Error error(raw);
        if (!reply) {
            why = error ? error->message : "the portal did not answer";
        } else {
            while (!response && !stopping) g_main_context_iteration(context, TRUE);
        }
        // Needed on the failure path too, because the subscription points at the local `response`.
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        // A request left unanswered because the session goes stays for close() to dismiss.
        if (response || !stopping) {
            std::lock_guard guard(lock);
            pendingRequest.clear();
        }
        // Stopping wins even over a response that has arrived, so open() makes no further request.
        if (!reply || stopping) return std::nullopt;
        return response;
    }

    static void closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->set(State::closed, "the desktop portal ended the session");
    }

    // The thread: opens the session, then serves its signals until the session is destroyed.
    void run() {
        // Pushed before anything subscribes; otherwise the signals would go to the default
        // context, which this thread does not iterate.
        g_main_context_push_thread_default(context);
        std::string why;
        auto connection = privateSessionBus(why);
        if (!connection) {
            set(State::failed, why);
        } else {
            {
                std::lock_guard guard(lock);
                bus = connection.get();
            }
            // Returns once the session is ready, refused, failed or stopping. After a refusal or
            // failure the thread still waits below for the destructor, and only then closes what
            // was created.
            open(connection.get());
            while (!stopping) g_main_context_iteration(context, TRUE);
            close(connection.get());
            // Cleared under the lock while the local reference still holds the connection, so
            // other threads find either a live connection or null.
            std::lock_guard guard(lock);
            bus = nullptr;
        }
        connection.reset();
        // Whatever the connection left for this context.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    // Runs CreateSession, SelectDevices, SelectSources and Start in that order, each after the
    // response to the one before. The first that does not succeed ends the sequence: as refused
    // when Start is answered with another code, otherwise as failed. A request cut short by
    // stopping changes no state.
    void open(GDBusConnection* connection) {
        // Request paths carry the unique name without its colon and with dots replaced: `:1.42`
        // becomes `1_42`.
        std::string sender = g_dbus_connection_get_unique_name(connection) + 1;
        for (char& c : sender) c = c == '.' ? '_' : c;
        std::string why;

        GVariantBuilder create;
        g_variant_builder_init(&create, type("a{sv}"));
        g_variant_builder_add(&create, "{sv}", "session_handle_token", g_variant_new_string("remote_host"));
        auto created = request(
            connection, sender, remoteDesktop, "CreateSession",
            [](GVariant* o) { return g_variant_new("(@a{sv})", o); }, create, why);
        if (!created) return stopping ? void() : set(State::failed, why);
        if (created->code != responseSuccess)
            return set(State::failed, "the portal could not create a session");
        const char* handle = nullptr;
        // The handle is accepted as a string or as an object path. Both lookups borrow the text
        // from `results`, hence the copy into `path`.
        if (!g_variant_lookup(created->results.get(), "session_handle", "&s", &handle) &&
            !g_variant_lookup(created->results.get(), "session_handle", "&o", &handle)) {
            return set(State::failed, "the portal gave no session");
        }
        const std::string path = handle;
        {
            // Stored as soon as it is known, so that close() ends the session even when a later
            // step fails.
            std::lock_guard guard(lock);
            session = path;
        }
        // Stays subscribed for as long as the connection lives. `this` remains valid because the
        // worker holds its own reference to Impl and handles the signal itself.
        g_dbus_connection_signal_subscribe(connection, portalName, "org.freedesktop.portal.Session", "Closed",
                                           path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::closed,
                                           this, nullptr);

        GVariantBuilder devices;
        g_variant_builder_init(&devices, type("a{sv}"));
        g_variant_builder_add(&devices, "{sv}", "types",
                              g_variant_new_uint32(deviceKeyboard | devicePointer));
        // Without `persist`, a restore token in the options is not sent at all.
        if (options.persist) {
            g_variant_builder_add(&devices, "{sv}", "persist_mode",
                                  g_variant_new_uint32(persistUntilRevoked));
            if (!options.restoreToken.empty()) {
                g_variant_builder_add(&devices, "{sv}", "restore_token",
                                      g_variant_new_string(options.restoreToken.c_str()));
            }
        }
        // Capturing `path` by reference is enough, as request() calls this before it returns.
        const auto withSession = [&path](GVariant* o) { return g_variant_new("(o@a{sv})", path.c_str(), o); };
        auto selected =
            request(connection, sender, remoteDesktop, "SelectDevices", withSession, devices, why);
        if (!selected) return stopping ? void() : set(State::failed, why);
        if (selected->code != responseSuccess)
            return set(State::failed, "the portal refused the input devices");

        GVariantBuilder sources;
        g_variant_builder_init(&sources, type("a{sv}"));
        g_variant_builder_add(&sources, "{sv}", "types", g_variant_new_uint32(sourceMonitor));
        // One monitor only, which matches ready() taking just the first stream.
        g_variant_builder_add(&sources, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        // One mode bit is sent: 4 for a cursor reported beside the pictures, 2 for one drawn into
        // them.
        g_variant_builder_add(
            &sources, "{sv}", "cursor_mode",
            g_variant_new_uint32(options.cursorAsMetadata ? cursorMetadata : cursorEmbedded));
        // A ScreenCast method called with the remote desktop session's path, so that one Start
        // covers both the monitor and the input.
        selected = request(connection, sender, screenCast, "SelectSources", withSession, sources, why);
        if (!selected) return stopping ? void() : set(State::failed, why);
        if (selected->code != responseSuccess) return set(State::failed, "the portal refused the monitor");

        GVariantBuilder start;
        g_variant_builder_init(&start, type("a{sv}"));
        auto started = request(
            connection, sender, remoteDesktop, "Start",
            [&path](GVariant* o) { return g_variant_new("(os@a{sv})", path.c_str(), "", o); }, start, why);
        if (!started) return stopping ? void() : set(State::failed, why);
        // Cancelled (1) or closed some other way (2): either way the owner did not allow it.
        if (started->code != responseSuccess) return set(State::refused);
        ready(*started->results);
    }

    // Takes the devices, the first stream and the restore token from Start's results. They are
    // stored before the state becomes ready, so whoever sees ready also finds the stream. A
    // missing key leaves its default: no devices means no input, and a stream without a size
    // counts as no monitor.
    void ready(GVariant& results) {
        std::uint32_t granted = 0;
        g_variant_lookup(&results, "devices", "u", &granted);
        std::optional<Stream> shared;
        if (GVariant* streams = g_variant_lookup_value(&results, "streams", type("a(ua{sv})"))) {
            GVariantIter iter;
            g_variant_iter_init(&iter, streams);
            std::uint32_t node = 0;
            GVariant* properties = nullptr;
            // Each step hands out a new reference to `properties`, released below; an empty array
            // leaves `shared` unset.
            if (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
                int width = 0;
                int height = 0;
                g_variant_lookup(properties, "size", "(ii)", &width, &height);
                shared = Stream{node, width, height};
                g_variant_unref(properties);
            }
            g_variant_unref(streams);
        }
        const char* restore = nullptr;
        // Borrowed from `results`, so it is copied into `token` below; it stays null when the
        // portal gave none.
        g_variant_lookup(&results, "restore_token", "&s", &restore);
        if (!shared || shared->width <= 0 || shared->height <= 0) {
            return set(State::failed, "the portal shared no monitor");
        }
        {
            // This scope must end before set(), which takes the same lock.
            std::lock_guard guard(lock);
            stream = shared;
            token = restore ? restore : "";
            // Either device is enough: a grant of 2 (pointer only) gives 2 & 3 = 2, which is not
            // zero.
            inputAllowed = (granted & (deviceKeyboard | devicePointer)) != 0;
        }
        set(State::ready);
    }

    // Runs on the worker after stopping, while `bus` is still set for sendInput(). Each call waits
    // at most 5 seconds, and the destructor waits for all of them because it joins this thread.
    void close(GDBusConnection* connection) {
        // Input queued before the session goes (keys let go at the end) still goes first.
        sendInput(this);
        std::string path;
        std::string dialog;
        {
            // Copied out so that the lock is not held during the blocking calls.
            std::lock_guard guard(lock);
            path = session;
            dialog = pendingRequest;
        }
        // A dialog still open goes with its request, the grant with the session.
        if (!dialog.empty()) {
            g_dbus_connection_call_sync(connection, portalName, dialog.c_str(),
                                        "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, probeTimeoutMs, nullptr, nullptr);
        }
        if (!path.empty()) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, portalName, path.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                nullptr, G_DBUS_CALL_FLAGS_NONE, probeTimeoutMs, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
    }

    // One input call, queued for the session's thread. The portal handles each call on a thread
    // of its own, so calls sent without waiting may overtake each other (a button's release
    // before its press); the session's thread sends each only after the previous one's reply.
    bool notifyInput(const char* method, GVariant* arguments) {
        // Takes over the floating arguments first, so that they are also freed when the call is
        // turned down below.
        Variant owned(g_variant_ref_sink(arguments));
        {
            std::lock_guard guard(lock);
            // Passing this check means only that the call is queued; what the portal later answers
            // is not reported back.
            if (state != State::ready || !inputAllowed || !bus) return false;
            input.emplace_back(method, std::move(owned));
        }
        // From another thread this queues sendInput() on the context and wakes the worker. The
        // lock must be released by now, since on the worker itself sendInput() would run at once
        // and take it.
        g_main_context_invoke(context, &Impl::sendInput, this);
        return true;
    }

    // On the session's thread: sends the queued input calls, one after the other.
    static gboolean sendInput(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        for (;;) {
            std::pair<std::string, Variant> next;
            GDBusConnection* connection = nullptr;
            {
                // The lock covers taking one call off the queue, not sending it, so other threads
                // can go on queueing while the worker waits for a reply.
                std::lock_guard guard(self->lock);
                if (self->input.empty()) break;
                next = std::move(self->input.front());
                self->input.pop_front();
                connection = self->bus;
            }
            // Once the bus is gone, the remaining entries are taken off and dropped one by one.
            if (connection == nullptr) continue;
            // A refused call is as lost as an event the compositor dropped; the next one follows.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, portalName, portalPath, remoteDesktop, next.first.c_str(), next.second.get(),
                nullptr, G_DBUS_CALL_FLAGS_NONE, probeTimeoutMs, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        // One run empties the queue, so a run scheduled by a later call may find nothing left to
        // do.
        return G_SOURCE_REMOVE;
    }

    std::string sessionPath() const {
        std::lock_guard guard(lock);
        return session;
    }
};

// The worker starts last, once `notify` is set, because it may report a state straight away. Its
// lambda keeps a reference to Impl for as long as the thread runs.
PortalSession::PortalSession(MainLoop& loop, Options options, std::function<void()> changed)
    : impl_(std::make_shared<Impl>(loop, std::move(options))) {
    impl_->notify = impl_->lifetime.bind([changed = std::move(changed)] { changed(); });
    impl_->worker = std::thread([impl = impl_] { impl->run(); });
}

// The flag is set before the wake-up, so the worker cannot block again without seeing it. The join
// waits for a blocking call in progress and for close(), which can take seconds when the portal
// does not answer.
PortalSession::~PortalSession() {
    impl_->stopping = true;
    g_main_context_wakeup(impl_->context);
    impl_->worker.join();
}

PortalSession::State PortalSession::state() const {
    std::lock_guard guard(impl_->lock);
    return impl_->state;
}

std::string PortalSession::failure() const {
    std::lock_guard guard(impl_->lock);
    return impl_->failure;
}

// Returns a copy: empty until the session has been ready, and kept after it closes.
std::optional<PortalSession::Stream> PortalSession::stream() const {
    std::lock_guard guard(impl_->lock);
    return impl_->stream;
}

std::string PortalSession::restoreToken() const {
    std::lock_guard guard(impl_->lock);
    return impl_->token;
}

// The coordinates belong to the shared stream, which the call names by its node; until a stream is
// known the answer is false.
bool PortalSession::pointerMotion(double x, double y) {
    const auto shared = stream();
    if (!shared) return false;
    return impl_->notifyInput(
        "NotifyPointerMotionAbsolute",
        g_variant_new("(o@a{sv}udd)", impl_->sessionPath().c_str(), emptyOptions(), shared->node, x, y));
}

// Needs no stream node, since dx and dy are offsets from wherever the pointer is.
bool PortalSession::pointerMotionRelative(double dx, double dy) {
    return impl_->notifyInput(
        "NotifyPointerMotion",
        g_variant_new("(o@a{sv}dd)", impl_->sessionPath().c_str(), emptyOptions(), dx, dy));
}

bool PortalSession::pointerButton(std::int32_t evdevButton, bool pressed) {
    return impl_->notifyInput("NotifyPointerButton",
                              g_variant_new("(o@a{sv}iu)", impl_->sessionPath().c_str(), emptyOptions(),
                                            evdevButton, pressed ? 1u : 0u));
}

// The 0 before the steps selects the vertical axis.
bool PortalSession::pointerAxisSteps(std::int32_t verticalSteps) {
    return impl_->notifyInput(
        "NotifyPointerAxisDiscrete",
        g_variant_new("(o@a{sv}ui)", impl_->sessionPath().c_str(), emptyOptions(), 0u, verticalSteps));
}

bool PortalSession::keyboardKeycode(std::int32_t evdevKey, bool pressed) {
    return impl_->notifyInput("NotifyKeyboardKeycode",
                              g_variant_new("(o@a{sv}iu)", impl_->sessionPath().c_str(), emptyOptions(),
                                            evdevKey, pressed ? 1u : 0u));
}

// The portal takes the keysym as a signed integer. Unicode keysyms, 0x01000000 plus the code
// point, end at 0x0110FFFF and so keep their value in the cast.
bool PortalSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
    return impl_->notifyInput("NotifyKeyboardKeysym",
                              g_variant_new("(o@a{sv}iu)", impl_->sessionPath().c_str(), emptyOptions(),
                                            static_cast<std::int32_t>(keysym), pressed ? 1u : 0u));
}

// Blocks the calling thread for up to 10 seconds and throws std::runtime_error if the session is
// not ready or no usable descriptor comes back. The caller owns the descriptor it gets.
int PortalSession::openPipeWireRemote() {
    GObjectPtr<GDBusConnection> connection;
    std::string path;
    {
        std::lock_guard guard(impl_->lock);
        if (impl_->state != State::ready || !impl_->bus)
            throw std::runtime_error("the portal session is not ready");
        // A reference of its own keeps the connection alive during the call below, which runs
        // without the lock while the worker may clear `bus`.
        connection.reset(G_DBUS_CONNECTION(g_object_ref(impl_->bus)));
        path = impl_->session;
    }
    GUnixFDList* raw = nullptr;
    GError* rawError = nullptr;
    const Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
        connection.get(), portalName, portalPath, screenCast, "OpenPipeWireRemote",
        g_variant_new("(o@a{sv})", path.c_str(), emptyOptions()), type("(h)"), G_DBUS_CALL_FLAGS_NONE,
        callTimeoutMs, nullptr, &raw, nullptr, &rawError));
    const GObjectPtr<GUnixFDList> fds(raw);
    Error error(rawError);
    if (!reply || !fds)
        throw std::runtime_error(error ? error->message : "the portal opened no PipeWire connection");
    gint32 index = -1;
    // `h` is an index into the descriptor list that came with the reply, not a descriptor itself.
    g_variant_get(reply.get(), "(h)", &index);
    GError* getError = nullptr;
    // Gives a duplicate of the listed descriptor, so it stays open when `fds` is released.
    const int fd = g_unix_fd_list_get(fds.get(), index, &getError);
    error.reset(getError);
    if (fd < 0)
        throw std::runtime_error(error ? error->message : "the portal's PipeWire connection is unusable");
    return fd;
}

}  // namespace rh
