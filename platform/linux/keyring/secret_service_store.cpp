// The one file that talks to libsecret: GLib handles are owned by RAII wrappers and every GError
// becomes a SecretStoreFailure here.
#include "platform/linux/keyring/secret_service_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "platform/linux/glib_handles.h"

namespace rh {
namespace {

constexpr const char* schemaName = "com.velmorasolen.remote.host";
constexpr const char* serviceValue = "com.velmorasolen.remote.host";
constexpr const char* accountValue = "host-identity-v2";

constexpr const char* secretServiceName = "org.freedesktop.secrets";
constexpr const char* secretServicePath = "/org/freedesktop/secrets";
constexpr const char* secretServiceInterface = "org.freedesktop.Secret.Service";

constexpr const char* promptRefused = "The secret service asked for a prompt, which is never shown";
constexpr const char* noDefaultCollection = "The secret service has no default collection";
constexpr const char* noSuchItem = "No such secret item";

// How long the dismissal of a refused prompt may take before we give up on it.
constexpr int dismissTimeoutMs = 5000;

template <typename T>
using GObjectPtr = glib::ObjectPtr<T>;
using glib::ErrorPtr;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Receives a GError from a C call: pass `out()`, then test and read it.
class ErrorSlot {
public:
    GError** out() { return &raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    ~ErrorSlot() {
        if (raw_) g_error_free(raw_);
    }
    const GError* get() const { return raw_; }

private:
    GError* raw_ = nullptr;
};

// The library's code and message; a D-Bus error keeps its message without the remote error name.
SecretStoreFailure toFailure(const GError* error) {
    SecretStoreFailure failure;
    if (!error) {
        // A call that failed without saying why.
        failure.status = SECRET_ERROR_PROTOCOL;
        return failure;
    }
    failure.status = static_cast<std::int32_t>(error->code);
    ErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    if (copy->message && *copy->message) failure.description = copy->message;
    return failure;
}

SecretStoreFailure makeFailure(int code, const char* message) {
    return SecretStoreFailure{static_cast<std::int32_t>(code), std::string(message)};
}

// A closed-and-released private bus connection. Private, so that the bus going away never ends
// the process (shared bus connections exit on close) and no connection outlives the operation.
struct ConnectionClose {
    void operator()(GDBusConnection* connection) const {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionClose>;

// Makes a private main context the thread's default for one operation, so that proxy signals
// never land on the application's loop; pending sources are run before it is dropped.
class ScopedMainContext {
public:
    ScopedMainContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~ScopedMainContext() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ScopedMainContext(const ScopedMainContext&) = delete;
    ScopedMainContext& operator=(const ScopedMainContext&) = delete;

private:
    GMainContext* context_;
};

// --- A SecretService whose prompts always fail -------------------------------------------------

void dismissPrompt(SecretPrompt* prompt) {
    // The prompt has not been shown (only Prompt() shows it); dismissing tells the service so.
    GVariant* reply =
        g_dbus_proxy_call_sync(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               dismissTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

GVariant* refusePromptSync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*,
                           GError** error) {
    dismissPrompt(prompt);
    g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, promptRefused);
    return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType*,
                       GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
    dismissPrompt(prompt);
    GTask* task = g_task_new(self, cancellable, callback, userData);
    g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", promptRefused);
    g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// libsecret's own constructor forces the proxy onto the shared session bus ("g-bus-type"),
// which would override the connection given at construction. Chaining up and then clearing the
// bus type (still allowed while the object is under construction) keeps our connection.
GObject* onOwnConnection(GType type, guint count, GObjectConstructParam* params) {
    auto* parent = static_cast<GObjectClass*>(g_type_class_peek(SECRET_TYPE_SERVICE));
    GObject* object = parent->constructor(type, count, params);
    g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
    return object;
}

void noPromptClassInit(gpointer klass, gpointer) {
    G_OBJECT_CLASS(klass)->constructor = onOwnConnection;
    auto* serviceClass = static_cast<SecretServiceClass*>(klass);
    serviceClass->prompt_sync = refusePromptSync;
    serviceClass->prompt_async = refusePromptAsync;
    serviceClass->prompt_finish = refusePromptFinish;
}

GType noPromptServiceType() {
    // Registered once per process, as every GType is; the type itself holds no state.
    static const GType type = g_type_register_static_simple(SECRET_TYPE_SERVICE, "RhNoPromptSecretService",
                                                            sizeof(SecretServiceClass), noPromptClassInit,
                                                            sizeof(SecretService), nullptr, GTypeFlags{});
    return type;
}

SecretSchema makeSchema(SecretSchemaFlags flags) {
    SecretSchema s{};
    s.name = schemaName;
    s.flags = flags;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
}

// A new item carries the schema name ("xdg:schema") besides its attributes.
const SecretSchema& storedSchema() {
    static const SecretSchema value = makeSchema(SECRET_SCHEMA_NONE);
    return value;
}

// The item is identified by "service" and "account" alone, so that a record restored by hand
// without the schema name is still found rather than shadowed by a new identity.
const SecretSchema& matchSchema() {
    static const SecretSchema value = makeSchema(SECRET_SCHEMA_DONT_MATCH_NAME);
    return value;
}

HashTablePtr itemAttributes() {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(serviceValue));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(accountValue));
    return HashTablePtr(table);
}

// One operation's connection to the Secret Service.
class Session {
public:
    // Opens the bus and the service with an encrypted transfer session; a failure on the way
    // is kept in `failure`.
    explicit Session(const std::optional<std::string>& busAddress) {
        ErrorSlot error;
        GCharPtr address(busAddress
                             ? g_strdup(busAddress->c_str())
                             : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!address) {
            failure = toFailure(error.get());
            return;
        }
        connection_.reset(g_dbus_connection_new_for_address_sync(
            address.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out()));
        if (!connection_) {
            failure = toFailure(error.get());
            return;
        }
        g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);

        // secret_service_open_sync() always uses the shared session bus; building the proxy
        // ourselves puts it (and every collection and item proxy made from it) on our connection.
        // The proxy's name, path and interface are set again by libsecret's constructor.
        service_.reset(static_cast<SecretService*>(g_initable_new(
            noPromptServiceType(), nullptr, error.out(), "g-flags", G_DBUS_PROXY_FLAGS_NONE, "g-name",
            secretServiceName, "g-connection", connection_.get(), "g-object-path", secretServicePath,
            "g-interface-name", secretServiceInterface, "flags", SECRET_SERVICE_OPEN_SESSION, nullptr)));
        if (!service_) failure = toFailure(error.get());
    }

    SecretService* service() const { return service_.get(); }

    // The first item with our attributes, unlocked ones before locked ones; nullptr with
    // `failure` unset when there is none.
    GObjectPtr<SecretItem> findItem(std::optional<SecretStoreFailure>& failureOut) {
        ErrorSlot error;
        HashTablePtr attributes = itemAttributes();
        // No SECRET_SEARCH_UNLOCK: a locked item is returned locked, never unlocked.
        ItemListPtr items(secret_service_search_sync(service(), &matchSchema(), attributes.get(),
                                                     SECRET_SEARCH_NONE, nullptr, error.out()));
        if (error) {
            failureOut = toFailure(error.get());
            return nullptr;
        }
        if (!items) return nullptr;
        return GObjectPtr<SecretItem>(static_cast<SecretItem*>(g_object_ref(items->data)));
    }

    std::optional<SecretStoreFailure> failure;

private:
    // Declared before the service so that it is closed after the service is released.
    ConnectionPtr connection_;
    GObjectPtr<SecretService> service_;
};

SecretValuePtr textValue(const std::string& data) {
    return SecretValuePtr(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

SecretStore::ReadResult SecretServiceStore::read() {
    ScopedMainContext context;
    Session session(busAddress_);
    ReadResult result;
    if (session.failure) {
        result.kind = ReadResult::Kind::failed;
        result.failure = *session.failure;
        return result;
    }

    std::optional<SecretStoreFailure> failure;
    GObjectPtr<SecretItem> item = session.findItem(failure);
    if (failure) {
        result.kind = ReadResult::Kind::failed;
        result.failure = *failure;
        return result;
    }
    if (!item) {
        result.kind = ReadResult::Kind::notFound;
        return result;
    }

    // A locked item is asked for its secret all the same: the service answers with its own
    // "locked" error, which is the failure reported. Nothing here unlocks.
    ErrorSlot error;
    if (!secret_item_load_secret_sync(item.get(), nullptr, error.out())) {
        result.kind = ReadResult::Kind::failed;
        result.failure = toFailure(error.get());
        return result;
    }
    result.kind = ReadResult::Kind::found;
    if (SecretValuePtr value{secret_item_get_secret(item.get())}) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        result.data.assign(bytes, length);
    }
    return result;
}

std::optional<SecretStoreFailure> SecretServiceStore::add(const std::string& label, const std::string& data) {
    ScopedMainContext context;
    Session session(busAddress_);
    if (session.failure) return session.failure;

    ErrorSlot error;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        session.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (error) return toFailure(error.get());
    if (!collection) return makeFailure(SECRET_ERROR_NO_SUCH_OBJECT, noDefaultCollection);

    HashTablePtr attributes = itemAttributes();
    SecretValuePtr value = textValue(data);
    // SECRET_ITEM_CREATE_NONE: an item with the same attributes is never replaced.
    GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), &storedSchema(), attributes.get(),
                                                        label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE,
                                                        nullptr, error.out()));
    if (!item) return toFailure(error.get());
    return std::nullopt;
}

std::optional<SecretStoreFailure> SecretServiceStore::update(const std::string& data) {
    ScopedMainContext context;
    Session session(busAddress_);
    if (session.failure) return session.failure;

    std::optional<SecretStoreFailure> failure;
    GObjectPtr<SecretItem> item = session.findItem(failure);
    if (failure) return failure;
    if (!item) return makeFailure(SECRET_ERROR_NO_SUCH_OBJECT, noSuchItem);

    ErrorSlot error;
    SecretValuePtr value = textValue(data);
    if (!secret_item_set_secret_sync(item.get(), value.get(), nullptr, error.out()))
        return toFailure(error.get());
    return std::nullopt;
}

}  // namespace rh
