// The open-file dialog. GTK 3 is opened with dlopen the first time a dialog is asked for, and its functions (with
// those of GLib, GObject and GIO, reached through GTK's own dependencies) are looked up by name. With the desktop
// portal on the session bus, the portal's FileChooser is asked directly, so that it gets the panel's window as the
// dialog's parent ("x11:<window id>", or "wayland:<handle>" with the handle exported through xdg-foreign); else, or
// when the portal fails, GTK's own dialog opens, transient for the panel's window.
#include "platform/file_dialog.hpp"

#include "platform/session_bus.hpp"
#include "platform/system_text.hpp"

// GTK's headers only for types and constants: no GTK function is linked.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Every function the dialogs call: the member, then the library's symbol.
#define PANEL_GTK_FUNCTIONS(X)                                                                                         \
    X(free, g_free)                                                                                                    \
    X(error_free, g_error_free)                                                                                        \
    X(list_free, g_list_free)                                                                                          \
    X(main_context_iteration, g_main_context_iteration)                                                                \
    X(main_context_pending, g_main_context_pending)                                                                    \
    X(timeout_add, g_timeout_add)                                                                                      \
    X(source_remove, g_source_remove)                                                                                  \
    X(filename_from_uri, g_filename_from_uri)                                                                          \
    X(variant_new, g_variant_new)                                                                                      \
    X(variant_new_parsed, g_variant_new_parsed)                                                                        \
    X(variant_get, g_variant_get)                                                                                      \
    X(variant_lookup, g_variant_lookup)                                                                                \
    X(variant_unref, g_variant_unref)                                                                                  \
    X(object_unref, g_object_unref)                                                                                    \
    X(signal_connect_data, g_signal_connect_data)                                                                      \
    X(instance_is_a, g_type_check_instance_is_a)                                                                       \
    X(bus_get_sync, g_bus_get_sync)                                                                                    \
    X(bus_call_sync, g_dbus_connection_call_sync)                                                                      \
    X(bus_unique_name, g_dbus_connection_get_unique_name)                                                              \
    X(bus_set_exit_on_close, g_dbus_connection_set_exit_on_close)                                                      \
    X(bus_signal_subscribe, g_dbus_connection_signal_subscribe)                                                        \
    X(bus_signal_unsubscribe, g_dbus_connection_signal_unsubscribe)                                                    \
    X(set_allowed_backends, gdk_set_allowed_backends)                                                                  \
    X(display_get_default, gdk_display_get_default)                                                                    \
    X(x11_display_get_type, gdk_x11_display_get_type)                                                                  \
    X(x11_foreign_window, gdk_x11_window_foreign_new_for_display)                                                      \
    X(window_set_transient_for, gdk_window_set_transient_for)                                                          \
    X(wayland_display_get_type, gdk_wayland_display_get_type)                                                          \
    X(wayland_set_transient_for_exported, gdk_wayland_window_set_transient_for_exported)                               \
    X(disable_setlocale, gtk_disable_setlocale)                                                                        \
    X(init_check, gtk_init_check)                                                                                      \
    X(list_toplevels, gtk_window_list_toplevels)                                                                       \
    X(widget_realize, gtk_widget_realize)                                                                              \
    X(widget_get_window, gtk_widget_get_window)                                                                        \
    X(file_chooser_dialog_get_type, gtk_file_chooser_dialog_get_type)                                                  \
    X(file_chooser_native_new, gtk_file_chooser_native_new)                                                            \
    X(file_chooser_get_filename, gtk_file_chooser_get_filename)                                                        \
    X(native_dialog_set_modal, gtk_native_dialog_set_modal)                                                            \
    X(native_dialog_show, gtk_native_dialog_show)                                                                      \
    X(native_dialog_destroy, gtk_native_dialog_destroy)

struct FileDialogs::Gtk {
#define PANEL_DECLARE(member, symbol) decltype(&::symbol) member = nullptr;
    PANEL_GTK_FUNCTIONS(PANEL_DECLARE)
#undef PANEL_DECLARE
};

namespace {

using Gtk = FileDialogs::Gtk;

// While a dialog is open the waiting loop wakes at least this often, so the panel's window is repainted.
constexpr guint kWakeIntervalMs = 20;
// How long the panel waits for the session bus to say whether the portal is there.
constexpr int kPortalQueryTimeoutMs = 500;

std::unique_ptr<Gtk> load_gtk(const char* name) {
    void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    auto gtk = std::make_unique<Gtk>();
    bool complete = true;
#define PANEL_RESOLVE(member, symbol)                                                                                  \
    gtk->member = reinterpret_cast<decltype(gtk->member)>(::dlsym(library, #symbol));                                  \
    complete = complete && gtk->member != nullptr;
    PANEL_GTK_FUNCTIONS(PANEL_RESOLVE)
#undef PANEL_RESOLVE
    // Never closed: GTK cannot be unloaded once initialised.
    return complete ? std::move(gtk) : nullptr;
}

void drop_error(const Gtk& gtk, GError*& error) {
    if (error)
        gtk.error_free(error);
    error = nullptr;
}

// Runs GLib's main loop until `done`, calling the parent's `while_open` after every pass.
void wait_while_open(const Gtk& gtk, const bool& done, const DialogParent& parent) {
    const guint tick = gtk.timeout_add(
        kWakeIntervalMs, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done) {
        gtk.main_context_iteration(nullptr, TRUE);
        if (parent.while_open)
            parent.while_open();
    }
    gtk.source_remove(tick);
}

// Whether org.freedesktop.portal.Desktop has an owner on the session bus.
bool portal_on_session_bus(const Gtk& gtk, GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = gtk.bus_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", gtk.variant_new("(s)", "org.freedesktop.portal.Desktop"),
                                        reinterpret_cast<const GVariantType*>("(b)"), G_DBUS_CALL_FLAGS_NONE,
                                        kPortalQueryTimeoutMs, nullptr, &error);
    gboolean has_owner = FALSE;
    if (reply) {
        gtk.variant_get(reply, "(b)", &has_owner);
        gtk.variant_unref(reply);
    }
    drop_error(gtk, error);
    return has_owner != FALSE;
}

// The parent as the portal names it: "x11:" and the window id in hexadecimal, or "wayland:" and the handle the
// compositor gave the exported window. Nothing when the window has no such name.
std::string portal_parent(const DialogParent& parent) {
    if (parent.system == DialogParent::System::Wayland && !parent.wayland_handle.empty())
        return "wayland:" + parent.wayland_handle;
    if (parent.system != DialogParent::System::X11 || parent.x11_window == 0)
        return "";
    char text[32];
    std::snprintf(text, sizeof text, "x11:%llx", static_cast<unsigned long long>(parent.x11_window));
    return text;
}

// The portal's answer to one request.
struct PortalWait {
    const Gtk* gtk = nullptr;
    std::string expected_path, returned_path;
    bool done = false;
    guint32 response = 2;
    GVariant* results = nullptr;
};

void on_portal_response(GDBusConnection*, const gchar*, const gchar* object_path, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    auto& wait = *static_cast<PortalWait*>(data);
    if (wait.done || (object_path != wait.expected_path && object_path != wait.returned_path))
        return;
    wait.gtk->variant_get(parameters, "(u@a{sv})", &wait.response, &wait.results);
    wait.done = true;
}

struct DialogWait {
    bool done = false;
    gint response = GTK_RESPONSE_NONE;
};

void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    auto& wait = *static_cast<DialogWait*>(data);
    wait.response = response;
    wait.done = true;
}

// GtkFileChooserNative builds its GTK dialog when it is created, as a toplevel window of its own: the one that was
// not there before.
GtkWidget* new_file_chooser_window(const Gtk& gtk, GList* before) {
    GList* now = gtk.list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = now; item && !found; item = item->next) {
        bool existed = false;
        for (GList* old = before; old && !existed; old = old->next)
            existed = old->data == item->data;
        if (!existed && gtk.instance_is_a(static_cast<GTypeInstance*>(item->data), gtk.file_chooser_dialog_get_type()))
            found = static_cast<GtkWidget*>(item->data);
    }
    gtk.list_free(now);
    return found;
}

} // namespace

FileDialogs::FileDialogs(std::string gtk_library) : library_(std::move(gtk_library)) {}

FileDialogs::~FileDialogs() = default;

const FileDialogs::Gtk* FileDialogs::gtk() {
    if (!loading_tried_) {
        loading_tried_ = true;
        gtk_ = load_gtk(library_.c_str());
        if (gtk_)
            use_desktop_language();
    }
    return gtk_.get();
}

// GTK is initialised once, on the display server the panel's window is on; it leaves the locale alone (see
// use_desktop_language).
bool FileDialogs::gtk_ready(const DialogParent& parent) {
    if (!gtk_initialised_) {
        gtk_initialised_ = true;
        if (parent.system == DialogParent::System::X11)
            gtk_->set_allowed_backends("x11");
        else if (parent.system == DialogParent::System::Wayland)
            gtk_->set_allowed_backends("wayland");
        gtk_->disable_setlocale();
        gtk_ready_ = gtk_->init_check(nullptr, nullptr) != FALSE;
    }
    return gtk_ready_;
}

std::optional<std::string> FileDialogs::pick_file(const DialogParent& parent, const std::string& title) {
    const Gtk* gtk = this->gtk();
    if (!gtk)
        return std::nullopt;
    if (auto picked = pick_with_portal(*gtk, parent, title))
        return *picked;
    return pick_with_gtk(*gtk, parent, title);
}

// The portal's FileChooser.OpenFile. Nothing when there is no portal or it fails (GTK's dialog is used then); else
// what the user chose, or nothing inside when the user cancelled.
std::optional<std::optional<std::string>> FileDialogs::pick_with_portal(const Gtk& gtk, const DialogParent& parent,
                                                                        const std::string& title) {
    // Only a bus the session names is asked: GDBus would otherwise start one of its own (dbus-launch).
    if (!session_bus_address())
        return std::nullopt;
    GError* error = nullptr;
    GDBusConnection* bus = gtk.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    drop_error(gtk, error);
    if (!bus)
        return std::nullopt;
    gtk.bus_set_exit_on_close(bus, FALSE); // a session bus that goes away must not end the panel
    if (!portal_on_session_bus(gtk, bus)) {
        gtk.object_unref(bus);
        return std::nullopt;
    }

    // The request's object path follows from the panel's bus name and a token of its own; the answer is listened
    // for before asking, so it cannot be missed.
    const std::string token = "vexora_panel_" + std::to_string(++requests_);
    std::string sender = gtk.bus_unique_name(bus);
    if (!sender.empty() && sender.front() == ':')
        sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.')
            c = '_';
    PortalWait wait{.gtk = &gtk, .expected_path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token};
    const guint subscription =
        gtk.bus_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
                                 nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_response, &wait, nullptr);

    GVariant* options = gtk.variant_new_parsed("{'handle_token': <%s>, 'modal': <true>}", token.c_str());
    const std::string parent_handle = portal_parent(parent);
    GVariant* reply = gtk.bus_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
        "OpenFile", gtk.variant_new("(ss@a{sv})", parent_handle.c_str(), title.c_str(), options),
        reinterpret_cast<const GVariantType*>("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    drop_error(gtk, error);
    if (reply) {
        const gchar* handle = nullptr;
        gtk.variant_get(reply, "(&o)", &handle);
        wait.returned_path = handle; // an older portal ignores the token and names the request itself
        wait_while_open(gtk, wait.done, parent);
        gtk.variant_unref(reply);
    }
    gtk.bus_signal_unsubscribe(bus, subscription);
    gtk.object_unref(bus);
    if (!reply)
        return std::nullopt;

    // 0: chosen, 1: cancelled by the user, 2: ended otherwise (the portal could not show its dialog).
    std::optional<std::optional<std::string>> outcome;
    if (wait.response == 0 || wait.response == 1)
        outcome.emplace();
    const gchar** uris = nullptr;
    if (wait.response == 0 && wait.results && gtk.variant_lookup(wait.results, "uris", "^a&s", &uris)) {
        if (uris[0])
            if (gchar* path = gtk.filename_from_uri(uris[0], nullptr, nullptr)) {
                *outcome = display_text(path);
                gtk.free(path);
            }
        gtk.free(uris);
    }
    if (wait.results)
        gtk.variant_unref(wait.results);
    return outcome;
}

// GTK's own dialog, transient for the panel's window: its X11 window, or its exported Wayland handle.
std::optional<std::string> FileDialogs::pick_with_gtk(const Gtk& gtk, const DialogParent& parent,
                                                      const std::string& title) {
    if (!gtk_ready(parent))
        return std::nullopt;
    GList* before = gtk.list_toplevels();
    GtkFileChooserNative* native =
        gtk.file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkWidget* window = new_file_chooser_window(gtk, before);
    gtk.list_free(before);
    auto* dialog = reinterpret_cast<GtkNativeDialog*>(native);
    gtk.native_dialog_set_modal(dialog, TRUE);

    // The panel's window is not GTK's, so it is named to the window manager or compositor directly, before the
    // dialog is mapped.
    GdkWindow* panel_window = nullptr;
    GdkDisplay* display = window ? gtk.display_get_default() : nullptr;
    const auto display_is = [&](GType type) {
        return display && gtk.instance_is_a(reinterpret_cast<GTypeInstance*>(display), type);
    };
    if (parent.system == DialogParent::System::X11 && parent.x11_window != 0 &&
        display_is(gtk.x11_display_get_type())) {
        panel_window = gtk.x11_foreign_window(display, static_cast<Window>(parent.x11_window));
        if (panel_window) {
            gtk.widget_realize(window);
            gtk.window_set_transient_for(gtk.widget_get_window(window), panel_window);
        }
    } else if (parent.system == DialogParent::System::Wayland && !parent.wayland_handle.empty() &&
               display_is(gtk.wayland_display_get_type())) {
        gtk.widget_realize(window);
        std::string handle = parent.wayland_handle; // GTK takes it as a mutable string
        gtk.wayland_set_transient_for_exported(gtk.widget_get_window(window), handle.data());
    }

    DialogWait wait;
    gtk.signal_connect_data(native, "response", reinterpret_cast<GCallback>(on_dialog_response), &wait, nullptr,
                            static_cast<GConnectFlags>(0));
    gtk.native_dialog_show(dialog);
    wait_while_open(gtk, wait.done, parent);

    std::optional<std::string> picked;
    if (wait.response == GTK_RESPONSE_ACCEPT)
        if (gchar* path = gtk.file_chooser_get_filename(reinterpret_cast<GtkFileChooser*>(native))) {
            picked = display_text(path);
            gtk.free(path);
        }
    gtk.native_dialog_destroy(dialog);
    gtk.object_unref(native);
    // The dialog's window goes away only once GTK has handled its last events.
    while (gtk.main_context_pending(nullptr))
        gtk.main_context_iteration(nullptr, FALSE);
    if (panel_window)
        gtk.object_unref(panel_window);
    return picked;
}

bool use_desktop_language() {
    const bool ctype = std::setlocale(LC_CTYPE, "") != nullptr;
    const bool messages = std::setlocale(LC_MESSAGES, "") != nullptr;
    return ctype && messages;
}
