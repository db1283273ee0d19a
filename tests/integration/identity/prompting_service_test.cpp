// The credential store against a Secret Service that answers item creation with a prompt, as
// some implementations do for a locked collection. The store must refuse it without ever
// asking the service to show it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "identity/credentials.h"
#include "platform/linux/keyring/secret_service_store.h"
#include "tests/support/processes.h"
#include "texts/owner_texts.h"

namespace rh {
namespace {

// The order of the interfaces matters: run() registers them by index, 0 for the service, 1 for the
// collection and 2 for the prompt. The argument types matter as well, because GDBus checks calls
// and replies against them, so a changed signature needs the matching format string in
// methodCall().
constexpr const char* introspection = R"(
<node>
  <interface name='org.freedesktop.Secret.Service'>
    <method name='OpenSession'>
      <arg type='s' direction='in'/><arg type='v' direction='in'/>
      <arg type='v' direction='out'/><arg type='o' direction='out'/>
    </method>
    <method name='SearchItems'>
      <arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/><arg type='ao' direction='out'/>
    </method>
    <method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>
    <property name='Collections' type='ao' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Collection'>
    <method name='CreateItem'>
      <arg type='a{sv}' direction='in'/><arg type='(oayays)' direction='in'/><arg type='b' direction='in'/>
      <arg type='o' direction='out'/><arg type='o' direction='out'/>
    </method>
    <property name='Items' type='ao' access='read'/>
    <property name='Label' type='s' access='read'/>
    <property name='Locked' type='b' access='read'/>
    <property name='Created' type='t' access='read'/>
    <property name='Modified' type='t' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Prompt'>
    <method name='Prompt'><arg type='s' direction='in'/></method>
    <method name='Dismiss'/>
    <signal name='Completed'><arg type='b'/><arg type='v'/></signal>
  </interface>
</node>)";

constexpr const char* servicePath = "/org/freedesktop/secrets";
// Given out both by ReadAlias and by the Collections property, so either way of looking for the
// default collection leads to the same object.
constexpr const char* collectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* promptPath = "/org/freedesktop/secrets/prompt/p1";
// This path is just handed out by OpenSession; no object is registered under it.
constexpr const char* sessionPath = "/org/freedesktop/secrets/session/s1";

// An empty, locked Secret Service on its own thread and main loop. Only the calls the store
// makes on its way to creating an item are served; CreateItem always answers with a prompt.
class PromptingSecretService {
public:
    // The thread uses the local promise by reference. That works because the constructor does not
    // go on until the thread has reported through it.
    explicit PromptingSecretService(const std::string& busAddress) : context_(g_main_context_new()) {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, busAddress, &ready] { run(busAddress, ready); });
        // Returning after a timeout would destroy the promise while the thread may still use it,
        // so the process ends instead.
        if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
        started.get();
    }

    ~PromptingSecretService() {
        // The quit is queued on the context and runs on the service thread. Called directly, it
        // could land between ready.set_value() and g_main_loop_run(), where starting the loop
        // would undo it and join() would wait for good.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // run() uses the loop and the context until its last line, so both are released after the
        // join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // The counters are raised on the service thread and read from the test's thread, hence the
    // atomics.
    int creations() const { return creations_; }
    int promptsShown() const { return promptsShown_; }
    int dismissals() const { return dismissals_; }

private:
    // The body of the service thread: connect, register the objects, take the bus name, report
    // ready, serve until told to quit, then undo it in reverse.
    void run(const std::string& busAddress, std::promise<void>& ready) {
        // GDBus delivers calls in the context that was the thread's default when an object was
        // registered. Pushed later, the calls would go to a context that nothing here runs.
        g_main_context_push_thread_default(context_);
        // Written before the promise is fulfilled, and read by the destructor after the
        // constructor has waited for it, so the plain pointer needs no lock.
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        // The address is that of a message bus, so the second flag is needed for the connection to
        // introduce itself and get a bus name.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        if (!connection || !node) {
            ready.set_exception(
                std::make_exception_ptr(std::runtime_error("fake secret service failed to start")));
            if (error) g_error_free(error);
            return;
        }
        // The test may take the bus down while this connection is open; with exit-on-close set,
        // GDBus would then end the whole test process.
        g_dbus_connection_set_exit_on_close(connection, FALSE);

        const GDBusInterfaceVTable vtable{
            &PromptingSecretService::methodCall, &PromptingSecretService::getProperty, nullptr, {}};
        // Passing this as user data is how the static methodCall() gets back to the counters.
        std::vector<guint> registrations = {
            g_dbus_connection_register_object(connection, servicePath, node->interfaces[0], &vtable, this,
                                              nullptr, nullptr),
            g_dbus_connection_register_object(connection, collectionPath, node->interfaces[1], &vtable, this,
                                              nullptr, nullptr),
            g_dbus_connection_register_object(connection, promptPath, node->interfaces[2], &vtable, this,
                                              nullptr, nullptr),
        };
        // The name is requested after the objects are registered, so a client that finds the name
        // also finds the objects behind it.
        GVariant* owned = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        // From here the constructor returns and the store may connect. Calls that arrive before
        // the loop runs wait in the context.
        ready.set_value();

        g_main_loop_run(loop_);

        for (guint id : registrations) g_dbus_connection_unregister_object(connection, id);
        g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        // Runs what closing the connection left in the context, without blocking, so no callback
        // remains when the context is popped.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    // TRUE is the signal's "dismissed" flag, so even a prompt that was shown ends as refused. The
    // null destination broadcasts the signal to whoever listens.
    static void completePrompt(GDBusConnection* connection) {
        g_dbus_connection_emit_signal(connection, nullptr, promptPath, "org.freedesktop.Secret.Prompt",
                                      "Completed", g_variant_new("(bv)", TRUE, g_variant_new_string("")),
                                      nullptr);
    }

    // Runs on the service thread. Each branch answers its invocation exactly once; a branch
    // without an answer would leave the caller waiting until its timeout.
    static void methodCall(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer data) {
        auto* self = static_cast<PromptingSecretService*>(data);
        const std::string name = method;
        if (name == "OpenSession") {
            const gchar* algorithm = nullptr;
            // "&s" borrows the string from the parameters, so it must not be freed, and the null
            // skips the variant.
            g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
            if (std::string(algorithm) != "plain") {
                // NotSupported is the answer that lets a client offering an encrypted session try
                // again with plain.
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.NotSupported", "only plain transfer");
                return;
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(vo)", g_variant_new_string(""), sessionPath));
        } else if (name == "SearchItems") {
            // The two lists are the unlocked and the locked matches. Both are empty, so the store
            // finds no identity and goes on to create one.
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0), g_variant_new_objv(nullptr, 0)));
        } else if (name == "ReadAlias") {
            // The alias asked for is not looked at: any name leads to the one collection.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", collectionPath));
        } else if (name == "CreateItem") {
            ++self->creations_;
            // In this reply "/" stands for "no object". An item path of "/" with a real prompt
            // path says that nothing is created until the prompt completes.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", promptPath));
        } else if (name == "Prompt") {
            // Showing the prompt is what must never happen; complete it so nothing waits.
            ++self->promptsShown_;
            // Prompt has no out arguments, so the reply is empty. It goes out before the signal,
            // and the caller sees its call return first.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            completePrompt(connection);
        } else if (name == "Dismiss") {
            ++self->dismissals_;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            completePrompt(connection);
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       method);
        }
    }

    // Serves the properties of both the service and the collection by name alone, which works
    // because no name occurs in both.
    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer) {
        const std::string name = property;
        if (name == "Collections") {
            const gchar* paths[] = {collectionPath};
            return g_variant_new_objv(paths, 1);
        }
        if (name == "Items") return g_variant_new_objv(nullptr, 0);
        if (name == "Label") return g_variant_new_string("Login");
        if (name == "Locked") return g_variant_new_boolean(TRUE);
        // What is left is Created and Modified, both of type t, so the value has to be a 64-bit
        // unsigned integer. A new property of another type needs its own branch above.
        return g_variant_new_uint64(0);
    }

    GMainContext* context_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::atomic<int> creations_{0};
    std::atomic<int> promptsShown_{0};
    std::atomic<int> dismissals_{0};
};

// Loads an identity through the store while the service insists on a prompt, then reads from the
// counters which calls the service received.
TEST(SecretServiceStorePrompt, APromptForCreationIsDismissedNeverShown) {
    // Both are held by pointer so that the timeout branch can take them down early.
    auto bus = std::make_unique<test::PrivateSessionBus>();
    auto service = std::make_unique<PromptingSecretService>(bus->address());
    SecretServiceStore store(bus->address());

    // The load runs on another thread so that this one can keep the time. An empty result means
    // that the load succeeded, which the comparison below rejects.
    auto outcome = std::async(std::launch::async, [&store]() -> std::optional<std::string> {
        try {
            IdentityKeyring::loadOrCreate(store);
        } catch (const HostError& error) {
            return error.message();
        }
        return std::nullopt;
    });
    // A store that waited for a prompt would never return (the fake completes any prompt, so
    // this is a second guard): tear the bus down to break the wait, and never hang.
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the store did not answer within 30 s";
        // The service goes first, while the bus it is connected to still runs.
        service.reset();
        bus.reset();
        // The destructor of a future from std::async waits for its task, so returning with the
        // load still stuck would hang after all.
        if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
        return;
    }

    // The code 2 is the one a locked collection gives too, so a refused prompt reaches the owner
    // as the same kind of access failure.
    EXPECT_EQ(outcome.get(), format(Text::keyringUnreachable,
                                    {"2", "The secret service asked for a prompt, which is never shown"}));
    // One creation means that the store did not try again after the refusal, and one dismissal
    // that it did not leave the prompt open.
    EXPECT_EQ(service->creations(), 1);
    EXPECT_EQ(service->promptsShown(), 0);
    EXPECT_EQ(service->dismissals(), 1);
}

}  // namespace
}  // namespace rh
