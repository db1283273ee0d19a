/*
 * Runs a private gnome-keyring-daemon and inspects it over D-Bus. The constructor picks or starts
 * a bus, launches the daemon with redirected directories and returns once the service name is
 * owned and the default collection is unlocked. The inspection and set-up methods then open a
 * SecretBus of their own per call, so no connection or session is kept between them. SecretBus
 * wraps the raw calls and turns failures into exceptions, while small owning types release the
 * GLib objects on every path.
 */
#include "tests/support/keyring.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace rh::test {
namespace {

// Limits how long the constructor waits for the daemon to take its bus name; the limit below
// applies to a single D-Bus call.
constexpr double startSeconds = 20.0;
constexpr int callTimeoutMs = 10000;
constexpr const char* loginPassword = "rh-test-login-password";

constexpr const char* busName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";

// Closes the connection before dropping the reference. This suits connections opened for one
// owner, as SecretBus does, and would cut off other users of a shared one. Errors while closing
// are ignored.
struct ConnectionClose {
    void operator()(GDBusConnection* connection) const {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionClose>;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Holds the error of one GLib call: pass out() to the call, then use check() on its result. The
// destructor frees the error, also when check() throws, because the exception has its own copy of
// the message.
class ErrorSlot {
public:
    GError** out() { return &raw_; }
    ~ErrorSlot() {
        if (raw_) g_error_free(raw_);
    }
    // Throws with `what` and the error's message when a call failed.
    void check(bool ok, const std::string& what) const {
        if (!ok || raw_) throw std::runtime_error(what + ": " + (raw_ ? raw_->message : "failed"));
    }

private:
    GError* raw_ = nullptr;
};

// A private main context for a wait, drained and dropped afterwards.
class ScopedMainContext {
public:
    // While this context is the thread's default, GDBus delivers callbacks registered on this
    // thread to it, so a wait does not run unrelated sources of the test's main context.
    ScopedMainContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~ScopedMainContext() {
        // Runs what is already pending without blocking, and ends as soon as nothing is ready.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ScopedMainContext(const ScopedMainContext&) = delete;
    ScopedMainContext& operator=(const ScopedMainContext&) = delete;
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

// The helper speaks the Secret Service D-Bus protocol itself (with the "plain" transfer
// algorithm), so that what it reports does not depend on libsecret, which the code under
// test uses.
class SecretBus {
public:
    // Opens a connection of its own instead of GLib's shared session bus, so the address decides
    // which bus is used and the process environment does not matter. The message bus flag makes
    // GDBus register with the bus, which calls to named services need.
    explicit SecretBus(const std::string& address) {
        ErrorSlot error;
        connection_.reset(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out()));
        error.check(connection_ != nullptr, "connecting to the private bus");
        // The end of the private bus must not end the test process too.
        g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
    }

    GDBusConnection* connection() const { return connection_.get(); }

    // Takes over a floating `parameters` value, so callers pass a fresh g_variant_new result and
    // do not release it. GDBus checks the reply against `replyType`, which lets callers unpack it
    // with a fixed format. Without auto-start, a call fails when nobody owns the service name
    // instead of making the bus launch another service.
    VariantPtr call(const char* path, const char* interface, const char* method, GVariant* parameters,
                    const char* replyType, const char* service = busName) const {
        ErrorSlot error;
        VariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), service, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, nullptr, error.out()));
        error.check(reply != nullptr, std::string(interface) + "." + method);
        return reply;
    }

    // Get wraps the property in a variant. Unpacking "v" yields a new reference, which the
    // returned pointer owns, so the value outlives the reply.
    VariantPtr property(const std::string& path, const char* interface, const char* name) const {
        VariantPtr reply = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", interface, name), "(v)");
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return VariantPtr(value);
    }

    // Reads a property that is an array of object paths. "&o" lends a pointer into the array, so
    // the paths are copied out while `value` is still alive.
    std::vector<std::string> paths(const std::string& path, const char* interface, const char* name) const {
        VariantPtr value = property(path, interface, name);
        std::vector<std::string> out;
        GVariantIter iter;
        const gchar* each = nullptr;
        g_variant_iter_init(&iter, value.get());
        while (g_variant_iter_next(&iter, "&o", &each)) out.emplace_back(each);
        return out;
    }

    // ReadAlias answers "/" when no collection has the alias; that becomes an exception, so
    // callers get a usable path.
    std::string defaultCollection() const {
        VariantPtr reply =
            call(servicePath, serviceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        const gchar* path = nullptr;
        g_variant_get(reply.get(), "(&o)", &path);
        std::string result = path;
        if (result == "/") throw std::runtime_error("the keyring has no default collection");
        return result;
    }

    // The plain algorithm needs no key exchange, so its input is empty and secrets cross the bus
    // unencrypted. The session belongs to the client that opened it: use its path on this same
    // SecretBus, as items and plant do.
    std::string openPlainSession() const {
        VariantPtr reply = call(servicePath, serviceInterface, "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(reply.get(), "(v&o)", &output, &session);
        // "v" gave a reference to release, whereas `session` points into the reply and is copied
        // into the returned string before the reply goes.
        g_variant_unref(output);
        return session;
    }

private:
    ConnectionPtr connection_;
};

// Takes the length from the array and not from a terminator, so zero bytes inside a secret
// survive.
std::string bytesOf(GVariant* array) {
    gsize length = 0;
    const void* data = g_variant_get_fixed_array(array, &length, 1);
    return std::string(static_cast<const char*>(data), length);
}

// Returns a floating value, which the container it is packed into takes over.
GVariant* byteArray(const std::string& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// Waits for `name` to be owned on the bus, driven by the bus's own NameOwnerChanged signal.
bool waitForName(GDBusConnection* connection, const char* name, double seconds) {
    // Must exist before the watch is set up, because the watch reports to the context that is the
    // thread's default at that moment.
    ScopedMainContext context;
    bool appeared = false;
    bool timedOut = false;
    // The watch also looks up the current owner, so a name taken before this call is noticed as
    // well.
    guint watch = g_bus_watch_name_on_connection(
        connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; },
        nullptr, &appeared, nullptr);
    // The loop below blocks until a source fires; without this timer it could wait forever for a
    // daemon that never takes its name. The interval is in milliseconds, so 20 seconds become
    // 20000.
    GSource* timeout = g_timeout_source_new(static_cast<guint>(seconds * 1000));
    g_source_set_callback(
        timeout,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timedOut, nullptr);
    g_source_attach(timeout, context.get());
    while (!appeared && !timedOut) g_main_context_iteration(context.get(), TRUE);
    // The timer and the watch hold pointers to the two local flags, so both are removed before the
    // function returns.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_bus_unwatch_name(watch);
    return appeared;
}

}  // namespace

// An empty address selects a bus of its own.
PrivateKeyring::PrivateKeyring() : PrivateKeyring(std::string()) {}

// When a step here throws, the members built so far are destroyed, so a daemon that was already
// started is stopped and its directory removed.
PrivateKeyring::PrivateKeyring(const std::string& busAddress) {
    if (busAddress.empty()) {
        address_ = ownBus_.emplace().address();
    } else {
        address_ = busAddress;
    }
    namespace fs = std::filesystem;
    const fs::path home = dir_.path() / "home";
    const fs::path runtime = dir_.path() / "run";
    // These match the HOME and XDG variables set below, which keep the daemon away from the user's
    // real keyring files.
    for (const auto& dir : {home, runtime, home / ".local" / "share", home / ".config", home / ".cache"}) {
        fs::create_directories(dir);
    }
    // A runtime directory has to be accessible to its owner alone, whatever the umask gave it.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

    ChildProcess::Options options;
    options.env = {
        {"DBUS_SESSION_BUS_ADDRESS", address_},
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local" / "share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"DISPLAY", ""},
    };
    // --unlock reads the login password from stdin and creates or unlocks "login" with it.
    options.stdinText = loginPassword;
    // ChildProcess closes the pipe after writing the password, so the daemon sees the end of its
    // input. Staying in the foreground keeps it the direct child that the destructor can stop.
    daemon_.emplace(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
        options);

    SecretBus bus(address_);
    if (!waitForName(bus.connection(), busName, startSeconds)) {
        throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets");
    }
    if (defaultCollectionLocked()) throw std::runtime_error("the login collection is not unlocked");
}

// Members go in reverse order of declaration: first the daemon stops, then its own bus if there is
// one, and last the directory that both may still be using is removed.
PrivateKeyring::~PrivateKeyring() = default;

// Walks collections, then their items, with separate calls per property. The result is therefore
// no atomic snapshot: an item deleted during the walk can make a call fail and throw.
std::vector<PrivateKeyring::Item> PrivateKeyring::items() const {
    SecretBus bus(address_);
    const std::string session = bus.openPlainSession();
    std::vector<Item> result;
    for (const std::string& collection : bus.paths(servicePath, serviceInterface, "Collections")) {
        for (const std::string& path : bus.paths(collection, collectionInterface, "Items")) {
            Item item;
            item.collection = collection;
            // The temporary variant lives until the end of the statement, long enough for the
            // label to be copied.
            item.label = g_variant_get_string(bus.property(path, itemInterface, "Label").get(), nullptr);
            VariantPtr attributes = bus.property(path, itemInterface, "Attributes");
            GVariantIter iter;
            const gchar* name = nullptr;
            const gchar* value = nullptr;
            g_variant_iter_init(&iter, attributes.get());
            while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) item.attributes[name] = value;
            item.locked = g_variant_get_boolean(bus.property(path, itemInterface, "Locked").get());
            // A locked item's secret cannot be fetched, so `secret` stays absent and `contentType`
            // empty.
            if (!item.locked) {
                VariantPtr reply = bus.call(path.c_str(), itemInterface, "GetSecret",
                                            g_variant_new("(o)", session.c_str()), "((oayays))");
                GVariant* parameters = nullptr;
                GVariant* secret = nullptr;
                const gchar* sessionPath = nullptr;
                const gchar* contentType = nullptr;
                // The secret struct holds session, parameters, value and content type. "&" lends
                // pointers into the reply, while "@ay" hands out references that are released
                // below.
                g_variant_get(reply.get(), "((&o@ay@ay&s))", &sessionPath, &parameters, &secret,
                              &contentType);
                item.secret = bytesOf(secret);
                item.contentType = contentType;
                g_variant_unref(parameters);
                g_variant_unref(secret);
            }
            result.push_back(std::move(item));
        }
    }
    return result;
}

// Builds the two tables the service expects, with the attributes nested as one property of the
// item. The values made here are floating and are taken over by the call, so none is released by
// hand.
void PrivateKeyring::plant(const std::string& label, const std::map<std::string, std::string>& attributes,
                           const std::string& secret, const std::string& contentType) const {
    SecretBus bus(address_);
    const std::string session = bus.openPlainSession();
    GVariantBuilder table;
    g_variant_builder_init(&table, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : attributes)
        g_variant_builder_add(&table, "{ss}", name.c_str(), value.c_str());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&table));
    // The struct has the same layout that items reads back; the parameters are empty because the
    // plain session has no cipher.
    GVariant* value =
        g_variant_new("(o@ay@ays)", session.c_str(), byteArray(""), byteArray(secret), contentType.c_str());
    // FALSE asks the service not to replace an existing item with the same attributes, so tests
    // can plant duplicates.
    VariantPtr reply = bus.call(
        bus.defaultCollection().c_str(), collectionInterface, "CreateItem",
        g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), value, FALSE), "(oo)");
    const gchar* item = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply.get(), "(&o&o)", &item, &prompt);
    // The service returns "/" in place of the item when it must first ask the user, which would
    // mean nothing was stored yet.
    if (std::string(item) == "/") throw std::runtime_error("planting an item needed a prompt");
}

void PrivateKeyring::lockDefaultCollection() const {
    SecretBus bus(address_);
    const std::string collection = bus.defaultCollection();
    const gchar* objects[] = {collection.c_str()};
    VariantPtr reply = bus.call(servicePath, serviceInterface, "Lock",
                                g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), "(aoo)");
    const gchar* prompt = nullptr;
    // The list of objects locked at once is skipped; a prompt path of "/" means that no prompt is
    // needed.
    g_variant_get(reply.get(), "(@ao&o)", nullptr, &prompt);
    if (std::string(prompt) != "/")
        throw std::runtime_error("locking the default collection asked for a prompt");
}

bool PrivateKeyring::defaultCollectionLocked() const {
    SecretBus bus(address_);
    return g_variant_get_boolean(bus.property(bus.defaultCollection(), collectionInterface, "Locked").get());
}

}  // namespace rh::test
