/*
 * Starts a private desktop process by process, then inspects and operates it over D-Bus. The
 * constructor prepares the folders and environment, starts the compositor and the media services,
 * waits for their sockets and bus names, hands the environment to the bus and finally queries the
 * portal, which makes the bus start it. Later queries open their own connection to the session
 * bus, and answering a dialog continues on the separate accessibility bus. The helpers turn D-Bus
 * failures into null, false or empty results, so polling code can simply try again.
 */
#include "tests/support/wayland_stack.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/linux/glib_handles.h"

namespace rh::test {
namespace {

// One name in three roles: mutter's display argument, the socket file awaited in the runtime
// folder, and the WAYLAND_DISPLAY given to clients.
constexpr const char* displayName = "rh-wayland-0";

using Connection = glib::ObjectPtr<GDBusConnection>;
using Variant = glib::VariantPtr;
using glib::type;

// Opens a new connection rather than GLib's shared session one, so it can reach the private bus
// whatever the test process's own environment says. The message bus flag makes GLib send the Hello
// that a bus daemon expects first. The result is null on failure.
Connection connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return Connection(c);
}

// Blocks for at most 5 s. A floating `arguments` is consumed by the call, so callers pass
// g_variant_new results without freeing them. An error, a timeout and a reply of another type than
// `reply` all give null.
Variant call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
             const char* method, GVariant* arguments, const char* reply) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus, name, path, interface, method, arguments,
                                                   reply ? type(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   5000, nullptr, &error);
    if (error) g_error_free(error);
    return Variant(result);
}

// Waits for `ready` to hold, checking every few milliseconds, at most `seconds`.
bool waitFor(double seconds, const std::function<bool()>& ready) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    // The condition is tested before the deadline, so it runs at least once. The deadline is not
    // checked while `ready` runs, so a condition making slow D-Bus calls can overrun the limit.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Asks the bus daemon itself, which does not start the named service as a call to that service
// could. A failed call counts as not owned.
bool hasOwner(GDBusConnection* bus, const char* name) {
    const Variant reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", name), "(b)");
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
}

// One object of an application's accessibility tree.
struct Accessible {
    std::string name;  // bus name of the application
    std::string path;
    std::string role;
    std::string label;
};

// Makes one call for the list and two more for each child. A child whose role or label cannot be
// read stays in the result with that text empty; a failed list call looks the same as no children.
std::vector<Accessible> children(GDBusConnection* a11y, const std::string& name, const std::string& path) {
    std::vector<Accessible> found;
    const Variant reply = call(a11y, name.c_str(), path.c_str(), "org.a11y.atspi.Accessible", "GetChildren",
                               nullptr, "(a(so))");
    if (!reply) return found;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(so))", &iter);
    const char* childName = nullptr;
    const char* childPath = nullptr;
    // The & formats borrow strings from the reply instead of copying them; Accessible makes the
    // copies that outlive it.
    while (g_variant_iter_next(iter, "(&s&o)", &childName, &childPath)) {
        Accessible child{childName, childPath, {}, {}};
        if (const Variant role = call(a11y, childName, childPath, "org.a11y.atspi.Accessible", "GetRoleName",
                                      nullptr, "(s)")) {
            const char* text = nullptr;
            g_variant_get(role.get(), "(&s)", &text);
            child.role = text;
        }
        // Properties.Get wraps its value in a variant. Unpacking it yields a new reference, which
        // is released below, and the type is checked before the value is read as a string.
        if (const Variant label = call(a11y, childName, childPath, "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)")) {
            GVariant* inner = nullptr;
            g_variant_get(label.get(), "(v)", &inner);
            if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING))
                child.label = g_variant_get_string(inner, nullptr);
            g_variant_unref(inner);
        }
        found.push_back(std::move(child));
    }
    g_variant_iter_free(iter);
    return found;
}

// Appends the descendants depth first, parents before their children, without `from` itself. The
// depth limit ends the recursion if the tree is extremely deep or refers back to itself.
void walk(GDBusConnection* a11y, const Accessible& from, std::vector<Accessible>& into, int depth) {
    if (depth > 30) return;
    for (const Accessible& child : children(a11y, from.name, from.path)) {
        into.push_back(child);
        walk(a11y, child, into, depth + 1);
    }
}

// Serves both DoAction and SelectChild, since each takes one integer index and returns a boolean.
// Index 0 means the first action or the first child. True means that the call was answered.
bool act(GDBusConnection* a11y, const Accessible& target, const char* interface, const char* method) {
    return call(a11y, target.name.c_str(), target.path.c_str(), interface, method, g_variant_new("(i)", 0),
                "(b)") != nullptr;
}

// The state set arrives as 32-bit words. A first word of 0x110 has the 0x10 bit set and counts as
// checked, 0x100 does not; a failed call or an empty set reads as unchecked.
bool checked(GDBusConnection* a11y, const Accessible& target) {
    const Variant reply = call(a11y, target.name.c_str(), target.path.c_str(), "org.a11y.atspi.Accessible",
                               "GetState", nullptr, "(au)");
    if (!reply) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(au)", &iter);
    guint32 word = 0;
    std::vector<guint32> words;
    while (g_variant_iter_next(iter, "u", &word)) words.push_back(word);
    g_variant_iter_free(iter);
    // ATSPI_STATE_CHECKED is 4: bit 4 of the first word.
    return !words.empty() && (words[0] & (1u << 4)) != 0;
}

}  // namespace

WaylandStack::WaylandStack(int width, int height, bool keyring) {
    if (keyring) keyring_.emplace(bus_.address());
    const std::filesystem::path runtime = dir_.path() / "runtime";
    // The XDG base directory specification wants the runtime folder accessible to its owner alone,
    // while create_directories follows the umask; hence the explicit mode afterwards.
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    for (const char* home : {"config", "data", "cache", "state"})
        std::filesystem::create_directories(dir_.path() / home);
    // The memory backend keeps settings changes out of the user's dconf database. NO_AT_BRIDGE at
    // 0 leaves the toolkit's accessibility bridge enabled, and answerDialog depends on
    // accessibility objects.
    env_ = {{"XDG_RUNTIME_DIR", runtime.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"WAYLAND_DISPLAY", displayName},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
            {"XDG_STATE_HOME", (dir_.path() / "state").string()},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "0"}};
    ChildProcess::Options options;
    options.env = env_;
    // Edits a copy: mutter is what creates this display, so it is not told to use it, while env_
    // keeps the variable for clients.
    options.env.erase("WAYLAND_DISPLAY");
    options.env["DISPLAY"] = "";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    mutter_.emplace(std::vector<std::string>{"mutter", "--headless", "--virtual-monitor", size,
                                             "--wayland-display", displayName, "--no-x11"},
                    options);
    pipewire_.emplace(std::vector<std::string>{"pipewire"}, options);
    // WirePlumber is a client of PipeWire, so it is started once the PipeWire socket exists.
    if (!waitFor(20, [&] { return std::filesystem::exists(runtime / "pipewire-0"); }))
        throw std::runtime_error("pipewire did not start");
    wireplumber_.emplace(std::vector<std::string>{"wireplumber"}, options);

    const Connection bus = connect(bus_.address());
    if (!bus) throw std::runtime_error("cannot reach the private D-Bus session");
    // The socket and the two bus names can appear at different moments, so the wait needs all
    // three together.
    if (!waitFor(20, [&] {
            return std::filesystem::exists(runtime / displayName) &&
                   hasOwner(bus.get(), "org.gnome.Mutter.ScreenCast") &&
                   hasOwner(bus.get(), "org.gnome.Mutter.RemoteDesktop");
        })) {
        throw std::runtime_error("mutter did not start");
    }
    // The portal and its GNOME back end are started by the bus; they must see this desktop.
    ChildProcess update({"dbus-update-activation-environment", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                         "XDG_CURRENT_DESKTOP", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                         "XDG_CACHE_HOME", "XDG_STATE_HOME", "GSETTINGS_BACKEND", "NO_AT_BRIDGE"},
                        ChildProcess::Options{env_, {}, false, -1});
    // Has to finish before the portal is first called, because the bus applies the new variables
    // only to services it starts from then on.
    if (update.wait(20) != 0) throw std::runtime_error("dbus-update-activation-environment failed");
    // These are the first calls to the portal; addressing its well-known name makes the bus start
    // it, now with the right environment.
    if (!portalVersion("RemoteDesktop") || !portalVersion("ScreenCast"))
        throw std::runtime_error("the desktop portal offers no screen cast or remote desktop");
}

// Ends the processes in reverse order of their start. The session bus is still running during this
// body; as members, the bus goes afterwards and the temporary folder last, so the mount must be
// released here.
WaylandStack::~WaylandStack() {
    wireplumber_.reset();
    pipewire_.reset();
    mutter_.reset();
    // The portals and the accessibility bus go with the session bus; the document portal's
    // file system, if it could mount one, must not keep the runtime folder from being removed.
    const std::string doc = env_.at("XDG_RUNTIME_DIR") + "/doc";
    std::ifstream mounts("/proc/mounts");
    for (std::string line; std::getline(mounts, line);) {
        // The spaces on both sides match the whole mount point field, so a path ending in /doc2 is
        // not taken for /doc.
        if (line.find(" " + doc + " ") != std::string::npos) {
            // -z detaches the file system at once even if something still uses it.
            ChildProcess unmount({"fusermount3", "-u", "-z", doc}, {});
            unmount.wait(5);
        }
    }
}

// Nothing is returned when the bus is unreachable, the property cannot be read or its value is not
// a uint32. The call may start the portal if it is not running yet.
std::optional<std::uint32_t> WaylandStack::portalVersion(const std::string& interface) const {
    const Connection bus = connect(bus_.address());
    if (!bus) return std::nullopt;
    const std::string name = "org.freedesktop.portal." + interface;
    const Variant reply =
        call(bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
             "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", name.c_str(), "version"), "(v)");
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    std::optional<std::uint32_t> version;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(inner);
    g_variant_unref(inner);
    return version;
}

std::vector<pid_t> WaylandStack::desktopProcesses() const {
    return {mutter_->pid(), pipewire_->pid(), wireplumber_->pid()};
}

// Introspects the parent object and counts its named child nodes. For <node><node name="u1"/><node
// name="u2"/></node> the result is 2, as the outer node has no name. An unreachable bus gives -1,
// a failed introspection 0.
int WaylandStack::remoteDesktopSessions() const {
    const Connection bus = connect(bus_.address());
    if (!bus) return -1;
    const Variant reply =
        call(bus.get(), "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop/Session",
             "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
    if (!reply) return 0;
    const char* xml = nullptr;
    g_variant_get(reply.get(), "(&s)", &xml);
    int sessions = 0;
    for (const char* at = std::strstr(xml, "<node name="); at != nullptr;
         at = std::strstr(at + 1, "<node name=")) {
        ++sessions;
    }
    return sessions;
}

bool WaylandStack::answerDialog(bool share, double seconds) const {
    const Connection bus = connect(bus_.address());
    if (!bus) return false;
    Connection a11y;
    std::vector<Accessible> tree;
    // The role must match exactly, the label only in part, and an empty label accepts any; the
    // first hit in walk order wins. The pointer leads into `tree`, so it lasts only until the tree
    // is refilled, which happens just while waiting for the dialog.
    const auto find = [&](const std::string& role, const std::string& label) -> const Accessible* {
        for (const Accessible& a : tree) {
            if (a.role == role && (label.empty() || a.label.find(label) != std::string::npos)) return &a;
        }
        return nullptr;
    };
    const bool appeared = waitFor(seconds, [&] {
        // The accessibility bus has its own address, obtained through the session bus. The
        // connection is kept between polls, and a failed attempt is repeated on the next one.
        if (!a11y) {
            const Variant address = call(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                         "GetAddress", nullptr, "(s)");
            if (!address) return false;
            const char* text = nullptr;
            g_variant_get(address.get(), "(&s)", &text);
            a11y = connect(text);
            if (!a11y) return false;
        }
        tree.clear();
        // Applications hang below the registry's root object. The tree is read anew on each poll
        // because the dialog fills in gradually.
        walk(a11y.get(), {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "", ""}, tree, 0);
        // The dialog is complete once its monitor list has its entries and its buttons exist.
        return find("list item", "") != nullptr && find("button", "Share") != nullptr;
    });
    if (!appeared) return false;
    if (!share) return act(a11y.get(), *find("button", "Cancel"), "org.a11y.atspi.Action", "DoAction");
    // The row for remote interaction may sit in a list of its own, so a list starting with that
    // label is passed over, as is an empty one. In the first list left, child 0 is selected.
    for (const Accessible& list : tree) {
        if (list.role == "list" && !children(a11y.get(), list.name, list.path).empty() &&
            children(a11y.get(), list.name, list.path).front().label != "Allow remote interaction") {
            if (!act(a11y.get(), list, "org.a11y.atspi.Selection", "SelectChild")) return false;
            break;
        }
    }
    // A dialog without this switch goes straight on to "Share". The action toggles, so it is sent
    // only when the switch is off; otherwise it would withdraw the permission.
    if (const Accessible* control = find("switch", "remote interaction");
        control && !checked(a11y.get(), *control)) {
        if (!act(a11y.get(), *control, "org.a11y.atspi.Action", "DoAction")) return false;
        // The dialog handles the toggle in its own time; "Share" must come after it.
        if (!waitFor(5, [&] { return checked(a11y.get(), *control); })) return false;
    }
    return act(a11y.get(), *find("button", "Share"), "org.a11y.atspi.Action", "DoAction");
}

}  // namespace rh::test
